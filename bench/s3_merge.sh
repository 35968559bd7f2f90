#!/usr/bin/env bash
# Merge of 2,000 small chunks on moto (S3 on loopback): MergeChunks against a
# client-side concatenation with awscli (download all, upload one).
# Goals: <= 0.5x the time; bytes through the program = the small chunks only.
# Usage: bench/s3_merge.sh [CHUNKS] [BYTES]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/s3_lib.sh"
bench_build
s3_bench_server

N=${1:-2000}
SIZE=${2:-32768}
BUCKET=merge-$(date +%s)-$$
WORK=$(mktemp -d /tmp/vesk-bench-merge.XXXXXX)
BENCH_TMP+=("$WORK")
echo "s3_merge: uploading $N chunks of $SIZE bytes to $S3_ENDPOINT"
"$S3_BENCH" "$S3_ENDPOINT" "$BUCKET" fill-small "$N" "$SIZE"

line=$("$S3_BENCH" "$S3_ENDPOINT" "$BUCKET" merge 2>&1 >"$WORK/merged")
t_vesk=$(field seconds "$line")
key=$(head -1 "$WORK/merged")

concat() {
  rm -rf "$WORK/dl" "$WORK/one"
  aws_cli s3 cp --recursive --quiet "s3://$BUCKET/small/" "$WORK/dl/"
  cat "$WORK"/dl/* >"$WORK/one"
  aws_cli s3 cp --quiet "$WORK/one" "s3://$BUCKET/concat.mp4"
}
t_aws=$(timed concat)

aws_cli s3 cp --quiet "s3://$BUCKET/$key" "$WORK/check"
cmp "$WORK/check" "$WORK/one" && echo "s3_merge: the compound object equals the concatenation"

total=$((N * SIZE))
printf '%-44s %8ss  (%s requests, %ss CPU in the program)\n' "MergeChunks of $N small chunks" \
  "$t_vesk" "$(field requests "$line")" "$(field cpu "$line")"
printf '%-44s %8ss\n' "awscli: download all, cat, upload one" "$t_aws"
echo "time: $(ratio "$t_vesk" "$t_aws")x (goal <= 0.5x)"
echo "bytes through the program: downloaded $(field downloaded "$line") (small chunks: $total)," \
  "uploaded $(field uploaded "$line") (the last part: $total; request bodies add the XML)"
