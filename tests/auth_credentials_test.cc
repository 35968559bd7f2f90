#include <map>

#include <gtest/gtest.h>

#include "testing/map_env.h"
#include "testing/temp_dir.h"
#include "vesk/auth/credentials.h"
#include "vesk/auth/crypto.h"

namespace vesk::auth {
namespace {

using testing::MapEnv;

TEST(Credentials, EnvironmentThenSharedFile) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("creds"),
                     "# comment\n[default]\naws_access_key_id = FILEKEY\n"
                     "aws_secret_access_key=FILESECRET\r\n\n[ other ]\n"
                     "aws_access_key_id=OK\naws_secret_access_key = OS\naws_session_token = OT\n"
                     "[broken]\naws_access_key_id=B\n");
  testing::WriteFile(dir.Sub("home/.aws/credentials"),
                     "[default]\naws_access_key_id=H\naws_secret_access_key=HS\n");
  const std::string file = dir.Sub("creds");

  auto c = LoadAwsCredentials(MapEnv({{"AWS_ACCESS_KEY_ID", "EK"},
                                      {"AWS_SECRET_ACCESS_KEY", "ES"},
                                      {"AWS_SESSION_TOKEN", "ET"},
                                      {"AWS_SHARED_CREDENTIALS_FILE", file}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->access_key_id, "EK");
  EXPECT_EQ(c->session_token, "ET");

  // Empty values count as unset (library start leaves them empty).
  c = LoadAwsCredentials(MapEnv({{"AWS_ACCESS_KEY_ID", ""},
                                 {"AWS_SECRET_ACCESS_KEY", ""},
                                 {"AWS_SHARED_CREDENTIALS_FILE", file}}));
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->access_key_id, "FILEKEY");
  EXPECT_EQ(c->secret_access_key, "FILESECRET");
  EXPECT_EQ(c->session_token, "");

  c = LoadAwsCredentials(MapEnv({{"AWS_ACCESS_KEY_ID", "only-id"},
                                 {"AWS_PROFILE", "other"},
                                 {"AWS_SHARED_CREDENTIALS_FILE", file}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->access_key_id, "OK");
  EXPECT_EQ(c->session_token, "OT");

  c = LoadAwsCredentials(MapEnv({{"HOME", dir.Sub("home")}}));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->access_key_id, "H");
}

TEST(Credentials, NoneGivesAClearErrorWithoutSecrets) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("creds"), "[broken]\naws_access_key_id=B\naws_secret_access_key=\n");
  struct Case {
    std::map<std::string, std::string> env;
    std::string says;
  } cases[] = {
      {{{"AWS_SECRET_ACCESS_KEY", "SECRETVALUE"}, {"HOME", dir.Sub("nohome")}}, "cannot be read"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", dir.Sub("creds")}}, "has no profile 'default'"},
      {{{"AWS_SHARED_CREDENTIALS_FILE", dir.Sub("creds")}, {"AWS_PROFILE", "broken"}}, "lacks"},
      {{}, "HOME is not set"},
  };
  for (const auto& c : cases) {
    auto r = LoadAwsCredentials(MapEnv(c.env));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), StatusCode::kPermissionDenied);
    EXPECT_NE(r.status().message().find("no AWS credentials"), std::string::npos);
    EXPECT_NE(r.status().message().find(c.says), std::string::npos) << r.status().message();
    EXPECT_EQ(r.status().message().find("SECRETVALUE"), std::string::npos);
  }
}

TEST(Crypto, KnownAnswers) {
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Md5("")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Base64(Md5("")), "1B2M2Y8AsgTpgAmY7PhCfg==");
  // RFC 4231 test case 2, RFC 2202 test case 2.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  Hasher h(Hasher::Kind::kSha256);
  h.Update("ab");
  h.Update("c");
  EXPECT_EQ(h.Finish(), Sha256("abc"));
  // RFC 4648 section 10.
  const char* b64[][2] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"}};
  for (const auto& c : b64) {
    EXPECT_EQ(Base64(c[0]), c[1]);
    EXPECT_EQ(Base64Decode(c[1]), c[0]);
  }
  EXPECT_EQ(Base64Decode("Zm9vYg"), "foob");
  EXPECT_FALSE(Base64Decode("Zm9v!").has_value());
  EXPECT_FALSE(Base64Decode("Z").has_value());
}

}  // namespace
}  // namespace vesk::auth
