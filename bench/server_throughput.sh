#!/usr/bin/env bash
# Command server over TCP on loopback: 10,000 uploads and then 10,000
# downloads of 64 KiB chunks over one connection to `veskcli slave=socket`,
# against `cp` of the same files. Goal: >= 0.5x of cp's throughput.
# Usage: bench/server_throughput.sh [WORKDIR] [COUNT]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
bench_build veskcli bench_server_client

WORK=${1:-/tmp/vesk-bench-server}
COUNT=${2:-10000}
rm -rf "$WORK"
mkdir -p "$WORK/src" "$WORK/root/bench" "$WORK/down" "$WORK/cp"
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

python3 - "$WORK/src" "$COUNT" <<'EOF'
import os, sys
d, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    with open(os.path.join(d, "%06d.bin" % i), "wb") as f:
        f.write(os.urandom(65536))
EOF
MIB=$(awk -v n="$COUNT" 'BEGIN { printf "%.1f", n * 65536 / 1048576 }')

STORAGE_MEDIA_TYPE=fs STORAGE_FS_DIR=$WORK/root "$VESKCLI" slave=socket port=0 \
  2> "$WORK/server.log" &
SERVER_PID=$!
PORT=
for _ in $(seq 1 100); do
  PORT=$(sed -n 's/.*Listening 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$WORK/server.log")
  [ -n "$PORT" ] && break
  sleep 0.05
done
[ -n "$PORT" ] || { echo "server did not start"; cat "$WORK/server.log"; exit 1; }

cat "$WORK"/src/* > /dev/null  # the sources come from the page cache for both
out=$("$BENCH_BUILD/bench/bench_server_client" "$PORT" "$WORK/src" "$WORK/down" bench)
cmp -s "$WORK/src/000000.bin" "$WORK/down/000000.bin"
diff -rq "$WORK/src" "$WORK/down" >/dev/null
t_up=$(echo "$out" | awk '/^upload/ { sub("s", "", $2); print $2 }')
t_down=$(echo "$out" | awk '/^download/ { sub("s", "", $2); print $2 }')
t_cp=$(best_of 3 cp -r "$WORK/src/." "$WORK/cp/")

tput() { awk -v m="$MIB" -v t="$1" 'BEGIN { printf "%.1f", m / t }'; }
printf '%-40s %8ss %10s MiB/s\n' \
  "server upload ($COUNT x 64 KiB)" "$t_up" "$(tput "$t_up")" \
  "server download ($COUNT x 64 KiB)" "$t_down" "$(tput "$t_down")" \
  "cp ($COUNT x 64 KiB)" "$t_cp" "$(tput "$t_cp")"
echo "upload: $(ratio "$t_cp" "$t_up")x, download: $(ratio "$t_cp" "$t_down")x of cp's throughput (goal >= 0.5x)"
