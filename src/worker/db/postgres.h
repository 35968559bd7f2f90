#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pqxx/pqxx>

#include "vesk/base/status.h"
#include "vesk/base/time.h"

namespace vesk::worker {

// A small pool of PostgreSQL connections (libpqxx). Opening the pool tries no
// connection; each Run takes an idle connection (one the server closed meanwhile
// is dropped first) or opens a new one, up to max_open at once. Safe for
// concurrent use.
class PgPool {
 public:
  struct Limits {
    // Opening a connection, start-up and authentication included.
    std::chrono::seconds connect_timeout{10};
    // The server cancels a statement running longer than this.
    std::chrono::milliseconds statement_timeout{30000};
    // A Run whose server has not answered by then (a server that accepts and
    // stays silent cancels nothing) has its connection shut and fails.
    std::chrono::milliseconds run_deadline{35000};
  };

  // `conninfo` is a libpq connection string; it holds the password, so it is
  // never logged or put into an error text. The limits' settings are added
  // to it, with TCP keep-alives and the ISO date style that timestamps are
  // read in.
  explicit PgPool(std::string conninfo, size_t max_open = 32);
  PgPool(std::string conninfo, size_t max_open, Limits limits);
  ~PgPool();

  // Runs fn with a connection of its own. Whatever libpqxx (or fn) throws is
  // caught here and returned as a failure with the database's message; the
  // connection is dropped when it broke.
  Status Run(const std::function<void(pqxx::connection&)>& fn);

  // Closes the idle connections; later calls of Run fail.
  Status Close();

 private:
  Result<std::unique_ptr<pqxx::connection>> Acquire();
  void Release(std::unique_ptr<pqxx::connection> c);

  class Watchdog;

  std::string conninfo_;
  size_t max_open_;
  Limits limits_;
  std::unique_ptr<Watchdog> watchdog_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<pqxx::connection>> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

// A text array literal ({"a","b\"c"}) to bind as one parameter of type text[].
std::string PgArrayLiteral(const std::vector<std::string>& values);

// A timestamp as PostgreSQL writes it ("2024-01-02 03:04:05[.ffffff][+hh[:mm]]");
// without an offset it is UTC.
Result<Time> ParsePgTimestamp(std::string_view s);
// Whether ParsePgTimestamp reads s, without the conversion.
bool ReadsAsPgTimestamp(std::string_view s);

// One-line text of a libpq/libpqxx message (no trailing newline, tabs and
// newlines folded into blanks).
std::string PgMessage(std::string_view what);

}  // namespace vesk::worker
