#!/usr/bin/env bash
# Starts every test server on loopback, as scripts/test.sh does, writes their
# settings to a file that a developer's shell can source, and keeps them up
# until interrupted (or killed: the servers are stopped by process id).
#
#   bash scripts/serve.sh /tmp/vesk-servers.env &
#   source /tmp/vesk-servers.env && ctest --test-dir build -R Swift
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
ENV_FILE=${1:?usage: serve.sh ENV_FILE}

WORK=$(mktemp -d /tmp/vesk-serve.XXXXXX)
chmod 755 "$WORK"
cleanup() {
  stop_started
  rm -rf "$WORK" "$ENV_FILE"
}
trap cleanup EXIT
trap 'exit 0' INT TERM
start_test_servers "$WORK"

{
  echo "export VESK_TEST_WORK=$WORK AWS_EC2_METADATA_DISABLED=true"
  env | grep -E '^(VESK_TEST_|GCE_METADATA_HOST=)' | sed -e "s/'/'\\\\''/g" -e "s/=\(.*\)/='\1'/" -e 's/^/export /'
} >"$ENV_FILE.tmp"
mv "$ENV_FILE.tmp" "$ENV_FILE"
echo "serve: settings in $ENV_FILE"
while true; do sleep 3600 & wait $!; done
