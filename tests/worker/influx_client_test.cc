// The InfluxDB client against a scripted transport: how a failed write is
// named.

#include <gtest/gtest.h>

#include "testing/fake_transport.h"
#include "worker/db/influx.h"

namespace vesk::worker {
namespace {

using vesk::testing::FakeReply;
using vesk::testing::FakeTransport;
using vesk::testing::RecordedRequest;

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
    auto fake = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
      FakeReply r;
      r.status = c.http;
      r.body = c.body;
      return r;
    });
    InfluxClient influx("http://influx.test:8086", "", fake);
    Status st = influx.Write("vesk_db", "autogen", "s", "jobs size=1i 1\n");
    ASSERT_FALSE(st.ok()) << c.text;
    EXPECT_EQ(st.message(), c.text);
    EXPECT_EQ(st.http_status(), c.http) << c.text;
    EXPECT_EQ(st.store_code(), c.code) << c.text;
  }
}

}  // namespace
}  // namespace vesk::worker
