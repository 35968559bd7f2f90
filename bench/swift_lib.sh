# Shared by the Swift benchmark scripts; source it after lib.sh.

bench_with_servers

# swift_bench_server: uses the cluster named by VESK_TEST_SWIFT_AUTH, or
# starts a fresh one-node cluster on loopback (stopped when the script
# exits). Exports the store's settings (ST_AUTH, ST_USER, ST_KEY), sets
# SWIFT_URL and SWIFT_TOKEN (a v1 session for curl) and SWIFT_BENCH to the
# benchmark program. With BENCH_LINK the client side reaches the cluster's
# proxy server through the link: tempauth builds the storage URL from the
# Host the client sent, so the URL it hands out names the link too, while
# the proxy server reaches the object servers directly.
swift_bench_server() {
  SWIFT_BENCH=$BENCH_BUILD/bench/bench_swift_bench
  if [ -z "${VESK_TEST_SWIFT_AUTH:-}" ]; then
    source "$BENCH_ROOT/scripts/servers/swift.sh"
    VESK_TEST_WORK=$(mktemp -d /tmp/vesk-bench-swift.XXXXXX)
    BENCH_TMP+=("$VESK_TEST_WORK")
    export VESK_TEST_WORK
    start_swift >/dev/null
    : "${VESK_TEST_SWIFT_AUTH:?the Swift cluster could not be started}"
  fi
  export STORAGE_MEDIA_TYPE=openstack.swift ST_AUTH=$VESK_TEST_SWIFT_AUTH
  if link_wanted; then
    local port=${ST_AUTH#http://127.0.0.1:}
    link_start "${port%%/*}"
    ST_AUTH=http://127.0.0.1:$LINK_PORT/${port#*/}
  fi
  export ST_USER=$VESK_TEST_SWIFT_USER ST_KEY=$VESK_TEST_SWIFT_KEY
  local head
  head=$(curl -sf -D - -o /dev/null -H "X-Auth-User: $ST_USER" -H "X-Auth-Key: $ST_KEY" \
    "$ST_AUTH" | tr -d '\r')
  SWIFT_URL=$(sed -n 's/^[Xx]-[Ss]torage-[Uu]rl: //p' <<<"$head")
  SWIFT_TOKEN=$(sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p' <<<"$head")
}

# field NAME LINE: the value of NAME=value in LINE.
field() { tr ' ' '\n' <<<"$2" | sed -n "s/^$1=//p"; }
