/*
 * Sets process-wide state, the random engine and the environment, so it must run before other
 * threads exist: setenv may race with a getenv elsewhere.
 */
#include "vesk/base/init.h"

#include <cstdlib>

#include "vesk/base/random.h"
#include "vesk/base/time.h"

namespace vesk {

void LibraryInit() {
  Time now = Time::Now();
  SeedRandom(static_cast<uint64_t>(now.sec) * 1'000'000'000ULL + static_cast<uint64_t>(now.nsec));
  const char* ak = std::getenv("STORAGE_MEDIA_S3_ACCESSKEY");
  const char* sk = std::getenv("STORAGE_MEDIA_S3_SECRETKEY");
  setenv("AWS_ACCESS_KEY_ID", ak ? ak : "", 1);
  setenv("AWS_SECRET_ACCESS_KEY", sk ? sk : "", 1);
}

}  // namespace vesk
