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
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "number";
    default:
      return "value";
  }
}

Status TypeError(const Json& v, std::string_view field, std::string_view type) {
  std::string what(JsonTypeName(v));
  if (v.is_number()) what = "number " + v.dump();
  return InvalidArgument(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", what, field, type));
}

namespace {

// Nesting deeper than this is refused: every level costs memory while the
// document is read.
constexpr size_t kMaxDepth = 10000;
// Values built from one document (or one element of a list body): a few
// dozen bytes each, whatever the shape.
constexpr size_t kMaxValues = kMaxJsonValues;

using Entries = Json::object_t::Container;

// Positions of an object's live keys, found by hash: open addressing over
// positions, so that no key is copied or allocated. A key given again moves
// to the end of the object; its old entry is dead until the object is
// compacted.
class KeyIndex {
 public:
  // The position of the live key equal to k, or npos.
  size_t Find(const Entries& entries, std::string_view k) {
    last_ = nullptr;
    if (slots_.empty()) return std::string::npos;
    const size_t h = Hash(k);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.pos == 0) return std::string::npos;
      if (s.tag == Tag(h) && entries[s.pos - 1].first == k) {
        last_ = &s;
        return s.pos - 1;
      }
    }
  }
  // Records the key at `pos`, which Find did not find.
  void Add(const Entries& entries, size_t pos) {
    if ((count_ + 1) * 2 > slots_.size()) Rebuild(entries, slots_.size() * 2, pos);
    Place(entries[pos].first, pos);
    ++count_;
  }
  // The key Find found last now lives at `pos`; its old entry is dead.
  void Move(size_t old_pos, size_t pos) {
    last_->pos = static_cast<uint32_t>(pos + 1);
    if (dead_.size() <= old_pos) dead_.resize(pos + 1);
    dead_[old_pos] = true;
    ++dead_count_;
  }
  size_t dead_count() const { return dead_count_; }
  bool dead(size_t pos) const { return pos < dead_.size() && dead_[pos]; }
  // The entries were compacted: no dead one is left.
  void Compacted(const Entries& entries) {
    dead_.clear();
    dead_count_ = 0;
    Rebuild(entries, slots_.size(), entries.size());
  }

 private:
  struct Slot {
    uint32_t pos = 0;  // position + 1; 0 for a free slot
    uint32_t tag = 0;  // high bits of the key's hash
  };
  static size_t Hash(std::string_view k) { return std::hash<std::string_view>{}(k); }
  static uint32_t Tag(size_t h) { return static_cast<uint32_t>(h >> 32); }

  void Place(std::string_view k, size_t pos) {
    const size_t h = Hash(k);
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].pos != 0) i = (i + 1) & mask;
    slots_[i] = Slot{static_cast<uint32_t>(pos + 1), Tag(h)};
  }

  // A table of at least `size` slots with every live key of entries before
  // `end`.
  void Rebuild(const Entries& entries, size_t size, size_t end) {
    const size_t want = std::max<size_t>({64, size, end * 2});
    size_t n = 64;
    while (n < want) n *= 2;
    slots_.assign(n, Slot{});
    count_ = 0;
    for (size_t p = 0; p < end; ++p) {
      if (dead(p)) continue;
      Place(entries[p].first, p);
      ++count_;
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
  Slot* last_ = nullptr;
  std::vector<bool> dead_;
  size_t dead_count_ = 0;
};

// Builds a value from SAX events. An object being filled keeps an index of
// its keys once it has more than a few, so that each key costs constant time
// (ordered_json itself finds keys by a linear scan). A repeated key takes the
// later value and moves to the later place: decoders that match keys
// without regard to case read them in order, so that the last of "bucket",
// "Bucket", "bucket" is the one that counts. At most kMaxValues values are
// built from one Begin.
class ValueBuilder {
 public:
  // The next value built goes to *root.
  void Begin(Json* root) {
    root_ = root;
    stack_.clear();
    values_ = 0;
  }
  size_t depth() const { return stack_.size(); }

  // False past the bound on values.
  bool Scalar(Json v) {
    if (++values_ > kMaxValues) return false;
    Place(std::move(v));
    return true;
  }
  // False when the nesting is too deep or past the bound on values.
  bool Open(Json::value_t type) {
    if (stack_.size() >= kMaxDepth || ++values_ > kMaxValues) return false;
    Json* v;
    if (stack_.empty() && root_->type() == type && root_->is_structured()) {
      // A root that held the previous element of a walk keeps its capacity:
      // elements of one shape then cost no regrowth of their entries.
      root_->clear();
      v = root_;
    } else {
      v = Place(Json(type));
    }
    stack_.push_back(Frame{v, nullptr, nullptr});
    return true;
  }
  bool too_many() const { return values_ > kMaxValues; }

  void Key(std::string& k) {
    Frame& f = stack_.back();
    // The object's entries as the vector they are (ordered_map hides its
    // positional access).
    auto& map = f.node->get_ref<Json::object_t&>();
    auto& obj = static_cast<Entries&>(map);
    if (!f.index && obj.size() >= kIndexFrom) {
      f.index = std::make_unique<KeyIndex>();
      for (size_t p = 0; p < obj.size(); ++p) f.index->Add(obj, p);
    }
    if (f.index) {
      const size_t found = f.index->Find(obj, k);
      if (found != std::string::npos && found + 1 == obj.size()) {
        f.slot = &obj[found].second;
        return;
      }
      obj.emplace_back(std::move(k), nullptr);
      if (found == std::string::npos) {
        f.index->Add(obj, obj.size() - 1);
      } else {
        f.index->Move(found, obj.size() - 1);
        obj[found].second = Json();
        if (f.index->dead_count() * 2 > obj.size()) Compact(f);
      }
      f.slot = &obj.back().second;
      return;
    }
    for (size_t i = 0; i < obj.size(); ++i) {
      if (obj[i].first != k) continue;
      if (i + 1 < obj.size()) {
        map.erase(map.begin() + static_cast<ptrdiff_t>(i));
        break;
      }
      f.slot = &obj[i].second;
      return;
    }
    obj.emplace_back(std::move(k), nullptr);
    f.slot = &obj.back().second;
  }
  void Close() {
    Frame& f = stack_.back();
    if (f.index && f.index->dead_count() > 0) Compact(f);
    stack_.pop_back();
  }

 private:
  static constexpr size_t kIndexFrom = 16;

  struct Frame {
    Json* node;
    Json* slot;  // where the value of the last key goes
    std::unique_ptr<KeyIndex> index;
  };

  // Drops the dead entries of the object being filled. Its slot (the value
  // of its last key) stays the last entry.
  static void Compact(Frame& f) {
    auto& obj = static_cast<Entries&>(f.node->get_ref<Json::object_t&>());
    Entries live;
    live.reserve(obj.size() - f.index->dead_count());
    for (size_t p = 0; p < obj.size(); ++p) {
      if (!f.index->dead(p)) live.emplace_back(obj[p].first, std::move(obj[p].second));
    }
    obj.swap(live);
    f.index->Compacted(obj);
    f.slot = obj.empty() ? nullptr : &obj.back().second;
  }

  Json* Place(Json v) {
    if (stack_.empty()) {
      *root_ = std::move(v);
      return root_;
    }
    Frame& f = stack_.back();
    if (f.node->is_array()) {
      f.node->push_back(std::move(v));
      return &f.node->back();
    }
    *f.slot = std::move(v);
    return f.slot;
  }

  Json* root_ = nullptr;
  std::vector<Frame> stack_;
  size_t values_ = 0;
};

Status DepthError() { return InvalidArgument("json: exceeded max depth"); }
Status TooManyValues() {
  return Status(StatusCode::kResourceExhausted,
                fmt::format("json: more than {} values", kMaxValues));
}

// Turns nlohmann's SAX events into four calls of Derived: Scalar(Json),
// Open(type), Key(name) and Close(), each answering whether to go on.
template <typename Derived>
class ValueEvents : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return self().Scalar(Json(nullptr)); }
  bool boolean(bool v) override { return self().Scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return self().Scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return self().Scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return self().Scalar(Json(v)); }
  bool string(string_t& v) override { return self().Scalar(Json(std::move(v))); }
  bool binary(binary_t& v) override { return self().Scalar(Json::binary(std::move(v))); }
  bool start_object(std::size_t) override { return self().Open(Json::value_t::object); }
  bool start_array(std::size_t) override { return self().Open(Json::value_t::array); }
  bool key(string_t& k) override { return self().Key(k); }
  bool end_object() override { return self().Close(); }
  bool end_array() override { return self().Close(); }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

