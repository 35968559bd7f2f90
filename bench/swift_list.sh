#!/usr/bin/env bash
# Listing 10,000 chunks of one stream over a 10-day window on the one-node
# Swift cluster: ListChunks against curl fetching the same listing pages
# (the same prefixes and markers, one process, one kept-alive connection).
# Goal: ceil(N/1000) requests per window step.
# Usage: [BENCH_LINK=delay_ms=D,rate_mbit=R] bench/swift_list.sh [CHUNKS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/swift_lib.sh"
bench_build veskcli bench_swift_bench bench_link_proxy
swift_bench_server

N=${1:-10000}
BUCKET=list-$(date +%s)-$$
WORK=$(mktemp -d /tmp/vesk-bench-swift-list.XXXXXX)
BENCH_TMP+=("$WORK")
echo "swift_list: uploading $N chunks of one stream over 10 days to $ST_AUTH"
"$SWIFT_BENCH" "$BUCKET" fill-stream "$N"

best="" line=""
for _ in 1 2 3; do
  l=$("$SWIFT_BENCH" "$BUCKET" list 2>&1 >"$WORK/names")
  t=$(field seconds "$l")
  if [ -z "$best" ] || awk -v a="$t" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$t line=$l; fi
done

# veskcli lists the same window as users run it.
from=1709251200 # 2024-03-01, where fill-stream starts
t_cli=$(best_of 3 "$VESKCLI" cmd=list objid=cam streams=1 bucket="$BUCKET" utc_from=$from \
  utc_to=$((from + 10 * 86400 - 1)))
n_cli=$("$VESKCLI" cmd=list objid=cam streams=1 bucket="$BUCKET" utc_from=$from \
  utc_to=$((from + 10 * 86400 - 1)) | grep -o '\.mp4' | wc -l)

# The pages ListChunks asks for: per day prefix, one page per 1000 names,
# each after the last name of the page before.
awk -v url="$SWIFT_URL/$BUCKET" '
  { split($0, p, "/"); day = p[1] "/" p[2] "/" p[3] "/"
    if (day != cur) { if (cur != "") emit(); cur = day; n = 0; marker = "" }
    if (n > 0 && n % 1000 == 0) { emit(); marker = last }
    n++; last = $0 }
  function emit() { printf "url = \"%s?format=json&limit=1001&prefix=%s%s\"\noutput = \"/dev/null\"\n", url, cur, (marker == "" ? "" : "&marker=" marker) }
  END { if (cur != "") emit() }' "$WORK/names" >"$WORK/pages"
pages=$(grep -c '^url' "$WORK/pages")
t_curl=$(best_of 3 curl -sf -H "X-Auth-Token: $SWIFT_TOKEN" -K "$WORK/pages")

per_day=$(( (N + 9) / 10 ))
goal=$(( 10 * ( (per_day + 999) / 1000 ) ))
printf '%-48s %8ss  (%s names, %s requests, %ss CPU in the program)\n' \
  "ListChunks, 10 one-day windows" "$best" "$(field names "$line")" "$(field requests "$line")" \
  "$(field cpu "$line")"
printf '%-48s %8ss  (%s names)\n' "veskcli cmd=list, the same window" "$t_cli" "$n_cli"
printf '%-48s %8ss  (%s pages)\n' "curl, the same listing pages" "$t_curl" "$pages"
echo "$(link_describe)"
echo "time: veskcli $(ratio "$t_cli" "$t_curl")x, ListChunks $(ratio "$best" "$t_curl")x; requests: $(field requests "$line")" \
  "(goal: $goal = ceil($per_day/1000) per window step x 10 steps)"
