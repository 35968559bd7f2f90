#!/usr/bin/env bash
# The cost of one veskcli run that does nothing (an unknown command on the
# local store) against `curl --version`, a C program that loads libcurl.
# Goal: <= 1.5x. Usage: bench/veskcli_startup.sh
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_build

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export STORAGE_MEDIA_TYPE=fs STORAGE_FS_DIR=$WORK

if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 20 --runs 300 --export-json "$WORK/h.json" \
    "$VESKCLI cmd=nothing" "curl --version" >/dev/null
  read -r t_vesk t_curl < <(python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))["results"]
print(r[0]["mean"], r[1]["mean"])' "$WORK/h.json")
else
  # Without hyperfine: 300 runs of each in a shell loop.
  loop() { for _ in $(seq 1 300); do "$@" >/dev/null; done; }
  t_vesk=$(awk -v t="$(timed loop "$VESKCLI" cmd=nothing)" 'BEGIN { print t / 300 }')
  t_curl=$(awk -v t="$(timed loop curl --version)" 'BEGIN { print t / 300 }')
fi
ms() { awk -v t="$1" 'BEGIN { printf "%.2f", t * 1000 }'; }
printf '%-28s %8s ms\n' "veskcli cmd=nothing" "$(ms "$t_vesk")" "curl --version" "$(ms "$t_curl")"
echo "ratio: $(ratio "$t_vesk" "$t_curl")x (goal <= 1.5x)"
