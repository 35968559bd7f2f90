# PostgreSQL 15 on 127.0.0.1 for the worker's tests, run as the postgres user
# with its data under $VESK_TEST_WORK. Source it, then start_postgres.
# Exports VESK_TEST_PG_HOST, VESK_TEST_PG_PORT, VESK_TEST_PG_USER,
# VESK_TEST_PG_PASSWORD and VESK_TEST_PG_URI (the "postgres" database; tests
# create databases of their own).
start_postgres() {
  local port dir bin user=vesk password
  port=$(free_port)
  dir="$VESK_TEST_WORK/postgres"
  password="test-$RANDOM$RANDOM"
  bin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)
  mkdir -p "$dir"
  printf '%s\n' "$password" > "$dir/pwfile"
  chown -R postgres: "$dir"
  chmod 700 "$dir"
  runuser -u postgres -- "$bin/initdb" -D "$dir/data" -U "$user" --pwfile="$dir/pwfile" \
    -A scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync > "$dir/initdb.log" 2>&1
  rm -f "$dir/pwfile"
  cat >> "$dir/data/postgresql.conf" <<CONF
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = ''
timezone = 'UTC'
fsync = off
max_connections = 200
CONF
  runuser -u postgres -- "$bin/pg_ctl" -D "$dir/data" -l "$dir/postgres.log" -w start > /dev/null
  register_pid "$(head -n 1 "$dir/data/postmaster.pid")"
  wait_port "$port" 30
  export VESK_TEST_PG_HOST=127.0.0.1 VESK_TEST_PG_PORT=$port VESK_TEST_PG_USER=$user
  export VESK_TEST_PG_PASSWORD=$password
  export VESK_TEST_PG_URI="postgresql://$user:$password@127.0.0.1:$port/postgres"
}
