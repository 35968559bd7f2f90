# Shared by the S3 benchmark scripts; source it after lib.sh.

bench_with_servers

# s3_bench_server: starts a fresh moto server on loopback (stopped when the
# script exits; moto slows down as it accumulates objects, so figures are
# taken on an empty one), or uses S3_BENCH_ENDPOINT when set. Sets
# S3_ENDPOINT, and S3_BENCH to the benchmark program.
s3_bench_server() {
  S3_BENCH=$BENCH_BUILD/bench/bench_s3_bench
  if [ -n "${S3_BENCH_ENDPOINT:-}" ]; then
    S3_ENDPOINT=$S3_BENCH_ENDPOINT
    return 0
  fi
  source "$BENCH_ROOT/scripts/servers/moto.sh"
  VESK_TEST_WORK=$(mktemp -d /tmp/vesk-bench-moto.XXXXXX)
  BENCH_TMP+=("$VESK_TEST_WORK")
  export VESK_TEST_WORK
  start_moto >/dev/null
  S3_ENDPOINT=${VESK_TEST_S3_ENDPOINT:?moto could not be started}
}

# aws_cli ARGS...: awscli against the benchmark server with the test keys.
aws_cli() {
  AWS_ACCESS_KEY_ID=testing AWS_SECRET_ACCESS_KEY=testing \
    aws --region us-east-1 --endpoint-url "$S3_ENDPOINT" "$@"
}

# field NAME LINE: the value of NAME=value in LINE.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
