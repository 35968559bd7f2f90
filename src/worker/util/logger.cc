/*
 * Turns a level, a message and the fields a Logger carries into one line of text or JSON and hands
 * it to a sink. Copies of a Logger share one Core, so a level or format set through one copy
 * applies to the others, while each copy has its own field list. Log is where the calls meet: it
 * checks the level, sorts a copy of the fields, builds the line, writes it, and then ends the
 * process or runs the hook for a fatal entry.
 */
#include "worker/util/logger.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <climits>
#include <mutex>

#include <unistd.h>

#include "vesk/base/json_writer.h"
#include "vesk/base/time.h"

namespace vesk::worker {

// The constructors fill in the sink, the hook and the flag before a Logger can be copied, and they
// are only read afterwards; level and format may change while other threads log, so they are
// atomic.
struct Logger::Core {
  Sink sink;
  std::function<void()> on_fatal;
  std::atomic<Level> level{Level::kInfo};
  std::atomic<LogFormat> format{LogFormat::kText};
  // Held around sinks that need it; standard output keeps lines whole itself.
  std::mutex mu;
  // While this is false the sink runs under mu, so a sink must not log through the same Core: it
  // would lock mu twice.
  bool sink_keeps_lines_whole = false;
};

namespace {

// Space, '=' and the double quote are left out because they would blur where a key or value ends
// in key=value text.
bool SafeChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of a valid UTF-8 sequence starting at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n;
  uint32_t cp;
  // Control characters pass as valid here, so Quote has to escape them before it asks.
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop so that reading the continuation bytes stays inside s.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts as 0x2, becomes 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Indexed by sequence length, this rejects overlong forms: C0 AF decodes to 0x2F, which is below
  // the 0x80 that two bytes must reach.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  // U+2028/U+2029 end lines in some viewers: escape them like controls.
  if (cp == 0x2028 || cp == 0x2029) return 0;
  return n;
}

std::string Quote(std::string_view v) {
  std::string out = "\"";
  for (size_t i = 0; i < v.size();) {
    const auto c = static_cast<unsigned char>(v[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        ++i;
        continue;
      case '\\':
        out += "\\\\";
        ++i;
        continue;
      case '\n':
        out += "\\n";
        ++i;
        continue;
      case '\r':
        out += "\\r";
        ++i;
        continue;
      case '\t':
        out += "\\t";
        ++i;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const size_t n = Utf8Len(v, i);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next one; U+2028 comes out as its
      // three bytes, \xe2\x80\xa8.
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    out.append(v.substr(i, n));
    i += n;
  }
  out += '"';
  return out;
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      // ParseLevel accepts this spelling as well as "warn", so a written level name can be read
      // back.
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
  }
  return "unknown";
}

// One write() per line keeps concurrent lines whole: a pipe writes up to
// PIPE_BUF bytes at once, a file or terminal a whole call under its own lock.
// Longer lines, and the rest of a line cut short, take the lock, so that
// threads never wait on each other's system calls for the common line.
void WriteStdout(std::string_view line) {
  static std::mutex long_lines;
  const char* p = line.data();
  size_t left = line.size();
  std::unique_lock<std::mutex> lock(long_lines, std::defer_lock);
  if (left > PIPE_BUF) lock.lock();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
    // The check is needed because a unique_lock throws when it is locked again while it owns the
    // mutex.
    if (left > 0 && !lock.owns_lock()) lock.lock();
  }
}

// A line stays readable and cheap whatever it carries (a task can be
// megabytes): longer messages and field values are cut, saying their size.
constexpr size_t kMaxMessage = 16 << 10;
// Both limits count bytes before quoting, so the escaped form can be longer.
constexpr size_t kMaxFieldValue = 4 << 10;

// v itself when it is at most `max` bytes, else its head (cut on a
// character boundary) and its size.
std::string_view Bounded(std::string_view v, size_t max, std::string& buf) {
  // The result points into v or into buf, so both must outlive its use.
  if (v.size() <= max) return v;
  // v[cut] is the first byte dropped; while it is a continuation byte the cut moves back. With max
  // 4, "abc" followed by the two bytes of U+00E9 is cut to 3 and gives "abc... (5 bytes)".
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  buf = fmt::format("{}... ({} bytes)", v.substr(0, cut), v.size());
  return buf;
}

std::string BoundedValue(std::string_view v, size_t max) {
  std::string buf;
  // Cutting comes before quoting, so no escape sequence is split and the closing quote is kept.
  return LogValue(Bounded(v, max, buf));
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for a negative char other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// "2024-05-01T10:00:00.123Z"
std::string MillisecondStamp(Time t) {
  std::string s = FormatRFC3339(Time::FromUnix(t.sec));
  // Inserts before the final Z and truncates, so 123,999,999 ns gives ".123".
  s.insert(s.size() - 1, fmt::format(".{:03d}", t.nsec / 1'000'000));
  return s;
}

}  // namespace

Result<Level> ParseLevel(std::string_view name) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug},  {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"warning", Level::kWarn}, {"error", Level::kError},
      {"fatal", Level::kFatal}, {"panic", Level::kPanic},
  };
  // The table is in lower case, so only the input needs folding; the error text keeps the caller's
  // spelling.
  const std::string lower = Lower(name);
  for (const auto& [n, l] : kNames) {
    if (n == lower) return l;
  }
  return InvalidArgument(fmt::format("not a valid log level: \"{}\"", name));
}

