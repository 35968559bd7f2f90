#!/usr/bin/env bash
# Merge of 2,000 small chunks on the one-node Swift cluster: MergeChunks
# (a manifest per group, copied inside Swift) against a client-side
# concatenation with curl (download all, cat, upload one).
# Goals: <= 0.5x the time; bytes through the program: the manifests only.
# Usage: [BENCH_LINK=delay_ms=D,rate_mbit=R] bench/swift_merge.sh [CHUNKS] [BYTES]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/swift_lib.sh"
bench_build veskcli bench_swift_bench bench_link_proxy
swift_bench_server

N=${1:-2000}
SIZE=${2:-32768}
BUCKET=merge-$(date +%s)-$$
WORK=$(mktemp -d /tmp/vesk-bench-swift-merge.XXXXXX)
BENCH_TMP+=("$WORK")
echo "swift_merge: uploading $N chunks of $SIZE bytes to $ST_AUTH"
"$SWIFT_BENCH" "$BUCKET" fill-small "$N" "$SIZE"

t_cli=$(timed "$VESKCLI" cmd=merge bucket="$BUCKET" file_from='small/*' file_to=merged suffix=.mp4)
line=$("$SWIFT_BENCH" "$BUCKET" merge 2>&1 >"$WORK/merged")
t_vesk=$(field seconds "$line")
key=$(head -1 "$WORK/merged")

# One curl process fetches every chunk over one kept-alive connection.
for i in $(seq 0 $((N - 1))); do
  printf -v name 'small/%05d' "$i"
  printf 'url = "%s/%s/%s"\noutput = "%s/dl/%05d"\n' "$SWIFT_URL" "$BUCKET" "$name" "$WORK" "$i"
done >"$WORK/urls"
concat() {
  rm -rf "$WORK/dl" "$WORK/one"
  mkdir -p "$WORK/dl"
  curl -sf -H "X-Auth-Token: $SWIFT_TOKEN" -K "$WORK/urls"
  cat "$WORK"/dl/* >"$WORK/one"
  curl -sf -H "X-Auth-Token: $SWIFT_TOKEN" -T "$WORK/one" "$SWIFT_URL/$BUCKET/concat.mp4"
}
t_curl=$(timed concat)

curl -sf -H "X-Auth-Token: $SWIFT_TOKEN" -o "$WORK/check" "$SWIFT_URL/$BUCKET/$key"
cmp "$WORK/check" "$WORK/one" && echo "swift_merge: the compound object equals the concatenation"

total=$((N * SIZE))
printf '%-46s %8ss\n' "veskcli merge of $N small chunks" "$t_cli"
printf '%-46s %8ss  (%s requests, %ss CPU in the program)\n' "MergeChunks of $N small chunks" \
  "$t_vesk" "$(field requests "$line")" "$(field cpu "$line")"
printf '%-46s %8ss\n' "curl: download all, cat, upload one" "$t_curl"
echo "$(link_describe)"
echo "time: veskcli $(ratio "$t_cli" "$t_curl")x, MergeChunks $(ratio "$t_vesk" "$t_curl")x (goal <= 0.5x)"
echo "bytes through the program: downloaded $(field downloaded "$line") (the chunks: $total)," \
  "uploaded $(field uploaded "$line") (manifests only)"
