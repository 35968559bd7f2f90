#!/usr/bin/env bash
# Peak memory of `veskcli cmd=upload` and `veskcli cmd=get` of a 1 GiB file on
# the fake Cloud Storage server: both stream, so the resident set stays small.
# Beside them, `curl` doing the same transfers. Goal: peak RSS <= 64 MiB each.
# Usage: bench/gcs_rss.sh [MiB]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/gcs_lib.sh"
bench_build veskcli bench_gcs_bench
gcs_bench_server

MIB=${1:-1024}
WORK=$(mktemp -d /tmp/vesk-bench-rss.XXXXXX)
BENCH_TMP+=("$WORK")
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
BUCKET=rss-$(date +%s)-$$
"$VESKCLI" cmd=create bucket="$BUCKET" lifespan=1 project=bench >/dev/null

measure() { /usr/bin/time -f '%M %e' "$@" 2>&1 >/dev/null | tail -1; }
read -r up_kib up_s < <(measure "$VESKCLI" cmd=upload bucket="$BUCKET" file_from="$WORK/big.bin" file_to=big.bin)
read -r get_kib get_s < <(measure "$VESKCLI" cmd=get bucket="$BUCKET" file_from=big.bin file_to="$WORK/got.bin")
cmp "$WORK/big.bin" "$WORK/got.bin" && echo "gcs_rss: the downloaded file equals the uploaded one"
rm -f "$WORK/got.bin"
read -r cup_kib cup_s < <(measure curl -sf -X POST -H 'Content-Type: application/octet-stream' \
  -T "$WORK/big.bin" "$GCS_ENDPOINT/upload/storage/v1/b/$BUCKET/o?uploadType=media&name=curl.bin")
read -r cget_kib cget_s < <(measure curl -sf -o "$WORK/got.bin" "$GCS_ENDPOINT/storage/v1/b/$BUCKET/o/big.bin?alt=media")
printf '%-36s %6s MiB  %7ss\n' "veskcli upload of $MIB MiB" "$((up_kib / 1024))" "$up_s"
printf '%-36s %6s MiB  %7ss\n' "curl upload (-T, streamed)" "$((cup_kib / 1024))" "$cup_s"
printf '%-36s %6s MiB  %7ss\n' "veskcli get of $MIB MiB" "$((get_kib / 1024))" "$get_s"
printf '%-36s %6s MiB  %7ss\n' "curl get" "$((cget_kib / 1024))" "$cget_s"
echo "goal: <= 64 MiB each for veskcli"
