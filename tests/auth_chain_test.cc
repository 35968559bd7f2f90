// The AWS credential chain: each source alone, their order, renewal of
// temporary credentials on a clock seam, refusals and time-outs, and no
// secret or token in any error text. STS is moto's where the server runs;
// container and instance metadata are fakes on loopback.

#include <atomic>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_transport.h"
#include "testing/manual_clock.h"
#include "testing/map_env.h"
#include "testing/moto.h"
#include "testing/raw_server.h"
#include "testing/temp_dir.h"
#include "vesk/auth/aws_chain.h"
#include "vesk/backends/s3/s3_client.h"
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

// Formats a Unix time in the UTC form that the credential answers use for their expiry; 0 gives
// 1970-01-01T00:00:00Z.
std::string Iso(int64_t unix) {
  const CivilTime c = ToCivil(unix);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Secret and session token are derived from the id, so ASIA1 comes with S-ASIA1 and T-ASIA1, and a
// test can tell which answer a set came from.
std::string StsAnswer(const std::string& id, int64_t expires) {
  return fmt::format(
      "<AssumeRoleWithWebIdentityResponse xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\">"
      "<AssumeRoleWithWebIdentityResult><Credentials><AccessKeyId>{}</AccessKeyId>"
      "<SecretAccessKey>S-{}</SecretAccessKey><SessionToken>T-{}</SessionToken>"
      "<Expiration>{}</Expiration></Credentials></AssumeRoleWithWebIdentityResult>"
      "</AssumeRoleWithWebIdentityResponse>",
      id, id, id, Iso(expires));
}

// The JSON counterpart for the container and instance metadata fakes. The session token is named
// Token here, and the doubled braces are fmt's escape for literal ones.
std::string JsonAnswer(const std::string& id, int64_t expires) {
  return fmt::format(
      R"({{"Code":"Success","AccessKeyId":"{}","SecretAccessKey":"S-{}","Token":"T-{}","Expiration":"{}"}})",
      id, id, id, Iso(expires));
}

// A form field of an STS request body.
std::string Field(const std::string& body, const std::string& name) {
  const auto at = body.find(name + "=");
  if (at == std::string::npos) return "";
  const auto end = body.find('&', at);
  // For "Action=X&RoleArn=Y" and the name Action, at is 0 and end is 8, so one character is taken.
  // For the last field end is npos; the count is then larger than the rest and substr stops at the
  // end of the body.
  return http::UriDecode(body.substr(at + name.size() + 1, end - at - name.size() - 1), true);
}

// Moves the manual clock across the renewal point, changing both the token file and the fake's
// answer in between, so that a renewed set can be told from a kept one.
TEST(AwsChain, WebIdentityIsRenewedBeforeExpiryAndRereadsItsToken) {
  testing::TempDir dir;
  const std::string token = dir.Sub("token");
  // The trailing newline is not part of the token: the fake is expected to receive "jwt-one"
  // without it.
  testing::WriteFile(token, "jwt-one\n");
  ManualClock clock;
  std::mutex mu;
  std::vector<std::string> tokens;
  std::string answer_id = "ASIA1";
  auto sts = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    tokens.push_back(Field(r.body, "WebIdentityToken"));
    FakeReply reply;
    // The expiry is counted from the clock at the time of the call, so each renewal is valid for
    // another hour.
    reply.body = StsAnswer(answer_id, clock.now + 3600);
    return reply;
  });
  AwsCredentialChain chain(MapEnv({{"AWS_WEB_IDENTITY_TOKEN_FILE", token},
                                   {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/pod"},
                                   {"AWS_ROLE_SESSION_NAME", "s1"},
                                   {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9"}}),
                           sts, clock);
  Result<Credentials> c = chain.Get();
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->access_key_id, "ASIA1");
  EXPECT_EQ(c->session_token, "T-ASIA1");
  const RecordedRequest first = sts->requests().at(0);
  EXPECT_EQ(first.request.method, "POST");
  EXPECT_EQ(first.request.host, "127.0.0.1:9");
  EXPECT_EQ(Field(first.body, "Action"), "AssumeRoleWithWebIdentity");
  EXPECT_EQ(Field(first.body, "RoleArn"), "arn:aws:iam::123456789012:role/pod");
  EXPECT_EQ(Field(first.body, "RoleSessionName"), "s1");
  // This STS call is not signed, because the web identity token itself is the proof and there are
  // no keys yet to sign with.
  EXPECT_FALSE(first.request.headers.Has("Authorization"));

  // Within the validity less five minutes: the set is kept.
  clock.now += 3600 - 301;
  // 3299 seconds have passed and 301 remain, one more than the five-minute margin, so the second
  // Get makes no request.
  ASSERT_TRUE(chain.Get().ok());
  EXPECT_EQ(sts->count(), 1u);
  // Past it: renewed, with the token file read again (the kubelet rotates it).
  testing::WriteFile(token, "jwt-two");
  answer_id = "ASIA2";
  // Leaves 299 seconds, just inside the margin, so the next Get must renew.
  clock.now += 2;
  c = chain.Get();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->access_key_id, "ASIA2");
  // Two entries also show that STS was asked exactly twice over the three Get calls.
  EXPECT_EQ(tokens, (std::vector<std::string>{"jwt-one", "jwt-two"}));
}

// The set is valid for 900 seconds. The test first refuses a renewal while that set is still
// usable, and then again after it has expired.
TEST(AwsChain, ARefusedTokenFailsWithoutShowingIt) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("token"), "SECRET-JWT");
  ManualClock clock;
  // Captured by reference, so setting it later switches the fake from granting to refusing.
  bool refuse = false;
  auto sts = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
    FakeReply r;
    if (refuse) {
      r.status = 400;
      r.body =
          "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
          "<Message>Incorrect token audience</Message></Error></ErrorResponse>";
    } else {
      r.body = StsAnswer("ASIA1", clock.now + 900);
    }
    return r;
  });
  // Only the general endpoint variable is set here, and it serves for STS when the STS-specific
  // one is absent.
  AwsCredentialChain chain(MapEnv({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.Sub("token")},
                                   {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                                   {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}}),
                           sts, clock);
  ASSERT_TRUE(chain.Get().ok());
  refuse = true;
  // The renewal fails, but the set in hand is still valid: it is used.
  clock.now += 900 - 100;
  // 800 seconds in, 100 remain. That is within the five-minute margin, so a renewal is tried and
  // refused, yet the caller still gets a working set.
  Result<Credentials> c = chain.Get();
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->access_key_id, "ASIA1");
  // Once it has expired, the refusal is the answer.
  clock.now += 200;
  // Now 1000 seconds have passed and nothing valid is left to fall back on.
  c = chain.Get();
  ASSERT_FALSE(c.ok());
  // The text is built from the Code and Message elements of the XML answer, which lets an operator
  // see why STS refused.
  EXPECT_THAT(c.status().message(), HasSubstr("InvalidIdentityToken: Incorrect token audience"));
  EXPECT_THAT(c.status().message(), Not(HasSubstr("SECRET-JWT")));
}

