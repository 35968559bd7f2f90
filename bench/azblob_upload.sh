#!/usr/bin/env bash
# Upload of 1 GiB to Azurite: `veskcli cmd=upload` (blocks of 4 MiB, four in
# flight) against the JavaScript client's uploadFile of the same file, in the
# same run. Goals: peak RSS <= 64 MiB; throughput >= the client's.
# Usage: bench/azblob_upload.sh [MiB]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/azblob_lib.sh"
bench_build veskcli
azblob_bench_server

MIB=${1:-1024}
WORK=$(mktemp -d /tmp/vesk-bench-azup.XXXXXX)
BENCH_TMP+=("$WORK")
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"
"$VESKCLI" cmd=create bucket=upload lifespan=1 >/dev/null

out=$(/usr/bin/time -f '%M %e' "$VESKCLI" cmd=upload bucket=upload file_from="$WORK/big.bin" \
  file_to=vesk.bin 2>&1 >"$WORK/out.json")
cat "$WORK/out.json"
read -r rss_kib t_vesk < <(tail -1 <<<"$out")
t_js=$(timed peer put upload js.bin "$WORK/big.bin")
want=$(sha256sum <"$WORK/big.bin" | cut -d' ' -f1)
got=$(peer sha256 upload vesk.bin | cut -d' ' -f1)
[ "$want" = "$got" ] && echo "azblob_upload: the blob equals the file"

printf '%-44s %8ss  %8s MiB/s  peak RSS %s MiB\n' "veskcli upload of $MIB MiB" "$t_vesk" \
  "$(awk -v m="$MIB" -v t="$t_vesk" 'BEGIN { printf "%.1f", m / t }')" "$((rss_kib / 1024))"
printf '%-44s %8ss  %8s MiB/s\n' "JavaScript client uploadFile" "$t_js" \
  "$(awk -v m="$MIB" -v t="$t_js" 'BEGIN { printf "%.1f", m / t }')"
echo "time: $(ratio "$t_vesk" "$t_js")x (goal <= 1x); peak RSS goal <= 64 MiB"
