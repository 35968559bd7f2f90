#!/usr/bin/env bash
# DeleteChunks of 1,000 chunks on the fake Cloud Storage server: `veskcli
# cmd=delete` (batch requests of 100 deletions) beside 1,000 single
# objects.delete requests through the same server. LATENCY_MS (default 0)
# delays every request at the server, as a network round trip would.
# Usage: [LATENCY_MS=N] bench/gcs_delete.sh [CHUNKS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gcs_lib.sh"
bench_build veskcli bench_gcs_bench
VESK_GCS_LATENCY_MS=${LATENCY_MS:-0} gcs_bench_server

N=${1:-1000}
echo "gcs_delete: $N chunks, ${LATENCY_MS:-0} ms added to every request"
B1=del-batch-$(date +%s)-$$
B2=del-single-$(date +%s)-$$
"$GCS_BENCH" "$GCS_ENDPOINT" "$B1" fill-chunks "$N"
"$GCS_BENCH" "$GCS_ENDPOINT" "$B2" fill-chunks "$N"

out=$(mktemp)
BENCH_TMP+=("$out")
t_vesk=$(timed "$VESKCLI" cmd=delete bucket="$B1" objid=cam streams=0 utc_from=1709251200 utc_to=1709999999)
"$VESKCLI" cmd=list bucket="$B1" objid=cam streams=0 utc_from=1709251200 utc_to=1709999999 >"$out"
left=$({ grep -o '"cam/' "$out" || true; } | wc -l)
batches=$(gcs_log_count "$B1" batch)
line=$("$GCS_BENCH" "$GCS_ENDPOINT" "$B2" delete-single 2>&1)
printf '%-44s %8ss  (%s batch requests, %s chunks left)\n' "veskcli delete of $N chunks" \
  "$t_vesk" "$batches" "$left"
printf '%-44s %8ss  (%s requests)\n' "$(field deleted "$line") single deletes, one after another" \
  "$(field seconds "$line")" "$(field requests "$line")"
echo "time: $(ratio "$t_vesk" "$(field seconds "$line")")x"
