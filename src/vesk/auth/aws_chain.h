#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "vesk/auth/sigv4.h"
#include "vesk/base/clock.h"
#include "vesk/base/env.h"
#include "vesk/base/status.h"
#include "vesk/base/time.h"
#include "vesk/http/transport.h"

namespace vesk::auth {

// Credentials with the time they stop being valid (none: they do not).
struct TimedCredentials {
  Credentials creds;
  std::optional<Time> expires;
};

// The AWS credential chain in the order of the AWS SDKs, for a process that
// runs with static keys, a shared profile, a pod role or an instance role:
//   1. AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN);
//   2. the profile AWS_PROFILE ("default") of the shared credentials file
//      (AWS_SHARED_CREDENTIALS_FILE, ~/.aws/credentials) or of the config
//      file (AWS_CONFIG_FILE, ~/.aws/config), keys or role_arn with
//      source_profile assumed through STS AssumeRole;
//   3. web identity: AWS_WEB_IDENTITY_TOKEN_FILE (read at every renewal),
//      AWS_ROLE_ARN, AWS_ROLE_SESSION_NAME, through STS
//      AssumeRoleWithWebIdentity;
//   4. container credentials: AWS_CONTAINER_CREDENTIALS_FULL_URI (HTTPS, or
//      HTTP to loopback or the container credential addresses) or
//      AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, with
//      AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE or _TOKEN;
//   5. the instance metadata service (IMDSv2 session token first) at
//      AWS_EC2_METADATA_SERVICE_ENDPOINT (default http://169.254.169.254)
//      unless AWS_EC2_METADATA_DISABLED is "true", with 1-second time-outs.
// STS is reached at its regional endpoint (AWS_REGION, AWS_DEFAULT_REGION,
// STORAGE_MEDIA_S3_REGION, else us-east-1) or at AWS_ENDPOINT_URL_STS /
// AWS_ENDPOINT_URL. A source that is configured and fails is the chain's
// failure. Temporary credentials are kept until five minutes before they
// expire and renewed by one caller at a time; a failed renewal keeps
// serving the old set while it is still valid. Errors name the sources
// tried and never carry a secret or a token. Safe for concurrent use.
class AwsCredentialChain {
 public:
  // transport: STS and container requests; metadata: instance metadata
  // requests (null: a transport of its own with 1-second time-outs).
  AwsCredentialChain(EnvLookup env, std::shared_ptr<http::Transport> transport, const Clock& clock,
                     std::shared_ptr<http::Transport> metadata = nullptr);

  Result<Credentials> Get();

 private:
  Result<TimedCredentials> Resolve();
  Result<std::optional<TimedCredentials>> FromProfile();
  Result<TimedCredentials> AssumeRole(const Credentials& source, const std::string& role_arn,
                                      const std::string& session_name);
  Result<TimedCredentials> AssumeRoleWithWebIdentity(const std::string& token_file,
                                                     const std::string& role_arn);
  Result<TimedCredentials> FromContainer();
  Result<TimedCredentials> FromInstanceMetadata();
  // The STS request for a query, at the regional or configured endpoint.
  Result<http::Request> StsRequest(const std::string& query) const;
  std::string Region() const;
  std::string SessionName() const;

  const EnvLookup env_;
  const std::shared_ptr<http::Transport> transport_;
  const Clock& clock_;
  std::shared_ptr<http::Transport> metadata_;
  std::mutex mu_;  // one renewal at a time
  std::optional<TimedCredentials> cached_;
};

}  // namespace vesk::auth
