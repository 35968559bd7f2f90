// The InfluxDB client against a scripted server: how a failed write is
// named.

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/raw_server.h"
#include "worker/db/influx.h"

namespace vesk::worker {
namespace {

using vesk::testing::RawServer;

TEST(InfluxWrite, FailuresKeepTheServersTextAndNameThePartialWriteByCode) {
  struct Case {
    int http;
    std::string body;
    std::string text;
    std::string code;
  } cases[] = {
      // The other points of the batch were kept.
      {400, R"({"error":"partial write: points beyond retention policy dropped=1"})",
       "partial write: points beyond retention policy dropped=1", kPointsBeyondRetention},
      // A partial write of another cause is a failure like any other.
      {400, R"({"error":"partial write: field type conflict: input field \"size\" is type float"})",
       "partial write: field type conflict: input field \"size\" is type float", ""},
      {404, R"({"error":"database not found: \"vesk_db\""})", "database not found: \"vesk_db\"",
       ""},
      {500, "", "received status code 500 from server", ""},
  };
  for (const Case& c : cases) {
    RawServer server([&](int fd, const std::atomic<bool>&) {
      while (!vesk::testing::ReadHttpRequest(fd).empty()) {
        vesk::testing::WriteAll(
            fd, fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\n"
                            "Content-Length: {}\r\n\r\n{}",
                            c.http, c.body.size(), c.body));
      }
    });
    InfluxClient influx("http://" + server.authority());
    Status st = influx.Write("vesk_db", "autogen", "s", "jobs size=1i 1\n");
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.message(), c.text);
    EXPECT_EQ(st.http_status(), c.http) << c.text;
    EXPECT_EQ(st.store_code(), c.code) << c.text;
  }
}

}  // namespace
}  // namespace vesk::worker
