# Shared by the benchmark scripts; source it.
# bench_build [TARGET...]: configures and builds the release build with the
# benchmarks (build-bench/, or $VESK_BENCH_BUILD_DIR), only the named targets
# when given (a shared machine need not build the worker for a veskcli
# figure), and sets VESKCLI to the built tool. VESK_BENCH_BUILD_TYPE
# (default Release) names another build type, e.g. that of a build
# directory shared with the tests; VESK_BENCH_JOBS (default: every CPU)
# caps the build's jobs on a shared machine.
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BENCH_BUILD=${VESK_BENCH_BUILD_DIR:-$BENCH_ROOT/build-bench}

bench_build() {
  # A fresh directory leaves the tests out; one shared with them keeps them.
  local tests=()
  [ -e "$BENCH_BUILD/CMakeCache.txt" ] || tests=(-DVESK_BUILD_TESTS=OFF)
  cmake -S "$BENCH_ROOT" -B "$BENCH_BUILD" -G Ninja -DCMAKE_BUILD_TYPE="${VESK_BENCH_BUILD_TYPE:-Release}" \
    -DVESK_BUILD_BENCH=ON "${tests[@]}" >/dev/null
  local targets=()
  [ $# -gt 0 ] && targets=(--target "$@")
  cmake --build "$BENCH_BUILD" -j "${VESK_BENCH_JOBS:-$(nproc)}" "${targets[@]}" >/dev/null
  VESKCLI=$BENCH_BUILD/apps/veskcli/veskcli
}

# ratio A B: A/B with two decimals.
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf "%.2f", a / b }'; }

# median X...: the middle value of X... (the upper one of an even count).
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int(NR / 2) + 1] }'; }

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

# Link between the client and the store: BENCH_LINK="delay_ms=D,rate_mbit=R"
# (either may be left out; rate 0 or none: no cap) puts bench_link_proxy in
# front of the store, so that vesk and the reference alike pay a round trip
# of 2 x D ms per request and share R Mbit/s each way. Unset: no proxy.
#
# link_wanted: whether BENCH_LINK asks for a link.
link_wanted() { [ -n "${BENCH_LINK:-}" ]; }

# link_setting NAME: the value of NAME in BENCH_LINK (0 when absent).
link_setting() {
  local v
  v=$(tr ',' '\n' <<<"${BENCH_LINK:-}" | sed -n "s/^ *$1=//p" | tail -1)
  echo "${v:-0}"
}

# link_describe: the link's settings in words, for the figures.
link_describe() {
  if ! link_wanted; then
    echo "loopback, no link"
    return
  fi
  local rate
  rate=$(link_setting rate_mbit)
  [ "$rate" = 0 ] && rate="no cap" || rate="$rate Mbit/s"
  echo "link: $(link_setting delay_ms) ms one way, $rate"
}

# link_start TARGET_PORT: starts the proxy in front of 127.0.0.1:TARGET_PORT
# (stopped with the other servers) and sets LINK_PORT.
link_start() {
  LINK_PORT=$(free_port)
  "$BENCH_BUILD/bench/bench_link_proxy" --listen "$LINK_PORT" --target "$1" \
    --delay-ms "$(link_setting delay_ms)" --rate-mbit "$(link_setting rate_mbit)" &
  register_pid $!
  wait_port "$LINK_PORT" 10
}

# bench_with_servers: for scripts that start test servers (scripts/lib.sh):
# the servers they start are stopped, and the paths in BENCH_TMP removed,
# when the script exits.
bench_with_servers() {
  source "$BENCH_ROOT/scripts/lib.sh"
  BENCH_TMP=()
  trap bench_cleanup EXIT
}
bench_cleanup() {
  stop_started
  rm -rf "${BENCH_TMP[@]}"
}
