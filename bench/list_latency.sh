#!/usr/bin/env bash
# Chunk listings over a slow link: `veskcli cmd=list` of a 3-day and a
# 31-day window of two streams against `rclone lsf -R` of the camera's
# prefix, which holds only the window's chunks, so that both sides list the
# same names (3 days of one-minute chunks: 8,640; 31 days of two-minute
# chunks: 44,640, under veskcli's 32,000 per stream). Both reach the store
# through bench_link_proxy at each one-way delay of LIST_DELAYS, on a fresh
# server of each store: Swift, moto (as S3 and as MinIO), Azurite and the
# fake Cloud Storage server (through the proxy too: its own per-request
# latency would also slow the upload of the chunks, and it keeps its
# buckets in memory, so it cannot be filled first and restarted slower).
#
# Beside them: veskcli with one window and one stream at a time
# (STORAGE_LIST_WINDOWS=1, every request one after another), veskcli
# straight to the server without the link (the store's own time and the
# program's), the library's own figure with the requests it made, rclone's
# requests, and two lower bounds. The floor: the listing pages of the
# longest window x the round trip (veskcli lists both streams, and all
# their windows, at once). The reach: the floor plus the round trips every
# client pays before its first page, a new connection's handshake (TCP,
# and TLS 1.3 for Azurite) and Swift's token request.
# Goals at 25 ms one way (a 50 ms round trip): veskcli <= 0.4x rclone on
# Swift and Azurite, and within 2x of the floor. On moto the server's own
# CPU per listing page dominates: figures only.
#
# Usage: [LIST_DELAYS="5 25 50"] [LIST_RUNS=3] bench/list_latency.sh [swift|s3|minio|azblob|gcs ...]
# Times are medians of LIST_RUNS runs, vesk and rclone taking turns.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_with_servers
bench_build veskcli bench_list_latency bench_link_proxy
source "$BENCH_ROOT/bench/store_env.sh"

STORES=("$@")
[ ${#STORES[@]} -gt 0 ] || STORES=(swift s3 minio azblob gcs)
DELAYS=(${LIST_DELAYS:-5 25 50})
RUNS=${LIST_RUNS:-3}
BUCKET=listlat
# 2024-03-01 for 3 days, one chunk a minute; 2024-03-10 for 31 days, one
# every two minutes (a month window, then nine day windows).
# Each: the camera, the first chunk's time, the end (exclusive), the step.
WINDOWS=("cam3 1709251200 $((1709251200 + 3 * 86400)) 60"
  "cam31 1710028800 $((1710028800 + 31 * 86400)) 120")

filled=" "
printf '%-7s %-6s %5s | %8s %8s %8s %8s | %8s %6s %6s | %8s %8s %5s | %6s %6s %6s | %s\n' store \
  window delay veskcli "1-window" rclone direct lib requests pages floor reach rcl_req "v/rcl" \
  "v/flr" "v/rch" load
for store in "${STORES[@]}"; do
  start_server "$store"
  port=$PORT
  [ -n "$port" ] || { echo "$store: no server" >&2; continue; }
  # moto's S3 and MinIO share one bucket.
  kind=$store
  [ "$store" = minio ] && kind=s3
  store_env "$store" "$port"
  if [[ $filled != *" $kind "* ]]; then
    for w in "${WINDOWS[@]}"; do
      echo "$store: $("$HELPER" fill "$BUCKET" $w)" >&2
    done
    filled+="$kind "
  fi
  # Round trips before the first listing page: a connection's handshake,
  # TLS's, Swift's token request.
  case $store in
    swift | azblob) setup=2 ;;
    *) setup=1 ;;
  esac
  declare -A direct=()
  for w in "${WINDOWS[@]}"; do
    read -r cam from end step <<<"$w"
    ts=()
    for _ in $(seq 1 "$RUNS"); do
      ts+=("$(timed "$VESKCLI" cmd=list objid="$cam" streams=all bucket="$BUCKET" utc_from="$from" \
        utc_to=$((end - 1)))")
    done
    direct[$cam]=$(median "${ts[@]}")
  done
  for delay in "${DELAYS[@]}"; do
    link_up "$port" "$delay"
    store_env "$store" "$LINK_PORT"
    rclone_env "$store" "$LINK_PORT"
    for w in "${WINDOWS[@]}"; do
      read -r cam from end step <<<"$w"
      to=$((end - 1))
      list=("$VESKCLI" cmd=list objid="$cam" streams=all bucket="$BUCKET" utc_from="$from" utc_to="$to")
      want=$(((end - from) / step * 2))
      got=$("${list[@]}" | tail -1 | grep -o '\.mp4"' | wc -l || true)
      rgot=$("${RCLONE[@]}" lsf -R "peer:$BUCKET/$cam" | grep -vc '/$' || true)
      if [ "$got" != "$want" ] || [ "$rgot" != "$want" ]; then
        echo "$store $cam: veskcli listed $got, rclone $rgot names, not $want" >&2
        exit 1
      fi
      tv=() t1=() tr=()
      for _ in $(seq 1 "$RUNS"); do
        tv+=("$(timed "${list[@]}")")
        tr+=("$(timed "${RCLONE[@]}" lsf -R "peer:$BUCKET/$cam")")
        t1+=("$(STORAGE_LIST_WINDOWS=1 timed "${list[@]}")")
      done
      lib=$("$HELPER" list "$BUCKET" "$cam" "$from" "$to")
      rreq=$("${RCLONE[@]}" -vv --dump headers lsf -R "peer:$BUCKET/$cam" 2>&1 >/dev/null |
        grep -c 'HTTP REQUEST' || true)
      v=$(median "${tv[@]}") one=$(median "${t1[@]}") r=$(median "${tr[@]}")
      pages=$(tr ' ' '\n' <<<"$lib" | sed -n 's/^pages=//p')
      floor=$(awk -v p="$pages" -v d="$delay" 'BEGIN { printf "%.3f", p * 2 * d / 1000 }')
      reach=$(awk -v p="$pages" -v s="$setup" -v d="$delay" \
        'BEGIN { printf "%.3f", (p + s) * 2 * d / 1000 }')
      printf '%-7s %-6s %3sms | %7ss %7ss %7ss %7ss | %7ss %6s %6s | %7ss %7ss %5s | %6s %6s %6s | %s\n' \
        "$store" "${cam#cam}d" "$delay" "$v" "$one" "$r" "${direct[$cam]}" \
        "$(tr ' ' '\n' <<<"$lib" | sed -n 's/^seconds=//p')" \
        "$(tr ' ' '\n' <<<"$lib" | sed -n 's/^requests=//p')" "$pages" "$floor" "$reach" "$rreq" \
        "$(ratio "$v" "$r")" "$(ratio "$v" "$floor")" "$(ratio "$v" "$reach")" "$(load)"
    done
    link_down
  done
done
echo "veskcli: STORAGE_LIST_WINDOWS unset (both streams, 8 windows each, at once); 1-window:" \
  "STORAGE_LIST_WINDOWS=1 (one request after another); direct: veskcli without the link;" \
  "lib: ListChunks of both streams at once in one process (requests: all it sent, auth included);" \
  "pages: listing pages of the longest window; floor: pages x round trip; reach: floor plus the" \
  "set-up round trips (Swift, Azurite: 2; the others: 1); rcl_req: rclone's requests. $(nproc) CPUs."
