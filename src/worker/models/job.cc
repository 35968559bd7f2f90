#include "worker/models/job.h"

#include <array>
#include <optional>
#include <type_traits>

#include <fmt/format.h>

namespace vesk::worker {
namespace {

// The keys of Job in field order, then those DeleteJob adds.
constexpr std::string_view kJobKeys[] = {"id", "objid",  "realmid", "poolid",   "stream", "codec",
                                         "ts", "length", "size",    "location", "from",   "to"};
constexpr size_t kJobKeyCount = 10;

// The text field of key kJobKeys[k]; null for a number field or none.
template <typename T>
std::string* StringField(int k, T* j) {
  switch (k) {
    case 0:
      return &j->ID;
    case 1:
      return &j->ObjID;
    case 2:
      return &j->RealmId;
    case 3:
      return &j->PoolID;
    case 9:
      return &j->Location;
    default:
      return nullptr;
  }
}

// The number field of key kJobKeys[k]; null for a text field or none
// (Job has no "from" and "to").
template <typename T>
int64_t* IntField(int k, T* j) {
  switch (k) {
    case 4:
      return &j->Stream;
    case 5:
      return &j->Codec;
    case 6:
      return &j->Timestamp;
    case 7:
      return &j->Length;
    case 8:
      return &j->Size;
    default:
      if constexpr (std::is_same_v<T, DeleteJob>) {
        if (k == 10) return &j->From;
        if (k == 11) return &j->To;
      }
      return nullptr;
  }
}

// Sets the field of key kJobKeys[k] from a decoded value.
template <typename T>
Status SetJobField(int k, const Json& v, T* j) {
  const std::string_view key = kJobKeys[k];
  if (std::string* text = StringField(k, j)) return DecodeString(v, key, text);
  return DecodeInt(v, key, IntField(k, j));
}

template <typename T>
Result<std::vector<T>> DecodeList(const Json& v, std::string_view type_name,
                                  Status (*decode)(const Json&, T*)) {
  std::vector<T> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    return InvalidArgument(
        fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(v), type_name));
  }
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) {
      return InvalidArgument(fmt::format("json: null element at index {} of {}", i, type_name));
    }
    T item;
    VESK_RETURN_IF_ERROR(decode(v[i], &item));
    out.push_back(std::move(item));
  }
  return out;
}

// A reader of the plain form recorders send: an array of flat objects whose
// keys and string values are printable ASCII without escapes and whose
// numbers are short integers. It sets the fields as it reads and gives up
// (nullopt) at anything else: other values, a repeated key, a failure of any
// kind. The full decoder then reads the body again and gives the exact
// outcome, so this path only ever returns what the full one would.
class PlainJobReader {
 public:
  explicit PlainJobReader(std::string_view body) : p_(body.data()), end_(p_ + body.size()) {}

  template <typename T>
  std::optional<std::vector<T>> Read(std::span<const std::string_view> keys) {
    std::vector<T> out;
    out.reserve(std::min<size_t>((end_ - p_) / 64, 4096));  // a job takes more than 64 bytes
    Blanks();
    if (!Take('[')) return std::nullopt;
    Blanks();
    if (!Take(']')) {
      do {
        Blanks();
        // Past the cap the full decoder gives the failure.
        if (out.size() == kMaxJobsPerRequest) return std::nullopt;
        T& item = out.emplace_back();
        if (!Object(keys, &item)) return std::nullopt;
        Blanks();
      } while (Take(','));
      if (!Take(']')) return std::nullopt;
    }
    Blanks();
    if (p_ != end_) return std::nullopt;
    return out;
  }

 private:
  static constexpr size_t kMaxKeys = 16;
  static constexpr size_t kMaxDigits = 18;  // always within int64

  void Blanks() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // Bytes a plain string holds: printable ASCII but the quote and the
  // backslash.
  static constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();

  // A string of printable ASCII without escapes, quotes included.
  bool String(std::string_view* out) {
    if (!Take('"')) return false;
    const char* start = p_;
    while (p_ != end_ && kPlain[static_cast<unsigned char>(*p_)]) ++p_;
    if (p_ == end_ || *p_ != '"') return false;
    *out = std::string_view(start, p_ - start);
    ++p_;
    return true;
  }

  // -?(0|[1-9][0-9]*) of at most kMaxDigits digits, not "-0", not followed
  // by a fraction or an exponent.
  bool Integer(int64_t* out) {
    const bool negative = Take('-');
    const char* start = p_;
    int64_t v = 0;
    for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
      if (p_ - start < static_cast<ptrdiff_t>(kMaxDigits)) v = v * 10 + (*p_ - '0');
    }
    const size_t digits = p_ - start;
    if (digits == 0 || digits > kMaxDigits || (*start == '0' && (digits > 1 || negative))) {
      return false;
    }
    if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    *out = negative ? -v : v;
    return true;
  }

  template <typename T>
  bool Object(std::span<const std::string_view> keys, T* item) {
    if (!Take('{')) return false;
    Blanks();
    if (Take('}')) return true;
    std::string_view seen[kMaxKeys];
    size_t n = 0;
    do {
      Blanks();
      std::string_view key;
      if (!String(&key) || n == kMaxKeys) return false;
      for (size_t i = 0; i < n; ++i) {
        if (seen[i] == key) return false;  // the later value would count
      }
      seen[n++] = key;
      Blanks();
      if (!Take(':')) return false;
      Blanks();
      if (!Value(MatchKey(keys, key), item)) return false;
      Blanks();
    } while (Take(','));
    return Take('}');
  }

  // Sets field k (none when k < 0) from a string, an integer or null.
  template <typename T>
  bool Value(int k, T* item) {
    if (p_ == end_) return false;
    if (*p_ == 'n') {
      if (end_ - p_ < 4 || std::string_view(p_, 4) != "null") return false;
      p_ += 4;
      return true;
    }
    if (*p_ == '"') {
      std::string_view s;
      if (!String(&s)) return false;
      std::string* field = k < 0 ? nullptr : StringField(k, item);
      if (k >= 0 && !field) return false;
      if (field) field->assign(s);
      return true;
    }
    int64_t v = 0;
    if (!Integer(&v)) return false;
    int64_t* field = k < 0 ? nullptr : IntField(k, item);
    if (k >= 0 && !field) return false;
    if (field) *field = v;
    return true;
  }

  const char* p_;
  const char* end_;
};

