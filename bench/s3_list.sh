#!/usr/bin/env bash
# Listing 10,000 chunks of one stream over a 10-day window on moto or Ceph's
# RADOS Gateway (S3 on loopback): ListChunks against `aws s3api
# list-objects` (where the aws CLI is installed) and `rclone lsf` over the
# same keys. Goals: <= 0.3x the time, and ceil(N/1000) requests per window
# step.
# Usage: bench/s3_list.sh [--server moto|rgw] [CHUNKS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/s3_lib.sh"
s3_bench_args "$@"
bench_build
s3_bench_server

N=${S3_ARGS[0]:-10000}
BUCKET=list-$(date +%s)-$$
echo "s3_list: uploading $N chunks of one stream over 10 days to $S3_SERVER at $S3_ENDPOINT"
s3_bench "$BUCKET" fill-stream "$N"

best="" line=""
for _ in 1 2 3; do
  l=$(s3_bench "$BUCKET" list 2>&1 >/dev/null)
  t=$(field seconds "$l")
  if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t line=$l; fi
done

per_day=$(( (N + 9) / 10 ))
goal=$(( 10 * ( (per_day + 999) / 1000 ) ))
printf '%-48s %8ss  (%s names, %s requests, %ss CPU in the program)\n' \
  "ListChunks, 10 one-day windows ($S3_SERVER)" "$best" "$(field names "$line")" \
  "$(field requests "$line")" "$(field cpu "$line")"
ref=""
if has_aws; then
  t_aws=$(best_of 3 aws_cli s3api list-objects --bucket "$BUCKET" --prefix cam/01/ --output json)
  n_aws=$(aws_cli s3api list-objects --bucket "$BUCKET" --prefix cam/01/ --output json \
    --query 'length(Contents)')
  printf '%-48s %8ss  (%s names)\n' "aws s3api list-objects (whole stream)" "$t_aws" "$n_aws"
  ref=$t_aws
else
  echo "s3_list: no aws CLI here; rclone is the reference"
fi
t_rclone=$(best_of 3 rclone_s3 lsf -R --files-only "s3bench:$BUCKET/cam/01/")
n_rclone=$(rclone_s3 lsf -R --files-only "s3bench:$BUCKET/cam/01/" | wc -l)
printf '%-48s %8ss  (%s names)\n' "rclone lsf -R (whole stream)" "$t_rclone" "$n_rclone"
ref_name=aws
[ -n "$ref" ] || ref=$t_rclone ref_name=rclone
echo "time: $(ratio "$best" "$ref")x of $ref_name (goal <= 0.3x)," \
  "$(ratio "$best" "$t_rclone")x of rclone; requests: $(field requests "$line")" \
  "(goal: $goal = ceil($per_day/1000) per window step x 10 steps)"
