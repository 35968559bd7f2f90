/*
 * Connects tests to a fake Cloud Storage server whose endpoint comes from the environment. SetUp
 * builds the shared FaultTransport, then a store on top of it, then a fresh bucket; the helpers
 * for objects work on that store and bucket. The server's own control paths, for faults and the
 * request log, are reached through the default transport, so those calls do not appear in fault_.
 */
#include "testing/gcs_fixture.h"

#include <cstdlib>

#include "testing/map_env.h"
#include "testing/moto.h"
#include "testing/store_io.h"
#include "vesk/auth/google_credentials.h"

namespace vesk::testing {

std::optional<std::string> GcsEndpoint() {
  const char* v = std::getenv("VESK_TEST_GCS_ENDPOINT");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::map<std::string, std::string> GcsEnv(const std::string& endpoint) {
  return {{"STORAGE_MEDIA_TYPE", "gce.gcs"},
          {"STORAGE_EMULATOR_HOST", endpoint},
          {"K8S_REGION", "us-test1"},
          {"GCE_METADATA_HOST", "127.0.0.1:1"}};
}

http::RetryPolicy QuickGcsRetries() {
  http::RetryPolicy p = gcs::DefaultGcsRetryPolicy();
  p.base_delay = std::chrono::milliseconds(10);
  return p;
}

namespace {

// Sends one control request and returns the reply's text. A bad URL, a failed send and a failed
// read all give "", so callers cannot tell them from an empty reply.
std::string Control(const std::string& endpoint, const std::string& method, const std::string& path,
                    const std::string& scope, const std::string& body) {
  std::optional<http::Request> req = auth::RequestForUrl(method, endpoint + path);
  if (!req) return "";
  if (!scope.empty()) req->query.push_back({"scope", scope});
  req->body = body;
  Result<http::Response> resp = http::DefaultTransport()->Send(*req);
  if (!resp.ok()) return "";
  Result<std::string> text = http::ReadBody(*resp);
  return text.ok() ? *text : "";
}

}  // namespace

void SetGcsFaults(const std::string& endpoint, const nlohmann::json& faults) {
  Control(endpoint, "POST", "/_fake/faults", "", faults.dump());
}

nlohmann::json GcsLog(const std::string& endpoint, const std::string& scope) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is no
  // array; a failed request thus ends as an empty log.
  nlohmann::json j =
      nlohmann::json::parse(Control(endpoint, "GET", "/_fake/log", scope, ""), nullptr, false);
  return j.is_array() ? j : nlohmann::json::array();
}

void FakeGcsTest::SetUp() {
  auto ep = GcsEndpoint();
  if (!ep) GTEST_SKIP() << "VESK_TEST_GCS_ENDPOINT is not set: start scripts/servers/gcs.sh";
  endpoint_ = *ep;
  // Must exist before NewStore, which hands it to the store as its transport.
  fault_ = std::make_shared<FaultTransport>(http::DefaultTransport());
  store_ = NewStore();
  ASSERT_NE(store_, nullptr);
  bucket_ = UniqueBucket("vesk");
  Status st = store_->CreateBucket(bucket_, "vesk-test", 3);
  ASSERT_TRUE(st.ok()) << st.message();
  // Drops the CreateBucket traffic, so a test sees only its own requests in fault_.
  fault_->clear();
}

std::unique_ptr<GCSImpl> FakeGcsTest::NewStore(std::map<std::string, std::string> extra) {
  std::map<std::string, std::string> vars = GcsEnv(endpoint_);
  // Assignment, not insertion, lets a test's values replace the defaults from GcsEnv.
  for (auto& [k, v] : extra) vars[k] = v;
  StoreOptions o;
  o.transport = fault_;
  o.retry = QuickGcsRetries();
  Result<std::unique_ptr<GCSImpl>> s = newGCSImpl(MapEnv(vars), o);
  EXPECT_TRUE(s.ok()) << s.status().message();
  return s.ok() ? std::move(*s) : nullptr;
}

Status FakeGcsTest::Put(const std::string& key, const std::string& data) {
  return PutKey(*store_, bucket_, key, data);
}

std::string FakeGcsTest::Get(const std::string& key) { return GetKey(*store_, bucket_, key); }

void FakeGcsTest::PutMany(const std::vector<std::string>& keys, const std::string& data) {
  // A failed ASSERT returns from this helper only; the calling test runs on unless it checks
  // HasFatalFailure.
  ASSERT_EQ(PutKeys(*store_, bucket_, keys, data), 0);
}

std::vector<nlohmann::json> FakeGcsTest::Logged(const std::string& op) {
  std::vector<nlohmann::json> out;
  for (const auto& e : GcsLog(endpoint_, bucket_)) {
    if (e.value("op", "") == op) out.push_back(e);
  }
  return out;
}

}  // namespace vesk::testing
