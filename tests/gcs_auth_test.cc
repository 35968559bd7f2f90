// Google Application Default Credentials: the sources in order, the
// service account's signed assertion, token caching and renewal. Every
// exchange goes to a fake transport; nothing leaves the process.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "testing/fake_transport.h"
#include "testing/manual_clock.h"
#include "testing/map_env.h"
#include "testing/temp_dir.h"
#include "vesk/auth/crypto.h"
#include "vesk/auth/google_credentials.h"
#include "vesk/backends/gcs/gcs_impl.h"
#include "vesk/http/url.h"

namespace vesk::auth {
namespace {

using testing::FakeReply;
using testing::FakeTransport;
using ::testing::HasSubstr;
using testing::ManualClock;
using testing::MapEnv;
using ::testing::Not;
using testing::RecordedRequest;

// A fresh 2048-bit RSA key: the PEM of the private key and the key itself
// for checking signatures.
struct RsaKey {
  RsaKey() {
    key = EVP_RSA_gen(2048);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(bio);
  }
  ~RsaKey() { EVP_PKEY_free(key); }
  bool Verifies(const std::string& data, const std::string& sig) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
  }
  EVP_PKEY* key;
  std::string pem;
};

const RsaKey& Key() {
  static const RsaKey* k = new RsaKey();
  return *k;
}

std::string FromBase64Url(std::string s) {
  for (char& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return Base64Decode(s).value_or("?");
}

std::map<std::string, std::string> FormOf(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    const std::string pair = body.substr(pos, amp - pos);
    const size_t eq = pair.find('=');
    out[http::UriDecode(pair.substr(0, eq))] = http::UriDecode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

FakeReply Json(int status, const nlohmann::json& j) {
  FakeReply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

void Write(const std::string& path, const nlohmann::json& j) { std::ofstream(path) << j.dump(); }

nlohmann::json ServiceAccountFile() {
  return {{"type", "service_account"},
          {"client_email", "sa@proj.iam.gserviceaccount.com"},
          {"private_key_id", "kid-1"},
          {"private_key", Key().pem},
          {"token_uri", "http://127.0.0.1:9/token"}};
}

std::shared_ptr<FakeTransport> Unreachable() {
  return std::make_shared<FakeTransport>([](const RecordedRequest&) {
    FakeReply r;
    r.failure = Status(StatusCode::kUnavailable, "connection refused");
    return r;
  });
}

TEST(GoogleCredentials, ServiceAccountSignsAnAssertionAndRenewsItsToken) {
  testing::TempDir dir;
  Write(dir.Sub("sa.json"), ServiceAccountFile());
  ManualClock clock{1709632800};
  int issued = 0;
  bool refuse = false;
  auto transport = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    EXPECT_EQ(r.url, "http://127.0.0.1:9/token");
    EXPECT_EQ(r.request.headers.Get("Content-Type"), "application/x-www-form-urlencoded");
    const auto form = FormOf(r.body);
    EXPECT_EQ(form.at("grant_type"), "urn:ietf:params:oauth:grant-type:jwt-bearer");
    const std::string jwt = form.at("assertion");
    const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
    const auto header = nlohmann::json::parse(FromBase64Url(jwt.substr(0, d1)));
    const auto claims = nlohmann::json::parse(FromBase64Url(jwt.substr(d1 + 1, d2 - d1 - 1)));
    EXPECT_EQ(header, nlohmann::json({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "kid-1"}}));
    EXPECT_EQ(claims["iss"], "sa@proj.iam.gserviceaccount.com");
    EXPECT_EQ(claims["scope"], kCloudPlatformScope);
    EXPECT_EQ(claims["aud"], "http://127.0.0.1:9/token");
    EXPECT_EQ(claims["iat"], clock.now.load());
    EXPECT_EQ(claims["exp"], clock.now + 3600);
    EXPECT_TRUE(Key().Verifies(jwt.substr(0, d2), FromBase64Url(jwt.substr(d2 + 1))));
    if (refuse) return Json(503, {{"error", "unavailable"}});
    ++issued;
    return Json(200, {{"access_token", "tok-" + std::to_string(issued)},
                      {"expires_in", 3600},
                      {"token_type", "Bearer"}});
  });
  GoogleCredentials creds(MapEnv({{"GOOGLE_APPLICATION_CREDENTIALS", dir.Sub("sa.json")}}),
                          transport, clock, kCloudPlatformScope, Unreachable());
  EXPECT_EQ(*creds.Token(), "tok-1");
  clock.now += 3600 - 301;
  EXPECT_EQ(*creds.Token(), "tok-1");
  EXPECT_EQ(transport->count(), 1u);
  // Five minutes before expiry: renewed.
  clock.now += 1;
  EXPECT_EQ(*creds.Token(), "tok-2");
  EXPECT_EQ(transport->count(), 2u);
  // A failed renewal serves the old token while it is valid, then fails.
  clock.now += 3600 - 200;
  refuse = true;
  EXPECT_EQ(*creds.Token(), "tok-2");
  clock.now += 300;
  Result<std::string> gone = creds.Token();
  ASSERT_FALSE(gone.ok());
  EXPECT_THAT(gone.status().message(), HasSubstr("token request refused: HTTP 503"));
}

TEST(GoogleCredentials, AuthorizedUserAndTheWellKnownFile) {
  testing::TempDir dir;
  const nlohmann::json user = {{"type", "authorized_user"},
                               {"client_id", "cid"},
                               {"client_secret", "csecret-value"},
                               {"refresh_token", "rtoken-value"}};
  std::filesystem::create_directories(dir.Sub("home/.config/gcloud"));
  Write(dir.Sub("home/.config/gcloud/application_default_credentials.json"), user);
  std::filesystem::create_directories(dir.Sub("sdk"));
  nlohmann::json other = user;
  other["token_uri"] = "http://127.0.0.1:9/other";
  Write(dir.Sub("sdk/application_default_credentials.json"), other);

  std::string refused_with;
  auto transport = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    const auto form = FormOf(r.body);
    EXPECT_EQ(form.at("grant_type"), "refresh_token");
    EXPECT_EQ(form.at("client_id"), "cid");
    EXPECT_EQ(form.at("client_secret"), "csecret-value");
    EXPECT_EQ(form.at("refresh_token"), "rtoken-value");
    if (!refused_with.empty()) {
      return Json(400, {{"error", "invalid_grant"}, {"error_description", refused_with}});
    }
    return Json(200, {{"access_token", "user-token"}, {"expires_in", 3599}});
  });
  ManualClock clock{1709632800};
  GoogleCredentials home(MapEnv({{"HOME", dir.Sub("home")}}), transport, clock, kCloudPlatformScope,
                         Unreachable());
  EXPECT_EQ(*home.Token(), "user-token");
  EXPECT_EQ(transport->requests().back().url, "https://oauth2.googleapis.com/token");

  GoogleCredentials sdk(MapEnv({{"HOME", dir.Sub("home")}, {"CLOUDSDK_CONFIG", dir.Sub("sdk")}}),
                        transport, clock, kCloudPlatformScope, Unreachable());
  refused_with = "Token has been expired or revoked.";
  Result<std::string> refused = sdk.Token();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(transport->requests().back().url, "http://127.0.0.1:9/other");
  EXPECT_EQ(refused.status().message(),
            "authorized user cid: token request refused: HTTP 400: invalid_grant: Token has been "
            "expired or revoked.");
  EXPECT_THAT(refused.status().message(), Not(HasSubstr("value")));
}

