#include "worker/util/json_decode.h"

#include <limits>

#include <fmt/format.h>

namespace vesk::worker {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// nlohmann's texts start with "[json.exception.parse_error.101] ".
std::string StripExceptionId(std::string_view what) {
  if (!what.empty() && what[0] == '[') {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

}  // namespace

std::string_view JsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::number_float: return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "number";
    default: return "value";
  }
}

Status TypeError(const Json& v, std::string_view field, std::string_view type) {
  std::string what(JsonTypeName(v));
  if (v.is_number()) what = "number " + v.dump();
  return InvalidArgument(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type));
}

Result<Json> ParseJson(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return InvalidArgument("EOF");
  }
  try {
    return Json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return InvalidArgument(StripExceptionId(e.what()));
  }
}

Status DecodeObject(const Json& v, std::string_view type_name,
                    const std::vector<FieldBinding>& fields) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) {
    return InvalidArgument(
        fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(v), type_name));
  }
  for (const auto& [key, value] : v.items()) {
    const FieldBinding* match = nullptr;
    for (const FieldBinding& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const FieldBinding& f : fields) {
        if (EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) continue;
    VESK_RETURN_IF_ERROR(match->set(value));
  }
  return Status::OK();
}

Status DecodeString(const Json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_string()) return TypeError(v, key, "string");
  *out = v.get<std::string>();
  return Status::OK();
}

Status DecodeInt(const Json& v, std::string_view key, int64_t* out) {
  if (v.is_null()) return Status::OK();
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    *out = v.get<int64_t>();
    return Status::OK();
  }
  if (v.is_number_unsigned() &&
      v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *out = static_cast<int64_t>(v.get<uint64_t>());
    return Status::OK();
  }
  return TypeError(v, key, "int64");
}

Status DecodeStringList(const Json& v, std::string_view key, std::vector<std::string>* out) {
  if (v.is_null()) {
    out->clear();
    return Status::OK();
  }
  if (!v.is_array()) return TypeError(v, key, "[]string");
  std::vector<std::string> list;
  list.reserve(v.size());
  for (const Json& e : v) {
    std::string s;
    VESK_RETURN_IF_ERROR(DecodeString(e, key, &s));
    list.push_back(std::move(s));
  }
  *out = std::move(list);
  return Status::OK();
}

Status DecodeIntMap(const Json& v, std::string_view key, std::map<std::string, int64_t>* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_object()) return TypeError(v, key, "map[string]int64");
  for (const auto& [k, value] : v.items()) {
    int64_t n = 0;
    VESK_RETURN_IF_ERROR(DecodeInt(value, key, &n));
    (*out)[k] = n;
  }
  return Status::OK();
}

}  // namespace vesk::worker
