# Shared by the benchmark scripts; source it.
# bench_build [TARGET...]: configures and builds the release build with the
# benchmarks (build-bench/, or $VESK_BENCH_BUILD_DIR), only the named targets
# when given (a shared machine need not build the worker for a veskcli
# figure), and sets VESKCLI to the built tool.
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${VESK_BENCH_BUILD_DIR:-$BENCH_ROOT/build-bench}

bench_build() {
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DVESK_BUILD_BENCH=ON -DVESK_BUILD_TESTS=OFF >/dev/null
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$BENCH_BUILD" -j "$(nproc)" "${targets[@]}" >/dev/null
  VESKCLI=$BENCH_BUILD/apps/veskcli/veskcli
}

# ratio A B: A/B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'; }

# now_s: wall clock in seconds with nanoseconds.
now_s() { date +%s.%N; }

# timed CMD...: runs CMD (output discarded) and prints its wall time in seconds.
timed() {
  local t0 t1
  t0=$(now_s)
  "$@" >/dev/null
  t1=$(now_s)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
}

# best_of N CMD...: the fastest of N runs.
best_of() {
  local n=$1 best="" t
  shift
  for _ in $(seq 1 "$n"); do
    t=$(timed "$@")
    if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t; fi
  done
  echo "$best"
}
