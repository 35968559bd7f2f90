#!/usr/bin/env bash
# vesk-worker under wrk load, beside InfluxDB itself at the same concurrency:
#  1. POST /vesk-worker/job with 100 jobs per body vs the same 100 points
#     written straight to InfluxDB /write;
#  2. GET /vesk-worker/health vs InfluxDB /ping;
#  3. the worker's RSS before and after a long load at 64 connections (flat);
#  and first one body of one object with a million keys (BENCH_JSON_ONLY=1:
#  that alone).
# wrk's "errors" are non-2xx answers plus socket errors (time-outs: 2 s).
# Goals are stated per request and CPU, since on a small machine all the
# processes share the CPUs with wrk: each line shows the CPU time per request
# ("cpu us/req", user + system, all threads) of the worker, InfluxDB and
# PostgreSQL. The worker's own CPU per POST /job must stay within half of
# InfluxDB's CPU per equivalent /write of the reference run ("cpu ratio",
# goal <= 0.50, median of BENCH_REPEAT alternating pairs); per GET /health
# within 40 us; 0 errors throughout.
# BENCH_SPLIT_CPUS=1 (needs 2 CPUs) models separate hosts: wrk and InfluxDB
# on CPU 0, the worker and PostgreSQL on CPU 1, in both runs.
# VESK_WORKER_BIN_B=path runs a second build of the worker (another commit,
# another way of doing a thing) beside the first on the same servers: every
# round then loads worker A, worker B and InfluxDB in turn with the same
# bodies, and each figure is printed for both (BENCH_NAME_A / BENCH_NAME_B
# label them). Every line ends with the load average per CPU at its end,
# since the reference and the workers share the machine's CPUs.
# Starts PostgreSQL, Redis and InfluxDB on loopback like scripts/test.sh.
# Usage: bench/worker_load.sh   (BENCH_SECONDS=30 WARM_SECONDS=60 RSS_SECONDS=60 CONNECTIONS=16
#        BENCH_SPLIT_CPUS=1, VESK_WORKER_BIN=path to skip the release build,
#        VESK_WORKER_BIN_B=path)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$BENCH_ROOT/scripts/lib.sh"
SECONDS_EACH=${BENCH_SECONDS:-30}
RSS_SECONDS=${RSS_SECONDS:-60}
WARM_SECONDS=${WARM_SECONDS:-60}
CONNS=${CONNECTIONS:-16}
THREADS=2

# VESK_WORKER_BIN runs an already built program instead of the release build.
if [ -n "${VESK_WORKER_BIN:-}" ]; then
  WORKER=$VESK_WORKER_BIN
else
  bench_build
  WORKER=$BENCH_BUILD/apps/vesk-worker/vesk-worker
fi
[ -x "$WORKER" ] || { echo "worker_load: $WORKER not built" >&2; exit 1; }
WORKERS=(a)
declare -A WORKER_BIN=([a]=$WORKER) WORKER_NAME=([a]=${BENCH_NAME_A:-worker})
if [ -n "${VESK_WORKER_BIN_B:-}" ]; then
  [ -x "$VESK_WORKER_BIN_B" ] || { echo "worker_load: $VESK_WORKER_BIN_B not built" >&2; exit 1; }
  WORKERS+=(b)
  WORKER_BIN[b]=$VESK_WORKER_BIN_B
  WORKER_NAME[a]=${BENCH_NAME_A:-worker A}
  WORKER_NAME[b]=${BENCH_NAME_B:-worker B}
fi
command -v wrk >/dev/null || { echo "worker_load: wrk is not installed" >&2; exit 1; }

