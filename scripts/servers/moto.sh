# moto's S3 server for the S3-family tests (sourced by scripts/test.sh).
#
# Two servers on loopback:
#   VESK_TEST_S3_ENDPOINT       signatures not checked: every S3 test
#   VESK_TEST_S3_AUTH_ENDPOINT  signatures checked, with the IAM user in
#                               VESK_TEST_S3_AUTH_KEY / VESK_TEST_S3_AUTH_SECRET
#                               (moto's check is itself wrong for some keys
#                               and queries: use it for plain requests only)
# Tests skip with a message when the variables are missing.

# A python3 that can import moto's server, installing it with pip when the
# machine has none.
moto_python() {
  local py
  for py in python3 /usr/bin/python3; do
    if command -v "$py" >/dev/null && "$py" -c 'import moto.server, boto3' 2>/dev/null; then
      command -v "$py"
      return 0
    fi
  done
  if python3 -m pip install --quiet "moto[server]" boto3 >&2 2>/dev/null &&
     python3 -c 'import moto.server, boto3' 2>/dev/null; then
    command -v python3
    return 0
  fi
  return 1
}

start_moto() {
  local py port auth_port keys
  if ! py=$(moto_python); then
    echo "moto: no python3 with moto; the S3 tests will be skipped" >&2
    return 0
  fi
  local here
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

  port=$(free_port)
  "$py" "$here/moto_server.py" --port "$port" >"$VESK_TEST_WORK/moto.log" 2>&1 &
  register_pid $!

  auth_port=$(free_port)
  while [ "$auth_port" = "$port" ]; do auth_port=$(free_port); done
  INITIAL_NO_AUTH_ACTION_COUNT=3 "$py" "$here/moto_server.py" --port "$auth_port" \
    >"$VESK_TEST_WORK/moto-auth.log" 2>&1 &
  register_pid $!

  wait_port "$port" 60
  wait_port "$auth_port" 60
  export VESK_TEST_S3_ENDPOINT="http://127.0.0.1:$port"

  if keys=$("$py" "$here/moto_auth_setup.py" "http://127.0.0.1:$auth_port"); then
    export VESK_TEST_S3_AUTH_ENDPOINT="http://127.0.0.1:$auth_port"
    export VESK_TEST_S3_AUTH_KEY="${keys%% *}"
    export VESK_TEST_S3_AUTH_SECRET="${keys#* }"
  else
    echo "moto: could not set up the signature-checking server" >&2
  fi
  echo "moto: S3 on $VESK_TEST_S3_ENDPOINT, signature-checking S3 on 127.0.0.1:$auth_port"
}
