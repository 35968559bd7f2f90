#!/usr/bin/env bash
# `veskcli upload` and `veskcli get` of a 1 GiB file on a local store against
# `cp` of the same file. Goal: <= 1.1x. Usage: bench/fs_copy.sh [WORKDIR]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_build

WORK=${1:-/tmp/vesk-bench-copy}
rm -rf "$WORK"
mkdir -p "$WORK/root/b"
trap 'rm -rf "$WORK"' EXIT
head -c $((1024 * 1024 * 1024)) /dev/urandom > "$WORK/src.bin"
export STORAGE_MEDIA_TYPE=fs STORAGE_FS_DIR=$WORK/root

t_up=$(best_of 3 "$VESKCLI" cmd=upload bucket=b file_from="$WORK/src.bin" file_to=big.bin)
t_get=$(best_of 3 "$VESKCLI" cmd=get bucket=b file_from=big.bin file_to="$WORK/out.bin")
cmp "$WORK/src.bin" "$WORK/out.bin"
t_cp=$(best_of 3 cp "$WORK/src.bin" "$WORK/cp.bin")
printf '%-28s %8ss\n' "veskcli upload (1 GiB)" "$t_up" "veskcli get (1 GiB)" "$t_get" "cp (1 GiB)" "$t_cp"
echo "upload: $(ratio "$t_up" "$t_cp")x, get: $(ratio "$t_get" "$t_cp")x (goal <= 1.1x)"
