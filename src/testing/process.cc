/*
 * Starts programs with posix_spawn and joins their three standard streams to this process by
 * pipes, so that a caller can converse with them under time limits. Standard output is pulled by
 * the caller, with one deadline for a whole call, while a thread drains standard error into err_,
 * which mu_ guards and cv_ announces. The exit status is reaped once and kept in status_, which
 * Wait, Kill and the destructor consult. RunProcess strings these steps together for a single run.
 */
#include "testing/process.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vesk::testing {
namespace {

using Clock = std::chrono::steady_clock;

void Pipe(int fds[2]) {
  // Close-on-exec keeps these ends out of other programs started meanwhile; one that inherited a
  // write end would hold the pipe open and its reader would not see the end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

// The environment of the child: ours with the options applied.
std::vector<std::string> ChildEnv(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    // "PATH=/bin" gives the key "PATH". A variable named in options.env is skipped here even when
    // it gets a new value, so the old and the new one don't both reach the child.
    const std::string key(kv.substr(0, kv.find('=')));
    if (options.env.count(key) == 0) env.emplace_back(kv);
  }
  for (const auto& [key, value] : options.env) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// The pointers lead into v's own strings, so v must outlive the result and stay unchanged. The
// null entry marks the end of the list for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  // Clamped at 0 because a negative timeout would make poll wait forever.
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until fd is readable; false on timeout.
bool WaitReadable(int fd, Clock::time_point deadline) {
  // A closed writer also ends the wait with true: poll reports the hangup, and the read that
  // follows returns 0. An interrupted poll starts again with just the time that is left.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int rc = ::poll(&p, 1, Remaining(deadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// An exit with 3 gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Child::Child(const ProcessOptions& options) {
  int in[2], out[2], err[2];
  Pipe(in);
  Pipe(out);
  Pipe(err);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copies, so the child keeps these three while the original
  // pipe ends close at exec.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> argv = options.argv;
  std::vector<std::string> env = ChildEnv(options);
  std::vector<char*> c_argv = CStrings(argv);
  std::vector<char*> c_env = CStrings(env);
  int rc = ::posix_spawn(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  // The child's ends are closed here next: a write end left open in this process would keep reads
  // from ever reaching end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  // posix_spawn returns the error number itself, so strerror takes rc and not errno.
  if (rc != 0) {
    ::close(err[0]);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
  const int err_fd = err[0];
  // The thread owns err_fd and locks mu_ just to append, not while it blocks in read. Draining all
  // along keeps a talkative child from stalling on a full pipe.
  err_reader_ = std::thread([this, err_fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(err_fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mu_);
      err_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    ::close(err_fd);
  });
}

Child::~Child() {
  // The kill comes before the join at the end: the reader thread stops when standard error is
  // closed, which a running child would put off.
  if (!status_) {
    Kill();
    Wait(milliseconds(5000));
  }
  CloseStdin();
  if (out_ >= 0) ::close(out_);
  if (err_reader_.joinable()) err_reader_.join();
}

bool Child::Write(std::string_view data) {
  // A child that has gone must fail the write, not kill the test.
  static const bool ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)ignored;
  // write may take part of the data, so the loop goes on with the rest; it blocks while the pipe
  // is full.
  while (!data.empty()) {
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Child::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  // The -1 makes a second call harmless, such as the destructor's after RunProcess has already
  // closed it.
  in_ = -1;
}

std::string Child::ReadExactly(size_t n, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (out.size() < n && WaitReadable(out_, deadline)) {
    char buf[65536];
    // The cap leaves bytes beyond n in the pipe for the next read.
    ssize_t r = ::read(out_, buf, std::min(sizeof buf, n - out.size()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::optional<std::string> Child::ReadLine(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  while (WaitReadable(out_, deadline)) {
    char c;
    // One byte at a time, so that nothing after the newline is taken from a later ReadExactly or
    // ReadToEnd. An unfinished last line is dropped.
    ssize_t r = ::read(out_, &c, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

std::string Child::ReadToEnd(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string out;
  while (WaitReadable(out_, deadline)) {
    char buf[65536];
    ssize_t r = ::read(out_, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

std::string Child::Stderr() {
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

std::string Child::StderrToEnd() {
  // Joined without holding mu_, which the reader needs for its last appends.
  if (err_reader_.joinable()) err_reader_.join();
  return Stderr();
}

std::optional<std::string> Child::WaitForStderr(std::string_view needle, milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  size_t pos = std::string::npos;
  cv_.wait_for(lock, timeout, [&] {
    pos = err_.find(needle);
    return pos != std::string::npos;
  });
  if (pos == std::string::npos) return std::nullopt;
  // With err_ "a\nready 80\n" and the needle "ready", pos is 2, start 1 and begin 2; the next
  // newline is at 10, so 8 characters, "ready 80", come back. Without a next newline the rest of
  // err_ is taken, which may be a line still being written.
  const size_t start = err_.rfind('\n', pos);
  const size_t begin = start == std::string::npos ? 0 : start + 1;
  return err_.substr(begin, err_.find('\n', pos) - begin);
}

std::optional<int> Child::Wait(milliseconds timeout) {
  // A child can be reaped only once, so later calls must answer from status_ instead of asking
  // waitpid again.
  if (status_) return status_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = DecodeStatus(status);
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(milliseconds(5));
  }
}

void Child::Kill() {
  // After reaping, the system may give the pid to another process, so a known status rules the
  // signal out.
  if (!status_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

ProcessResult RunProcess(const ProcessOptions& options, std::string_view input) {
  Child child(options);
  // Input is fed from a second thread while this one reads: with both on one thread, a child
  // blocked on a full output pipe would stop reading its input and neither side could go on.
  std::thread feeder([&] {
    child.Write(input);
    child.CloseStdin();
  });
  ProcessResult result;
  result.out = child.ReadToEnd(milliseconds(60000));
  feeder.join();
  result.exit_code = child.Wait(milliseconds(60000)).value_or(-1);
  result.err = child.StderrToEnd();
  return result;
}

std::optional<std::string> CommandOutput(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

}  // namespace vesk::testing
