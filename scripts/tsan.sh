#!/usr/bin/env bash
# Builds a second tree with ThreadSanitizer (VESK_SANITIZE=thread) holding
# only what it runs, and runs there the unit tier and the Iface conformance
# suite against the local store (part of the unit tier), S3 and MinIO on moto
# and on the RADOS Gateway, OSS on moto, Swift and the fake Cloud Storage,
# whose merges, deletions and listings keep many requests in flight. Any
# report fails the run (suppressions: tests/tsan.supp).
# The servers are the ones scripts/test.sh started (VESK_TEST_*); without
# them the conformance cases skip. Prints the seconds each step took.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${VESK_TSAN_BUILD_DIR:-$(pwd)/build-tsan}
JOBS=${VESK_JOBS:-$(nproc)}
# The programs that instantiate the suite for those stores.
CONFORMANCE_PROGRAMS="s3_conformance_test minio_store_test oss_moto_test swift_conformance_test
  gcs_store_test"
# Their instances on those servers (the instances of one window in flight
# at a time start no listing threads: they are left to the plain build).
CONFORMANCE_CASES='IfaceConformance\.[A-Za-z]+/(s3|s3_rgw|minio|minio_rgw|oss|swift|gcs)( |$)'

start=$SECONDS
cmake -S . -B "$BUILD" -G Ninja -DVESK_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVESK_SANITIZE=thread >/dev/null
# shellcheck disable=SC2086 # one target per word
cmake --build "$BUILD" -j "$JOBS" --target unit_tests $CONFORMANCE_PROGRAMS
built=$SECONDS
echo "tsan: built in $((built - start)) s"

# GCC 12's ThreadSanitizer finds no room for its shadow memory beside the
# wider address randomisation of newer kernels (vm.mmap_rnd_bits above 28):
# there the tests run without it, where the machine lets a process ask.
run=()
if [ "$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)" -gt 28 ] &&
  setarch "$(uname -m)" -R true 2>/dev/null; then
  run=(setarch "$(uname -m)" -R)
fi

status=0
"${run[@]}" ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" -L unit || status=1
# Moto is one process: a few programs at once keep it busy.
"${run[@]}" ctest --test-dir "$BUILD" --output-on-failure -j 4 -R "$CONFORMANCE_CASES" ||
  status=1
echo "tsan: tests ran in $((SECONDS - built)) s"
if [ "$status" -ne 0 ]; then
  echo "tsan: FAILED"
fi
exit "$status"
