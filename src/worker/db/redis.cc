/*
 * Runs Redis commands over a bounded pool of hiredis connections. Run borrows a connection from
 * Acquire, which reuses an idle one or has Dial open another, sends argv, copies the reply into a
 * RedisReply and gives the connection back through Release. mu_ guards idle_ and open_, where
 * open_ counts idle, lent and still dialling connections, so a path that drops one must also lower
 * it. The typed calls, such as LPop, build an argv and go through Command, which notes failures.
 */
#include "worker/db/redis.h"

#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/time.h>

#include "worker/util/worker_metrics.h"

namespace vesk::worker {
namespace {

// Must run while the context is still owned, since the text is copied out of it. A null context or
// an empty errstr gives "unknown error".
Status ContextError(const redisContext* c, std::string_view what) {
  std::string msg = c && c->errstr[0] ? c->errstr : "unknown error";
  return Status(StatusCode::kUnavailable, fmt::format("{}: {}", what, msg));
}

// Copies the whole reply, nested arrays by recursion, so the caller can free the hiredis one
// straight after. Strings are copied by length and keep embedded zero bytes. Kinds without a case
// come out as kNil.
RedisReply Convert(const redisReply* r) {
  RedisReply out;
  switch (r->type) {
    case REDIS_REPLY_STRING:
      out.type = RedisReply::Type::kString;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = RedisReply::Type::kStatus;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = RedisReply::Type::kInteger;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = RedisReply::Type::kArray;
      for (size_t i = 0; i < r->elements; ++i) out.elements.push_back(Convert(r->element[i]));
      break;
    default:
      out.type = RedisReply::Type::kNil;
      break;
  }
  return out;
}

// An idle connection has nothing to read: if its socket is readable the
// server closed it (or it is out of step) and it must not be used.
bool LooksAlive(const redisContext* c) {
  if (c == nullptr || c->err != 0) return false;
  struct pollfd p {};
  p.fd = c->fd;
  p.events = POLLIN;
  // The zero time-out makes poll return at once. Readable data or a hang-up gives 1 and a failed
  // poll gives -1; both count as dead.
  int n = ::poll(&p, 1, 0);
  return n == 0;
}

// Splits into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec 500 *
// 1000 = 500000.
timeval ToTimeval(std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(ms.count() % 1000 * 1000);
  return tv;
}

}  // namespace

void RedisClient::ContextDeleter::operator()(redisContext* c) const {
  if (c) redisFree(c);
}

Result<std::unique_ptr<RedisClient>> RedisClient::Connect(Options options) {
  std::unique_ptr<RedisClient> client(new RedisClient(std::move(options)));
  // The ping dials the first connection and leaves it idle in the pool, so a wrong address or
  // password shows here and not at the first real command.
  VESK_RETURN_IF_ERROR(client->Ping());
  return client;
}

// Closes the idle connections through ContextDeleter. No command may still be running, as it would
// return its connection to a destroyed pool.
RedisClient::~RedisClient() = default;

// Touches no pool state, so it can run without mu_. Every failing return frees the context through
// ContextPtr; the caller has to give back the slot in open_.
Result<RedisClient::ContextPtr> RedisClient::Dial() {
  const std::string addr = fmt::format("{}:{}", options_.host, options_.port);
  const timeval tv = ToTimeval(options_.timeout);
  ContextPtr c(redisConnectWithTimeout(options_.host.c_str(), static_cast<int>(options_.port), tv));
  if (!c) return Status(StatusCode::kUnavailable, "dial " + addr + ": out of memory");
  // hiredis reports a failed connect through a non-null context with err set, so both checks are
  // needed.
  if (c->err) return ContextError(c.get(), "dial " + addr);
  if (redisSetTimeout(c.get(), tv) != REDIS_OK) return ContextError(c.get(), "dial " + addr);
  // Talks to the new connection directly, because Command would acquire another one. A network
  // failure is labelled with argv[0] alone, which keeps the password out of that message.
  auto setup = [&](const std::vector<std::string>& argv) -> Status {
    std::vector<const char*> ptrs;
    std::vector<size_t> lens;
    for (const auto& a : argv) ptrs.push_back(a.data()), lens.push_back(a.size());
    auto* r = static_cast<redisReply*>(
        redisCommandArgv(c.get(), static_cast<int>(argv.size()), ptrs.data(), lens.data()));
    if (r == nullptr) return ContextError(c.get(), argv[0]);
    Status st;
    if (r->type == REDIS_REPLY_ERROR) st = Status(StatusCode::kRemote, std::string(r->str, r->len));
    freeReplyObject(r);
    return st;
  };
  // AUTH goes first: a server that wants a password refuses SELECT until then.
  if (!options_.password.empty()) VESK_RETURN_IF_ERROR(setup({"AUTH", options_.password}));
  if (options_.db != 0) VESK_RETURN_IF_ERROR(setup({"SELECT", std::to_string(options_.db)}));
  return c;
}

Result<RedisClient::ContextPtr> RedisClient::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    while (!idle_.empty()) {
      // Takes the connection released last. A dead one is closed when c leaves the scope, and its
      // slot is freed for the dial below.
      ContextPtr c = std::move(idle_.back());
      idle_.pop_back();
      if (LooksAlive(c.get())) return c;
      --open_;
    }
    if (open_ < options_.max_open) break;
    // Waits only when all slots are lent out or dialling. After a wake-up the loop starts over,
    // since the idle connection it finds may itself be dead.
    if (!cv_.wait_for(lock, options_.timeout,
                      [&] { return !idle_.empty() || open_ < options_.max_open; })) {
      return Status(StatusCode::kUnavailable, "redis: connection pool timeout");
    }
  }
  // The slot is taken before unlocking, so threads dialling at the same time cannot pass max_open.
  // Dialling may block for the whole time-out and must not hold up the others.
  ++open_;
  lock.unlock();
  Result<ContextPtr> c = Dial();
  if (!c.ok()) {
    std::lock_guard<std::mutex> relock(mu_);
    // A failed dial returns its slot and wakes one waiter, who may now dial.
    --open_;
    cv_.notify_one();
  }
  return c;
}

