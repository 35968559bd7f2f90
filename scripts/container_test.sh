#!/usr/bin/env bash
# The container image, end to end, without any image registry: builds
# Containerfile with podman on a Debian 12 base made by mmdebstrap from
# Debian's packages (the tar is kept in a cache dir), then checks
#  - the image: its size under a bound, a numeric non-root user, vesk-worker as
#    the entry point, no compiler, headers or settings baked in;
#  - vesk-worker in a read-only container on the host's network against
#    PostgreSQL, Redis and InfluxDB on 127.0.0.1: /livez, /readyz, a job
#    registration that lands in InfluxDB, /metrics counting it, JSON log lines,
#    and SIGTERM ending it with status 0 (podman stop kills it only after 40 s,
#    the pods' grace period);
#  - veskcli from the same image on a local store in a mounted volume.
# It uses the servers scripts/test.sh started (VESK_TEST_*), else starts its
# own. Needs root (the volumes are handed to the image's user 10001).
# VESK_SKIP_CONTAINER=1 skips it; VESK_IMAGE_MAX_MB sets the size bound.
# Prints the seconds it took (and those of the image build) and "N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

# One function, read whole before it runs: editing this file during a run
# (the image build takes minutes) cannot change what the run does.
main() {

if [ "${VESK_SKIP_CONTAINER:-0}" = 1 ]; then
  echo "container_test: skipped (VESK_SKIP_CONTAINER=1)"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "container_test: skipped (needs root)"
  exit 0
fi
for tool in podman mmdebstrap runc; do
  command -v "$tool" >/dev/null || { echo "container_test: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

START=$SECONDS
IMAGE=${VESK_IMAGE:-localhost/vesk:test}
MAX_MB=${VESK_IMAGE_MAX_MB:-230}
CACHE=${VESK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/vesk}
BASE=docker.io/library/debian:12
NAME=vesk-container-test-$$

if [ -n "${VESK_TEST_WORK:-}" ]; then
  WORK=$VESK_TEST_WORK/container
  mkdir -p "$WORK"
  OWN_WORK=""
else
  WORK=$(mktemp -d /tmp/vesk-container.XXXXXX)
  chmod 755 "$WORK"
  export VESK_TEST_WORK=$WORK
  OWN_WORK=$WORK
fi

# Podman on these machines: runc, cgroupfs, no default ulimits (setting them
# is not permitted here), events in a file.
cat >"$WORK/containers.conf" <<'CONF'
[containers]
default_ulimits = []
[engine]
runtime = "runc"
cgroup_manager = "cgroupfs"
events_logger = "file"
CONF
export CONTAINERS_CONF=$WORK/containers.conf
pm() { podman --runtime runc --cgroup-manager cgroupfs "$@"; }

cleanup() {
  pm rm -f "$NAME" >/dev/null 2>&1 || true
  stop_started
  [ -z "$OWN_WORK" ] || rm -rf "$OWN_WORK"
}
trap cleanup EXIT

PASSED=0
FAILED=0
# check WHAT COMMAND...: runs the command, counts and prints its outcome.
check() {
  local what=$1
  shift
  if "$@"; then
    PASSED=$((PASSED + 1))
    echo "container_test: ok: $what"
  else
    FAILED=$((FAILED + 1))
    echo "container_test: FAILED: $what"
  fi
}

# The base image the Containerfile names, made from Debian's packages.
if ! pm image exists "$BASE"; then
  tar=$CACHE/debian-12-minbase.tar
  if [ ! -s "$tar" ]; then
    mkdir -p "$CACHE"
    echo "container_test: making the Debian 12 base with mmdebstrap"
    mmdebstrap --quiet --variant=minbase --format=tar bookworm "$tar.tmp" \
      "deb http://deb.debian.org/debian bookworm main" \
      "deb http://deb.debian.org/debian bookworm-updates main" \
      "deb http://deb.debian.org/debian-security bookworm-security main"
    mv "$tar.tmp" "$tar"
  fi
  pm import --quiet --change 'ENV PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin' \
    --change 'CMD ["bash"]' "$tar" "$BASE" >/dev/null
fi

build_start=$SECONDS
pm build --network=host --build-arg JOBS="${VESK_JOBS:-$(nproc)}" -f Containerfile -t "$IMAGE" . \
  >"$WORK/build.log" 2>&1 || { tail -n 50 "$WORK/build.log"; echo "container_test: image build failed" >&2; exit 1; }
BUILD_SECONDS=$((SECONDS - build_start))

# --- The image itself.
size=$(pm image inspect --format '{{.Size}}' "$IMAGE")
MB=$((size / 1000000))
echo "container_test: image $IMAGE is $MB MB (bound $MAX_MB MB), built in ${BUILD_SECONDS}s"
check "image size $MB MB <= $MAX_MB MB" test "$MB" -le "$MAX_MB"
check "runs as user 10001:10001" test "$(pm image inspect --format '{{.Config.User}}' "$IMAGE")" = 10001:10001
check "vesk-worker is the entry point" \
  test "$(pm image inspect --format '{{json .Config.Entrypoint}}' "$IMAGE")" = '["/usr/local/bin/vesk-worker"]'
# Only PATH in the environment: no settings, no credentials.
check "no variable but PATH baked in" \
  test "$(pm image inspect --format '{{range .Config.Env}}{{println .}}{{end}}' "$IMAGE" | grep -cv '^PATH=\|^$')" = 0
found=$(pm run --rm --network=none --entrypoint /bin/sh "$IMAGE" -c \
  'id -u; for p in /usr/bin/cc /usr/bin/gcc /usr/bin/g++ /usr/bin/c++ /usr/bin/cmake /usr/include/c++ /usr/include/curl /usr/include/openssl /usr/include/pqxx; do [ ! -e "$p" ] || echo "$p"; done')
check "the container user is 10001, no compiler or headers inside (got: $(echo $found))" test "$found" = 10001

# --- The worker against the test servers on 127.0.0.1.
if [ -z "${VESK_TEST_PG_HOST:-}" ]; then
  for s in postgres redis influxdb; do
    source "scripts/servers/$s.sh"
    "start_$s"
  done
fi
DB=vesk_container_$$
OBJ=cam-container-$$
pg_sql postgres -c "CREATE DATABASE $DB"
pg_sql "$DB" <<SQL
CREATE TABLE _objs (obj text PRIMARY KEY, realm text, udid text, type text, name text,
  description text, stime timestamp, deleted int);
CREATE TABLE _obj_attr (obj text, attr text, val text);
INSERT INTO _objs VALUES ('$OBJ', 'realm1', NULL, 'camera', 'c', '', now(), 0);
INSERT INTO _obj_attr VALUES ('$OBJ', 'STORAGE_POOL', 'pool1');
SQL
INFLUX=$VESK_TEST_INFLUX_URL
curl -sf -XPOST "$INFLUX/query" --data-urlencode "q=CREATE DATABASE vesk_db" >/dev/null

mkdir -p "$WORK/store" "$WORK/cli"
chown 10001:10001 "$WORK/store" "$WORK/cli"
PORT=$(free_port)
pm run -d --name "$NAME" --network=host --read-only -v "$WORK/store:/data" \
  -e HOST=127.0.0.1 -e PORT="$PORT" -e LOG_FORMAT=json \
  -e ORVANE_DB_SERVICE_HOST=127.0.0.1 -e ORVANE_DB_SERVICE_PORT="$VESK_TEST_PG_PORT" \
  -e ORVANE_DB_SERVICE_USER="$VESK_TEST_PG_USER" -e ORVANE_DB_SERVICE_PASS="$VESK_TEST_PG_PASSWORD" \
  -e ORVANE_DB_SERVICE_DATABASE="$DB" -e ORVANE_REDIS_SERVICE_HOST=127.0.0.1 \
  -e ORVANE_REDIS_SERVICE_PORT="${VESK_TEST_REDIS_ADDR##*:}" -e INFLUXDB_HOST=127.0.0.1 \
  -e INFLUXDB_PORT="${INFLUX##*:}" -e K8S_REGION=test -e K8S_PROJECT_ID=proj \
  -e STORAGE_MEDIA_TYPE=fs -e STORAGE_FS_DIR=/data "$IMAGE" >/dev/null
URL=http://127.0.0.1:$PORT
if ! wait_port "$PORT" 60; then
  pm logs "$NAME" | tail -n 20
  echo "container_test: the worker did not start" >&2
  exit 1
fi

# get PATH: "status body" of a GET.
get() { curl -s -w ' %{http_code}' "$URL$1" | awk '{ code = $NF; $NF = ""; sub(/ $/, ""); print code, $0 }'; }
check "GET /livez answers 200 ok" test "$(get /livez)" = '200 {"status":"ok"}'
# Ready once every dependency has answered one probe within its 2 s; on a
# loaded machine the first probes may miss that, as a pod's may.
for _ in $(seq 1 30); do
  ready=$(get /readyz)
  [ "$ready" != '200 {"status":"ready"}' ] || break
  sleep 1
done
check "GET /readyz answers 200 ready (got: $ready)" test "$ready" = '200 {"status":"ready"}'

ts=$(date +%s)
job="[{\"objid\":\"$OBJ\",\"realmid\":\"realm1\",\"stream\":1,\"codec\":2,\"ts\":$ts,\"size\":4321,\"location\":\"cloud\"}]"
code=$(curl -s -o "$WORK/job.out" -w '%{http_code}' -H 'Content-Type: application/json' --data "$job" \
  "$URL/vesk-worker/job")
check "POST /vesk-worker/job answers 200 (got $code: $(cat "$WORK/job.out"))" test "$code" = 200
stored=$(curl -sG "$INFLUX/query" --data-urlencode db=vesk_db \
  --data-urlencode "q=SELECT size, poolid FROM jobs WHERE objid = '$OBJ'")
check "the job is in InfluxDB with its pool (got: $stored)" grep -q '"values":\[\["[^"]*",4321,"pool1"\]\]' <<<"$stored"
counted=$(curl -s "$URL/metrics" | awk '/^vesk_worker_http_requests_total\{/ &&
  /route="\/vesk-worker\/job"/ && /status="200"/ { print $NF }')
check "GET /metrics counts the registration (got: $counted)" test "$counted" = 1

pm stop -t 40 "$NAME" >/dev/null
status=$(pm inspect --format '{{.State.ExitCode}}' "$NAME")
pm logs "$NAME" >"$WORK/worker.log" 2>&1
check "SIGTERM: the worker exits 0 within the grace period (got $status)" test "$status" = 0
check "logs JSON lines" \
  grep -q '^{"time":"[^"]*","level":"info","msg":"service started"' "$WORK/worker.log"
check "the worker logged its stop" grep -q 'service exiting' "$WORK/worker.log"

# --- veskcli from the same image on a local store in a volume.
cli() {
  pm run --rm --network=none -v "$WORK/cli:/data" -e STORAGE_MEDIA_TYPE=fs -e STORAGE_FS_DIR=/data/store \
    --entrypoint /usr/local/bin/veskcli "$IMAGE" "$@"
}
head -c 100000 /dev/urandom >"$WORK/cli/chunk.mp4"
chown 10001:10001 "$WORK/cli/chunk.mp4"
key=cam42/01/240305/07/240305075900.mp4
check "veskcli create" test "$(cli cmd=create bucket=demo lifespan=7)" = '{"error":""}'
check "veskcli upload" \
  test "$(cli cmd=upload bucket=demo file_from=/data/chunk.mp4 file_to=$key)" = '{"error":""}'
check "the chunk is in the volume" cmp -s "$WORK/cli/chunk.mp4" "$WORK/cli/store/demo/$key"
listed=$(cli cmd=list objid=cam42 streams=1 bucket=demo utc_from=1709625480 utc_to=1709625600)
check "veskcli list finds the chunk (got: $listed)" grep -q '"chunks":\[[^]]*240305075900' <<<"$listed"
cli cmd=get bucket=demo file_from=$key file_to=/data/back.mp4 >/dev/null
check "veskcli get returns its bytes" cmp -s "$WORK/cli/chunk.mp4" "$WORK/cli/back.mp4"

echo "container_test: took $((SECONDS - START))s (image build ${BUILD_SECONDS}s)"
echo "container_test: $PASSED passed, $FAILED failed"
[ "$FAILED" -eq 0 ]
}

main "$@"
