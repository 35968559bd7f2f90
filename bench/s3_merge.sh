#!/usr/bin/env bash
# Merge of 2,000 small chunks on moto or Ceph's RADOS Gateway (S3 on
# loopback): MergeChunks against a client-side concatenation (download all,
# upload one) with awscli (where installed) and with rclone.
# Goals: <= 0.5x the time; bytes through the program = the small chunks only.
# Usage: bench/s3_merge.sh [--server moto|rgw] [CHUNKS] [BYTES]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/s3_lib.sh"
s3_bench_args "$@"
bench_build
s3_bench_server

N=${S3_ARGS[0]:-2000}
SIZE=${S3_ARGS[1]:-32768}
BUCKET=merge-$(date +%s)-$$
WORK=$(mktemp -d /tmp/vesk-bench-merge.XXXXXX)
BENCH_TMP+=("$WORK")
echo "s3_merge: uploading $N chunks of $SIZE bytes to $S3_SERVER at $S3_ENDPOINT"
s3_bench "$BUCKET" fill-small "$N" "$SIZE"

line=$(s3_bench "$BUCKET" merge 2>&1 >"$WORK/merged")
t_vesk=$(field seconds "$line")
key=$(head -1 "$WORK/merged")

concat_aws() {
  rm -rf "$WORK/dl" "$WORK/one"
  aws_cli s3 cp --recursive --quiet "s3://$BUCKET/small/" "$WORK/dl/"
  cat "$WORK"/dl/* >"$WORK/one"
  aws_cli s3 cp --quiet "$WORK/one" "s3://$BUCKET/concat.mp4"
}
concat_rclone() {
  rm -rf "$WORK/dl" "$WORK/one"
  rclone_s3 copy --transfers 16 "s3bench:$BUCKET/small/" "$WORK/dl/"
  cat "$WORK"/dl/* >"$WORK/one"
  rclone_s3 copyto "$WORK/one" "s3bench:$BUCKET/concat-rclone.mp4"
}
t_aws=""
has_aws && t_aws=$(timed concat_aws)
t_rclone=$(timed concat_rclone)

rclone_s3 copyto "s3bench:$BUCKET/$key" "$WORK/check"
cmp "$WORK/check" "$WORK/one" && echo "s3_merge: the compound object equals the concatenation"

total=$((N * SIZE))
printf '%-44s %8ss  (%s requests, %ss CPU in the program)\n' \
  "MergeChunks of $N small chunks ($S3_SERVER)" "$t_vesk" "$(field requests "$line")" \
  "$(field cpu "$line")"
[ -n "$t_aws" ] && printf '%-44s %8ss\n' "awscli: download all, cat, upload one" "$t_aws"
printf '%-44s %8ss\n' "rclone: download all, cat, upload one" "$t_rclone"
echo "time: ${t_aws:+$(ratio "$t_vesk" "$t_aws")x of awscli, }$(ratio "$t_vesk" "$t_rclone")x" \
  "of rclone (goal <= 0.5x)"
echo "bytes through the program: downloaded $(field downloaded "$line") (small chunks: $total)," \
  "uploaded $(field uploaded "$line") (the last part: $total; request bodies add the XML)"
