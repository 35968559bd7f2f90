#!/usr/bin/env bash
# Listing 10,000 chunks of one stream over a 10-day window on moto (S3 on
# loopback): ListChunks against `aws s3api list-objects` over the same keys.
# Goals: <= 0.3x the time, and ceil(N/1000) requests per window step.
# Usage: bench/s3_list.sh [CHUNKS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/s3_lib.sh"
bench_build
s3_bench_server

N=${1:-10000}
BUCKET=list-$(date +%s)-$$
echo "s3_list: uploading $N chunks of one stream over 10 days to $S3_ENDPOINT"
"$S3_BENCH" "$S3_ENDPOINT" "$BUCKET" fill-stream "$N"

best="" line=""
for _ in 1 2 3; do
  l=$("$S3_BENCH" "$S3_ENDPOINT" "$BUCKET" list 2>&1 >/dev/null)
  t=$(field seconds "$l")
  if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t line=$l; fi
done
t_aws=$(best_of 3 aws_cli s3api list-objects --bucket "$BUCKET" --prefix cam/01/ --output json)
n_aws=$(aws_cli s3api list-objects --bucket "$BUCKET" --prefix cam/01/ --output json \
  --query 'length(Contents)')

per_day=$(( (N + 9) / 10 ))
goal=$(( 10 * ( (per_day + 999) / 1000 ) ))
printf '%-48s %8ss  (%s names, %s requests, %ss CPU in the program)\n' \
  "ListChunks, 10 one-day windows" "$best" "$(field names "$line")" "$(field requests "$line")" \
  "$(field cpu "$line")"
printf '%-48s %8ss  (%s names)\n' "aws s3api list-objects (whole stream)" "$t_aws" "$n_aws"
echo "time: $(ratio "$best" "$t_aws")x (goal <= 0.3x); requests: $(field requests "$line")" \
  "(goal: $goal = ceil($per_day/1000) per window step x 10 steps)"
