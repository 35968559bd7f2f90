#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Looks up an environment variable; nullopt when it is not set. Passed into
// constructors so that tests can supply their own settings.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The process environment (getenv). Safe for concurrent use as long as nobody
// modifies the environment at the same time.
const EnvLookup& ProcessEnv();

// The value of `name`, or "" when unset.
std::string EnvOr(const EnvLookup& env, std::string_view name, std::string_view fallback = "");

}  // namespace vesk
