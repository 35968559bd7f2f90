# Redis 7 on 127.0.0.1 for the worker's tests. Source it, then start_redis.
# Exports VESK_TEST_REDIS_ADDR (host:port).
start_redis() {
  local port dir
  port=$(free_port)
  dir="$VESK_TEST_WORK/redis"
  mkdir -p "$dir"
  redis-server --bind 127.0.0.1 --port "$port" --protected-mode yes --dir "$dir" \
    --save "" --appendonly no --daemonize no --logfile "$dir/redis.log" &
  register_pid $!
  wait_port "$port" 30
  export VESK_TEST_REDIS_ADDR="127.0.0.1:$port"
}
