#include "testing/rgw.h"

#include <cstdlib>

#include "testing/process.h"

namespace vesk::testing {

S3Server Rgw() {
  S3Server s = S3ServerFromEnv(
      "rgw", "VESK_TEST_RGW_ENDPOINT", "VESK_TEST_RGW_KEY", "VESK_TEST_RGW_SECRET",
      "VESK_TEST_RGW_ENDPOINT is not set: start the RADOS Gateway (scripts/servers/rgw.sh)");
  s.checks_signatures = true;
  if (const char* conf = std::getenv("VESK_TEST_RGW_CONF")) s.ceph_conf = conf;
  return s;
}

std::vector<S3Server> S3Servers() { return {Moto(), Rgw()}; }

std::optional<std::string> ProcessLifecycle(const S3Server& rgw, int day_seconds) {
  ProcessOptions o;
  // One work-pool thread: each further one adds a wait of its own to every
  // bucket processed (3 threads take three times as long).
  o.argv = {"/usr/bin/radosgw-admin", "lc", "process",
            "--rgw-lc-debug-interval=" + std::to_string(day_seconds), "--rgw-lc-max-wp-worker=1"};
  o.env["CEPH_CONF"] = rgw.ceph_conf;
  ProcessResult r = RunProcess(o);
  if (r.exit_code == 0) return std::nullopt;
  return "radosgw-admin lc process: exit " + std::to_string(r.exit_code) + ": " + r.out + r.err;
}

}  // namespace vesk::testing
