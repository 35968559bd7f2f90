#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk/base/clock.h"
#include "vesk/base/env.h"
#include "vesk/base/status.h"
#include "vesk/base/time.h"
#include "vesk/http/transport.h"

namespace vesk::auth {

// The OAuth scope of the whole of Google Cloud.
inline constexpr char kCloudPlatformScope[] = "https://www.googleapis.com/auth/cloud-platform";

// An OAuth 2.0 access token and the time it stops being valid (none: not
// told).
struct GoogleToken {
  std::string access_token;
  std::optional<Time> expires;
};

// Google's Application Default Credentials, looked up in the order of the
// Google client libraries:
//   1. the JSON file named by GOOGLE_APPLICATION_CREDENTIALS;
//   2. gcloud's well-known file, application_default_credentials.json in
//      CLOUDSDK_CONFIG or else $HOME/.config/gcloud;
//   3. the metadata server of Compute Engine or of GKE's Workload Identity
//      at GCE_METADATA_HOST (host[:port], default 169.254.169.254), asked
//      with 1-second connect and 5-second answer time-outs.
// A file holds either a service account (a JWT signed RS256 with its
// private key, exchanged at its token_uri) or an authorized user (its
// refresh token, exchanged at its token_uri or Google's). A file that is
// named but cannot be used is the lookup's failure: nothing further is
// tried. Tokens are kept until five minutes before they expire (half their
// life when that is shorter than ten minutes) and renewed by one caller at
// a time; a failed renewal keeps serving the old token while it is valid.
// Errors say where the lookup looked and never carry a key, a token or a
// secret. Safe for concurrent use.
class GoogleCredentials {
 public:
  // transport: token endpoints; metadata: the metadata server (null: a
  // transport of its own with short time-outs).
  GoogleCredentials(EnvLookup env, std::shared_ptr<http::Transport> transport, const Clock& clock,
                    std::string scope = kCloudPlatformScope,
                    std::shared_ptr<http::Transport> metadata = nullptr);

  // A valid access token, renewed when due.
  Result<std::string> Token();

 private:
  Result<GoogleToken> Fetch();
  Result<GoogleToken> FromFile(const std::string& path);
  Result<GoogleToken> ServiceAccount(const std::string& path, const std::string& email,
                                     const std::string& key, const std::string& key_id,
                                     const std::string& token_uri);
  Result<GoogleToken> AuthorizedUser(const std::string& path, const std::string& client_id,
                                     const std::string& client_secret,
                                     const std::string& refresh_token,
                                     const std::string& token_uri);
  Result<GoogleToken> Exchange(const std::string& token_uri, const std::string& form,
                               const std::string& what);
  Result<GoogleToken> FromMetadata();
  std::string WellKnownFile() const;

  const EnvLookup env_;
  const std::shared_ptr<http::Transport> transport_;
  const Clock& clock_;
  const std::string scope_;
  std::shared_ptr<http::Transport> metadata_;
  std::mutex mu_;  // one renewal at a time
  std::optional<GoogleToken> cached_;
  int64_t renew_at_ = 0;  // Unix seconds
};

// A request for a URL ("http://host:port/path"): scheme, host and path
// (query not taken apart); nullopt when it is no http(s) URL.
std::optional<http::Request> RequestForUrl(const std::string& method, const std::string& url);

}  // namespace vesk::auth
