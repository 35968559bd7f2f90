#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, starts
# the test servers on 127.0.0.1, runs the whole test suite, the container
# image's test (scripts/container_test.sh), the fuzzers briefly and the
# ThreadSanitizer run (scripts/tsan.sh), stops the servers. Exits non-zero on
# any failure.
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
tsan_pid=
cleanup() {
  if [ -n "$tsan_pid" ]; then kill "$tsan_pid" 2>/dev/null || true; fi
  stop_started
  rm -rf "$WORK"
}
trap cleanup EXIT
start_test_servers "$WORK"

status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" || status=1

# The container image built and run against the same servers
# (VESK_SKIP_CONTAINER=1 skips it).
bash scripts/container_test.sh || status=1

# The ThreadSanitizer build and its tests (scripts/tsan.sh; VESK_SKIP_TSAN=1
# skips it) run beside the fuzzers, which keep one CPU busy at a time once
# built, on the same servers; its output follows theirs.
if [ "${VESK_SKIP_TSAN:-0}" != 1 ]; then
  tsan_jobs=$JOBS
  if [ "${VESK_SKIP_FUZZ:-0}" != 1 ]; then
    tsan_jobs=$(((JOBS + 1) / 2))  # the fuzzers' own tree builds beside it
  fi
  VESK_JOBS=$tsan_jobs VESK_TSAN_BUILD_DIR=${VESK_TSAN_BUILD_DIR:-$BUILD-tsan} \
    bash scripts/tsan.sh > "$WORK/tsan.log" 2>&1 &
  tsan_pid=$!
fi

if [ "${VESK_SKIP_FUZZ:-0}" != 1 ]; then
  bash scripts/fuzz.sh "${VESK_FUZZ_SECONDS:-20}" || status=1
fi

if [ -n "$tsan_pid" ]; then
  wait "$tsan_pid" || status=1
  tsan_pid=
  cat "$WORK/tsan.log"
fi

if [ "$status" -ne 0 ]; then
  echo "test: FAILED"
fi
exit "$status"
