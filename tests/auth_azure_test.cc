// Azure Shared Key and account SAS signing against the examples and rules of
// "Authorize with Shared Key" and "Create an account SAS" (Azure Storage
// REST reference), and the Azure store's settings: the connection string,
// the endpoint, and the order of the constructor's failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/map_env.h"
#include "vesk/auth/azure_signer.h"
#include "vesk/auth/crypto.h"
#include "vesk/backends/azblob/azblob_client.h"

namespace vesk {
namespace {

using auth::AzureCanonicalizedHeaders;
using auth::AzureCanonicalizedResource;
using auth::AzureStringToSign;

// Builds a GET whose path is taken as already percent-encoded and whose query holds decoded
// values. Tests that need another method overwrite it afterwards.
http::Request Get(const std::string& path, std::vector<http::QueryParam> query) {
  http::Request r;
  r.method = "GET";
  r.host = "myaccount.blob.core.windows.net";
  r.path = path;
  r.query = std::move(query);
  return r;
}

// The canonical resource is a slash, the account and the path, then one "name:value" line per
// query parameter. The lines are sorted by name: restype is passed first here, yet comp comes out
// first.
TEST(AzureSharedKey, DocumentedCanonicalizedResources) {
  EXPECT_EQ(AzureCanonicalizedResource(
                "myaccount", Get("/mycontainer", {{"restype", "container"}, {"comp", "metadata"}})),
            "/myaccount/mycontainer\ncomp:metadata\nrestype:container");
  // Repeated names: values sorted and joined with ",".
  EXPECT_EQ(AzureCanonicalizedResource("myaccount",
                                       Get("/mycontainer", {{"restype", "container"},
                                                            {"comp", "list"},
                                                            {"include", "snapshots"},
                                                            {"include", "metadata"},
                                                            {"include", "uncommittedblobs"}})),
            "/myaccount/mycontainer\ncomp:list\ninclude:metadata,snapshots,uncommittedblobs\n"
            "restype:container");
  // Values are signed decoded (they are percent-encoded on the wire).
  EXPECT_EQ(AzureCanonicalizedResource("myaccount",
                                       Get("/c/a%20b", {{"comp", "block"}, {"blockid", "A+A="}})),
            "/myaccount/c/a%20b\nblockid:A+A=\ncomp:block");
  // An empty path is signed as "/", so the account is still followed by a slash.
  EXPECT_EQ(AzureCanonicalizedResource("myaccount", Get("", {{"comp", "list"}})),
            "/myaccount/\ncomp:list");
}

// The string to sign opens with the method and eleven standard header values, each ending in a
// newline even when empty, which gives the run of twelve newlines after GET. The x-ms- headers and
// the canonical resource follow.
TEST(AzureSharedKey, DocumentedStringToSignOfAPathStyleEndpoint) {
  // The emulator's form: the account is both in the signed resource and in
  // the path.
  http::Request r = Get("/myaccount/mycontainer",
                        {{"restype", "container"}, {"comp", "metadata"}, {"timeout", "20"}});
  // Added before x-ms-date on purpose: the expected string has the date first, because headers are
  // sorted by name and not kept in insertion order.
  r.headers.Add("x-ms-version", "2009-09-19");
  r.headers.Add("x-ms-date", "Sun, 11 Oct 2009 21:49:13 GMT");
  EXPECT_EQ(AzureStringToSign(r, "myaccount"),
            "GET\n\n\n\n\n\n\n\n\n\n\n\nx-ms-date:Sun, 11 Oct 2009 21:49:13 GMT\n"
            "x-ms-version:2009-09-19\n/myaccount/myaccount/mycontainer\ncomp:metadata\n"
            "restype:container\ntimeout:20");
}

// Follows one request through header canonicalization, the string to sign, the signature and a
// second signing.
TEST(AzureSharedKey, HeadersLengthAndSignature) {
  http::Request r = Get("/c/b", {});
  r.method = "PUT";
  r.body = "hello world";
  r.headers.Add("Content-Type", "text/plain");
  // The name is lower-cased, the outer spaces are trimmed and the inner run becomes one space,
  // which gives "x-ms-meta-b:two words".
  r.headers.Add("X-MS-Meta-B", "  two   words ");
  r.headers.Add("x-ms-blob-type", "BlockBlob");
  r.headers.Add("Range", "bytes=0-1");
  // Content-Type and Range are missing from this block because it takes x-ms- headers only; they
  // have their own positions in the string to sign.
  EXPECT_EQ(AzureCanonicalizedHeaders(r), "x-ms-blob-type:BlockBlob\nx-ms-meta-b:two words\n");
  // The 11 is the length of "hello world". It comes from the body, since the test sets no
  // Content-Length header. Range fills the last of the standard positions.
  EXPECT_EQ(AzureStringToSign(r, "a"),
            "PUT\n\n\n11\n\ntext/plain\n\n\n\n\n\nbytes=0-1\nx-ms-blob-type:BlockBlob\n"
            "x-ms-meta-b:two words\n/a/c/b");
  // A body of no bytes: Content-Length stays empty (version 2015-02-21 on).
  http::Request empty = Get("/c/b", {});
  empty.method = "PUT";
  EXPECT_EQ(AzureStringToSign(empty, "a"), "PUT\n\n\n\n\n\n\n\n\n\n\n\n/a/c/b");

  // The account key is handed over as Base64, but the HMAC is keyed with the decoded bytes, so the
  // expected value below uses the raw secret.
  const std::string secret = "0123456789abcdef";
  auto key = auth::NewAzureSharedKey("a", auth::Base64(secret));
  ASSERT_TRUE(key.ok());
  auth::SignAzureSharedKey(r, *key, Time::FromUnix(1255297753));
  EXPECT_EQ(r.headers.Get("x-ms-date"), "Sun, 11 Oct 2009 21:49:13 GMT");
  // Computed after signing, because the signer adds x-ms-date and that header is part of what is
  // signed. The Authorization header is not, so its presence does not change the string.
  const std::string want =
      "SharedKey a:" + auth::Base64(auth::HmacSha256(secret, AzureStringToSign(r, "a")));
  EXPECT_EQ(r.headers.Get("Authorization"), want);
  // Signing again (a retry) replaces the signature.
  auth::SignAzureSharedKey(r, *key, Time::FromUnix(1255297754));
  // Counts the raw fields, since reading the header by name would not reveal that a second one had
  // been appended.
  int n = 0;
  for (const auto& h : r.headers.fields()) n += h.name == "Authorization";
  EXPECT_EQ(n, 1);

  // A key that is not valid Base64 is refused when it is built, before any request is signed.
  EXPECT_FALSE(auth::NewAzureSharedKey("a", "not base64!").ok());
}

// Checks the fields of the SAS, the string that is signed and the query that carries it. The last
// two are built from the same values.
TEST(AzureAccountSas, StringToSignAndQuery) {
  // The merge's SAS: read, blob service, objects, HTTPS, one hour, no start.
  auth::AccountSasValues v = auth::ReadBlobsSas("2021-08-06", Time::FromUnix(1709632800));
  // 1709632800 is 10:00:00Z on that day, so the expiry lies exactly one hour later.
  EXPECT_EQ(v.expiry, "2024-03-05T11:00:00Z");
  // One value per line, in fixed order. The empty lines are the start time, the IP range and, at
  // the end, the encryption scope; unused values must keep their line or the signature differs.
  EXPECT_EQ(auth::AccountSasStringToSign("acct", v),
            "acct\nr\nb\no\n\n2024-03-05T11:00:00Z\n\nhttps\n2021-08-06\n\n");
  // Before 2020-12-06 there is no encryption scope line.
  auth::AccountSasValues old = v;
  // The version alone switches the layout: everything else is copied from v, and the result is
  // shorter by one empty line.
  old.version = "2019-12-12";
  EXPECT_EQ(auth::AccountSasStringToSign("acct", old),
            "acct\nr\nb\no\n\n2024-03-05T11:00:00Z\n\nhttps\n2019-12-12\n");

  auto key = auth::NewAzureSharedKey("acct", auth::Base64("k"));
  ASSERT_TRUE(key.ok());
  const auto q = auth::AccountSasQuery(*key, v);
  std::vector<std::string> names;
  for (const auto& p : q) names.push_back(p.name);
  // The unused start time and IP range are left out of the query, although they hold empty lines
  // in the signed string. The signature comes last.
  EXPECT_THAT(names, ::testing::ElementsAre("sv", "ss", "srt", "sp", "se", "spr", "sig"));
  // The query list holds the signature as plain Base64; percent-encoding happens later, in
  // EncodeQuery.
  EXPECT_EQ(q.back().value,
            auth::Base64(auth::HmacSha256("k", auth::AccountSasStringToSign("acct", v))));
  // Every value percent-encoded ("+", "/", "=" and ":" included).
  const std::string text = auth::EncodeQuery(q);
  EXPECT_THAT(text, ::testing::HasSubstr("se=2024-03-05T11%3A00%3A00Z"));
  // The search starts at "sig=", the last parameter, so it covers the signature alone. The
  // character "=" is not in the set because the separator itself would match.
  EXPECT_EQ(text.find_first_of("+/:", text.find("sig=")), std::string::npos);
}

// An id is the Base64 of the position as two bytes, high byte first. Azure requires the block ids
// of one blob to have equal length, which the fixed two bytes ensure.
TEST(AzblobMerge, BlockIdsAreFourCharactersForEveryPosition) {
  EXPECT_EQ(azblob::MergeBlockId(0), "AAA=");
  EXPECT_EQ(azblob::MergeBlockId(1), "AAE=");
  EXPECT_EQ(azblob::MergeBlockId(256), "AQA=");  // the bytes 1 and 0
  // 799 is 3 * 256 + 31, hence the bytes 0x03 and 0x1f. The explicit length 2 fixes how many bytes
  // are compared.
  EXPECT_EQ(auth::Base64Decode(azblob::MergeBlockId(799)), std::string("\x03\x1f", 2));
  // 255 is the last position that fits in one byte, and 65535 the largest that fits in two.
  for (size_t i : {255, 992, 999, 65535}) EXPECT_EQ(azblob::MergeBlockId(i).size(), 4u) << i;
}

// Starts from account and key alone, then adds a suffix, a connection string, and finally a mix of
// the two sources.
TEST(AzblobConfig, EndpointAndCredentialsFromTheEnvironment) {
  const std::string key = auth::Base64("secret");
  auto cfg = azblob::AzblobConfigFromEnv(
      testing::MapEnv({{"AZURE_STORAGE_ACCOUNT", "acct"}, {"AZURE_STORAGE_ACCESS_KEY", key}}));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  EXPECT_EQ(cfg->scheme, "https");
  EXPECT_EQ(cfg->host, "acct.blob.core.windows.net");
  EXPECT_EQ(cfg->base_path, "");
  // The configuration holds the decoded key, not the Base64 text from the environment.
  EXPECT_EQ(cfg->key.key, "secret");

  cfg = azblob::AzblobConfigFromEnv(
      testing::MapEnv({{"AZURE_STORAGE_ACCOUNT", "acct"},
                       {"AZURE_STORAGE_ACCESS_KEY", key},
                       {"AZURE_STORAGE_ENDPOINT_SUFFIX", "core.chinacloudapi.cn"}}));
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(cfg->host, "acct.blob.core.chinacloudapi.cn");

  // The ecosystem's connection string: endpoint, account and key.
  cfg = azblob::AzblobConfigFromEnv(
      testing::MapEnv({{"AZURE_STORAGE_CONNECTION_STRING",
                        "DefaultEndpointsProtocol=https; AccountName=dev;AccountKey=" + key +
                            ";BlobEndpoint=https://127.0.0.1:10000/dev/;"}}));
  ASSERT_TRUE(cfg.ok()) << cfg.status().message();
  // An explicit BlobEndpoint replaces the host built from account and suffix. Its path becomes the
  // base path without the trailing slash, and the space after the first semicolon is ignored.
  EXPECT_EQ(cfg->host, "127.0.0.1:10000");
  EXPECT_EQ(cfg->base_path, "/dev");
  EXPECT_EQ(cfg->key.account, "dev");
  // The store's own variables win over the string's account and key.
  cfg = azblob::AzblobConfigFromEnv(
      testing::MapEnv({{"AZURE_STORAGE_ACCOUNT", "mine"},
                       {"AZURE_STORAGE_ACCESS_KEY", auth::Base64("k2")},
                       {"AZURE_STORAGE_CONNECTION_STRING",
                        "AccountName=dev;AccountKey=" + key + ";EndpointSuffix=example.org"}}));
  ASSERT_TRUE(cfg.ok());
  // The sources are merged value by value: the account comes from its own variable while the
  // suffix still comes from the connection string.
  EXPECT_EQ(cfg->host, "mine.blob.example.org");
  EXPECT_EQ(cfg->key.key, "k2");
}

TEST(AzblobConfig, FailuresInTheirOrder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string text;              // prefix
    Status shared = Status::OK();  // the library's shared value it is, if any
  };
  const std::string key = auth::Base64("secret");
  const std::vector<Case> cases = {
      {{}, "the AZURE_STORAGE_ACCOUNT is not set", ErrMissingAzureStorageAccount()},
      {{{"AZURE_STORAGE_ACCESS_KEY", "%%%"}},
       "the AZURE_STORAGE_ACCOUNT is not set",
       ErrMissingAzureStorageAccount()},
      {{{"AZURE_STORAGE_ACCOUNT", "acct"}},
       "the AZURE_STORAGE_ACCESS_KEY is not set",
       ErrMissingAzureAccessKey()},
      {{{"AZURE_STORAGE_ACCOUNT", "a/b"}, {"AZURE_STORAGE_ACCESS_KEY", "%%%"}},
       "invalid credentials: "},
      {{{"AZURE_STORAGE_ACCOUNT", "a/b?x"}, {"AZURE_STORAGE_ACCESS_KEY", key}},
       "invalid Azure URL: "},
      {{{"AZURE_STORAGE_ACCOUNT", "acct"},
        {"AZURE_STORAGE_ACCESS_KEY", key},
        {"AZURE_STORAGE_ENDPOINT_SUFFIX", "x y"}},
       "invalid Azure URL: "},
      {{{"AZURE_STORAGE_CONNECTION_STRING",
         "AccountName=a;AccountKey=" + key + ";BlobEndpoint=ftp://h/a"}},
       "invalid Azure URL: "},
  };
  for (const Case& c : cases) {
    auto cfg = azblob::AzblobConfigFromEnv(testing::MapEnv(c.env));
    ASSERT_FALSE(cfg.ok()) << c.text;
    // A missing setting is a bad setting like any other.
    EXPECT_EQ(cfg.status().code(), StatusCode::kInvalidArgument) << cfg.status().message();
    EXPECT_THAT(cfg.status().message(), ::testing::StartsWith(c.text));
    EXPECT_EQ(cfg.status().message().find("secret"), std::string::npos);
    if (!c.shared.ok()) {
      EXPECT_EQ(cfg.status(), c.shared);
    }
  }
  EXPECT_FALSE(ErrMissingAzureStorageAccount() == ErrMissingAzureAccessKey());
}

TEST(AzblobConfig, ContainerNamesThatCannotLeaveTheirContainer) {
  // The accepted names include the shortest and the longest allowed length, 3 and 63 characters.
  for (const std::string& ok :
       {std::string("abc"), std::string("conformance-oska-x1"), std::string(63, 'a')}) {
    EXPECT_TRUE(azblob::CheckContainerName(ok).ok()) << ok;
  }
  // Covers a name that is too short, upper case, doubled or outer hyphens, and characters such as
  // "/", ".." and "?" that would change which resource a URL names.
  for (const char* bad : {"ab", "a/b", "../x", "ABC", "a--b", "-ab", "ab-", "a?b=c", "a b"}) {
    EXPECT_FALSE(azblob::CheckContainerName(bad).ok()) << bad;
  }
}

TEST(AzblobErrors, ServiceCodeFirstLineOfTheMessageAndKind) {
  struct Case {
    int http;
    const char* header_code;  // x-ms-error-code, or null
    const char* body;
    std::string text;
    std::string code;
    StatusCode kind;
  } cases[] = {
      {404, "BlobNotFound",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>BlobNotFound</Code><Message>The "
       "specified blob does not exist.\nRequestId:r-1\nTime:2024-03-05</Message></Error>",
       "BlobNotFound: The specified blob does not exist. (status code: 404, request id: r-1)",
       "BlobNotFound", StatusCode::kNotFound},
      // The code from the body when the header is missing.
      {404, nullptr,
       "<Error><Code>ContainerNotFound</Code><Message>The specified container does not "
       "exist.</Message></Error>",
       "ContainerNotFound: The specified container does not exist. (status code: 404, request "
       "id: r-1)",
       "ContainerNotFound", StatusCode::kNotFound},
      {409, "ContainerAlreadyExists", "",
       "ContainerAlreadyExists (status code: 409, request id: r-1)", "ContainerAlreadyExists",
       StatusCode::kAlreadyExists},
      // A conflict that is no "already exists".
      {409, "ContainerBeingDeleted", "",
       "ContainerBeingDeleted (status code: 409, request id: r-1)", "ContainerBeingDeleted",
       StatusCode::kRemote},
      {403, "AuthorizationFailure", "", "AuthorizationFailure (status code: 403, request id: r-1)",
       "AuthorizationFailure", StatusCode::kPermissionDenied},
      // HEAD answers have no body.
      {503, nullptr, "", "HTTP503 (status code: 503, request id: r-1)", "HTTP503",
       StatusCode::kRemote},
  };
  for (const Case& c : cases) {
    http::Headers h;
    if (c.header_code != nullptr) h.Add("x-ms-error-code", c.header_code);
    h.Add("x-ms-request-id", "r-1");
    Status st = azblob::AzureErrorStatus(c.http, h, c.body);
    EXPECT_EQ(st.message(), c.text);
    EXPECT_EQ(st.store_code(), c.code) << c.text;
    EXPECT_EQ(st.http_status(), c.http) << c.text;
    EXPECT_EQ(st.code(), c.kind) << c.text;
  }
}

}  // namespace
}  // namespace vesk