Result<LogFormat> ParseLogFormat(std::string_view name) {
  const std::string lower = Lower(name);
  if (lower == "text") return LogFormat::kText;
  if (lower == "json") return LogFormat::kJson;
  return InvalidArgument(fmt::format("not a valid log format: \"{}\"", name));
}

std::string LogValue(std::string_view v) {
  // all_of is true for an empty view, so an empty value is written bare, with nothing after the
  // '='.
  if (std::all_of(v.begin(), v.end(),
                  [](char c) { return SafeChar(static_cast<unsigned char>(c)); })) {
    return std::string(v);
  }
  return Quote(v);
}

Logger::Logger() : Logger(WriteStdout) { core_->sink_keeps_lines_whole = true; }

Logger::Logger(Sink sink, std::function<void()> on_fatal) : core_(std::make_shared<Core>()) {
  core_->sink = std::move(sink);
  core_->on_fatal = std::move(on_fatal);
}

void Logger::SetLevel(Level level) { core_->level = level; }
void Logger::SetFormat(LogFormat format) { core_->format = format; }
Level Logger::level() const { return core_->level; }
// Relies on the enumerators of Level being declared in order of severity.
bool Logger::Enabled(Level level) const { return level >= core_->level.load(); }

Logger Logger::WithFieldText(std::string key, std::string value, bool literal) const {
  Logger out = *this;
  out.SetField(std::move(key), std::move(value), literal);
  return out;
}

Logger Logger::WithFields(std::vector<FieldText> fields) const {
  Logger out = *this;
  // An upper bound, since a field whose key is already present replaces the old one.
  out.fields_.reserve(out.fields_.size() + fields.size());
  for (FieldText& f : fields) out.SetField(std::move(f.key), std::move(f.value), f.literal);
  return out;
}

// Keeps keys unique within a Logger: setting id=1 and then id=2 leaves only id=2, in the old
// position and with the new literal flag.
void Logger::SetField(std::string key, std::string value, bool literal) {
  auto it =
      std::find_if(fields_.begin(), fields_.end(), [&](const Field& f) { return f.key == key; });
  if (it != fields_.end()) {
    it->value = std::move(value);
    it->literal = literal;
  } else {
    fields_.push_back(Field{std::move(key), std::move(value), literal});
  }
}

std::string Logger::TextLine(Level level, std::string_view msg,
                             const std::vector<Field>& fields) const {
  std::string line =
      fmt::format("time={} level={} msg={}", Quote(FormatRFC3339(Time::FromUnix(Time::Now().sec))),
                  LevelName(level), BoundedValue(msg, kMaxMessage));
  // The literal flag plays no part in text form, and keys are escaped but not cut.
  for (const Field& f : fields) {
    line += ' ';
    line += LogValue(f.key);
    line += '=';
    line += BoundedValue(f.value, kMaxFieldValue);
  }
  line += '\n';
  return line;
}

std::string Logger::JsonLine(Level level, std::string_view msg,
                             const std::vector<Field>& fields) const {
  std::string line = "{\"time\":\"";
  line += MillisecondStamp(Time::Now());
  line += "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  // Reused for the message and each value; every Bounded result is appended before the next call
  // can overwrite it.
  std::string buf;
  json::AppendQuoted(line, Bounded(msg, kMaxMessage, buf));
  for (const Field& f : fields) {
    line += ',';
    // A field called "msg" becomes "fields.msg", so it doesn't repeat one of the fixed members.
    const bool clash = f.key == "time" || f.key == "level" || f.key == "msg";
    json::AppendQuoted(line, clash ? "fields." + f.key : f.key);
    line += ':';
    if (f.literal) {
      // Written whole, because a size note added to a number or boolean would break the JSON.
      line += f.value;
    } else {
      json::AppendQuoted(line, Bounded(f.value, kMaxFieldValue, buf));
    }
  }
  line += "}\n";
  return line;
}

void Logger::Log(Level level, std::string_view msg) const {
  if (Enabled(level)) {
    // Sorting works on a copy because Log is const and other threads may be logging through the
    // same Logger.
    auto fields = fields_;
    std::stable_sort(fields.begin(), fields.end());
    const std::string line = core_->format.load() == LogFormat::kJson
                                 ? JsonLine(level, msg, fields)
                                 : TextLine(level, msg, fields);
    // Taken only after the line is built, so threads wait for the sink and not for formatting.
    std::unique_lock<std::mutex> lock(core_->mu, std::defer_lock);
    if (!core_->sink_keeps_lines_whole) lock.lock();
    core_->sink(line);
  }
  // Stands outside the level check, so a fatal entry still ends the process when its line is
  // filtered out. kPanic only logs. If on_fatal returns, so does Log.
  if (level == Level::kFatal) {
    if (core_->on_fatal) {
      core_->on_fatal();
    } else {
      std::exit(1);
    }
  }
}

Logger NewLogger() { return Logger(); }

}  // namespace vesk::worker
