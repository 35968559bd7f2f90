#pragma once

#include <optional>
#include <string_view>

#include "vesk/base/time.h"

// The time stamps the stores send in listings and headers.
namespace vesk {

// RFC 3339 / ISO 8601 date-time: "2024-03-05T07:08:09Z",
// "2024-03-05T07:08:09.123456789+01:00", and without a zone
// ("2024-03-05T07:08:09.123456", as Swift's JSON listings give it), read as
// UTC. Fractions of any length (digits past nanoseconds are dropped); "t"
// and "z" in lower case too. nullopt for anything else, out-of-range fields
// included.
std::optional<Time> ParseRfc3339(std::string_view text);

// RFC 1123 date as HTTP headers carry it ("Tue, 05 Mar 2024 07:08:09 GMT",
// Azure's Last-Modified); the zone must be "GMT" or "UTC". nullopt otherwise.
std::optional<Time> ParseRfc1123(std::string_view text);

}  // namespace vesk
