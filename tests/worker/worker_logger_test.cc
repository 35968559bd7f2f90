/*
 * Checks what the logger writes by giving it a callback that gathers the finished lines in a
 * string. The tests cover the text and JSON forms, the cutting of long values, the level filter
 * and the action run on a fatal message. Settings are loaded from a map standing in for the
 * environment, and the quoting of single values is checked on its own. The callbacks append, so a
 * test that reuses its string has to clear it between messages.
 */
#include <regex>

#include <gtest/gtest.h>

#include "testing/map_env.h"
#include "worker/config/config.h"
#include "worker/util/json_decode.h"
#include "worker/util/logger.h"

namespace vesk::worker {
namespace {

TEST(Logger, TextFormWithSortedFieldsAndQuoting) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; });
  // The fields are added in the order workerid, num but expected as num, workerid: they are sorted
  // by name.
  log.WithField("workerid", "3f2a-77").WithField("num", 2).Info("service started");
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" level=info msg="service started" )"
                      R"(num=2 workerid=3f2a-77\n)")))
      << out;

  out.clear();
  // The value holds a newline followed by what looks like a log entry of its own. Written raw, it
  // would appear as a second line with level=error, so the newline must be escaped, as the count
  // below confirms.
  log.WithField("objid", "a b\"c\nlevel=error msg=forged").Warn("x");
  EXPECT_NE(out.find(R"(level=warning msg=x objid="a b\"c\nlevel=error msg=forged")"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  out.clear();
  // A new logger leaves out debug messages until SetLevel lowers the limit.
  log.Debugf("hidden {}", 1);
  EXPECT_EQ(out, "");
  log.SetLevel(Level::kDebug);
  log.Debug("shown");
  EXPECT_NE(out.find("level=debug msg=shown"), std::string::npos);
}

