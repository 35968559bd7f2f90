# Helpers shared by the scripts; source it.

# A TCP port on 127.0.0.1 in 20000-29999 that nothing listens on (below the
# ephemeral range, so no outgoing connection takes it meanwhile).
free_port() {
  local port
  for _ in $(seq 1 200); do
    port=$((20000 + RANDOM % 10000))
    if ! (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  echo "free_port: no free port found" >&2
  return 1
}

# wait_port PORT [SECONDS]: waits until something accepts on 127.0.0.1:PORT.
wait_port() {
  local port=$1 secs=${2:-30}
  local deadline=$((SECONDS + secs))
  while ((SECONDS < deadline)); do
    if (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "wait_port: nothing listens on 127.0.0.1:$port after ${secs}s" >&2
  return 1
}

# Processes started by the scripts, stopped by stop_started.
STARTED_PIDS=()
register_pid() { STARTED_PIDS+=("$1"); }
stop_started() {
  local pid
  for pid in "${STARTED_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${STARTED_PIDS[@]}"; do
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  STARTED_PIDS=()
}

# pg_sql DATABASE [psql options]: psql as the test user against the
# PostgreSQL that start_postgres started; SQL on standard input or with -c.
pg_sql() {
  local db=$1
  shift
  PGPASSWORD=$VESK_TEST_PG_PASSWORD "$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)/psql" \
    -q -h "$VESK_TEST_PG_HOST" -p "$VESK_TEST_PG_PORT" -U "$VESK_TEST_PG_USER" -v ON_ERROR_STOP=1 \
    -d "$db" "$@"
}

# start_test_servers WORK: starts every scripts/servers/NAME.sh server with its
# files under WORK. Each script defines start_NAME, which starts its server on
# a free loopback port, registers its pid and exports the VESK_TEST_* settings
# that the tests read.
start_test_servers() {
  export VESK_TEST_WORK=$1
  # No test may look for credentials outside loopback (the instance metadata
  # address): programs the tests start inherit this.
  export AWS_EC2_METADATA_DISABLED=true
  # Google's metadata server likewise: loopback port 1 refuses at once (the
  # fake Cloud Storage server's script points it at that server instead).
  export GCE_METADATA_HOST=127.0.0.1:1
  local f name
  for f in "$(dirname "${BASH_SOURCE[0]}")"/servers/*.sh; do
    [ -e "$f" ] || continue
    source "$f"
    name=$(basename "$f" .sh)
    echo "servers: starting $name"
    "start_${name//-/_}"
  done
}
