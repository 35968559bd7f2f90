#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/status.h"

struct redisContext;

namespace vesk::worker {

// A reply of Redis. A "nil" reply (absent key or element) is a reply, never
// a failure.
struct RedisReply {
  enum class Type { kNil, kString, kInteger, kArray, kStatus };
  Type type = Type::kNil;
  std::string str;  // kString and kStatus
  int64_t integer = 0;
  std::vector<RedisReply> elements;

  bool nil() const { return type == Type::kNil; }
};

// A Redis client over a small pool of hiredis connections: each command runs
// on a connection that no other thread uses meanwhile, so the client is safe
// for concurrent use. Broken connections are dropped; an idle connection that
// the server closed is noticed before it is used again, so commands are never
// sent twice.
class RedisClient {
 public:
  struct Options {
    std::string host;
    int64_t port = 6379;
    std::string password;                     // AUTH when not empty; never logged
    int64_t db = 0;                           // SELECT when not 0
    std::chrono::milliseconds timeout{3000};  // connect and each command
    size_t max_open = 64;                     // connections open at once
    // Tests: called after each command has run; a failure it returns
    // replaces the answer (an answer lost after the command was applied).
    std::function<Status(const std::vector<std::string>& argv)> lose_answer;
  };

  // Connects one connection and sends PING.
  static Result<std::unique_ptr<RedisClient>> Connect(Options options);
  ~RedisClient();

  // Runs one command (binary safe). Server errors ("ERR ...") and network
  // failures are failures; a nil reply is not.
  Result<RedisReply> Command(const std::vector<std::string>& argv);
  // The same with a time-out of its own (for instance a short one where an
  // answer is only nice to have).
  Result<RedisReply> Command(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout);

  Status Ping();
  Status RPush(const std::string& key, const std::string& value);
  // nullopt when the list is empty or absent.
  Result<std::optional<std::string>> LPop(const std::string& key);
  Result<std::optional<std::string>> HGet(const std::string& key, const std::string& field);
  Status HSet(const std::string& key,
              const std::vector<std::pair<std::string, std::string>>& field_values);
  Status HDel(const std::string& key, const std::string& field);
  Result<bool> Exists(const std::string& key);
  Result<int64_t> IncrBy(const std::string& key, int64_t by);
  // EVAL script with its keys and arguments (atomic on the server).
  Result<RedisReply> Eval(const std::string& script, const std::vector<std::string>& keys,
                          const std::vector<std::string>& args);

 private:
  explicit RedisClient(Options options) : options_(std::move(options)) {}

  struct ContextDeleter {
    void operator()(redisContext* c) const;
  };
  using ContextPtr = std::unique_ptr<redisContext, ContextDeleter>;

  Result<RedisReply> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);
  Result<ContextPtr> Dial();
  Result<ContextPtr> Acquire();
  void Release(ContextPtr c, bool healthy);

  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<ContextPtr> idle_;
  size_t open_ = 0;
};

}  // namespace vesk::worker