WORK=$(mktemp -d /tmp/vesk-bench-worker.XXXXXX)
chmod 755 "$WORK"
export VESK_TEST_WORK=$WORK
declare -A WORKER_PIDS=() WORKER_URL=()
cleanup() {
  local p
  for p in "${WORKER_PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  stop_started
  if [ -n "${BENCH_KEEP:-}" ]; then echo "worker_load: kept $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
declare -A SERVER_PID
for s in postgres redis influxdb; do
  source "$BENCH_ROOT/scripts/servers/$s.sh"
  "start_$s"
  SERVER_PID[$s]=${STARTED_PIDS[-1]}
done

pg_sql postgres -c "CREATE DATABASE bench"
pg_sql bench <<'SQL'
CREATE TABLE _objs (obj text PRIMARY KEY, realm text, udid text, type text, name text,
  description text, stime timestamp, deleted int);
CREATE TABLE _obj_attr (obj text, attr text, val text);
INSERT INTO _objs SELECT 'cam' || i, 'realm', NULL, 'camera', 'c', '', now(), 0
  FROM generate_series(1, 100) i;
INSERT INTO _obj_attr SELECT 'cam' || i, 'STORAGE_POOL', 'pool' || (i % 4)
  FROM generate_series(1, 100) i;
-- The platform's attribute table is read by object id.
CREATE INDEX ON _obj_attr (obj, attr);
ANALYZE _objs;
ANALYZE _obj_attr;
SQL
INFLUX=$VESK_TEST_INFLUX_URL
curl -sf -XPOST "$INFLUX/query" --data-urlencode "q=CREATE DATABASE vesk_db" >/dev/null
curl -sf -XPOST "$INFLUX/query" --data-urlencode "q=CREATE DATABASE ref_db" >/dev/null

# The same 100 jobs as a worker request and as line protocol.
python3 - "$WORK" <<'PY'
import json, sys
work = sys.argv[1]
jobs = [{"objid": f"cam{i}", "realmid": "realm", "stream": 1, "codec": 2, "ts": 1700000000 + i,
         "size": 1000 + i, "location": "cloud"} for i in range(1, 101)]
open(f"{work}/jobs.json", "w").write(json.dumps(jobs))
lines = "".join(f"jobs,codec=2,location=cloud,objid=cam{i},poolid=pool{i % 4},realmid=realm,"
                f"stream=1 size={1000 + i}i {1700000000 + i}\n" for i in range(1, 101))
open(f"{work}/jobs.txt", "w").write(lines)
PY

mkdir -p "$WORK/store"
# start_worker ID: the worker binary of ID on a port of its own.
start_worker() {
  local id=$1 port
  port=$(free_port)
  env STORAGE_MEDIA_TYPE=fs STORAGE_FS_DIR="$WORK/store" HOST=127.0.0.1 PORT="$port" \
    ORVANE_DB_SERVICE_HOST=127.0.0.1 ORVANE_DB_SERVICE_PORT="$VESK_TEST_PG_PORT" \
    ORVANE_DB_SERVICE_USER="$VESK_TEST_PG_USER" ORVANE_DB_SERVICE_PASS="$VESK_TEST_PG_PASSWORD" \
    ORVANE_DB_SERVICE_DATABASE=bench ORVANE_REDIS_SERVICE_HOST=127.0.0.1 \
    ORVANE_REDIS_SERVICE_PORT="${VESK_TEST_REDIS_ADDR##*:}" INFLUXDB_HOST=127.0.0.1 \
    INFLUXDB_PORT="${INFLUX##*:}" K8S_REGION=bench K8S_PROJECT_ID=bench \
    "${WORKER_BIN[$id]}" >"$WORK/worker-$id.log" 2>&1 &
  WORKER_PIDS[$id]=$!
  wait_port "$port" 30
  WORKER_URL[$id]=http://127.0.0.1:$port/vesk-worker
}
for id in "${WORKERS[@]}"; do start_worker "$id"; done
W=${WORKER_URL[a]}

INFLUX_PID=${SERVER_PID[influxdb]}
# PostgreSQL's main process and one process per connection.
pg_pids() { echo "${SERVER_PID[postgres]} $(pgrep -P "${SERVER_PID[postgres]}" | tr '\n' ' ')"; }
WRK_CPUS=""
if [ -n "${BENCH_SPLIT_CPUS:-}" ]; then
  [ "$(nproc)" -ge 2 ] || { echo "worker_load: BENCH_SPLIT_CPUS needs 2 CPUs" >&2; exit 1; }
  taskset -a -p -c 0 "$INFLUX_PID" >/dev/null
  for p in "${WORKER_PIDS[@]}" $(pg_pids); do taskset -a -p -c 1 "$p" >/dev/null; done
  WRK_CPUS=0
  echo "worker_load: split CPUs: wrk and InfluxDB on CPU 0, the worker and PostgreSQL on CPU 1"
fi

# cpu_ticks PID...: user+system clock ticks the processes (all threads) used.
cpu_ticks() {
  local t=0 p
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] && t=$((t + $(awk '{ print $14 + $15 }' "/proc/$p/stat")))
  done
  echo "$t"
}
TICK=$(getconf CLK_TCK)

