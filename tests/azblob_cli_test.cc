// veskcli on Azure Blob (Azurite, VESK_TEST_AZURITE_ENDPOINT) beside the
// official JavaScript client: what one writes the other lists and reads
// byte for byte; failures are one JSON line and exit 1.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/azurite.h"
#include "testing/moto.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "vesk/auth/crypto.h"

namespace vesk {
namespace {

// Builds the command line and environment for one run of the tool against the given Azurite.
// Callers may change the returned env before they run it, as the CA test below does.
testing::ProcessOptions Veskcli(const testing::Azurite& s, std::vector<std::string> args) {
  testing::ProcessOptions o;
  o.argv.push_back(VESK_BINARY_DIR "/apps/veskcli/veskcli");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  for (const auto& [k, v] : testing::AzuriteEnv(s)) o.env[k] = v;
  // Set after the AzuriteEnv settings are copied in, so this value wins over one of the same name
  // there.
  o.env["SSL_CERT_FILE"] = s.ca_file;
  for (const char* unset : {"AZURE_STORAGE_ACCOUNT", "AZURE_STORAGE_ACCESS_KEY",
                            "AZURE_STORAGE_ENDPOINT_SUFFIX", "AWS_CA_BUNDLE", "K8S_PROJECT_ID"}) {
    // nullopt marks a variable that the child must not have, so a value set on the machine running
    // the tests does not decide the result.
    o.env[unset] = std::nullopt;
  }
  return o;
}

// Drops the trailing newlines first, since otherwise the text after the last newline would be
// empty. From "note\n{"error":""}\n" it parses only {"error":""}. Output with no line at all makes
// parse throw, which fails the test.
nlohmann::json LastLine(const std::string& out) {
  std::string s = out;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return nlohmann::json::parse(
      s.substr(s.rfind('\n') == std::string::npos ? 0 : s.rfind('\n') + 1));
}

TEST(AzblobVeskcli, ReadsWhatTheJavaScriptClientWroteAndTheOtherWayRound) {
  auto s = testing::AzuriteServer();
  if (!s) GTEST_SKIP() << "VESK_TEST_AZURITE_ENDPOINT is not set";
  // The sas request doubles as a probe: an empty result means that the JavaScript client cannot be
  // run here.
  if (!testing::AzurePeer(*s, "sas - 2030-01-01T00:00:00Z")) GTEST_SKIP() << "no JavaScript client";
  const std::string bucket = testing::UniqueBucket("cli");
  auto made = testing::RunProcess(Veskcli(*s, {"cmd=create", "bucket=" + bucket, "lifespan=2"}));
  ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

  testing::TempDir dir;
  std::string video(5 * 1024 * 1024 + 77, '\0');
  // The shift changes the pattern from one 512-byte run to the next: byte 0 is 0, while byte 512
  // is 512 ^ 1 = 513, stored as 1.
  for (size_t i = 0; i < video.size(); ++i) video[i] = static_cast<char>(i ^ (i >> 9));
  testing::WriteFile(dir.Sub("v.mp4"), video);
  const std::string key = "cam5/01/240305/10/240305100000.mp4";
  ASSERT_TRUE(testing::AzurePeer(*s, "put " + bucket + " " + key + " " + dir.Sub("v.mp4")));

  // 1709632800 is 2024-03-05T10:00:00Z, exactly the time in the key, and utc_to is five minutes
  // later. A chunk that starts on the lower bound must therefore be listed.
  auto listed =
      testing::RunProcess(Veskcli(*s, {"cmd=list", "objid=cam5", "streams=1", "bucket=" + bucket,
                                       "utc_from=1709632800", "utc_to=1709633100"}));
  ASSERT_EQ(listed.exit_code, 0) << listed.out << listed.err;
  // The braces make a one-element array, so a second key in the listing fails the test as well.
  EXPECT_EQ(LastLine(listed.out)["chunks"], nlohmann::json({key})) << listed.out;

  auto got = testing::RunProcess(Veskcli(
      *s, {"cmd=get", "bucket=" + bucket, "file_from=" + key, "file_to=" + dir.Sub("got")}));
  ASSERT_EQ(got.exit_code, 0) << got.out << got.err;
  // Compared as a bool so that a mismatch does not print two strings of five megabytes.
  EXPECT_TRUE(testing::ReadFile(dir.Sub("got")) == video);

  // All three sizes go to the same blob name, so each later upload must also replace what the one
  // before it left.
  for (const std::string& data : {std::string(), std::string("small"), video}) {
    testing::WriteFile(dir.Sub("up"), data);
    auto up = testing::RunProcess(Veskcli(
        *s, {"cmd=upload", "bucket=" + bucket, "file_from=" + dir.Sub("up"), "file_to=copies/v"}));
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
    // The JavaScript client reports the digest, a space, the size and a newline; for "small" the
    // line ends in " 5".
    EXPECT_EQ(testing::AzurePeer(*s, "sha256 " + bucket + " copies/v"),
              auth::Hex(auth::Sha256(data)) + " " + std::to_string(data.size()) + "\n");
  }

  auto missing = testing::RunProcess(Veskcli(
      *s, {"cmd=get", "bucket=" + bucket, "file_from=no/such.mp4", "file_to=" + dir.Sub("x")}));
  EXPECT_EQ(missing.exit_code, 1);
  // rfind with position 0 can match only at the start, so the error has to begin with the
  // service's code.
  EXPECT_EQ(LastLine(missing.out)["error"].get<std::string>().rfind("BlobNotFound: ", 0), 0u)
      << missing.out;
}

// AWS_CA_BUNDLE is the AWS tools' setting: a machine that sets it for them
// (here to a bundle that does not hold Azurite's certificate) does not change
// whom the Azure store trusts; SSL_CERT_FILE does.
TEST(AzblobVeskcli, TrustsTheCommonCaSettingsNotTheAwsOne) {
  auto s = testing::AzuriteServer();
  if (!s) GTEST_SKIP() << "VESK_TEST_AZURITE_ENDPOINT is not set";
  const std::string other = "/etc/ssl/certs/ca-certificates.crt";  // the public CAs only
  struct Case {
    std::string aws_ca;
    std::optional<std::string> ssl_cert_file;
    std::optional<std::string> curl_ca_bundle;
    bool trusted;
  };
  // Azurite's certificate is accepted when either SSL_CERT_FILE or CURL_CA_BUNDLE names its CA. In
  // the last two rows only AWS_CA_BUNDLE names it, and the connection must fail.
  const std::vector<Case> cases = {
      {other, s->ca_file, std::nullopt, true},
      {other, std::nullopt, s->ca_file, true},
      {s->ca_file, other, std::nullopt, false},
      {s->ca_file, std::nullopt, std::nullopt, false},
  };
  for (const Case& c : cases) {
    testing::ProcessOptions o = Veskcli(*s, {"cmd=buckets"});
    // These three assignments must follow Veskcli, which has already pointed SSL_CERT_FILE at
    // Azurite's CA and unset AWS_CA_BUNDLE.
    o.env["AWS_CA_BUNDLE"] = c.aws_ca;
    o.env["SSL_CERT_FILE"] = c.ssl_cert_file;
    o.env["CURL_CA_BUNDLE"] = c.curl_ca_bundle;
    auto r = testing::RunProcess(o);
    SCOPED_TRACE("AWS_CA_BUNDLE=" + c.aws_ca + " SSL_CERT_FILE=" + c.ssl_cert_file.value_or("") +
                 " CURL_CA_BUNDLE=" + c.curl_ca_bundle.value_or(""));
    if (c.trusted) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(LastLine(r.out)["error"], "") << r.out;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out;
      // Exit code 1 alone could come from any failure, so the message must also show that the
      // certificate was the cause.
      EXPECT_NE(LastLine(r.out)["error"].get<std::string>().find("certificate"), std::string::npos)
          << r.out;
    }
  }
}

// Fills in the options itself instead of calling Veskcli, which needs a running Azurite, so this
// test runs without a server and is never skipped.
TEST(AzblobVeskcli, MissingSettingsAreOneJsonError) {
  testing::ProcessOptions o;
  o.argv = {VESK_BINARY_DIR "/apps/veskcli/veskcli", "cmd=buckets"};
  o.env["STORAGE_MEDIA_TYPE"] = "azure.blob";
  for (const char* unset :
       {"AZURE_STORAGE_ACCOUNT", "AZURE_STORAGE_ACCESS_KEY", "AZURE_STORAGE_CONNECTION_STRING"}) {
    o.env[unset] = std::nullopt;
  }
  auto r = testing::RunProcess(o);
  EXPECT_EQ(r.exit_code, 1);
  // The access key is unset too, yet the one error names only the account.
  EXPECT_EQ(LastLine(r.out)["error"], "the AZURE_STORAGE_ACCOUNT is not set") << r.out;
}

}  // namespace
}  // namespace vesk
