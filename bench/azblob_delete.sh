#!/usr/bin/env bash
# DeleteChunks of 1000 chunks on Azurite: `veskcli cmd=delete` (16 deletions
# in flight) against deleting the same number one after another with the
# JavaScript client, in the same run. Goal: <= 0.25x the time.
# Usage: [BENCH_LINK=delay_ms=D,rate_mbit=R] bench/azblob_delete.sh [CHUNKS]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/azblob_lib.sh"
bench_build veskcli bench_link_proxy
azblob_bench_server

N=${1:-1000}
peer fill delete-vesk cam "$N" 16
peer fill delete-js cam "$N" 16
# 2024-03-05T10:00:00Z and after: every chunk of stream 0.
t_vesk=$(timed "$VESKCLI" cmd=delete bucket=delete-vesk objid=cam streams=0 \
  utc_from=1709632800 utc_to=1709719200)
left=$(peer list delete-vesk cam/ | wc -l)
t_js=$(timed peer delete-each delete-js cam/)

printf '%-48s %8ss  (%s left)\n' "veskcli delete of $N chunks" "$t_vesk" "$left"
printf '%-48s %8ss\n' "JavaScript client, one after another" "$t_js"
echo "$(link_describe)"
echo "time: $(ratio "$t_vesk" "$t_js")x (goal <= 0.25x)"
