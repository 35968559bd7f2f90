#!/usr/bin/env bash
# Whether a purge would gain from listing the next batch of chunks while the
# store deletes the one before: the share of listing in one DeleteChunks
# call. For each store and one-way delay, `veskcli cmd=delete` of 1,000
# chunks of one stream (one call: list them, delete them) against
# `veskcli cmd=list` of the same 1,000 names, both through bench_link_proxy.
# Listing the next batch beside a deletion hides the shorter of the two
# parts of each call but the first: at most min(list, delete - list) /
# delete of it (both figures include the program's start).
#
# Usage: [DELETE_DELAYS="5 25"] [DELETE_RUNS=3] bench/delete_share.sh [swift|s3|minio|azblob|gcs ...]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_with_servers
bench_build veskcli bench_list_latency bench_link_proxy
source "$BENCH_ROOT/bench/store_env.sh"

STORES=("$@")
[ ${#STORES[@]} -gt 0 ] || STORES=(swift s3 minio azblob gcs)
DELAYS=(${DELETE_DELAYS:-5 25})
RUNS=${DELETE_RUNS:-3}
BUCKET=delshare
# 1,000 one-minute chunks from 2024-03-01 (stream 1 is filled too, never
# touched): about 16.7 hours, so hour windows and one day window.
FROM=1709251200 END=$((1709251200 + 1000 * 60))

printf '%-7s %5s | %8s %8s %6s %7s | %s\n' store delay list delete share "at most" load
for store in "${STORES[@]}"; do
  start_server "$store"
  [ -n "$PORT" ] || { echo "$store: no server" >&2; continue; }
  port=$PORT
  for delay in "${DELAYS[@]}"; do
    link_up "$port" "$delay"
    tl=() td=()
    for _ in $(seq 1 "$RUNS"); do
      store_env "$store" "$port"
      "$HELPER" fill "$BUCKET" cam "$FROM" "$END" 60 >/dev/null
      store_env "$store" "$LINK_PORT"
      args=(objid=cam streams=0 bucket="$BUCKET" utc_from="$FROM" utc_to=$((END - 1)))
      n=$("$VESKCLI" cmd=list "${args[@]}" | tail -1 | grep -o '\.mp4"' | wc -l || true)
      tl+=("$(timed "$VESKCLI" cmd=list "${args[@]}")")
      t0=$(now_s)
      d=$("$VESKCLI" cmd=delete "${args[@]}" | tail -1 | grep -o '\.mp4"' | wc -l || true)
      td+=("$(awk -v a="$t0" -v b="$(now_s)" 'BEGIN { printf "%.3f", b - a }')")
      if [ "$n" != 1000 ] || [ "$d" != 1000 ]; then
        echo "$store: listed $n, deleted $d chunks, not 1000" >&2
        exit 1
      fi
    done
    l=$(median "${tl[@]}") d=$(median "${td[@]}")
    most=$(awk -v l="$l" -v d="$d" 'BEGIN { r = d - l; if (r > l) r = l; if (r < 0) r = 0; printf "%.2f", r / d }')
    printf '%-7s %3sms | %7ss %7ss %6s %7s | %s\n' "$store" "$delay" "$l" "$d" "$(ratio "$l" "$d")" \
      "$most" "$(load)"
    link_down
  done
done
echo "list: veskcli cmd=list of the 1,000 names; delete: veskcli cmd=delete of them (its own" \
  "listing included); share: list / delete; at most: what an overlap could save per call. $(nproc) CPUs."