// The first half fetches a set from a loopback address with the token read from a file; the second
// gives the token directly and points at an address that must be refused.
TEST(AwsChain, ContainerCredentialsWithTheirToken) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("auth"), "Bearer pod-token\n");
  ManualClock clock;
  auto agent = std::make_shared<FakeTransport>([&](const RecordedRequest&) {
    FakeReply r;
    r.body = JsonAnswer("ASIAC", clock.now + 3600);
    return r;
  });
  AwsCredentialChain chain(
      MapEnv({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:8080/v1/credentials"},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", dir.Sub("auth")}}),
      agent, clock);
  Result<Credentials> c = chain.Get();
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->access_key_id, "ASIAC");
  EXPECT_EQ(c->session_token, "T-ASIAC");
  const RecordedRequest r = agent->requests().at(0);
  EXPECT_EQ(r.url, "http://127.0.0.1:8080/v1/credentials");
  // The file's content is sent as the whole header value, including its "Bearer" prefix but
  // without the trailing newline.
  EXPECT_EQ(r.request.headers.Get("Authorization"), "Bearer pod-token");

  // Plain HTTP to anything but loopback or the agents' addresses is refused
  // before a byte is sent: the token would travel in the clear.
  agent->clear();
  AwsCredentialChain outside(
      MapEnv({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.7/creds"},
              {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "Bearer pod-token"}}),
      agent, clock);
  c = outside.Get();
  ASSERT_FALSE(c.ok());
  // The result alone would not tell a refusal from a failed request; the count shows that nothing
  // was sent.
  EXPECT_EQ(agent->count(), 0u);
  EXPECT_THAT(c.status().message(), Not(HasSubstr("pod-token")));
}

