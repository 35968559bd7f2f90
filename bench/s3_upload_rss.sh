#!/usr/bin/env bash
# Peak memory of `veskcli cmd=upload` of a 1 GiB file to S3: the file streams
# from disk, so the resident set stays small. Goal: peak RSS <= 64 MiB.
# The server is a sink on loopback that takes the PutObject and keeps nothing
# (moto would hold the whole object; the client side is the same), or with
# --server moto|rgw that server.
# Usage: bench/s3_upload_rss.sh [--server moto|rgw] [MiB]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/s3_lib.sh"
sink=1
[ "${1:-}" = --server ] && sink=0
s3_bench_args "$@"
bench_build

MIB=${S3_ARGS[0]:-1024}
WORK=$(mktemp -d /tmp/vesk-bench-rss.XXXXXX)
BENCH_TMP+=("$WORK")
head -c $((MIB * 1024 * 1024)) /dev/urandom >"$WORK/big.bin"

if ((sink)); then
  port=$(free_port)
  python3 - "$port" >"$WORK/sink.log" 2>&1 <<'PY' &
import http.server, sys

class Sink(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_PUT(self):
        left = int(self.headers.get("Content-Length", "0"))
        while left > 0:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        self.send_response(200)
        self.send_header("ETag", '"sink"')
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass

http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Sink).serve_forever()
PY
  register_pid $!
  wait_port "$port" 30
  S3_ENDPOINT=http://127.0.0.1:$port S3_KEY=testing S3_SECRET=testing
  bucket=b
else
  s3_bench_server
  bucket=rss-$(date +%s)-$$
  rclone_s3 mkdir "s3bench:$bucket"
fi

export STORAGE_MEDIA_TYPE=aws.s3 AWS_ENDPOINT_URL_S3=$S3_ENDPOINT
export STORAGE_MEDIA_S3_ACCESSKEY=$S3_KEY STORAGE_MEDIA_S3_SECRETKEY=$S3_SECRET
out=$(/usr/bin/time -f '%M %e' "$VESKCLI" cmd=upload bucket="$bucket" file_from="$WORK/big.bin" \
  file_to=big.bin 2>&1 >"$WORK/out.json")
cat "$WORK/out.json"
read -r rss_kib secs < <(tail -1 <<<"$out")
printf '%-40s %8s MiB  (%ss)\n' "veskcli upload of $MIB MiB, peak RSS" "$((rss_kib / 1024))" "$secs"
echo "goal: <= 64 MiB"
