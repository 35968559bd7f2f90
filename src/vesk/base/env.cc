/*
 * Wraps getenv as an EnvLookup and adds a lookup with a fallback.
 */
#include "vesk/base/env.h"

#include <cstdlib>

namespace vesk {

const EnvLookup& ProcessEnv() {
  static const EnvLookup kEnv = [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
  return kEnv;
}

std::string EnvOr(const EnvLookup& env, std::string_view name, std::string_view fallback) {
  auto v = env(name);
  // The fallback is for unset variables only; one set to an empty string stays empty.
  return v ? *v : std::string(fallback);
}

}  // namespace vesk
