#pragma once

#include <map>
#include <string>

#include "vesk/base/env.h"

namespace vesk::testing {

// An environment made of the given variables only.
EnvLookup MapEnv(std::map<std::string, std::string> vars);

}  // namespace vesk::testing
