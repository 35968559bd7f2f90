#!/usr/bin/env bash
# Merge of 2,000 chunks of 32 KiB on Azurite: `veskcli cmd=merge` (blocks
# copied inside the service) against the JavaScript client downloading every
# chunk, joining them and uploading the result, in the same run.
# Goals: <= 0.5x the time; none of the chunks' data through the program.
# Usage: [BENCH_LINK=delay_ms=D,rate_mbit=R] bench/azblob_merge.sh [CHUNKS] [BYTES]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/azblob_lib.sh"
bench_build veskcli bench_link_proxy
azblob_bench_server

N=${1:-2000}
SIZE=${2:-32768}
BUCKET=merge-$(date +%s)
WORK=$(mktemp -d /tmp/vesk-bench-azmerge.XXXXXX)
BENCH_TMP+=("$WORK")
echo "azblob_merge: uploading $N chunks of $SIZE bytes to $VESK_TEST_AZURITE_ENDPOINT"
peer fill "$BUCKET" cam "$N" "$SIZE"

before=$(wc -l <"$AZURITE_LOG")
t0=$(now_s)
"$VESKCLI" cmd=merge bucket="$BUCKET" "file_from=cam/*" file_to=merged suffix=.mp4 >"$WORK/out.json"
t_vesk=$(awk -v a="$t0" -v b="$(now_s)" 'BEGIN { printf "%.3f", b - a }')
cat "$WORK/out.json"
# What veskcli sent: the service's own reads of the sources carry a SAS.
sent=$(tail -n +"$((before + 1))" "$AZURITE_LOG" | grep -v 'sig=' || true)
gets=$(grep -c '"GET /[^?]*/cam/' <<<"$sent" || true)
copies=$(grep -c 'comp=block&' <<<"$sent" || true)
t_js=$(timed peer concat "$BUCKET" cam/ concat.mp4)
# A reference that failed half way has no figure to compare with.
if ! peer list "$BUCKET" concat.mp4 | grep -qx concat.mp4; then
  echo "azblob_merge: the JavaScript client's concatenation failed; no figure" >&2
  exit 1
fi

printf '%-52s %8ss  (%s block copies, %s chunk downloads)\n' "veskcli merge of $N chunks" \
  "$t_vesk" "$copies" "$gets"
printf '%-52s %8ss\n' "JavaScript client: download all, join, upload one" "$t_js"
echo "$(link_describe)"
echo "time: $(ratio "$t_vesk" "$t_js")x (goal <= 0.5x)"
echo "chunk bytes through veskcli: $((gets * SIZE)) (goal: 0)"
