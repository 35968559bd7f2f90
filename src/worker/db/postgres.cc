/*
 * Runs callbacks on pooled PostgreSQL connections and converts text between the program and the
 * server. Run takes a connection through Acquire, arms the Watchdog with its socket, calls the
 * function, disarms and gives the connection back through Release, turning exceptions into a
 * Status on the way. open_ counts idle connections, those in use and those being opened; mu_
 * guards it together with the idle list, and code that drops a connection must lower it and wake a
 * waiter. The Watchdog has its own lock and a thread that shuts sockets past their deadline.
 */
#include "worker/db/postgres.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>

#include "worker/util/encode.h"
#include "worker/util/worker_metrics.h"

namespace vesk::worker {
namespace {

// An idle connection has nothing to read, so poll must return 0. When the server has closed it,
// the end of stream makes the socket readable and poll returns 1; that, an error or unasked-for
// data counts as dead.
bool LooksAlive(const pqxx::connection& c) {
  if (!c.is_open()) return false;
  struct pollfd p {};
  p.fd = c.sock();
  if (p.fd < 0) return false;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) == 0;
}

// Reads an unsigned decimal of 1 to `max_digits` digits at the front of s.
bool TakeNumber(std::string_view& s, size_t max_digits, int* out) {
  size_t n = 0;
  int v = 0;
  while (n < s.size() && n < max_digits && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n == 0) return false;
  s.remove_prefix(n);
  *out = v;
  return true;
}

bool TakeChar(std::string_view& s, char c) {
  if (s.empty() || s[0] != c) return false;
  s.remove_prefix(1);
  return true;
}

// The calendar part "2024-01-02 03:04:05" at the front of a timestamp.
bool TakeCivil(std::string_view& rest, int* y, int* mo, int* d, int* h, int* mi, int* sec) {
  return TakeNumber(rest, 9, y) && TakeChar(rest, '-') && TakeNumber(rest, 2, mo) &&
         TakeChar(rest, '-') && TakeNumber(rest, 2, d) && TakeChar(rest, ' ') &&
         TakeNumber(rest, 2, h) && TakeChar(rest, ':') && TakeNumber(rest, 2, mi) &&
         TakeChar(rest, ':') && TakeNumber(rest, 2, sec);
}

}  // namespace

std::string PgMessage(std::string_view what) {
  std::string out;
  bool blank = false;
  for (char c : what) {
    if (c == '\n' || c == '\t' || c == '\r' || c == ' ') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string PgArrayLiteral(const std::vector<std::string>& values) {
  size_t size = 2;
  for (const std::string& v : values) size += v.size() + 3;
  std::string out;
  out.reserve(size);
  out += '{';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    // Every element is quoted, so that an empty string, a comma, a brace or the word NULL is read
    // as text and not as array syntax.
    out += '"';
    AppendBackslashed(out, values[i], "\"\\");
    out += '"';
  }
  out += '}';
  return out;
}

bool ReadsAsPgTimestamp(std::string_view s) {
  // Makes the same test that decides whether ParsePgTimestamp fails, so the two must be changed
  // together.
  int y, mo, d, h, mi, sec;
  return TakeCivil(s, &y, &mo, &d, &h, &mi, &sec);
}

// "2024-01-02 03:04:05[.ffffff][+hh[:mm[:ss]]]" as PostgreSQL writes timestamps.
Result<Time> ParsePgTimestamp(std::string_view s) {
  std::string_view rest = s;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!TakeCivil(rest, &y, &mo, &d, &h, &mi, &sec)) {
    return InvalidArgument(fmt::format("cannot read time '{}'", s));
  }
  int32_t nsec = 0;
  if (TakeChar(rest, '.')) {
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      // Digits after the ninth are dropped, not rounded; fewer are filled up with zeros, so ".25"
      // gives 250000000.
      if (digits < 9) nsec = nsec * 10 + (rest[0] - '0'), ++digits;
      rest.remove_prefix(1);
    }
    for (; digits < 9; ++digits) nsec *= 10;
  }
  int64_t offset = 0;
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const int64_t sign = rest[0] == '-' ? -1 : 1;
    rest.remove_prefix(1);
    int oh = 0, om = 0, os = 0;
    // Minutes and seconds are optional: "+05:30" sets oh and om, stops at the missing second colon
    // and gives 5 * 3600 + 30 * 60 = 19800. The offset is subtracted below, so 12:00+02 becomes
    // 10:00 UTC.
    if (TakeNumber(rest, 2, &oh) && TakeChar(rest, ':') && TakeNumber(rest, 2, &om) &&
        TakeChar(rest, ':')) {
      TakeNumber(rest, 2, &os);
    }
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  return Time::FromUnix(FromCivil(y, mo, d, h, mi, sec) - offset, nsec);
}

