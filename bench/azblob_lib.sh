# Shared by the Azure benchmarks; source it after lib.sh. Starts a fresh
# Azurite of its own (scripts/servers/azurite.sh) and points veskcli and the
# JavaScript client at it.
bench_with_servers
source "$BENCH_ROOT/scripts/servers/azurite.sh"

azblob_bench_server() {
  export VESK_TEST_WORK
  VESK_TEST_WORK=$(mktemp -d /tmp/vesk-bench-azurite.XXXXXX)
  BENCH_TMP+=("$VESK_TEST_WORK")
  start_azurite >/dev/null
  if [ -z "${VESK_TEST_AZURITE_ENDPOINT:-}" ]; then
    echo "azblob bench: Azurite could not be started (npm and node needed)" >&2
    exit 1
  fi
  # Through the link, the clients' requests only: the emulator reads a
  # merge's sources (Put Block From URL) from its own listening address,
  # whatever address the copy source names, so not through the link.
  if link_wanted; then
    local port=${VESK_TEST_AZURITE_ENDPOINT#https://127.0.0.1:}
    link_start "${port%%/*}"
    VESK_TEST_AZURITE_ENDPOINT=https://127.0.0.1:$LINK_PORT/${port#*/}
  fi
  # The first CA bundle variable set wins: all three name the server's.
  export STORAGE_MEDIA_TYPE=azure.blob AWS_CA_BUNDLE=$VESK_TEST_AZURITE_CA
  export SSL_CERT_FILE=$VESK_TEST_AZURITE_CA CURL_CA_BUNDLE=$VESK_TEST_AZURITE_CA
  export AZURE_STORAGE_CONNECTION_STRING="AccountName=$VESK_TEST_AZURITE_ACCOUNT;AccountKey=$VESK_TEST_AZURITE_KEY;BlobEndpoint=$VESK_TEST_AZURITE_ENDPOINT"
  AZURITE_LOG=$VESK_TEST_WORK/azurite/azurite.log
}

# peer ARGS...: the official JavaScript client (tests/tools/azblob_peer.js).
peer() {
  NODE_PATH=$VESK_TEST_AZURE_NODE_PATH NODE_EXTRA_CA_CERTS=$VESK_TEST_AZURITE_CA \
    VESK_PEER_ENDPOINT=$VESK_TEST_AZURITE_ENDPOINT VESK_PEER_ACCOUNT=$VESK_TEST_AZURITE_ACCOUNT \
    VESK_PEER_KEY=$VESK_TEST_AZURITE_KEY node "$BENCH_ROOT/tests/tools/azblob_peer.js" "$@"
}
