/*
 * Feeds LoadConfig from maps through MapEnv, so that each case decides which settings are seen,
 * and checks the resulting Config or the exact error text. The loading tests start from the map
 * Minimal() returns and add, replace or remove entries before loading. The remaining tests check
 * the two printed forms of a loaded or hand-built configuration: the masked dump and the
 * connection string for libpq.
 */
#include <map>

#include <gtest/gtest.h>

#include "testing/map_env.h"
#include "worker/config/config.h"

namespace vesk::worker {
namespace {

using Vars = std::map<std::string, std::string>;

// Holds the keys that have to be set for a load to succeed, and no optional ones, so whatever else
// shows up in a Config came from a default. The map is returned by value, so a test may change its
// copy freely.
Vars Minimal() {
  return {{"ORVANE_DB_SERVICE_HOST", "pg"}, {"ORVANE_DB_SERVICE_USER", "u"},
          {"ORVANE_DB_SERVICE_PASS", "pw"}, {"ORVANE_REDIS_SERVICE_HOST", "redis"},
          {"INFLUXDB_HOST", "influx"},      {"K8S_REGION", "eu"},
          {"K8S_PROJECT_ID", "proj"}};
}

TEST(LoadConfig, DefaultsWithOnlyRequiredKeys) {
  Result<Config> c = LoadConfig("", testing::MapEnv(Minimal()));
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_TRUE(c->Debug);
  EXPECT_EQ(c->PurgeThreads, 2);
  EXPECT_EQ(c->ServiceHost, "0.0.0.0");
  EXPECT_EQ(c->ServicePort, 8081);
  EXPECT_EQ(c->DB.Host, "pg");
  EXPECT_EQ(c->DB.Port, 5432);
  EXPECT_EQ(c->DB.Database, "nolt");
  // With neither DEBUG nor DB_DEBUG set the two flags differ: the top-level one defaults to on,
  // the database one to off.
  EXPECT_FALSE(c->DB.Debug);
  EXPECT_EQ(c->DB.SslMode, "disable");
  EXPECT_EQ(c->Redis.Port, 6379);
  EXPECT_EQ(c->Redis.Password, "");
  EXPECT_EQ(c->Influx.Port, 8086);
  EXPECT_EQ(c->Influx.Database, "vesk_db");
  EXPECT_EQ(c->Influx.URL(), "http://influx:8086");
  // VESK_PROJECT_ID is not set here, so projectID() falls back to K8S_PROJECT_ID.
  EXPECT_EQ(c->VESK.projectID(), "proj");
  EXPECT_EQ(c->DB.DBURI(),
            "user=u password=pw dbname=nolt host=pg port=5432 sslmode=disable "
            "binary_parameters=yes");
}

// Each case lays its extra variables over the minimal ones and checks just the fields they should
// reach. A key with the group's prefix, such as DB_ before ORVANE_DB_SERVICE_HOST, is preferred to
// the plain key.
TEST(LoadConfig, KeysAndValues) {
  struct Case {
    const char* name;
    Vars extra;
    std::function<void(const Config&)> check;
  };
  const std::vector<Case> cases = {
      {"group key wins",
       {{"DB_ORVANE_DB_SERVICE_HOST", "first"}},
       [](const Config& c) { EXPECT_EQ(c.DB.Host, "first"); }},
      {"DEBUG=false reaches both",
       {{"DEBUG", "false"}},
       [](const Config& c) {
         EXPECT_FALSE(c.Debug);
         EXPECT_FALSE(c.DB.Debug);
       }},
      {"DB_DEBUG only for the group",
       {{"DB_DEBUG", "T"}},
       [](const Config& c) {
         // DB_DEBUG leaves the top-level flag at its default, and a bare "T" is read as true.
         EXPECT_TRUE(c.Debug);
         EXPECT_TRUE(c.DB.Debug);
       }},
      {"empty value counts as set",
       {{"VESK_PURGE_THREADS", "0x10"}, {"HOST", ""}},
       [](const Config& c) {
         EXPECT_EQ(c.PurgeThreads, 16);
         EXPECT_EQ(c.ServiceHost, "");
       }},
      {"octal and sign",
       {{"ORVANE_DB_SERVICE_PORT", "010"}, {"VESK_PURGE_THREADS", "-1"}},
       [](const Config& c) {
         // A leading zero means octal, so 010 is 8. Loading also accepts a negative thread count
         // as it stands.
         EXPECT_EQ(c.DB.Port, 8);
         EXPECT_EQ(c.PurgeThreads, -1);
       }},
      {"vesk project id wins",
       {{"VESK_PROJECT_ID", "a"}},
       [](const Config& c) { EXPECT_EQ(c.VESK.projectID(), "a"); }},
      {"influx settings",
       {{"INFLUX_INFLUX_TOKEN", "tok"}, {"INFLUXDB_DBNAME", "other"}, {"INFLUXDB_PORT", "9"}},
       [](const Config& c) {
         EXPECT_EQ(c.Influx.Token, "tok");
         EXPECT_EQ(c.Influx.Database, "other");
         EXPECT_EQ(c.Influx.URL(), "http://influx:9");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Vars vars = Minimal();
    // Assignment overwrites, so a case can also replace a value of the minimal set; insert() would
    // keep the old one.
    for (const auto& [k, v] : tc.extra) vars[k] = v;
    Result<Config> c = LoadConfig("", testing::MapEnv(vars));
    ASSERT_TRUE(c.ok()) << c.status().message();
    tc.check(*c);
  }
}

// Messages are compared whole, since they name the key that supplied the bad value: the prefixed
// one if that was set, the plain one otherwise. A missing project id is reported without the
// "loading configuration" lead, as it concerns two keys together.
TEST(LoadConfig, Failures) {
  struct Case {
    Vars change;
    std::vector<std::string> remove;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{},
       {"ORVANE_DB_SERVICE_HOST"},
       "loading configuration: required key ORVANE_DB_SERVICE_HOST missing value"},
      {{}, {"K8S_REGION"}, "loading configuration: required key K8S_REGION missing value"},
      {{}, {"K8S_PROJECT_ID"}, "both k8s_project_id and vesk_project_id cannot be empty"},
      {{{"PORT", ""}},
       {},
       "loading configuration: assigning PORT to ServicePort: converting '' to type int: "
       "invalid syntax"},
      {{{"REDIS_ORVANE_REDIS_SERVICE_PORT", "63x"}},
       {},
       "loading configuration: assigning REDIS_ORVANE_REDIS_SERVICE_PORT to Port: converting "
       "'63x' to type int: invalid syntax"},
      {{{"DEBUG", "yes"}},
       {},
       "loading configuration: assigning DEBUG to Debug: converting 'yes' to type bool: "
       "invalid syntax"},
      {{{"PORT", "99999999999999999999"}},
       {},
       "loading configuration: assigning PORT to ServicePort: converting '99999999999999999999' "
       "to type int: value out of range"},
  };
  for (const Case& tc : cases) {
    Vars vars = Minimal();
    // Removals come before changes, so a key listed in both would end up set.
    for (const auto& k : tc.remove) vars.erase(k);
    for (const auto& [k, v] : tc.change) vars[k] = v;
    Result<Config> c = LoadConfig("", testing::MapEnv(vars));
    ASSERT_FALSE(c.ok()) << tc.error;
    EXPECT_EQ(c.status().message(), tc.error);
  }
}

TEST(LoadConfig, PrefixAppliesToBothKeys) {
  Vars vars;
  // The prefix is passed in lower case while the variables carry it in upper case, followed by an
  // underscore.
  for (const auto& [k, v] : Minimal()) vars["W_" + k] = v;
  // The prefix goes in front of the group's own: W_, then DB_, then the key. 6000 differs from the
  // default 5432, so the value can only come from here.
  vars["W_DB_ORVANE_DB_SERVICE_PORT"] = "6000";
  Result<Config> c = LoadConfig("w", testing::MapEnv(vars));
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->DB.Port, 6000);
  EXPECT_EQ(c->DB.Host, "pg");
}

TEST(PrintableConfig, MasksSecrets) {
  Vars vars = Minimal();
  vars["ORVANE_DB_SERVICE_PASS"] = "pg-secret-1";
  vars["ORVANE_REDIS_SERVICE_PASS"] = "redis-secret-2";
  vars["INFLUX_TOKEN"] = "influx-secret-3";
  Result<Config> c = LoadConfig("", testing::MapEnv(vars));
  ASSERT_TRUE(c.ok());
  const std::string out = PrintableConfig(*c);
  // The secrets are distinctive strings, so finding one anywhere in the output means it leaked,
  // whatever field it came from.
  for (const char* secret : {"pg-secret-1", "redis-secret-2", "influx-secret-3"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(out.find("\n\t\"DB\": {\n\t\t\"Host\": \"pg\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Password\": \"********\""), std::string::npos);
  EXPECT_NE(out.find("\"KubeRegion\": \"eu\""), std::string::npos);
  // rfind with position 0 matches at the start only, which pins the order of the first two fields
  // and the tab indentation.
  EXPECT_EQ(out.rfind("{\n\t\"Debug\": true,\n\t\"PurgeThreads\": 2,", 0), 0u) << out;
}

TEST(PostgresConfig, LibpqConnInfoQuotesAndDropsForeignOption) {
  PostgresConfig pg;
  pg.Host = "h";
  pg.User = "u";
  // Holds the three characters that matter in a quoted libpq value: a space, which needs the
  // quotes, and a single quote and a backslash, which each need a backslash before them.
  pg.Password = "a b'c\\";
  const std::string info = pg.LibpqConnInfo();
  EXPECT_EQ(info,
            "user='u' password='a b\\'c\\\\' dbname='nolt' host='h' port=5432 sslmode='disable'");
  // libpq rejects connection options it does not know, so the binary_parameters setting that
  // DBURI() adds has to stay out of this form.
  EXPECT_EQ(info.find("binary_parameters"), std::string::npos);
}

}  // namespace
}  // namespace vesk::worker