Status TooManyJobs(std::string_view type_name) {
  return Status(StatusCode::kResourceExhausted,
                fmt::format("json: more than {} elements in {}", kMaxJobsPerRequest, type_name));
}

template <typename T>
Result<std::vector<T>> DecodeListBody(std::string_view body, std::string_view type_name,
                                      Status (*decode)(const Json&, T*)) {
  constexpr size_t key_count = std::is_same_v<T, DeleteJob> ? std::size(kJobKeys) : kJobKeyCount;
  // The same bound as the full decoder's, whichever path reads the body.
  VESK_RETURN_IF_ERROR(CheckJsonTokens(body));
  if (std::optional<std::vector<T>> plain =
          PlainJobReader(body).Read<T>(std::span(kJobKeys, key_count))) {
    return std::move(*plain);
  }
  std::vector<T> out;
  Status st = DecodeArrayBody(body, type_name, [&](const Json& v, size_t index) {
    if (index >= kMaxJobsPerRequest) return TooManyJobs(type_name);
    T item;
    VESK_RETURN_IF_ERROR(decode(v, &item));
    out.push_back(std::move(item));
    return Status::OK();
  });
  if (!st.ok()) return st;
  return out;
}

void PutString(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutInt(Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

Status Validate(const JobList& jobs) {
  std::string out;
  size_t entries = 0;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    if (!j.ObjID.empty() && !j.RealmId.empty() && !j.Location.empty()) continue;
    if (++entries > kMaxValidationEntries) continue;
    std::vector<std::string_view> msgs;
    if (j.ObjID.empty()) msgs.push_back("objid is empty");
    if (j.RealmId.empty()) msgs.push_back("realmid is empty");
    if (j.Location.empty()) msgs.push_back("location is empty");
    if (!out.empty()) out += "; ";
    out += fmt::format("[{}] {}", i, fmt::join(msgs, ","));
  }
  if (entries == 0) return Status::OK();
  if (entries > kMaxValidationEntries) {
    out += fmt::format("; and {} more", entries - kMaxValidationEntries);
  }
  return InvalidArgument(out);
}

std::vector<std::string> ObjIDList(const JobList& jobs) {
  std::vector<std::string> out;
  // Open addressing over positions in `jobs` (+1; 0 is a free slot), at most
  // half full.
  size_t slots = 16;
  while (slots < jobs.size() * 2) slots *= 2;
  std::vector<uint32_t> seen(slots);
  const std::hash<std::string_view> hash;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const std::string& id = jobs[i].ObjID;
    for (size_t s = hash(id) & (slots - 1);; s = (s + 1) & (slots - 1)) {
      if (seen[s] == 0) {
        seen[s] = static_cast<uint32_t>(i + 1);
        out.push_back(id);
        break;
      }
      if (jobs[seen[s] - 1].ObjID == id) break;
    }
  }
  return out;
}

Status DecodeJob(const Json& v, Job* out) {
  return DecodeObjectKeys(v, "Job", std::span(kJobKeys, kJobKeyCount),
                          [out](int k, const Json& x) { return SetJobField(k, x, out); });
}

Status DecodeDeleteJob(const Json& v, DeleteJob* out) {
  return DecodeObjectKeys(v, "DeleteJob", kJobKeys,
                          [out](int k, const Json& x) { return SetJobField(k, x, out); });
}

Result<JobList> DecodeJobList(const Json& v) { return DecodeList<Job>(v, "[]Job", DecodeJob); }

Result<std::vector<DeleteJob>> DecodeDeleteJobList(const Json& v) {
  return DecodeList<DeleteJob>(v, "[]DeleteJob", DecodeDeleteJob);
}

Result<JobList> DecodeJobListBody(std::string_view body) {
  return DecodeListBody<Job>(body, "[]Job", DecodeJob);
}

Result<std::vector<DeleteJob>> DecodeDeleteJobListBody(std::string_view body) {
  return DecodeListBody<DeleteJob>(body, "[]DeleteJob", DecodeDeleteJob);
}

Json EncodeJob(const Job& j) {
  Json out = Json::object();
  PutString(out, "id", j.ID);
  PutString(out, "objid", j.ObjID);
  PutString(out, "realmid", j.RealmId);
  PutString(out, "poolid", j.PoolID);
  PutInt(out, "stream", j.Stream);
  PutInt(out, "codec", j.Codec);
  PutInt(out, "ts", j.Timestamp);
  PutInt(out, "length", j.Length);
  PutInt(out, "size", j.Size);
  PutString(out, "location", j.Location);
  return out;
}

Json EncodeDeleteJob(const DeleteJob& j) {
  Json out = EncodeJob(j);
  PutInt(out, "from", j.From);
  out["to"] = j.To;
  return out;
}

}  // namespace vesk::worker
