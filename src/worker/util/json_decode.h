#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "vesk/base/status.h"

namespace vesk::worker {

using Json = nlohmann::ordered_json;

// Decoding of request and task bodies with the rules callers of the worker
// rely on: keys match fields without regard to case (a later key wins over an
// earlier one for the same field), unknown keys are ignored, a null value
// leaves the field as it is, and a value of the wrong JSON type (a string for
// a number, a fraction for an integer) fails the whole body. Keys are read
// in the order of their last appearance, so that of "bucket", "Bucket" and
// "bucket" again the last one sets the field.

// What one document (or one element of a list body) may hold: more values
// fail with kResourceExhausted ("json: more than 1000000 values"), so that
// a body of any shape costs a bounded amount of memory (a few dozen bytes
// per value).
inline constexpr size_t kMaxJsonValues = 1000000;

// The longest string or number a body may hold: the reader keeps a token
// twice over while it reads it, and a failure quotes it whole.
inline constexpr size_t kMaxJsonToken = 1 << 20;
// Fails with kResourceExhausted ("json: a string or number longer than
// 1048576 bytes") when `body` holds a longer one.
Status CheckJsonTokens(std::string_view body);

// Parses one JSON document; an empty body fails with "EOF". Never throws.
Result<Json> ParseJson(std::string_view body);

// Decodes a body that holds a JSON array (or null, which is no elements)
// element by element, without keeping the whole document: each element is
// handed to `element` with its index, in order. The outcome is exactly that
// of ParseJson followed by a walk over the array: a syntax error anywhere
// wins; otherwise the first failure in document order: a top value of
// another type ("json: cannot unmarshal object into value of type
// <list_type>"), a null element ("json: null element at index <i> of
// <list_type>") or what `element` returned.
Status DecodeArrayBody(std::string_view body, std::string_view list_type,
                       const std::function<Status(const Json& element, size_t index)>& element);

// Binds one key of an object to a field.
struct FieldBinding {
  std::string_view key;
  std::function<Status(const Json& value)> set;
};

// `v` must be an object (or null, which leaves everything as it is).
Status DecodeObject(const Json& v, std::string_view type_name,
                    const std::vector<FieldBinding>& fields);

// The index of the entry of `keys` that `key` names: an exact match first,
// else the first one equal without regard to case; -1 for none.
int MatchKey(std::span<const std::string_view> keys, std::string_view key);
// "json: cannot unmarshal <type> into value of type <type_name>".
Status NotAnObject(const Json& v, std::string_view type_name);

// DecodeObject over a fixed table of keys, without a binding per field:
// `set(index, value)` runs for each key that matches an entry of `keys`.
template <typename Set>
Status DecodeObjectKeys(const Json& v, std::string_view type_name,
                        std::span<const std::string_view> keys, Set&& set) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return NotAnObject(v, type_name);
  for (const auto& [key, value] : v.items()) {
    const int k = MatchKey(keys, key);
    if (k < 0) continue;
    VESK_RETURN_IF_ERROR(set(k, value));
  }
  return Status::OK();
}

// Field setters: the value must have the field's JSON type (or be null).
Status DecodeString(const Json& v, std::string_view key, std::string* out);
Status DecodeInt(const Json& v, std::string_view key, int64_t* out);
Status DecodeStringList(const Json& v, std::string_view key, std::vector<std::string>* out);
// An object whose values are integers (null values count as 0).
Status DecodeIntMap(const Json& v, std::string_view key, std::map<std::string, int64_t>* out);

// "string", "number", "object", ... as the error texts name JSON types.
std::string_view JsonTypeName(const Json& v);
Status TypeError(const Json& v, std::string_view field, std::string_view type);

}  // namespace vesk::worker
