#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, starts
# the test servers on 127.0.0.1, runs the whole test suite, the container
# image's test (scripts/container_test.sh) and the fuzzers briefly, stops the
# servers. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
source scripts/lib.sh

bash scripts/install-deps.sh

BUILD=${VESK_BUILD_DIR:-$ROOT/build}
JOBS=${VESK_JOBS:-$(nproc)}
cmake -S . -B "$BUILD" -G Ninja -DVESK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$BUILD" -j "$JOBS"

WORK=$(mktemp -d /tmp/vesk-test.XXXXXX)
chmod 755 "$WORK"
export VESK_TEST_WORK=$WORK
# No test may look for credentials outside loopback (the instance metadata
# address): programs the tests start inherit this.
export AWS_EC2_METADATA_DISABLED=true
# Google's metadata server likewise: loopback port 1 refuses at once (the fake
# Cloud Storage server's script points it at that server instead).
export GCE_METADATA_HOST=127.0.0.1:1
cleanup() {
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT

# Each scripts/servers/NAME.sh defines start_NAME, which starts its server on a
# free loopback port, registers its pid and exports the VESK_TEST_* settings
# that the tests read.
for f in scripts/servers/*.sh; do
  [ -e "$f" ] || continue
  source "$f"
  name=$(basename "$f" .sh)
  echo "test: starting $name"
  "start_${name//-/_}"
done

status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" || status=1

# The container image built and run against the same servers
# (VESK_SKIP_CONTAINER=1 skips it).
bash scripts/container_test.sh || status=1

if [ "${VESK_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${VESK_FUZZ_SECONDS:-20}" || status=1
fi

if [ "$status" -ne 0 ]; then
  echo "test: FAILED"
fi
exit "$status"
