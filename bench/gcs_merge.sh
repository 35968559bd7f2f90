#!/usr/bin/env bash
# Merge of 2,000 small chunks on the fake Cloud Storage server: `veskcli
# cmd=merge` (compose inside the service) against a client-side
# concatenation with the official Node.js client (download all, cat, upload
# one) and with curl through the same server. Goals: <= 0.5x the time; bytes through the
# program: listings and compose bodies only.
# Usage: bench/gcs_merge.sh [CHUNKS] [BYTES]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gcs_lib.sh"
bench_build veskcli bench_gcs_bench
gcs_bench_server

N=${1:-2000}
SIZE=${2:-32768}
BUCKET=merge-$(date +%s)-$$
WORK=$(mktemp -d /tmp/vesk-bench-merge.XXXXXX)
BENCH_TMP+=("$WORK")
echo "gcs_merge: uploading $N chunks of $SIZE bytes to $GCS_ENDPOINT"
"$GCS_BENCH" "$GCS_ENDPOINT" "$BUCKET" fill-small "$N" "$SIZE"

t_vesk=$(timed "$VESKCLI" cmd=merge bucket="$BUCKET" file_from='small/*' file_to=merged suffix=.mp4)
composes=$(gcs_log_count "$BUCKET" objects.compose)
line=$("$GCS_BENCH" "$GCS_ENDPOINT" "$BUCKET" merge 2>&1 >"$WORK/merged")
key=$(head -1 "$WORK/merged")

NODE_MODULES=$(bash "$BENCH_ROOT/tests/tools/gcs_node_install.sh") || {
  echo "gcs_merge: no Node.js client for the reference"
  exit 1
}
concat() {
  NODE_PATH=$NODE_MODULES STORAGE_EMULATOR_HOST=$GCS_ENDPOINT/storage/v1 \
    node "$BENCH_ROOT/bench/gcs_concat.js" "$BUCKET" small/ concat.mp4 "$WORK/one"
}
t_node=$(timed concat)

# The same with curl: every download in one process, 16 at a time.
curl_concat() {
  rm -rf "$WORK/dl" && mkdir -p "$WORK/dl"
  for i in $(seq 0 $((N - 1))); do
    printf 'url = "%s/storage/v1/b/%s/o/small%%2F%05d?alt=media"\noutput = "%s/dl/%05d"\n' \
      "$GCS_ENDPOINT" "$BUCKET" "$i" "$WORK" "$i"
  done >"$WORK/curl.cfg"
  curl -sf --parallel --parallel-max 16 -K "$WORK/curl.cfg" 2>/dev/null
  cat "$WORK"/dl/* >"$WORK/one-curl"
  curl -sf -X POST -H 'Content-Type: application/octet-stream' -T "$WORK/one-curl" \
    "$GCS_ENDPOINT/upload/storage/v1/b/$BUCKET/o?uploadType=media&name=concat-curl.mp4" >/dev/null
}
t_curl=$(timed curl_concat)
cmp -s "$WORK/one-curl" "$WORK/one" || echo "gcs_merge: curl's concatenation differs"

curl -s "$GCS_ENDPOINT/storage/v1/b/$BUCKET/o/$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$key")?alt=media" >"$WORK/check"
cmp "$WORK/check" "$WORK/one" && echo "gcs_merge: the compound object equals the concatenation"

total=$((N * SIZE))
printf '%-52s %8ss  (%s composes)\n' "veskcli merge of $N chunks" "$t_vesk" "$composes"
printf '%-52s %8ss\n' "Node.js client: download all, cat, upload one" "$t_node"
printf '%-52s %8ss\n' "curl (16 in parallel): download all, cat, upload one" "$t_curl"
echo "time: $(ratio "$t_vesk" "$t_node")x of the Node.js client's, $(ratio "$t_vesk" "$t_curl")x of curl's (goal <= 0.5x)"
echo "bytes through the program (a second merge of the same chunks): downloaded" \
  "$(field downloaded "$line") (listings; the chunks hold $total), uploaded $(field uploaded "$line")" \
  "(compose bodies), $(field requests "$line") requests, $(field seconds "$line")s"
