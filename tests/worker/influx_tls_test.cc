// The worker's InfluxDB client over HTTPS: an influxd of the test's own on
// 127.0.0.1 with https-enabled and a certificate made for it with openssl,
// trusted through the common CA settings and refused without them.
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/loopback.h"
#include "testing/map_env.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "worker/config/config.h"
#include "worker/db/influx.h"

namespace vesk::worker {
namespace {

using namespace std::chrono_literals;

// One influxd serving HTTPS for the whole suite, stopped by its pid (the
// Child's destructor) at the end.
class InfluxTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::system("command -v influxd >/dev/null && command -v openssl >/dev/null") != 0) {
      return;
    }
    dir_ = new vesk::testing::TempDir;
    const std::string make_cert = fmt::format(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=influx.invalid "
        "-addext subjectAltName=DNS:influx.invalid,IP:127.0.0.1 -keyout {} -out {} "
        ">/dev/null 2>&1",
        dir_->Sub("key.pem"), dir_->Sub("cert.pem"));
    if (std::system(make_cert.c_str()) != 0) return;
    port_ = vesk::testing::FreeLoopbackPort();
    vesk::testing::WriteFile(
        dir_->Sub("influxdb.conf"),
        fmt::format(R"(reporting-disabled = true
bind-address = "127.0.0.1:{rpc}"
[meta]
  dir = "{dir}/meta"
[data]
  dir = "{dir}/data"
  wal-dir = "{dir}/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:{port}"
  auth-enabled = false
  log-enabled = false
  https-enabled = true
  https-certificate = "{dir}/cert.pem"
  https-private-key = "{dir}/key.pem"
)",
                    fmt::arg("rpc", vesk::testing::FreeLoopbackPort()), fmt::arg("dir", dir_->path()),
                    fmt::arg("port", port_)));
    server_ = new vesk::testing::Child(
        {{"/usr/bin/env", "influxd", "run", "-config", dir_->Sub("influxdb.conf")}, {}});
    InfluxClient probe(Url(), "", {}, Trusting("SSL_CERT_FILE"));
    for (int i = 0; i < 300 && !probe.Ping("").ok(); ++i) std::this_thread::sleep_for(50ms);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
    server_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "needs influxd and openssl";
  }

  static std::string Url() { return fmt::format("https://127.0.0.1:{}", port_); }
  // An environment whose CA setting `var` names the server's certificate.
  static EnvLookup Trusting(const std::string& var) {
    return vesk::testing::MapEnv({{var, dir_->Sub("cert.pem")}});
  }

  static inline vesk::testing::TempDir* dir_ = nullptr;
  static inline vesk::testing::Child* server_ = nullptr;
  static inline int port_ = 0;
};

// The configuration's address, over TLS with the CA from either common
// setting: a ping, a write and a query that reads the point back.
TEST_F(InfluxTlsTest, TheCaSettingsLetTheClientTrustTheServer) {
  Config c;
  c.Influx.Host = "127.0.0.1";
  c.Influx.Port = port_;
  c.Influx.SSL = true;
  ASSERT_EQ(c.Influx.URL(), Url());
  int n = 0;
  for (const char* var : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    SCOPED_TRACE(var);
    InfluxClient client(c.Influx.URL(), "", {}, Trusting(var));
    Status ping = client.Ping("5s");
    ASSERT_TRUE(ping.ok()) << ping.message();
    const std::string db = fmt::format("tls{}", n++);
    ASSERT_TRUE(client.Query("CREATE DATABASE " + db, "", nullptr).status.ok());
    Status w = client.Write(db, "autogen", "s", "jobs,objid=cam1 size=7i 1700000000\n");
    ASSERT_TRUE(w.ok()) << w.message();
    InfluxQueryResult r =
        client.Query("SELECT size FROM jobs WHERE objid = $o", db, Json{{"o", "cam1"}});
    ASSERT_TRUE(r.status.ok()) << r.status.message();
    ASSERT_TRUE(r.response.has_value());
    EXPECT_EQ((*r.response)["results"][0]["series"][0]["values"][0][1], 7) << *r.response;
    // A failed statement comes back as it does over HTTP.
    InfluxQueryResult bad = client.Query("SELEKT", db, nullptr);
    EXPECT_FALSE(bad.status.ok());
    EXPECT_NE(bad.status.message().find("error parsing query"), std::string::npos)
        << bad.status.message();
  }
}

// Without the CA the server's certificate is refused, and with it a name
// the certificate does not hold is refused too (localhost reaches the same
// server; the certificate names 127.0.0.1 and influx.invalid).
TEST_F(InfluxTlsTest, AServerTheClientCannotVerifyIsRefused) {
  const struct {
    const char* name;
    std::string url;
    EnvLookup env;
    const char* why;
  } cases[] = {
      {"system CAs", Url(), vesk::testing::MapEnv({}), "certificate verify failed"},
      {"a name the certificate lacks", fmt::format("https://localhost:{}", port_),
       Trusting("SSL_CERT_FILE"), "certificate verify failed: hostname mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InfluxClient client(c.url, "", {}, c.env);
    Status st = client.Ping("");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.code(), StatusCode::kUnavailable);
    const std::string prefix = "GET " + c.url + "/ping: ";
    EXPECT_EQ(st.message().rfind(prefix, 0), 0u) << st.message();
    EXPECT_NE(st.message().find(c.why), std::string::npos) << st.message();
  }
}

// INFLUXDB_SSL (or INFLUX_INFLUXDB_SSL) turns the address into https://;
// it reads like every boolean setting and stays out of the printed
// configuration.
TEST(InfluxConfigTls, TheSettingChoosesTheScheme) {
  const std::map<std::string, std::string> base = {
      {"ORVANE_DB_SERVICE_HOST", "pg"},     {"ORVANE_DB_SERVICE_USER", "u"},
      {"ORVANE_DB_SERVICE_PASS", "pw"},     {"ORVANE_REDIS_SERVICE_HOST", "redis"},
      {"INFLUXDB_HOST", "influx"},          {"K8S_REGION", "eu"},
      {"K8S_PROJECT_ID", "proj"}};
  const struct {
    std::map<std::string, std::string> extra;
    const char* url;  // "" for a failure
  } cases[] = {
      {{}, "http://influx:8086"},
      {{{"INFLUXDB_SSL", "true"}}, "https://influx:8086"},
      {{{"INFLUXDB_SSL", "1"}, {"INFLUX_INFLUXDB_SSL", "false"}}, "http://influx:8086"},
      {{{"INFLUXDB_SSL", "yes"}}, ""},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars = base;
    vars.insert(c.extra.begin(), c.extra.end());
    Result<Config> config = LoadConfig("", vesk::testing::MapEnv(vars));
    if (std::string(c.url).empty()) {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.status().message(),
                "loading configuration: assigning INFLUXDB_SSL to SSL: converting 'yes' to type "
                "bool: invalid syntax");
      continue;
    }
    ASSERT_TRUE(config.ok()) << config.status().message();
    EXPECT_EQ(config->Influx.URL(), c.url);
    EXPECT_EQ(PrintableConfig(*config).find("SSL"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk::worker