// The exchange takes three steps: a PUT for a session token, a GET for the role's name, and a GET
// for that role's credentials.
TEST(AwsChain, InstanceMetadataWithASessionToken) {
  ManualClock clock;
  // The fake enforces the protocol: apart from the token PUT, a request without the session token
  // gets 401 and an unknown path gets 404. A chain that skips a step therefore cannot obtain
  // credentials.
  auto imds = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    FakeReply reply;
    if (r.request.method == "PUT" && r.request.path == "/latest/api/token") {
      reply.body = "imds-session";
    } else if (r.request.headers.Get("X-aws-ec2-metadata-token") != "imds-session") {
      reply.status = 401;
    } else if (r.request.path == "/latest/meta-data/iam/security-credentials/") {
      reply.body = "node-role";
    } else if (r.request.path == "/latest/meta-data/iam/security-credentials/node-role") {
      reply.body = JsonAnswer("ASIAI", clock.now + 3600);
    } else {
      reply.status = 404;
    }
    return reply;
  });
  // The fake goes in as the last argument, the transport for instance metadata. The general
  // transport is null, as no other source is configured.
  AwsCredentialChain chain(MapEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:1338"}}),
                           nullptr, clock, imds);
  Result<Credentials> c = chain.Get();
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->access_key_id, "ASIAI");
  const auto sent = imds->requests();
  ASSERT_EQ(sent.size(), 3u);
  // Asks for a session token that lasts 21600 seconds, which is six hours.
  EXPECT_EQ(sent[0].request.headers.Get("X-aws-ec2-metadata-token-ttl-seconds"), "21600");
  EXPECT_EQ(sent[0].request.host, "127.0.0.1:1338");
  ASSERT_TRUE(chain.Get().ok());
  EXPECT_EQ(imds->count(), 3u);  // kept until shortly before it expires
}

TEST(AwsChain, AnUnreachableMetadataServiceFailsFast) {
  // Accepts and never answers.
  testing::RawServer silent(
      [](int, const std::atomic<bool>& stop) { testing::SleepUnless(stop, 30000); });
  ManualClock clock;
  // No metadata transport is passed, so the chain uses its own against the silent server. That
  // makes its time-out part of the test. The home directory does not exist, so no credentials file
  // can supply a set.
  AwsCredentialChain chain(
      MapEnv({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://" + silent.authority()},
              {"HOME", "/nonexistent"}}),
      nullptr, clock);
  const auto start = std::chrono::steady_clock::now();
  Result<Credentials> c = chain.Get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().code(), StatusCode::kPermissionDenied);
  // When no source works, the error names each of them, so a user can see what was tried.
  for (const char* source :
       {"AWS_ACCESS_KEY_ID", "web identity", "container", "instance metadata"}) {
    EXPECT_THAT(c.status().message(), HasSubstr(source));
  }
  // The short time-out, not the transport's usual minute.
  EXPECT_LT(took, std::chrono::seconds(20));
}

