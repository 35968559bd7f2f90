#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/moto.h"

namespace vesk::testing {

// Ceph's RADOS Gateway that scripts/servers/rgw.sh starts
// (VESK_TEST_RGW_*): a real S3, which checks signatures.
S3Server Rgw();

// The S3 servers the S3-family tests run on: moto and the RADOS Gateway,
// whether running or not (the tests on a missing one skip).
std::vector<S3Server> S3Servers();

// Runs the gateway's lifecycle processing now, with a "day" of
// `day_seconds` seconds: radosgw-admin lc process --rgw-lc-debug-interval.
// Ceph 16 then takes the first bucket, in name order, of each of its
// lifecycle shards, and no other: a bucket that must be processed has a
// name that sorts before every other test bucket (a leading digit; the
// fixtures' names begin with letters). The command's output on failure.
std::optional<std::string> ProcessLifecycle(const S3Server& rgw, int day_seconds);

}  // namespace vesk::testing
