#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "worker/db/influx.h"
#include "worker/util/json_decode.h"

namespace vesk::worker {

// Runs one InfluxQL statement on database `db` with the bound parameters
// (a JSON object of name -> value; null for none). A failed request is
// wrapped with "execute influxdb query"; an error text in the answer with
// "query failed". The answer comes back whenever there is one.
InfluxQueryResult influxQuery(InfluxClient& client, const std::string& db,
                              const std::string& statement, const Json& params = Json());

// RFC 3339 in UTC with "Z" and no fraction: 2021-03-04T05:06:07Z.
std::string strTimeUnix(int64_t unix_seconds);

// An integer from a decoded InfluxDB value: a number read as a decimal
// integer (0 when it is not one, the nearest limit when out of range), a
// string likewise but 0 on any failure, anything else 0.
int64_t parseInt64(const Json& v);

// A duration with unit suffixes, largest unit first: "1m2.5s", "850ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// A list as "[a b c]".
std::string Brackets(const std::vector<std::string>& items);

// A random version-4 UUID in its canonical text form.
std::string NewUUID();

}  // namespace vesk::worker