void RedisClient::Release(ContextPtr c, bool healthy) {
  std::lock_guard<std::mutex> lock(mu_);
  if (healthy && c && c->err == 0) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  // Both branches give a waiter something to use: an idle connection or a free slot.
  cv_.notify_one();
}

Result<RedisReply> RedisClient::Command(const std::vector<std::string>& argv) {
  return Command(argv, options_.timeout);
}

Result<RedisReply> RedisClient::Command(const std::vector<std::string>& argv,
                                        std::chrono::milliseconds timeout) {
  Result<RedisReply> out = Run(argv, timeout);
  if (!out.ok()) NoteDependencyFailure(Dependency::kRedis);
  return out;
}

Result<RedisReply> RedisClient::Run(const std::vector<std::string>& argv,
                                    std::chrono::milliseconds timeout) {
  VESK_ASSIGN_OR_RETURN(ContextPtr c, Acquire());
  // Pooled connections carry options_.timeout. Another value is set for this command only and
  // undone before the connection goes back.
  const bool own_timeout = timeout != options_.timeout;
  if (own_timeout && redisSetTimeout(c.get(), ToTimeval(timeout)) != REDIS_OK) {
    Release(std::move(c), false);
    return Status(StatusCode::kUnavailable, "redis: cannot set the time-out");
  }
  std::vector<const char*> ptrs;
  std::vector<size_t> lens;
  ptrs.reserve(argv.size());
  lens.reserve(argv.size());
  for (const auto& a : argv) ptrs.push_back(a.data()), lens.push_back(a.size());
  auto* r = static_cast<redisReply*>(
      redisCommandArgv(c.get(), static_cast<int>(argv.size()), ptrs.data(), lens.data()));
  // No reply means the connection failed or timed out. It is dropped, as a late answer could
  // otherwise be read as the reply to the next command. The status is built before Release takes
  // the context away.
  if (r == nullptr) {
    Status st = ContextError(c.get(), fmt::format("redis {}", argv.empty() ? "" : argv[0]));
    Release(std::move(c), false);
    return st;
  }
  Result<RedisReply> out = Status(StatusCode::kUnknown, "");
  // An error reply is a complete answer, so the connection stays in step and can be reused.
  if (r->type == REDIS_REPLY_ERROR) {
    out = Status(StatusCode::kRemote, std::string(r->str, r->len));
  } else {
    out = Convert(r);
  }
  freeReplyObject(r);
  // If the usual time-out cannot be restored, the connection is dropped but the reply still
  // counts.
  const bool restored =
      !own_timeout || redisSetTimeout(c.get(), ToTimeval(options_.timeout)) == REDIS_OK;
  Release(std::move(c), restored);
  if (options_.lose_answer) {
    if (Status lost = options_.lose_answer(argv); !lost.ok()) return lost;
  }
  return out;
}

Status RedisClient::Ping() { return Command({"PING"}).status(); }

Status RedisClient::RPush(const std::string& key, const std::string& value) {
  return Command({"RPUSH", key, value}).status();
}

Result<std::optional<std::string>> RedisClient::LPop(const std::string& key) {
  VESK_ASSIGN_OR_RETURN(RedisReply r, Command({"LPOP", key}));
  // Keeps an absent element apart from a stored empty string, which comes back as "".
  if (r.nil()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r.str));
}

Result<std::optional<std::string>> RedisClient::HGet(const std::string& key,
                                                     const std::string& field) {
  VESK_ASSIGN_OR_RETURN(RedisReply r, Command({"HGET", key, field}));
  if (r.nil()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r.str));
}

Status RedisClient::HSet(const std::string& key,
                         const std::vector<std::pair<std::string, std::string>>& field_values) {
  std::vector<std::string> argv = {"HSET", key};
  // Flattens the pairs: {a,1} and {b,2} become HSET key a 1 b 2. The server refuses the command
  // when there are no pairs.
  for (const auto& [f, v] : field_values) argv.push_back(f), argv.push_back(v);
  return Command(argv).status();
}

Status RedisClient::HDel(const std::string& key, const std::string& field) {
  return Command({"HDEL", key, field}).status();
}

Result<bool> RedisClient::Exists(const std::string& key) {
  VESK_ASSIGN_OR_RETURN(RedisReply r, Command({"EXISTS", key}));
  return r.integer > 0;
}

Result<int64_t> RedisClient::IncrBy(const std::string& key, int64_t by) {
  VESK_ASSIGN_OR_RETURN(RedisReply r, Command({"INCRBY", key, std::to_string(by)}));
  return r.integer;
}

Result<RedisReply> RedisClient::Eval(const std::string& script,
                                     const std::vector<std::string>& keys,
                                     const std::vector<std::string>& args) {
  // The key count tells Redis where KEYS ends and ARGV begins: two keys and one argument give EVAL
  // script 2 k1 k2 a1.
  std::vector<std::string> argv = {"EVAL", script, std::to_string(keys.size())};
  argv.insert(argv.end(), keys.begin(), keys.end());
  argv.insert(argv.end(), args.begin(), args.end());
  return Command(argv);
}

}  // namespace vesk::worker
