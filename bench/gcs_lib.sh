# Shared by the Cloud Storage benchmark scripts; source it after lib.sh.

bench_with_servers

# gcs_bench_server: starts a fresh fake Cloud Storage server on loopback
# (stopped when the script exits). Sets GCS_ENDPOINT, GCS_BENCH (the
# benchmark program) and the environment veskcli needs for it.
gcs_bench_server() {
  GCS_BENCH=$BENCH_BUILD/bench/bench_gcs_bench
  source "$BENCH_ROOT/scripts/servers/gcs.sh"
  VESK_TEST_WORK=$(mktemp -d /tmp/vesk-bench-gcs.XXXXXX)
  BENCH_TMP+=("$VESK_TEST_WORK")
  export VESK_TEST_WORK
  start_gcs >/dev/null
  GCS_ENDPOINT=${VESK_TEST_GCS_ENDPOINT:?the fake server could not be started}
  export STORAGE_MEDIA_TYPE=gce.gcs STORAGE_EMULATOR_HOST=$GCS_ENDPOINT K8S_REGION=bench
}

# gcs_log_count BUCKET OP: how many requests of kind OP the server logged for BUCKET.
gcs_log_count() {
  curl -s "$GCS_ENDPOINT/_fake/log?scope=$1" |
    python3 -c 'import json,sys; print(sum(1 for e in json.load(sys.stdin) if e.get("op")==sys.argv[1]))' "$2"
}

# field NAME LINE: the value of NAME=value in LINE.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
