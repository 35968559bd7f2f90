# Shared by the S3 benchmark scripts; source it after lib.sh.

bench_with_servers

# s3_bench_args ARGS...: takes a leading "--server moto|rgw" (or
# S3_BENCH_SERVER; default moto) and leaves the other arguments in
# S3_ARGS.
s3_bench_args() {
  S3_SERVER=${S3_BENCH_SERVER:-moto}
  if [ "${1:-}" = --server ]; then
    S3_SERVER=${2:?--server takes moto or rgw}
    shift 2
  fi
  case $S3_SERVER in
    moto | rgw) ;;
    *) echo "unknown server '$S3_SERVER': moto or rgw" >&2; exit 2 ;;
  esac
  S3_ARGS=("$@")
}

# s3_bench_server: starts a fresh server of S3_SERVER on loopback (stopped
# when the script exits; figures are taken on an empty one: moto slows down
# as it accumulates objects), or uses S3_BENCH_ENDPOINT when set (with
# S3_BENCH_KEY / S3_BENCH_SECRET, default "testing"). Sets S3_ENDPOINT,
# S3_KEY, S3_SECRET, and S3_BENCH to the benchmark program.
s3_bench_server() {
  S3_BENCH=$BENCH_BUILD/bench/bench_s3_bench
  S3_KEY=${S3_BENCH_KEY:-testing}
  S3_SECRET=${S3_BENCH_SECRET:-testing}
  if [ -n "${S3_BENCH_ENDPOINT:-}" ]; then
    S3_ENDPOINT=$S3_BENCH_ENDPOINT
    return 0
  fi
  VESK_TEST_WORK=$(mktemp -d "/tmp/vesk-bench-$S3_SERVER.XXXXXX")
  BENCH_TMP+=("$VESK_TEST_WORK")
  export VESK_TEST_WORK
  if [ "$S3_SERVER" = rgw ]; then
    source "$BENCH_ROOT/scripts/servers/rgw.sh"
    start_rgw >/dev/null
    S3_ENDPOINT=${VESK_TEST_RGW_ENDPOINT:?the RADOS Gateway could not be started}
    S3_KEY=$VESK_TEST_RGW_KEY
    S3_SECRET=$VESK_TEST_RGW_SECRET
  else
    source "$BENCH_ROOT/scripts/servers/moto.sh"
    start_moto >/dev/null
    S3_ENDPOINT=${VESK_TEST_S3_ENDPOINT:?moto could not be started}
  fi
}

# s3_bench ARGS...: the benchmark program against the server.
s3_bench() {
  AWS_ACCESS_KEY_ID=$S3_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET "$S3_BENCH" "$S3_ENDPOINT" "$@"
}

# has_aws: whether the aws CLI runs here (not every machine has it).
has_aws() { aws --version >/dev/null 2>&1; }

# aws_cli ARGS...: awscli against the benchmark server with its keys.
aws_cli() {
  AWS_ACCESS_KEY_ID=$S3_KEY AWS_SECRET_ACCESS_KEY=$S3_SECRET \
    aws --region us-east-1 --endpoint-url "$S3_ENDPOINT" "$@"
}

# rclone_s3 ARGS...: rclone with the remote "s3bench:" on the server
# (configured through the environment, no file). rclone's S3 client cannot
# take a CA bundle for plain HTTP: AWS_CA_BUNDLE goes.
rclone_s3() {
  env -u AWS_CA_BUNDLE RCLONE_CONFIG_S3BENCH_TYPE=s3 RCLONE_CONFIG_S3BENCH_PROVIDER=Other \
    RCLONE_CONFIG_S3BENCH_ENDPOINT=$S3_ENDPOINT RCLONE_CONFIG_S3BENCH_REGION=us-east-1 \
    RCLONE_CONFIG_S3BENCH_ACCESS_KEY_ID=$S3_KEY RCLONE_CONFIG_S3BENCH_SECRET_ACCESS_KEY=$S3_SECRET \
    RCLONE_CONFIG_S3BENCH_FORCE_PATH_STYLE=true rclone --config /dev/null "$@"
}

# field NAME LINE: the value of NAME=value in LINE.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
