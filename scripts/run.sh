#!/usr/bin/env bash
# The main job on the local-directory store, start to end: installs what is
# missing, builds, then in a temporary directory uploads sample chunks of two
# streams of one camera, lists a window across both streams, downloads one
# chunk and compares it, deletes a window, and has the command server answer
# an upload, a download and a list over TCP on 127.0.0.1.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

bash scripts/install-deps.sh
BUILD=${VESK_BUILD_DIR:-$(pwd)/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target veskcli
VESKCLI=$BUILD/apps/veskcli/veskcli

WORK=$(mktemp -d /tmp/vesk-run.XXXXXX)
cleanup() { stop_started; rm -rf "$WORK"; }
trap cleanup EXIT
export STORAGE_MEDIA_TYPE=fs STORAGE_FS_DIR=$WORK/store
mkdir -p "$STORAGE_FS_DIR"

step() { printf '\n== %s\n' "$*"; }
run() { printf '$ veskcli %s\n' "$*"; "$VESKCLI" "$@"; }

step "a local store in $STORAGE_FS_DIR"
run cmd=create bucket=demo lifespan=7

# Chunks every 60 s from 2024-03-05T07:58:00Z, three per stream, keys built by
# the key layout: <objid>/<stream>/<YYMMDD>/<HH>/<YYMMDDhhmmss>.<codec>.
T0=1709625480
step "uploading 3 chunks of streams 0 and 1 of camera cam42"
for s in 0 1; do
  for i in 0 1 2; do
    t=$((T0 + 60 * i))
    key=$(printf 'cam42/%02d/%s.mp4' "$s" "$(date -u -d "@$t" +%y%m%d/%H/%y%m%d%H%M%S)")
    head -c $((100000 + 1000 * i + s)) /dev/urandom > "$WORK/chunk-$s-$i.mp4"
    run cmd=upload bucket=demo file_from="$WORK/chunk-$s-$i.mp4" file_to="$key"
  done
done

step "listing 07:58:30 to 08:00:00 across both streams"
run cmd=list objid=cam42 streams=all bucket=demo utc_from=$((T0 + 30)) utc_to=$((T0 + 120))

step "downloading stream 1's 07:59:00 chunk and comparing it"
run cmd=get bucket=demo file_from=cam42/01/240305/07/240305075900.mp4 file_to="$WORK/back.mp4"
cmp "$WORK/chunk-1-1.mp4" "$WORK/back.mp4" && echo "identical: $(stat -c %s "$WORK/back.mp4") bytes"

step "deleting both streams' chunks up to 07:59:00"
run cmd=delete objid=cam42 streams=0,1 bucket=demo utc_to=$((T0 + 60))
run cmd=list objid=cam42 streams=all bucket=demo utc_from=$T0 utc_to=$((T0 + 3600))

step "command server on 127.0.0.1 over TCP"
PORT=$(free_port)
"$VESKCLI" slave=socket port="$PORT" 2>"$WORK/server.log" &
register_pid $!
wait_port "$PORT" 10
echo "veskcli slave=socket port=$PORT is listening"
python3 scripts/demo_client.py "$PORT" demo cam42 1 $((T0 + 600)) "$WORK/chunk-0-2.mp4"
echo "server log:"
sed 's/^/  /' "$WORK/server.log"

step "done"
