# A one-node OpenStack Swift cluster (Debian's packages) for the Swift store's
# tests (sourced by scripts/test.sh): proxy with tempauth, bulk and slo,
# account, container and object servers, and the memcached tempauth needs,
# each one process on a free loopback port.
#
#   VESK_TEST_SWIFT_AUTH  the v1 auth address (http://127.0.0.1:PORT/auth/v1.0)
#   VESK_TEST_SWIFT_USER  tempauth user "test:tester"
#   VESK_TEST_SWIFT_KEY   its key
# Tests skip with a message when the variables are missing.

start_swift() {
  local py=/usr/bin/python3
  if ! [ -x /usr/bin/swift-proxy-server ] || ! command -v memcached >/dev/null ||
     ! "$py" -c 'import swift' 2>/dev/null; then
    echo "swift: the swift packages are not installed; the Swift tests will be skipped" >&2
    return 0
  fi
  local here dir t0 ports=() p
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  dir=$VESK_TEST_WORK/swift
  mkdir -p "$dir"
  t0=$SECONDS
  while ((${#ports[@]} < 5)); do
    p=$(free_port)
    [[ " ${ports[*]} " == *" $p "* ]] || ports+=("$p")
  done
  local proxy=${ports[0]} account=${ports[1]} container=${ports[2]} object=${ports[3]}
  local memport=${ports[4]}

  # The hash prefix and suffix live at this fixed path; the package ships it.
  if ! [ -e /etc/swift/swift.conf ]; then
    mkdir -p /etc/swift
    printf '[swift-hash]\nswift_hash_path_suffix = vesk-test\nswift_hash_path_prefix = vesk-test\n\n[storage-policy:0]\nname = Policy-0\ndefault = yes\n' \
      >/etc/swift/swift.conf
  fi
  if ! "$py" "$here/swift_setup.py" "$dir" "$proxy" "$account" "$container" "$object" \
    "$memport" >"$dir/setup.log" 2>&1; then
    echo "swift: setup failed (see $dir/setup.log); the Swift tests will be skipped" >&2
    return 0
  fi

  memcached -l 127.0.0.1 -p "$memport" -U 0 -m 64 $( [ "$(id -u)" -eq 0 ] && echo -u root) >"$dir/memcached.log" 2>&1 &
  register_pid $!
  local s
  for s in account container object proxy; do
    "/usr/bin/swift-$s-server" "$dir/$s-server.conf" -v >"$dir/$s.log" 2>&1 &
    register_pid $!
  done

  # Healthy when the proxy answers its health check, tempauth hands out a
  # token and the account answers with it (every server in the path is up).
  # A loaded machine can take well over a minute.
  local auth=http://127.0.0.1:$proxy/auth/v1.0 deadline=$((SECONDS + 120)) headers url token
  while ((SECONDS < deadline)); do
    if curl -sf -o /dev/null "http://127.0.0.1:$proxy/healthcheck" &&
       headers=$(curl -sf -D - -o /dev/null -H 'X-Auth-User: test:tester' \
         -H 'X-Auth-Key: testing' "$auth"); then
      url=$(tr -d '\r' <<<"$headers" | sed -n 's/^[Xx]-[Ss]torage-[Uu]rl: //p')
      token=$(tr -d '\r' <<<"$headers" | sed -n 's/^[Xx]-[Aa]uth-[Tt]oken: //p')
      if [ -n "$url" ] && curl -sf -o /dev/null -H "X-Auth-Token: $token" "$url"; then
        export VESK_TEST_SWIFT_AUTH=$auth
        export VESK_TEST_SWIFT_USER=test:tester
        export VESK_TEST_SWIFT_KEY=testing
        echo "swift: proxy on 127.0.0.1:$proxy, healthy after $((SECONDS - t0))s"
        return 0
      fi
    fi
    sleep 0.2
  done
  echo "swift: not healthy after 120s (logs in $dir); the Swift tests will be skipped" >&2
  return 0
}
