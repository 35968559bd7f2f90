#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vesk/base/status.h"

namespace vesk::worker {

// From the chattiest to the most severe.
enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

// The level of a name: trace, debug, info, warn or warning, error, fatal,
// panic (in any case).
Result<Level> ParseLevel(std::string_view name);

enum class LogFormat {
  // time="2024-05-01T10:00:00Z" level=info msg="service started" workerid=...
  kText,
  // {"time":"2024-05-01T10:00:00.123Z","level":"info","msg":"service started","workerid":"..."}
  kJson,
};

// "text" or "json" (in any case).
Result<LogFormat> ParseLogFormat(std::string_view name);

// The worker's structured logger. Every entry is one line, by default in the
// common key=value text form (LogFormat::kText) with the fields sorted by key
// after msg; values that hold anything but letters, digits and -._/@^+ are
// quoted with control characters escaped, so a value can never start a line
// of its own. In the JSON form each line is one object: "time" (UTC, with
// milliseconds), "level", "msg", then the fields sorted by key (integers and
// booleans as JSON literals, everything else as strings; a field named like
// one of the first three is written as "fields.<name>"); invalid UTF-8 is
// replaced by U+FFFD so that every line is valid JSON.
//
// A Logger is a cheap value: copies share the output and the minimum level;
// WithField returns a new Logger carrying one more field. Safe for
// concurrent use; each line is written in one piece.
class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Standard output, minimum level info; Fatal exits the process with 1.
  Logger();
  // Lines (each ending in '\n') go to `sink`; Fatal calls `on_fatal` after
  // writing (exit with status 1 when empty).
  explicit Logger(Sink sink, std::function<void()> on_fatal = {});

  void SetLevel(Level level);
  Level level() const;
  void SetFormat(LogFormat format);

  template <typename T>
  Logger WithField(std::string key, const T& value) const {
    constexpr bool kLiteral = std::is_integral_v<T>;  // bool included
    return WithFieldText(std::move(key), fmt::format("{}", value), kLiteral);
  }
  // `literal`: the value is a JSON literal (a number, true, false).
  Logger WithFieldText(std::string key, std::string value, bool literal = false) const;
  struct FieldText {
    std::string key;
    std::string value;
    bool literal = false;
  };
  // WithFieldText for each in turn, in one copy.
  Logger WithFields(std::vector<FieldText> fields) const;

  void Log(Level level, std::string_view msg) const;
  void Trace(std::string_view msg) const { Log(Level::kTrace, msg); }
  void Debug(std::string_view msg) const { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) const { Log(Level::kInfo, msg); }
  void Warn(std::string_view msg) const { Log(Level::kWarn, msg); }
  void Error(std::string_view msg) const { Log(Level::kError, msg); }
  void Fatal(std::string_view msg) const { Log(Level::kFatal, msg); }

  template <typename... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kInfo)) Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kWarn)) Warn(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kError)) Error(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (Enabled(Level::kDebug)) Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <typename... A>
  void Fatalf(fmt::format_string<A...> f, A&&... a) const {
    Fatal(fmt::format(f, std::forward<A>(a)...));
  }

  bool Enabled(Level level) const;

 private:
  struct Core;
  struct Field {
    std::string key;
    std::string value;
    bool literal;
    bool operator<(const Field& o) const { return key < o.key; }
  };
  void SetField(std::string key, std::string value, bool literal);
  std::string TextLine(Level level, std::string_view msg, const std::vector<Field>& fields) const;
  std::string JsonLine(Level level, std::string_view msg, const std::vector<Field>& fields) const;

  std::shared_ptr<Core> core_;
  std::vector<Field> fields_;
};

// NewLogger: the worker's logger on standard output, minimum level info.
Logger NewLogger();

// A value as the text form writes it: bare when it holds only safe
// characters (or is empty), else quoted and escaped.
std::string LogValue(std::string_view v);

}  // namespace vesk::worker
