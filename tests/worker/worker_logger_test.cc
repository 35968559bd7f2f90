#include <regex>

#include <gtest/gtest.h>

#include "worker/util/logger.h"

namespace vesk::worker {
namespace {

TEST(Logger, TextFormWithSortedFieldsAndQuoting) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; });
  log.WithField("workerid", "3f2a-77").WithField("num", 2).Info("service started");
  EXPECT_TRUE(std::regex_match(
      out, std::regex(R"(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ" level=info msg="service started" )"
                      R"(num=2 workerid=3f2a-77\n)")))
      << out;

  out.clear();
  log.WithField("objid", "a b\"c\nlevel=error msg=forged").Warn("x");
  EXPECT_NE(out.find(R"(level=warning msg=x objid="a b\"c\nlevel=error msg=forged")"),
            std::string::npos)
      << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);

  out.clear();
  log.Debugf("hidden {}", 1);
  EXPECT_EQ(out, "");
  log.SetLevel(Level::kDebug);
  log.Debug("shown");
  EXPECT_NE(out.find("level=debug msg=shown"), std::string::npos);
}

TEST(Logger, LongMessagesAndFieldsAreCut) {
  std::string out;
  Logger log([&](std::string_view line) { out += line; });
  const std::string task(1 << 20, 'j');
  log.WithField("objid", task).Infof("pulled task from the queue: {}", task);
  EXPECT_LT(out.size(), 32u << 10);
  EXPECT_NE(out.find("... (1048604 bytes)\""), std::string::npos);
  EXPECT_NE(out.find("... (1048576 bytes)\""), std::string::npos);
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

TEST(Logger, FatalRunsItsExitAction) {
  std::string out;
  int exits = 0;
  Logger log([&](std::string_view line) { out += line; }, [&] { ++exits; });
  log.Fatalf("Error reading config: {}", "boom");
  EXPECT_EQ(exits, 1);
  EXPECT_NE(out.find(R"(level=fatal msg="Error reading config: boom")"), std::string::npos);
}

TEST(LogValue, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(LogValue(""), "");
  EXPECT_EQ(LogValue("a-b.c_d/e@f^g+h9"), "a-b.c_d/e@f^g+h9");
  EXPECT_EQ(LogValue("a:b"), "\"a:b\"");
  EXPECT_EQ(LogValue("\x01\xff"), R"("\x01\xff")");
  EXPECT_EQ(LogValue("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace vesk::worker