TEST(GoogleCredentials, MetadataServerLastAndAClearFailureWhenNothingIsFound) {
  ManualClock clock{1709632800};
  auto metadata = std::make_shared<FakeTransport>([](const RecordedRequest& r) {
    EXPECT_EQ(r.request.headers.Get("Metadata-Flavor"), "Google");
    return Json(200, {{"access_token", "md-token"}, {"expires_in", 100}});
  });
  auto none = std::make_shared<FakeTransport>([](const RecordedRequest&) { return FakeReply(); });
  GoogleCredentials md(MapEnv({{"GCE_METADATA_HOST", "127.0.0.1:8181"}}), none, clock,
                       kCloudPlatformScope, metadata);
  EXPECT_EQ(*md.Token(), "md-token");
  ASSERT_EQ(metadata->count(), 1u);
  EXPECT_EQ(metadata->requests()[0].url,
            "http://127.0.0.1:8181/computeMetadata/v1/instance/service-accounts/default/token"
            "?scopes=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fcloud-platform");
  // A short-lived token is renewed at half its life.
  clock.now += 49;
  EXPECT_EQ(*md.Token(), "md-token");
  EXPECT_EQ(metadata->count(), 1u);
  clock.now += 1;
  EXPECT_EQ(*md.Token(), "md-token");
  EXPECT_EQ(metadata->count(), 2u);

  testing::TempDir dir;
  GoogleCredentials nothing(MapEnv({{"HOME", dir.path()}}), none, clock, kCloudPlatformScope,
                            Unreachable());
  Result<std::string> failed = nothing.Token();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().code(), StatusCode::kPermissionDenied);
  EXPECT_EQ(failed.status().message(),
            "google credentials not found: GOOGLE_APPLICATION_CREDENTIALS is not set; no gcloud "
            "credentials at " +
                dir.path() +
                "/.config/gcloud/application_default_credentials.json; metadata server at "
                "127.0.0.1:1: connection refused");
  EXPECT_EQ(none->count(), 0u);
}

