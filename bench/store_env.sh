# Shared by the benchmarks that run veskcli and rclone against every cloud
# store's server; source it after lib.sh and bench_with_servers. Sets
# HELPER to bench_list_latency (built by the caller) and WORK to a directory
# removed at the end.
HELPER=$BENCH_BUILD/bench/bench_list_latency
for s in swift moto azurite gcs; do source "$BENCH_ROOT/scripts/servers/$s.sh"; done
WORK=$(mktemp -d /tmp/vesk-bench-stores.XXXXXX)
BENCH_TMP+=("$WORK")
export VESK_TEST_WORK=$WORK
# Fresh servers of the script's own, whatever the caller's shell points at.
unset VESK_TEST_SWIFT_AUTH VESK_TEST_S3_ENDPOINT VESK_TEST_AZURITE_ENDPOINT VESK_TEST_GCS_ENDPOINT

# store_env STORE PORT: exports the settings that point veskcli at the
# store's server on 127.0.0.1:PORT (the server itself, or the link).
# rclone_env STORE PORT: sets RCLONE (the flags) and exports the remote
# "peer:" for the same address.
store_env() {
  unset ST_AUTH AWS_ENDPOINT_URL_S3 MINIO_ENDPOINT AZURE_STORAGE_CONNECTION_STRING STORAGE_EMULATOR_HOST
  # A CA bundle of another store's server would stand in the way (rclone's
  # S3 client refuses to start with one it does not use).
  unset SSL_CERT_FILE CURL_CA_BUNDLE AWS_CA_BUNDLE
  case $1 in
    swift)
      export STORAGE_MEDIA_TYPE=openstack.swift ST_AUTH=http://127.0.0.1:$2/auth/v1.0
      export ST_USER=$VESK_TEST_SWIFT_USER ST_KEY=$VESK_TEST_SWIFT_KEY ;;
    s3)
      export STORAGE_MEDIA_TYPE=aws.s3 AWS_ENDPOINT_URL_S3=http://127.0.0.1:$2
      export STORAGE_MEDIA_S3_ACCESSKEY=testing STORAGE_MEDIA_S3_SECRETKEY=testing
      export AWS_EC2_METADATA_DISABLED=true ;;
    minio)
      export STORAGE_MEDIA_TYPE=minio MINIO_ENDPOINT=127.0.0.1:$2
      export MINIO_ACCESS_KEY=testing MINIO_SECRET_KEY=testing ;;
    azblob)
      export STORAGE_MEDIA_TYPE=azure.blob SSL_CERT_FILE=$VESK_TEST_AZURITE_CA
      export AZURE_STORAGE_CONNECTION_STRING="AccountName=$VESK_TEST_AZURITE_ACCOUNT;AccountKey=$VESK_TEST_AZURITE_KEY;BlobEndpoint=https://127.0.0.1:$2/$VESK_TEST_AZURITE_ACCOUNT" ;;
    gcs)
      export STORAGE_MEDIA_TYPE=gce.gcs STORAGE_EMULATOR_HOST=http://127.0.0.1:$2 K8S_REGION=bench ;;
  esac
}
rclone_env() {
  local v
  for v in $(env | sed -n 's/^\(RCLONE_[A-Z_]*\)=.*/\1/p'); do unset "$v"; done
  RCLONE=(rclone --config "$WORK/rclone.conf" --cache-dir "$WORK/rclone-cache" --ask-password=false)
  : >"$WORK/rclone.conf"
  case $1 in
    swift)
      export RCLONE_CONFIG_PEER_TYPE=swift RCLONE_CONFIG_PEER_AUTH=http://127.0.0.1:$2/auth/v1.0
      export RCLONE_CONFIG_PEER_USER=$VESK_TEST_SWIFT_USER RCLONE_CONFIG_PEER_KEY=$VESK_TEST_SWIFT_KEY
      export RCLONE_CONFIG_PEER_AUTH_VERSION=1 ;;
    s3 | minio)
      export RCLONE_CONFIG_PEER_TYPE=s3 RCLONE_CONFIG_PEER_PROVIDER=Other
      export RCLONE_CONFIG_PEER_ENDPOINT=http://127.0.0.1:$2 RCLONE_CONFIG_PEER_FORCE_PATH_STYLE=true
      export RCLONE_CONFIG_PEER_REGION=us-east-1 RCLONE_CONFIG_PEER_ENV_AUTH=false
      export RCLONE_CONFIG_PEER_ACCESS_KEY_ID=testing RCLONE_CONFIG_PEER_SECRET_ACCESS_KEY=testing ;;
    azblob)
      export RCLONE_CONFIG_PEER_TYPE=azureblob
      RCLONE_CONFIG_PEER_SAS_URL=$("$HELPER" azure-sas "https://127.0.0.1:$2/$VESK_TEST_AZURITE_ACCOUNT" \
        "$VESK_TEST_AZURITE_ACCOUNT" "$VESK_TEST_AZURITE_KEY")
      export RCLONE_CONFIG_PEER_SAS_URL
      RCLONE+=(--ca-cert "$VESK_TEST_AZURITE_CA") ;;
    gcs)
      export RCLONE_CONFIG_PEER_TYPE="google cloud storage" RCLONE_CONFIG_PEER_ANONYMOUS=true
      export RCLONE_CONFIG_PEER_ENDPOINT=http://127.0.0.1:$2/storage/v1/ RCLONE_CONFIG_PEER_PROJECT_NUMBER=bench ;;
  esac
}

# start_server STORE: starts the store's server unless one of its kind is
# running; sets PORT to its port.
start_server() {
  local p
  case $1 in
    swift)
      [ -n "${VESK_TEST_SWIFT_AUTH:-}" ] || start_swift >&2
      p=${VESK_TEST_SWIFT_AUTH:-} p=${p#http://127.0.0.1:} PORT=${p%%/*} ;;
    s3 | minio)
      [ -n "${VESK_TEST_S3_ENDPOINT:-}" ] || start_moto >&2
      p=${VESK_TEST_S3_ENDPOINT:-} PORT=${p##*:} ;;
    azblob)
      [ -n "${VESK_TEST_AZURITE_ENDPOINT:-}" ] || start_azurite >&2
      p=${VESK_TEST_AZURITE_ENDPOINT:-} p=${p#https://127.0.0.1:} PORT=${p%%/*} ;;
    gcs)
      [ -n "${VESK_TEST_GCS_ENDPOINT:-}" ] || start_gcs >&2
      p=${VESK_TEST_GCS_ENDPOINT:-} PORT=${p##*:} ;;
  esac
}


# load: the load averages of the last 1, 5 and 15 minutes.
load() { cut -d' ' -f1-3 /proc/loadavg; }

# link_up PORT DELAY_MS: starts bench_link_proxy in front of 127.0.0.1:PORT;
# sets LINK_PORT and LINK_PID (link_down stops it).
link_up() {
  LINK_PORT=$(free_port)
  "$BENCH_BUILD/bench/bench_link_proxy" --listen "$LINK_PORT" --target "$1" --delay-ms "$2" \
    >/dev/null &
  LINK_PID=$!
  wait_port "$LINK_PORT" 10
}
link_down() {
  kill "$LINK_PID"
  wait "$LINK_PID" 2>/dev/null || true
}