# run_wrk NAME CONNS SECONDS URL [BODY TYPE]: prints "requests/s errors
# worker-cpu influx-cpu postgres-cpu" (CPU in microseconds per request) of
# the worker WORKER_PID.
WORKER_PID=${WORKER_PIDS[a]}
run_wrk() {
  local name=$1 conns=$2 secs=$3 url=$4 out
  local -a cmd=(wrk -t"$THREADS" -c"$conns" -d"${secs}s")
  [ $# -ge 6 ] && cmd+=(-s "$BENCH_ROOT/bench/worker_post.lua")
  [ -n "$WRK_CPUS" ] && cmd=(taskset -c "$WRK_CPUS" "${cmd[@]}")
  local w0 i0 p0 w1 i1 p1 p
  # PostgreSQL starts a process per connection: a process that appears
  # during the run counts from zero.
  declare -A pg0=()
  for p in $(pg_pids); do pg0[$p]=$(cpu_ticks "$p"); done
  w0=$(cpu_ticks "$WORKER_PID"); i0=$(cpu_ticks "$INFLUX_PID")
  out=$(BENCH_BODY=${5:-} BENCH_TYPE=${6:-} "${cmd[@]}" "$url")
  w1=$(cpu_ticks "$WORKER_PID"); i1=$(cpu_ticks "$INFLUX_PID")
  p0=0 p1=0
  for p in $(pg_pids); do
    p1=$((p1 + $(cpu_ticks "$p")))
    p0=$((p0 + ${pg0[$p]:-0}))
  done
  echo "$out" >"$WORK/wrk-$name.txt"
  local rps errs
  rps=$(awk '/Requests\/sec/ { print $2 }' <<<"$out")
  errs=$(awk '/Non-2xx/ { n += $NF } /Socket errors/ { for (i = 4; i <= NF; i += 2) { gsub(",", "", $i); n += $i } } END { print n + 0 }' <<<"$out")
  awk -v r="$rps" -v e="$errs" -v s="$secs" -v t="$TICK" -v w=$((w1 - w0)) -v i=$((i1 - i0)) \
    -v p=$((p1 - p0)) 'function us(d) { return r > 0 ? d / t * 1e6 / (r * s) : 0 }
    BEGIN { printf "%s %s %.0f %.0f %.0f\n", r, e, us(w), us(i), us(p) }'
}

# cpu_note W I P: "cpu us/req: worker W, influxd I, postgres P".
cpu_note() { echo "cpu us/req: worker $1, influxd $2, postgres $3"; }
# load_note: the 1-minute load average, in all and per CPU.
load_note() {
  awk -v n="$(nproc)" '{ printf "load %.1f on %d CPUs, %.2f per CPU", $1, n, $1 / n }' /proc/loadavg
}
# use_worker ID: later runs load worker ID.
use_worker() {
  WORKER_PID=${WORKER_PIDS[$1]}
  W=${WORKER_URL[$1]}
  WN=${WORKER_NAME[$1]}
}
use_worker a
echo "worker_load: $(load_note) at the start"

# One body holding one object with a million keys (~15 MB, under the body
# cap) to POST /purge: the worker's answer (400, no bucket) needs every key
# read; timed with curl beside python3's json.loads of the same text.
python3 - "$WORK/million.json" <<'PY'
import sys
open(sys.argv[1], "w").write("{" + ",".join(f'"k{i}":{i}' for i in range(1000000)) + "}")
PY
json_secs=$(curl -s -o /dev/null -w '%{time_total}' -H 'Content-Type: application/json' \
  --data-binary @"$WORK/million.json" "$W/purge")
json_ref=$(python3 -c 'import json, sys, time
t = open(sys.argv[1]).read(); s = time.time(); json.loads(t); print("%.3f" % (time.time() - s))' \
  "$WORK/million.json")
echo "worker_load: one object of 10^6 keys ($(stat -c %s "$WORK/million.json") bytes) to POST /purge: worker answered in ${json_secs}s (goal < 1 s), python3 json.loads of the same body ${json_ref}s"
[ -n "${BENCH_JSON_ONLY:-}" ] && exit 0

# The runs alternate BENCH_REPEAT times (default 3), so that a drift of
# the machine touches every side; the verdict is the median ratio.
declare -A ratios=()
for round in $(seq 1 "${BENCH_REPEAT:-3}"); do
  declare -A w_line=() w_cpu=()
  for id in "${WORKERS[@]}"; do
    use_worker "$id"
    read -r w_rps w_err w_w w_i w_p < <(run_wrk "jobs-$id" "$CONNS" "$SECONDS_EACH" "$W/job" "$WORK/jobs.json" application/json)
    w_cpu[$id]=$w_w
    w_line[$id]="$WN $w_rps req/s ($w_err errors; $(cpu_note "$w_w" "$w_i" "$w_p"))"
  done
  read -r i_rps i_err _ i_i _ < <(run_wrk write "$CONNS" "$SECONDS_EACH" \
    "$INFLUX/write?db=ref_db&rp=autogen&precision=s" "$WORK/jobs.txt" text/plain)
  for id in "${WORKERS[@]}"; do
    r=$(ratio "${w_cpu[$id]}" "$i_i")
    ratios[$id]="${ratios[$id]:-} $r"
    echo "worker_load: POST /job (100 jobs), round $round: ${w_line[$id]}, influx /write $i_rps req/s ($i_err errors; influxd $i_i cpu us/req); cpu ratio ${WORKER_NAME[$id]}/influxd $r; $(load_note)"
  done
done
for id in "${WORKERS[@]}"; do
  # shellcheck disable=SC2086
  median=$(printf '%s\n' ${ratios[$id]} | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
  echo "worker_load: POST /job: ${WORKER_NAME[$id]}: median cpu ratio worker/influxd $median of${ratios[$id]} (goal <= 0.50)"
done

for id in "${WORKERS[@]}"; do
  use_worker "$id"
  read -r h_rps h_err h_w h_i h_p < <(run_wrk "health-$id" "$CONNS" "$SECONDS_EACH" "$W/health")
  echo "worker_load: GET /health: $WN $h_rps req/s ($h_err errors; $(cpu_note "$h_w" "$h_i" "$h_p")); worker cpu $h_w us/req (goal <= 40); $(load_note)"
done
read -r p_rps p_err _ p_i _ < <(run_wrk ping "$CONNS" "$SECONDS_EACH" "$INFLUX/ping")
echo "worker_load: influx /ping $p_rps req/s ($p_err errors; influxd $p_i cpu us/req); $(load_note)"

rss() { awk '/VmRSS/ { print $2 }' "/proc/$WORKER_PID/status"; }
# A first load grows the pools, thread stacks and allocator arenas to their
# working size. It lasts long enough for the server to end and renew every
# connection once (after 1000 requests each): the threads of the renewed
# connections are part of the working size. The long load after it must
# leave the RSS where it was; samples every 10 s show the course.
for id in "${WORKERS[@]}"; do
  use_worker "$id"
  rss_start=$(rss)
  run_wrk "warm-$id" 64 "$WARM_SECONDS" "$W/job" "$WORK/jobs.json" application/json >/dev/null
  rss_before=$(rss)
  SAMPLES="$WORK/rss-samples-$id"
  : >"$SAMPLES"
  ( for _ in $(seq 1 $((RSS_SECONDS / 10))); do sleep 10; rss >>"$SAMPLES"; done ) &
  SAMPLER=$!
  read -r l_rps l_err _ < <(run_wrk "rss-$id" 64 "$RSS_SECONDS" "$W/job" "$WORK/jobs.json" application/json)
  wait "$SAMPLER" 2>/dev/null || true
  sleep 2
  rss_after=$(rss)
  echo "worker_load: $WN: RSS at start ${rss_start} KiB, after ${WARM_SECONDS}s warm-up ${rss_before} KiB, after ${RSS_SECONDS}s more at 64 connections ($l_rps req/s, $l_err errors) ${rss_after} KiB, growth $(ratio "$rss_after" "$rss_before")x (goal: flat); every 10 s: $(tr '\n' ' ' <"$SAMPLES")KiB; $(load_note)"
done