TEST(GoogleCredentials, ANamedFileThatCannotBeUsedStopsTheLookup) {
  testing::TempDir dir;
  std::ofstream(dir.Sub("garbage.json")) << "{not json";
  Write(dir.Sub("odd.json"), {{"type", "external_account"}});
  nlohmann::json bad_key = ServiceAccountFile();
  bad_key["private_key"] = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  Write(dir.Sub("badkey.json"), bad_key);
  struct Case {
    std::string file;
    std::string text;
  };
  const std::vector<Case> cases = {
      {dir.Sub("missing.json"),
       "google credentials file " + dir.Sub("missing.json") + " cannot be read"},
      {dir.Sub("garbage.json"), "holds no JSON object"},
      {dir.Sub("odd.json"), "type 'external_account' is not supported"},
      {dir.Sub("badkey.json"), "the private key of sa@proj.iam.gserviceaccount.com cannot be used"},
  };
  for (const Case& c : cases) {
    auto metadata = Unreachable();
    ManualClock clock{1709632800};
    GoogleCredentials creds(MapEnv({{"GOOGLE_APPLICATION_CREDENTIALS", c.file}}), Unreachable(),
                            clock, kCloudPlatformScope, metadata);
    Result<std::string> got = creds.Token();
    ASSERT_FALSE(got.ok()) << c.file;
    EXPECT_THAT(got.status().message(), HasSubstr(c.text));
    EXPECT_THAT(got.status().message(), Not(HasSubstr("AAAA")));
    EXPECT_EQ(metadata->count(), 0u) << c.file;
  }
}

TEST(GoogleCredentials, TheStoreSendsTheBearerTokenAndAnEmulatorNone) {
  testing::TempDir dir;
  Write(dir.Sub("sa.json"), ServiceAccountFile());
  auto transport = std::make_shared<FakeTransport>([](const RecordedRequest& r) {
    if (r.request.path == "/token") return Json(200, {{"access_token", "T"}, {"expires_in", 3600}});
    return Json(200, {{"kind", "storage#buckets"}});
  });
  StoreOptions o;
  o.transport = transport;
  auto store = newGCSImpl(MapEnv({{"GOOGLE_APPLICATION_CREDENTIALS", dir.Sub("sa.json")}}), o);
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE((*store)->ListBuckets("p").ok());
  ASSERT_TRUE((*store)->ListBuckets("p").ok());
  ASSERT_EQ(transport->count(), 3u);
  const http::Request list = transport->requests()[2].request;
  EXPECT_EQ(list.host, "storage.googleapis.com");
  EXPECT_EQ(list.scheme, "https");
  EXPECT_EQ(list.headers.Get("Authorization"), "Bearer T");

  transport->clear();
  auto emulated = newGCSImpl(MapEnv({{"STORAGE_EMULATOR_HOST", "http://127.0.0.1:9/storage/v1/"},
                                     {"GOOGLE_APPLICATION_CREDENTIALS", dir.Sub("sa.json")}}),
                             o);
  ASSERT_TRUE(emulated.ok());
  ASSERT_TRUE((*emulated)->ListBuckets("p").ok());
  ASSERT_EQ(transport->count(), 1u);
  EXPECT_EQ(transport->requests()[0].url,
            "http://127.0.0.1:9/storage/v1/b?project=p&prefix=p-oska-");
  EXPECT_FALSE(transport->requests()[0].request.headers.Has("Authorization"));
}

}  // namespace
}  // namespace vesk::auth