// A whole document through the builder.
class DocumentBuilder final : public ValueEvents<DocumentBuilder> {
 public:
  explicit DocumentBuilder(Json* out) { builder_.Begin(out); }
  Status Outcome() const { return failure_; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    failure_ = InvalidArgument(StripExceptionId(e.what()));
    return false;
  }

 private:
  friend class ValueEvents<DocumentBuilder>;

  bool Scalar(Json v) {
    if (builder_.Scalar(std::move(v))) return true;
    failure_ = TooManyValues();
    return false;
  }
  bool Open(Json::value_t type) {
    if (builder_.Open(type)) return true;
    failure_ = builder_.too_many() ? TooManyValues() : DepthError();
    return false;
  }
  bool Key(std::string& k) {
    builder_.Key(k);
    return true;
  }
  bool Close() {
    builder_.Close();
    return true;
  }

  ValueBuilder builder_;
  Status failure_;
};

}  // namespace

Status CheckJsonTokens(std::string_view body) {
  const auto too_long = [] {
    return Status(StatusCode::kResourceExhausted,
                  fmt::format("json: a string or number longer than {} bytes", kMaxJsonToken));
  };
  const auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    if (c == '"') {
      const size_t start = i++;
      for (;;) {
        i = body.find_first_of("\"\\", i);
        if (i == std::string_view::npos) {
          i = body.size();
          break;
        }
        if (body[i] == '"') break;
        i += 2;  // an escape and the byte it escapes
      }
      if (i - start > kMaxJsonToken) return too_long();
      ++i;
    } else if (number_char(c)) {
      const size_t start = i;
      while (i < body.size() && number_char(body[i])) ++i;
      if (i - start > kMaxJsonToken) return too_long();
    } else {
      ++i;
    }
  }
  return Status::OK();
}

