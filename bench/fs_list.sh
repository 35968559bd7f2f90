#!/usr/bin/env bash
# Listing a camera's chunks in a local store: `veskcli cmd=list` of a 20-day
# window of both streams (1-minute chunks: 57,600 names, under veskcli's cap
# of 32,000 per stream) against `find` over the camera's tree, which holds
# exactly those 20 days: both sides read the same 960 hour directories and
# print the same 57,600 names (veskcli as one JSON line). Goal: <= 1.2x
# (median wall time of FS_LIST_RUNS runs each, taking turns).
# Usage: [FS_LIST_RUNS=21] bench/fs_list.sh [WORKDIR]   (the tree is kept there between runs)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_build veskcli bench_fs_make_tree bench_fs_list_chunks

WORK=${1:-/tmp/vesk-bench-fs20}
ROOT=$WORK/root
if [ ! -f "$WORK/.complete" ]; then
  rm -rf "$WORK"
  mkdir -p "$ROOT"
  echo "fs_list: laying out 20 days of 1-minute chunks of 2 streams"
  "$BENCH_BUILD/bench/bench_fs_make_tree" "$ROOT" b cam42 2 2024 60 20
  touch "$WORK/.complete"
fi

# 2024-01-01T00:00:00Z .. 2024-01-20T23:59:59Z: the whole tree.
FROM=1704067200
TO=$((FROM + 20 * 86400 - 1))
RUNS=${FS_LIST_RUNS:-21}
export STORAGE_MEDIA_TYPE=fs STORAGE_FS_DIR=$ROOT
list=("$VESKCLI" cmd=list objid=cam42 streams=all bucket=b utc_from=$FROM utc_to=$TO)
n_vesk=$("${list[@]}" | python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("chunks", [])))')
n_find=$(find "$ROOT/b/cam42" -type f | wc -l)
echo "fs_list: veskcli lists $n_vesk chunks, find finds $n_find files"
[ "$n_vesk" = "$n_find" ] || { echo "fs_list: not the same names" >&2; exit 1; }

# Warm the cache once, then take turns.
find "$ROOT/b/cam42" -type f >/dev/null
tv=() tf=()
for _ in $(seq 1 "$RUNS"); do
  tv+=("$(timed "${list[@]}")")
  tf+=("$(timed find "$ROOT/b/cam42" -type f)")
done
t_vesk=$(median "${tv[@]}") t_find=$(median "${tf[@]}")
read -r n_lib t_lib < <("$BENCH_BUILD/bench/bench_fs_list_chunks" "$ROOT" b cam42 $FROM $TO 0 1)
printf '%-52s %8ss  (%s names, median of %s)\n' "veskcli cmd=list (20 days, 2 streams)" "$t_vesk" "$n_vesk" "$RUNS"
printf '%-52s %8ss  (%s names, best of 5, in-process)\n' "ListChunks (the same)" "$t_lib" "$n_lib"
printf '%-52s %8ss  (%s files, median of %s)\n' "find over the camera's tree" "$t_find" "$n_find" "$RUNS"
echo "ratio veskcli/find: $(ratio "$t_vesk" "$t_find")x (goal <= 1.2x); load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