// Shuts the socket of a Run past its deadline, so that libpq's wait for the
// answer ends. The socket stays open (libpq owns it) until the connection is
// dropped by the Run that finds itself fired.
class PgPool::Watchdog {
 public:
  Watchdog() : thread_([this] { Loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  uint64_t Arm(int fd, std::chrono::steady_clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = ++next_;
    armed_[id] = Entry{fd, deadline};
    // The loop is woken only when it would otherwise wake too late: with a
    // fixed run deadline that is when nothing else was armed, so a busy pool
    // costs no hand-off to the watchdog's thread per Run.
    if (deadline < wake_at_) cv_.notify_all();
    return id;
  }
  // True when the deadline had passed and the socket was shut.
  bool Disarm(uint64_t id) {
    // An id is in armed_ or, once its socket was shut, in fired_. Loop does both the shutting and
    // the move under this same lock, so after Disarm returns it does not touch the socket for this
    // id again.
    std::lock_guard<std::mutex> lock(mu_);
    auto it = armed_.find(id);
    if (it != armed_.end()) {
      armed_.erase(it);
      return false;
    }
    return fired_.erase(id) > 0;
  }

 private:
  struct Entry {
    int fd;
    std::chrono::steady_clock::time_point deadline;
  };

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!stop_) {
      auto next = std::chrono::steady_clock::time_point::max();
      const auto now = std::chrono::steady_clock::now();
      // Each pass works from armed_ alone, so a spurious wake, or one for a deadline disarmed
      // meanwhile, finds nothing due and waits for the nearest one left.
      for (auto it = armed_.begin(); it != armed_.end();) {
        if (it->second.deadline <= now) {
          ::shutdown(it->second.fd, SHUT_RDWR);
          fired_.insert(it->first);
          it = armed_.erase(it);
        } else {
          next = std::min(next, it->second.deadline);
          ++it;
        }
      }
      wake_at_ = next;
      if (next == std::chrono::steady_clock::time_point::max()) {
        cv_.wait(lock);
      } else {
        cv_.wait_until(lock, next);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> armed_;
  std::set<uint64_t> fired_;
  uint64_t next_ = 0;
  // When the loop wakes next (max: only when woken).
  std::chrono::steady_clock::time_point wake_at_ = std::chrono::steady_clock::time_point::min();
  bool stop_ = false;
  // Declared last, so the lock, the maps and the flags exist before Loop starts to use them.
  std::thread thread_;
};

PgPool::PgPool(std::string conninfo, size_t max_open) : PgPool(conninfo, max_open, Limits()) {}

// The settings are appended as key=value words, so conninfo must have that form and not be a URI.
// connect_timeout is in seconds, the other two limits in milliseconds. The default
// statement_timeout of 30000 lies below the run deadline of 35000, so the server's own cancel
// normally comes first and the connection can be kept.
PgPool::PgPool(std::string conninfo, size_t max_open, Limits limits)
    : conninfo_(fmt::format(
          "{} connect_timeout={} keepalives=1 keepalives_idle=30 keepalives_interval=10 "
          "keepalives_count=3 tcp_user_timeout={} options='-c statement_timeout={} "
          "-c DateStyle=ISO,MDY'",
          conninfo, limits.connect_timeout.count(), limits.run_deadline.count(),
          limits.statement_timeout.count())),
      max_open_(max_open),
      limits_(limits),
      watchdog_(std::make_unique<Watchdog>()) {}

PgPool::~PgPool() { (void)Close(); }  // closing idle connections cannot fail

Result<std::unique_ptr<pqxx::connection>> PgPool::Acquire() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (closed_) return Status(StatusCode::kUnavailable, "sql: database is closed");
    while (!idle_.empty()) {
      std::unique_ptr<pqxx::connection> c = std::move(idle_.back());
      idle_.pop_back();
      // The look at the socket is a system call: other Runs go on meanwhile.
      lock.unlock();
      const bool alive = LooksAlive(*c);
      if (alive) return c;
      // Closed outside the lock, and before its place in open_ is given up, so that the pool does
      // not hold more than max_open_ connections at once.
      c.reset();
      lock.lock();
      --open_;
      cv_.notify_one();
      if (closed_) return Status(StatusCode::kUnavailable, "sql: database is closed");
    }
    if (open_ < max_open_) break;
    if (!cv_.wait_for(lock, std::chrono::seconds(30),
                      [&] { return closed_ || !idle_.empty() || open_ < max_open_; })) {
      return Status(StatusCode::kUnavailable, "sql: no free connection in the pool");
    }
  }
  // The place is taken before the lock is dropped for the slow connect; otherwise several Runs
  // could pass the test above together and exceed max_open_. A failed connect gives it back.
  ++open_;
  lock.unlock();
  try {
    return std::make_unique<pqxx::connection>(conninfo_);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> relock(mu_);
    --open_;
    cv_.notify_one();
    return Status(StatusCode::kUnavailable, PgMessage(e.what()));
  }
}

void PgPool::Release(std::unique_ptr<pqxx::connection> c) {
  std::lock_guard<std::mutex> lock(mu_);
  if (c && !closed_ && c->is_open()) {
    idle_.push_back(std::move(c));
  } else {
    --open_;
  }
  cv_.notify_one();
}

Status PgPool::Run(const std::function<void(pqxx::connection&)>& fn) {
  Result<std::unique_ptr<pqxx::connection>> acquired = Acquire();
  if (!acquired.ok()) {
    NoteDependencyFailure(Dependency::kPostgres);
    return acquired.status();
  }
  std::unique_ptr<pqxx::connection> c = std::move(*acquired);
  // Armed after Acquire, so waiting for a free connection or opening one does not use up the
  // deadline.
  const uint64_t watch =
      watchdog_->Arm(c->sock(), std::chrono::steady_clock::now() + limits_.run_deadline);
  Status st;
  try {
    fn(*c);
  } catch (const pqxx::broken_connection& e) {
    st = Status(StatusCode::kUnavailable, PgMessage(e.what()));
    c.reset();
  } catch (const pqxx::sql_error& e) {
    st = Status(StatusCode::kRemote, PgMessage(e.what()));
  } catch (const std::exception& e) {
    st = Status(StatusCode::kUnknown, PgMessage(e.what()));
  }
  // Overrides the outcome of fn even when it returned normally, because the shut socket makes the
  // connection useless.
  if (watchdog_->Disarm(watch)) {
    st = Status(StatusCode::kUnavailable, fmt::format("no answer from the database within {} ms",
                                                      limits_.run_deadline.count()));
    c.reset();
  }
  Release(std::move(c));
  if (!st.ok()) NoteDependencyFailure(Dependency::kPostgres);
  return st;
}

Status PgPool::Close() {
  // Swapped out so that the connections are closed after the lock is released. Those still in use
  // are taken off open_ by Release, and a second Close finds nothing to do.
  std::vector<std::unique_ptr<pqxx::connection>> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
    cv_.notify_all();
  }
  return Status::OK();
}

}  // namespace vesk::worker