// All the sources are configured at once. Each round expects the strongest one left to win and
// then removes it, which walks through the whole order.
TEST(AwsChain, SourcesInTheOrderOfTheSdks) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("token"), "jwt");
  testing::WriteFile(dir.Sub("credentials"),
                     "[default]\naws_access_key_id=FILEKEY\n"
                     "aws_secret_access_key=FILESECRET\n");
  ManualClock clock;
  auto remote = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    FakeReply reply;
    // Only the web identity source uses POST, so the method is enough to tell the two remote
    // sources apart, and the returned id names the one that answered.
    reply.body = r.request.method == "POST" ? StsAnswer("WEBID", clock.now + 3600)
                                            : JsonAnswer("CONTAINER", clock.now + 3600);
    return reply;
  });
  std::map<std::string, std::string> env = {
      {"AWS_ACCESS_KEY_ID", "ENVKEY"},
      {"AWS_SECRET_ACCESS_KEY", "ENVSECRET"},
      {"AWS_SHARED_CREDENTIALS_FILE", dir.Sub("credentials")},
      {"AWS_WEB_IDENTITY_TOKEN_FILE", dir.Sub("token")},
      {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
      {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:9"},
      {"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://127.0.0.1:9/creds"},
  };
  for (const char* want : {"ENVKEY", "FILEKEY", "WEBID", "CONTAINER"}) {
    // A new chain each round, because a chain keeps the set it has obtained and would not look at
    // the changed environment.
    AwsCredentialChain chain(MapEnv(env), remote, clock);
    Result<Credentials> c = chain.Get();
    ASSERT_TRUE(c.ok()) << want << ": " << c.status().message();
    EXPECT_EQ(c->access_key_id, want);
    // Take the winning source away for the next round.
    if (env.erase("AWS_ACCESS_KEY_ID")) continue;
    if (env.erase("AWS_SHARED_CREDENTIALS_FILE")) {
      // Without the file variable the chain could fall back to a credentials file under the home
      // directory, so HOME is pointed at a directory that does not exist.
      env["HOME"] = dir.Sub("nohome");
      continue;
    }
    if (env.erase("AWS_WEB_IDENTITY_TOKEN_FILE")) continue;
  }
}

// Checks renewal from the outside: one S3 client makes several requests, and the key id in each
// signature shows which set it was signed with.
TEST(AwsChain, RequestsOfOneLongRunSignWithTheRenewedSet) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("token"), "jwt");
  ManualClock clock;
  int sts_calls = 0;
  std::vector<std::string> key_ids;
  auto transport = std::make_shared<FakeTransport>([&](const RecordedRequest& r) {
    FakeReply reply;
    // One transport serves both services, so STS calls are recognised by their method and Action
    // field; everything else is treated as an S3 request.
    if (r.request.method == "POST" && Field(r.body, "Action") == "AssumeRoleWithWebIdentity") {
      reply.body = StsAnswer("ASIA" + std::to_string(++sts_calls), clock.now + 3600);
      return reply;
    }
    const std::string auth = r.request.headers.Get("Authorization").value_or("");
    // "Credential=" has 11 characters, and the key id runs from there to the first slash, where
    // the credential scope begins.
    const auto at = auth.find("Credential=") + 11;
    key_ids.push_back(auth.substr(at, auth.find('/', at) - at));
    // An empty bucket list is enough for ListBuckets to succeed.
    reply.body = "<ListAllMyBucketsResult><Buckets/></ListAllMyBucketsResult>";
    return reply;
  });
  auto env = MapEnv({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.Sub("token")},
                     {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
                     {"AWS_ENDPOINT_URL", "http://127.0.0.1:9"}});
  s3::S3Client client(s3::S3ConfigFromEnv(env), transport, env, clock, s3::DefaultS3RetryPolicy());
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(client.ListBuckets().ok());
    clock.now += 1800;  // the set expires in the middle of the run
  }
  // The calls fall at 0, 1800, 3600 and 5400 seconds. At 1800 the first set has half its hour left
  // and is kept; at 3600 it has expired and ASIA2 is fetched, which is valid until 7200 and so
  // covers the last call.
  EXPECT_EQ(key_ids, (std::vector<std::string>{"ASIA1", "ASIA1", "ASIA2", "ASIA2"}));
}

// Runs the chain against a real STS implementation over HTTP, and is skipped when no endpoint is
// configured.
TEST(AwsChainMoto, ProfilesAssumeRolesAndWebIdentityThroughSts) {
  const auto endpoint = testing::MotoEndpoint();
  if (!endpoint) GTEST_SKIP() << "VESK_TEST_S3_ENDPOINT is not set: start moto";
  testing::TempDir dir;
  // The deploy profile has a role but no keys. It names base as its source, whose keys are used to
  // request the role.
  testing::WriteFile(dir.Sub("config"),
                     "[profile deploy]\nrole_arn = arn:aws:iam::123456789012:role/deploy\n"
                     "source_profile = base\n\n[profile base]\n"
                     "aws_access_key_id = AKIDBASE\naws_secret_access_key = base-secret\n");
  testing::WriteFile(dir.Sub("token"), "eyJhbGciOiJSUzI1NiJ9.e30.sig");
  // The first environment assumes a role through a profile, the second through a web identity
  // token. They also cover both ways of setting the STS endpoint, and HOME keeps the user's own
  // AWS files out of the test.
  const std::vector<std::map<std::string, std::string>> envs = {
      {{"AWS_CONFIG_FILE", dir.Sub("config")},
       {"AWS_PROFILE", "deploy"},
       {"HOME", dir.Sub("nohome")},
       {"AWS_ENDPOINT_URL_STS", *endpoint}},
      {{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.Sub("token")},
       {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/pod"},
       {"HOME", dir.Sub("nohome")},
       {"AWS_ENDPOINT_URL", *endpoint}},
  };
  for (const auto& vars : envs) {
    // The real clock is needed here, because the expiry times come from the server and not from a
    // fake.
    AwsCredentialChain chain(MapEnv(vars), http::DefaultTransport(), SystemClock());
    Result<Credentials> c = chain.Get();
    ASSERT_TRUE(c.ok()) << c.status().message();
    EXPECT_FALSE(c->access_key_id.empty());
    // Getting the base profile's key back would mean that the role had never been assumed.
    EXPECT_NE(c->access_key_id, "AKIDBASE");
    // Long-term keys have no session token, so this shows that the set is a temporary one issued
    // by STS.
    EXPECT_FALSE(c->session_token.empty());
  }
}

}  // namespace
}  // namespace vesk::auth
