#!/usr/bin/env bash
# Merge of 2,000 small chunks on the fake Cloud Storage server: `veskcli
# cmd=merge` (compose inside the service) against a client-side
# concatenation with the official Node.js client (download all, cat, upload
# one) through the same server. Goals: <= 0.5x the time; bytes through the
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

curl -s "$GCS_ENDPOINT/storage/v1/b/$BUCKET/o/$(python3 -c 'import sys,urllib.parse;print(urllib.parse.quote(sys.argv[1],safe=""))' "$key")?alt=media" >"$WORK/check"
cmp "$WORK/check" "$WORK/one" && echo "gcs_merge: the compound object equals the concatenation"

total=$((N * SIZE))
printf '%-52s %8ss  (%s composes)\n' "veskcli merge of $N chunks" "$t_vesk" "$composes"
printf '%-52s %8ss\n' "Node.js client: download all, cat, upload one" "$t_node"
echo "time: $(ratio "$t_vesk" "$t_node")x (goal <= 0.5x)"
echo "bytes through the program (a second merge of the same chunks): downloaded" \
  "$(field downloaded "$line") (listings; the chunks hold $total), uploaded $(field uploaded "$line")" \
  "(compose bodies), $(field requests "$line") requests, $(field seconds "$line")s"
