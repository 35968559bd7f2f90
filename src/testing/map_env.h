#pragma once

#include <map>
#include <string>

#include "vesk/base/env.h"

namespace vesk::testing {

// An environment made of the given variables only, plus
// AWS_EC2_METADATA_DISABLED=true unless the test names a metadata endpoint
// (AWS_EC2_METADATA_SERVICE_ENDPOINT) or sets that variable itself, and
// GCE_METADATA_HOST=127.0.0.1:1 unless the test sets it.
EnvLookup MapEnv(std::map<std::string, std::string> vars);

}  // namespace vesk::testing
