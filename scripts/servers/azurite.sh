# Azurite, Microsoft's Azure Storage emulator, for the Azure Blob tests
# (sourced by scripts/test.sh): the blob service only, in memory, over HTTPS
# with a self-signed certificate made here (an account SAS limited to HTTPS
# is refused over plain HTTP). Also installs the official JavaScript client
# (@azure/storage-blob), which the tests use as an independent peer.
#
# Exports:
#   VESK_TEST_AZURITE_ENDPOINT  https://127.0.0.1:PORT/devstoreaccount1
#   VESK_TEST_AZURITE_ACCOUNT, VESK_TEST_AZURITE_KEY  the account and its key
#   VESK_TEST_AZURITE_CA        the certificate to trust (a CA bundle file)
#   VESK_TEST_AZURE_NODE_PATH   node_modules holding @azure/storage-blob
# Tests skip with a message when the variables are missing; without npm
# nothing is started.

AZURITE_VERSION=3.37.0
AZURITE_SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# npm packages go to a cache directory shared by test runs (~350 MB, ~40 s
# to install once).
azurite_modules() {
  local dir=${VESK_NPM_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/vesk-test}/azurite-$AZURITE_VERSION
  if [ ! -x "$dir/node_modules/.bin/azurite-blob" ] ||
     [ ! -d "$dir/node_modules/@azure/storage-blob" ]; then
    mkdir -p "$dir" || return 1
    npm install --prefix "$dir" --no-audit --no-fund --loglevel=error \
      "azurite@$AZURITE_VERSION" "@azure/storage-blob@12" >"$dir/install.log" 2>&1 || {
      echo "azurite: npm install failed (see $dir/install.log)" >&2
      return 1
    }
  fi
  echo "$dir"
}

start_azurite() {
  if ! command -v npm >/dev/null || ! command -v node >/dev/null; then
    echo "azurite: no npm/node; the Azure tests will be skipped" >&2
    return 0
  fi
  local dir port work
  dir=$(azurite_modules) || return 0
  work="$VESK_TEST_WORK/azurite"
  mkdir -p "$work"
  if ! openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=127.0.0.1" \
      -addext "subjectAltName=IP:127.0.0.1,DNS:localhost" \
      -keyout "$work/key.pem" -out "$work/cert.pem" >"$work/openssl.log" 2>&1; then
    echo "azurite: could not make a certificate; the Azure tests will be skipped" >&2
    return 0
  fi
  port=$(free_port)
  # The emulator's own account (its published development key).
  local account=devstoreaccount1
  local key="Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw=="
  # Started in its own directory: it may leave files in the current one.
  (cd "$work" && VESK_AZURITE_DIR="$dir" NODE_OPTIONS="--require $AZURITE_SCRIPTS/azurite_no_gc.js" \
    exec "$dir/node_modules/.bin/azurite-blob" --blobHost 127.0.0.1 \
    --blobPort "$port" --inMemoryPersistence --disableTelemetry \
    --cert "$work/cert.pem" --key "$work/key.pem" >"$work/azurite.log" 2>&1) &
  register_pid $!
  wait_port "$port" 60 || return 0
  export VESK_TEST_AZURITE_ENDPOINT="https://127.0.0.1:$port/$account"
  export VESK_TEST_AZURITE_ACCOUNT=$account
  export VESK_TEST_AZURITE_KEY=$key
  export VESK_TEST_AZURITE_CA="$work/cert.pem"
  export VESK_TEST_AZURE_NODE_PATH="$dir/node_modules"
  echo "azurite: Azure Blob on $VESK_TEST_AZURITE_ENDPOINT"
}
