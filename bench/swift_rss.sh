#!/usr/bin/env bash
# Peak memory of `veskcli cmd=upload` and `veskcli cmd=get` of a 1 GiB file
# on the one-node Swift cluster: both stream (the upload from the file, the
# download into it, each checked against the ETag on the way), so the
# resident set stays small. Goal: peak RSS <= 64 MiB each, beside curl
# doing the same transfers.
# Usage: bench/swift_rss.sh [MiB]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/swift_lib.sh"
bench_build veskcli
swift_bench_server

MIB=${1:-1024}
BUCKET=rss-$(date +%s)-$$
WORK=$(mktemp -d /tmp/vesk-bench-swift-rss.XXXXXX)
BENCH_TMP+=("$WORK")
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
"$VESKCLI" cmd=create bucket="$BUCKET" lifespan=1 >/dev/null

run() {  # run LABEL CMD...: peak RSS and wall time of CMD
  local out rss secs
  out=$(/usr/bin/time -f '%M %e' "${@:2}" 2>&1 >/dev/null | tail -1)
  read -r rss secs <<<"$out"
  printf '%-44s %6s MiB  %7ss\n' "$1" "$((rss / 1024))" "$secs"
}
run "veskcli upload of $MIB MiB, peak RSS" \
  "$VESKCLI" cmd=upload bucket="$BUCKET" file_from="$WORK/big.bin" file_to=big.bin
run "curl upload of $MIB MiB, peak RSS" \
  curl -sf -H "X-Auth-Token: $SWIFT_TOKEN" -T "$WORK/big.bin" "$SWIFT_URL/$BUCKET/curl.bin"
run "veskcli get of $MIB MiB, peak RSS" \
  "$VESKCLI" cmd=get bucket="$BUCKET" file_from=big.bin file_to="$WORK/got.bin"
run "curl get of $MIB MiB, peak RSS" \
  curl -sf -H "X-Auth-Token: $SWIFT_TOKEN" -o "$WORK/curl-got.bin" "$SWIFT_URL/$BUCKET/big.bin"
cmp "$WORK/big.bin" "$WORK/got.bin" && echo "swift_rss: the file came back unchanged"
echo "goal: <= 64 MiB each"