Result<Json> ParseJson(std::string_view body) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return InvalidArgument("EOF");
  }
  VESK_RETURN_IF_ERROR(CheckJsonTokens(body));
  Json out;
  DocumentBuilder doc(&out);
  try {
    if (!Json::sax_parse(body.begin(), body.end(), &doc)) return doc.Outcome();
  } catch (const std::exception& e) {
    return InvalidArgument(StripExceptionId(e.what()));
  }
  return out;
}

namespace {

// SAX events of a body to DecodeArrayBody's walk. The top array is never
// built: each element is built on its own and handed on when complete. After
// the first failure the rest is only parsed, so that a later syntax error
// still wins.
class ArrayWalk final : public ValueEvents<ArrayWalk> {
 public:
  using Element = std::function<Status(const Json&, size_t)>;
  ArrayWalk(std::string_view list_type, const Element& element)
      : list_type_(list_type), element_(element) {}

  Status Outcome() const { return syntax_.ok() ? failure_ : syntax_; }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    syntax_ = InvalidArgument(StripExceptionId(e.what()));
    return false;
  }

 private:
  friend class ValueEvents<ArrayWalk>;

  bool Key(std::string& k) {
    if (Building()) builder_.Key(k);
    return true;
  }

  // Elements are built only while nothing has failed.
  bool Building() const { return failure_.ok() && depth_ >= 2; }

  void Fail(Status st) {
    if (failure_.ok()) failure_ = std::move(st);
  }

  void TopType(std::string_view type) {
    Fail(InvalidArgument(
        fmt::format("json: cannot unmarshal {} into value of type {}", type, list_type_)));
  }

  void Hand() {
    if (failure_.ok()) Fail(element_(element_value_, index_));
    ++index_;
  }

  bool Scalar(Json v) {
    if (depth_ == 0) {
      if (!v.is_null()) TopType(JsonTypeName(v));
    } else if (depth_ == 1) {
      if (v.is_null()) {
        Fail(InvalidArgument(
            fmt::format("json: null element at index {} of {}", index_, list_type_)));
        ++index_;
      } else {
        element_value_ = std::move(v);
        Hand();
      }
    } else if (Building()) {
      if (!builder_.Scalar(std::move(v))) Fail(TooManyValues());
    }
    return true;
  }

  bool Open(Json::value_t type) {
    if (depth_ >= kMaxDepth) {
      syntax_ = DepthError();
      return false;
    }
    if (depth_ == 0) {
      if (type != Json::value_t::array) TopType(JsonTypeName(Json(type)));
    } else if (depth_ == 1) {
      if (failure_.ok()) {
        builder_.Begin(&element_value_);
        (void)builder_.Open(type);
      }
    } else if (Building()) {
      if (!builder_.Open(type)) Fail(TooManyValues());
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    if (depth_ == 1) {
      if (builder_.depth() > 0) builder_.Close();
      Hand();
    } else if (Building()) {
      builder_.Close();
    }
    return true;
  }

  std::string_view list_type_;
  const Element& element_;
  size_t depth_ = 0;
  size_t index_ = 0;
  Json element_value_;
  ValueBuilder builder_;
  Status failure_;
  Status syntax_;
};

}  // namespace

Status DecodeArrayBody(std::string_view body, std::string_view list_type,
                       const std::function<Status(const Json& element, size_t index)>& element) {
  if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return InvalidArgument("EOF");
  }
  VESK_RETURN_IF_ERROR(CheckJsonTokens(body));
  ArrayWalk walk(list_type, element);
  try {
    Json::sax_parse(body.begin(), body.end(), &walk);
  } catch (const std::exception& e) {
    return InvalidArgument(StripExceptionId(e.what()));
  }
  return walk.Outcome();
}

int MatchKey(std::span<const std::string_view> keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].size() == key.size() && (key.empty() || keys[i][0] == key[0]) && keys[i] == key) {
      return static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    if (EqualFold(keys[i], key)) return static_cast<int>(i);
  }
  return -1;
}

Status NotAnObject(const Json& v, std::string_view type_name) {
  return InvalidArgument(
      fmt::format("json: cannot unmarshal {} into value of type {}", JsonTypeName(v), type_name));
}

Status DecodeObject(const Json& v, std::string_view type_name,
                    const std::vector<FieldBinding>& fields) {
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const FieldBinding& f : fields) keys.push_back(f.key);
  return DecodeObjectKeys(v, type_name, keys,
                          [&](int k, const Json& value) { return fields[k].set(value); });
}

Status DecodeString(const Json& v, std::string_view key, std::string* out) {
  if (v.is_null()) return Status::OK();
  if (!v.is_string()) return TypeError(v, key, "string");
  *out = v.get_ref<const std::string&>();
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
