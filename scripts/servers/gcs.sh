# The project's fake Cloud Storage JSON API server (scripts/servers/gcs_server.py)
# for the Google Cloud Storage tests (sourced by scripts/test.sh).
#
#   VESK_TEST_GCS_ENDPOINT  http://127.0.0.1:PORT: the JSON API, its batch
#                           endpoint, an OAuth token endpoint (/token) and a
#                           metadata server's token path
#
# Also points GCE_METADATA_HOST at that server, so that no credential lookup
# of a test or of a program it starts can reach the metadata address.
# Tests skip with a message when VESK_TEST_GCS_ENDPOINT is missing.
# VESK_GCS_LATENCY_MS delays every API request (benchmarks: a stand-in for
# the network's round trip).

start_gcs() {
  local here port
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  port=$(free_port)
  python3 "$here/gcs_server.py" --port "$port" --data "$VESK_TEST_WORK/gcs-data" \
    --latency-ms "${VESK_GCS_LATENCY_MS:-0}" \
    >"$VESK_TEST_WORK/gcs.log" 2>&1 &
  register_pid $!
  wait_port "$port" 30
  export VESK_TEST_GCS_ENDPOINT="http://127.0.0.1:$port"
  export GCE_METADATA_HOST="127.0.0.1:$port"
  echo "gcs: fake Cloud Storage on $VESK_TEST_GCS_ENDPOINT"
}
