#!/usr/bin/env bash
# Listing a camera's chunks in a local store: `veskcli cmd=list` of a 20-day
# window of both streams (1-minute chunks: 57,600 names, under veskcli's cap
# of 32,000 per stream) against `find` over the camera's tree, which holds
# exactly those 20 days: both sides read the same 960 hour directories and
# print the same 57,600 names (veskcli as one JSON line). Goal: <= 1.2x
# (median wall time of FS_LIST_RUNS runs each, taking turns; the CPU time,
# user plus system, is shown beside it). FS_LIST_CPUS=LIST pins both sides
# to those CPUs (as taskset -c takes them).
# Usage: [FS_LIST_RUNS=21] [FS_LIST_CPUS=3] bench/fs_list.sh [WORKDIR]
# (the tree is kept there between runs)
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
cpus=()
[ -n "${FS_LIST_CPUS:-}" ] && cpus=(--cpus "$FS_LIST_CPUS")
{
  read -r t_vesk c_vesk u_vesk s_vesk
  read -r t_find c_find u_find s_find
} < <(python3 "$BENCH_ROOT/bench/take_turns.py" "$RUNS" "${cpus[@]}" -- "${list[@]}" -- find "$ROOT/b/cam42" -type f)
read -r n_lib t_lib < <("$BENCH_BUILD/bench/bench_fs_list_chunks" "$ROOT" b cam42 $FROM $TO 0 1)
row() { printf '%-40s %8ss  CPU %8ss (user %ss, sys %ss)  %s\n' "$@"; }
echo "medians of $RUNS runs each, taking turns${FS_LIST_CPUS:+, both on CPU $FS_LIST_CPUS}:"
row "veskcli cmd=list (20 days, 2 streams)" "$t_vesk" "$c_vesk" "$u_vesk" "$s_vesk" "($n_vesk names)"
row "find over the camera's tree" "$t_find" "$c_find" "$u_find" "$s_find" "($n_find files)"
printf '%-40s %8ss  (%s names, best of 5, in-process)\n' "ListChunks (the same)" "$t_lib" "$n_lib"
echo "ratio veskcli/find: wall $(ratio "$t_vesk" "$t_find")x (goal <= 1.2x), CPU $(ratio "$c_vesk" "$c_find")x;" \
  "load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) CPUs"
