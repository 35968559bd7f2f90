#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>

#include "vesk/auth/sigv4.h"
#include "vesk/base/env.h"
#include "vesk/base/status.h"

namespace vesk::auth {

// AWS credentials as the SDKs' default chain finds them (the links this
// system uses): AWS_ACCESS_KEY_ID with AWS_SECRET_ACCESS_KEY (and
// AWS_SESSION_TOKEN) from the environment, an empty value counting as
// unset; else the profile AWS_PROFILE (default "default") of the shared
// credentials file AWS_SHARED_CREDENTIALS_FILE (default
// $HOME/.aws/credentials). Fails with kPermissionDenied and a text that says
// where it looked. Errors never carry a secret.
Result<Credentials> LoadAwsCredentials(const EnvLookup& env);

// The key/value pairs of one [section] of an INI-style AWS file (blanks
// around keys and values trimmed, # and ; comments); nullopt when the
// section is not there.
std::optional<std::map<std::string, std::string>> ReadIniSection(std::istream& in,
                                                                 const std::string& section);

// The keys of a profile section (aws_access_key_id, aws_secret_access_key,
// aws_session_token); nullopt unless both the id and the secret are there.
std::optional<Credentials> KeysOf(const std::map<std::string, std::string>& section);

// AWS_SHARED_CREDENTIALS_FILE, else $HOME/.aws/credentials; "" without HOME.
std::string SharedCredentialsPath(const EnvLookup& env);

}  // namespace vesk::auth