TEST(Logger, LongMessagesAndFieldsAreCut) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; });
  // 1 << 20 is 1048576 bytes. The message puts 28 bytes of text before it, which makes the 1048604
  // expected below.
  const std::string task(1 << 20, 'j');
  log.WithField("objid", task).Infof("pulled task from the queue: {}", task);
  // The bound of 32768 bytes is for the whole line, with both the message and the field cut. Each
  // cut value ends with its full length, so a reader can tell how much is gone.
  EXPECT_LT(out.size(), 32u << 10);
  EXPECT_NE(out.find("... (1048604 bytes)\""), std::string::npos);
  EXPECT_NE(out.find("... (1048576 bytes)\""), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(Logger, FatalRunsItsExitAction) {
  std::string out;
  int exits = 0;
  // The second callback takes the place of ending the process, so the test can go on and count how
  // often it was run.
  Logger log([&](std::string_view line) { out += line; }, [&] { ++exits; });
  log.Fatalf("Error reading config: {}", "boom");
  EXPECT_EQ(exits, 1);
  EXPECT_NE(out.find(R"(level=fatal msg="Error reading config: boom")"), std::string::npos);
}

// The expected order is time, level, msg, then the fields by name. Fields that clash with the
// built-in keys get the prefix "fields." but are sorted by their original names, so "fields.time"
// comes after "objid". The byte \xff is not valid UTF-8 and turns into U+FFFD, which keeps the
// line valid JSON.
TEST(Logger, JsonForm) {
  const struct {
    const char* name;
    std::function<void(const Logger&)> log;
    const char* want;  // the line without "time", in key order
  } cases[] = {
      {"plain", [](const Logger& l) { l.Info("service started"); },
       R"({"level":"info","msg":"service started"})"},
      {"escapes", [](const Logger& l) { l.Error("a \"q\" \\ b\nc\td\x01 \xff <x> \xe2\x80\xa8"); },
       R"({"level":"error","msg":"a \"q\" \\ b\nc\td\u0001 \ufffd \u003cx\u003e \u2028"})"},
      {"fields sorted, integers and booleans as literals",
       [](const Logger& l) {
         l.WithField("workerid", "3f2a")
             .WithField("num", 2)
             .WithField("neg", -7)
             .WithField("ok", true)
             .Warn("x");
       },
       R"({"level":"warning","msg":"x","neg":-7,"num":2,"ok":true,"workerid":"3f2a"})"},
      {"field values escaped, names that clash moved aside",
       [](const Logger& l) {
         l.WithField("objid", "a\"b\nlevel").WithField("msg", "m").WithField("time", 1).Info("y");
       },
       R"({"level":"info","msg":"y","fields.msg":"m","objid":"a\"b\nlevel","fields.time":1})"},
      {"a later value of a field replaces the earlier one",
       [](const Logger& l) { l.WithField("num", 1).WithField("num", "two").Info("z"); },
       R"({"level":"info","msg":"z","num":"two"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    Logger log([&](std::string_view line) { out += line; });
    log.SetFormat(LogFormat::kJson);
    c.log(log);
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    ASSERT_EQ(out.back(), '\n');
    Result<Json> j = ParseJson(out);
    ASSERT_TRUE(j.ok()) << out;
    // Key order is kept by the parsed value, so this checks that the line really starts with the
    // time.
    ASSERT_EQ(j->begin().key(), "time") << out;
    // The JSON form has milliseconds, while the text form stops at seconds.
    EXPECT_TRUE(std::regex_match(j->at("time").get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
        << out;
    // The time differs from run to run, so it is removed once its form has been checked.
    j->erase("time");
    EXPECT_EQ(j->dump(), Json::parse(c.want).dump()) << out;
  }
}

// Setting names are accepted in any case, and "warn" and "warning" mean the same level, which is
// written as "warning". Each setting lets through its own level and those after it: "error" leaves
// error, fatal and panic of the seven messages.
TEST(Logger, LevelFiltering) {
  const Level all[] = {Level::kTrace, Level::kDebug, Level::kInfo, Level::kWarn,
                       Level::kError, Level::kFatal, Level::kPanic};
  const struct {
    const char* setting;
    const char* written;  // the levels that get through
  } cases[] = {
      {"trace", "trace debug info warning error fatal panic"},
      {"DEBUG", "debug info warning error fatal panic"},
      {"info", "info warning error fatal panic"},
      {"warn", "warning error fatal panic"},
      {"Warning", "warning error fatal panic"},
      {"error", "error fatal panic"},
      {"fatal", "fatal panic"},
      {"panic", "panic"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Result<Level> level = ParseLevel(c.setting);
    ASSERT_TRUE(level.ok());
    std::string written;
    int exits = 0;
    Logger log(
        [&](std::string_view line) {
          Result<Json> j = ParseJson(line);
          ASSERT_TRUE(j.ok());
          written += (written.empty() ? "" : " ") + j->at("level").get<std::string>();
        },
        [&] { ++exits; });
    // The callback above parses each line to read its level, so the JSON form has to be set before
    // the first message.
    log.SetFormat(LogFormat::kJson);
    log.SetLevel(*level);
    for (Level l : all) log.Log(l, "m");
    EXPECT_EQ(written, c.written);
    // Both a fatal and a panic message are logged but the count is 1, so panic does not run the
    // exit action.
    EXPECT_EQ(exits, 1);  // fatal ends the process even when its line is filtered out
  }
  // Names are matched whole: a trailing space, a number or a longer word is refused, not read as
  // the nearest level.
  for (const char* bad : {"verbose", "warn ", "5", "information"}) {
    EXPECT_FALSE(ParseLevel(bad).ok()) << bad;
  }
}

// An empty variable counts as unset and gives the defaults, info and text. An unknown value is an
// error that names the variable and quotes the value.
TEST(LoadLogSettings, ReadsLevelAndFormat) {
  const struct {
    std::map<std::string, std::string> env;
    const char* error;  // empty: loads
    Level level;
    LogFormat format;
  } cases[] = {
      {{}, "", Level::kInfo, LogFormat::kText},
      {{{"LOG_LEVEL", ""}, {"LOG_FORMAT", ""}}, "", Level::kInfo, LogFormat::kText},
      {{{"LOG_LEVEL", "debug"}, {"LOG_FORMAT", "json"}}, "", Level::kDebug, LogFormat::kJson},
      {{{"LOG_LEVEL", "warning"}, {"LOG_FORMAT", "TEXT"}}, "", Level::kWarn, LogFormat::kText},
      {{{"LOG_LEVEL", "loud"}},
       R"(loading configuration: LOG_LEVEL: not a valid log level: "loud")",
       Level::kInfo,
       LogFormat::kText},
      {{{"LOG_FORMAT", "xml"}},
       R"(loading configuration: LOG_FORMAT: not a valid log format: "xml")",
       Level::kInfo,
       LogFormat::kText},
  };
  for (const auto& c : cases) {
    Result<LogSettings> s = LoadLogSettings("", vesk::testing::MapEnv(c.env));
    // True when the expected text is not empty. The level and format in such rows are fillers,
    // since the loop moves on before comparing them.
    if (*c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(s->level, c.level);
    EXPECT_EQ(s->format, c.format);
  }
  // With the prefix "app" the variable read is APP_LOG_LEVEL: the prefix is put in upper case and
  // joined with an underscore.
  Result<LogSettings> s =
      LoadLogSettings("app", vesk::testing::MapEnv({{"APP_LOG_LEVEL", "error"}}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->level, Level::kError);
}

// An empty value stays empty, without quotes. A colon is enough to need quotes. Control bytes and
// invalid UTF-8 are written as \x escapes, while a valid accented letter is quoted but kept as it
// is.
TEST(LogValue, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(LogValue(""), "");
  EXPECT_EQ(LogValue("a-b.c_d/e@f^g+h9"), "a-b.c_d/e@f^g+h9");
  EXPECT_EQ(LogValue("a:b"), "\"a:b\"");
  EXPECT_EQ(LogValue("\x01\xff"), R"("\x01\xff")");
  EXPECT_EQ(LogValue("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace vesk::worker
