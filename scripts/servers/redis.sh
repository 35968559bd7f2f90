# Redis 7 on 127.0.0.1 for the worker's tests. Source it, then start_redis.
# Exports VESK_TEST_REDIS_ADDR (host:port). Each worker test takes a database
# of its own (1..1023, round robin), so that a long test is never given the
# database of a later one that runs beside it.
start_redis() {
  local port dir
  port=$(free_port)
  dir="$VESK_TEST_WORK/redis"
  mkdir -p "$dir"
  redis-server --bind 127.0.0.1 --port "$port" --protected-mode yes --dir "$dir" \
    --databases 1024 --save "" --appendonly no --daemonize no --logfile "$dir/redis.log" &
  register_pid $!
  wait_port "$port" 30
  export VESK_TEST_REDIS_ADDR="127.0.0.1:$port"
}
