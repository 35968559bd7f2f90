#!/usr/bin/env bash
# Listing a 31-day window of both streams of a camera that holds a year of
# 1-minute chunks (~1M files) in a local store: `veskcli cmd=list` against
# `find` over exactly that window's day directories. Goal: <= 1.2x.
# Usage: bench/fs_list.sh [WORKDIR]   (the tree is kept there between runs)
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_build veskcli bench_fs_make_tree bench_fs_list_chunks

WORK=${1:-/tmp/vesk-bench-fs}
ROOT=$WORK/root
if [ ! -f "$WORK/.complete" ]; then
  rm -rf "$WORK"
  mkdir -p "$ROOT"
  echo "fs_list: laying out a year of 1-minute chunks of 2 streams (takes a few minutes)"
  "$BENCH_BUILD/bench/bench_fs_make_tree" "$ROOT" b cam42 2 2024 60
  touch "$WORK/.complete"
fi

# 2024-06-10T00:00:00Z .. 2024-07-10T23:59:59Z: 31 days.
FROM=1717977600
TO=$((FROM + 31 * 86400 - 1))
days=()
for ((t = FROM; t <= TO; t += 86400)); do days+=("$(date -u -d "@$t" +%y%m%d)"); done
dirs=()
for s in 00 01; do for d in "${days[@]}"; do dirs+=("$ROOT/b/cam42/$s/$d"); done; done

export STORAGE_MEDIA_TYPE=fs STORAGE_FS_DIR=$ROOT
# veskcli caps each stream at 32000 names (its contract), so the library's
# ListChunks without a cap is measured as well, for the same files as find.
n_vesk=$("$VESKCLI" cmd=list objid=cam42 streams=all bucket=b utc_from=$FROM utc_to=$TO |
  python3 -c 'import json,sys; print(len(json.load(sys.stdin).get("chunks", [])))')
n_find=$(find "${dirs[@]}" -type f | wc -l)
echo "fs_list: veskcli lists $n_vesk chunks, find finds $n_find files"

# Warm the cache once, then take the best of several runs of each.
find "${dirs[@]}" -type f >/dev/null
t_vesk=$(best_of 5 "$VESKCLI" cmd=list objid=cam42 streams=all bucket=b utc_from=$FROM utc_to=$TO)
t_find=$(best_of 5 find "${dirs[@]}" -type f)
read -r n_lib t_lib < <("$BENCH_BUILD/bench/bench_fs_list_chunks" "$ROOT" b cam42 $FROM $TO 0 1)
printf '%-52s %8ss  (%s names)\n' "veskcli list (31 days, 2 streams, 32000 cap)" "$t_vesk" "$n_vesk"
printf '%-52s %8ss  (%s names)\n' "ListChunks (31 days, 2 streams, no cap)" "$t_lib" "$n_lib"
printf '%-52s %8ss  (%s files)\n' "find over the window's day directories" "$t_find" "$n_find"
echo "ratio ListChunks/find: $(ratio "$t_lib" "$t_find")x, veskcli/find: $(ratio "$t_vesk" "$t_find")x (goal <= 1.2x)"
