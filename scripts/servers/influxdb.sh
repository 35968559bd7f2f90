# InfluxDB 1.x on 127.0.0.1 for the worker's tests. Source it, then
# start_influxdb. Exports VESK_TEST_INFLUX_URL (http://127.0.0.1:port).
start_influxdb() {
  local port rpc dir
  port=$(free_port)
  rpc=$(free_port)
  dir="$VESK_TEST_WORK/influxdb"
  mkdir -p "$dir"
  cat > "$dir/influxdb.conf" <<CONF
reporting-disabled = true
bind-address = "127.0.0.1:$rpc"
[meta]
  dir = "$dir/meta"
[data]
  dir = "$dir/data"
  wal-dir = "$dir/wal"
  query-log-enabled = false
[monitor]
  store-enabled = false
[http]
  bind-address = "127.0.0.1:$port"
  auth-enabled = false
  log-enabled = false
CONF
  influxd run -config "$dir/influxdb.conf" > "$dir/influxd.log" 2>&1 &
  register_pid $!
  wait_port "$port" 60
  curl -sf -o /dev/null "http://127.0.0.1:$port/ping?wait_for_leader=5s"
  export VESK_TEST_INFLUX_URL="http://127.0.0.1:$port"
}
