#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vesk::testing {

using std::chrono::milliseconds;

// How to start a program: argv[0] is the path of the executable. The child
// gets this process's environment with `env` applied on top (a value of
// nullopt removes the variable).
struct ProcessOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::optional<std::string>> env;
};

// A running child process with pipes on its standard input and output. Its
// standard error is collected by a background thread and can be waited on.
// The destructor kills and reaps a child that is still running.
class Child {
 public:
  explicit Child(const ProcessOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pid() const { return pid_; }
  int stdin_fd() const { return in_; }
  int stdout_fd() const { return out_; }

  // Writes all of data to the child's standard input; false on failure.
  bool Write(std::string_view data);
  void CloseStdin();
  // Reads exactly n bytes of standard output (fewer when it ends first or
  // the time runs out).
  std::string ReadExactly(size_t n, milliseconds timeout = milliseconds(10000));
  // Reads standard output up to and without "\n"; nullopt at its end.
  std::optional<std::string> ReadLine(milliseconds timeout = milliseconds(10000));
  // Everything left on standard output until the child closes it.
  std::string ReadToEnd(milliseconds timeout = milliseconds(10000));

  // Standard error collected so far.
  std::string Stderr();
  // All of standard error, once the child (and whoever shares its standard
  // error) has closed it.
  std::string StderrToEnd();
  // Waits until standard error holds `needle`; returns the whole line that
  // holds it, or nullopt after the timeout.
  std::optional<std::string> WaitForStderr(std::string_view needle,
                                           milliseconds timeout = milliseconds(10000));

  // The exit status (128 + signal number for a signal); nullopt on timeout.
  std::optional<int> Wait(milliseconds timeout = milliseconds(10000));
  void Kill();

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::optional<int> status_;
  std::thread err_reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
};

struct ProcessResult {
  int exit_code = -1;  // 128 + signal number for a signal
  std::string out;
  std::string err;
};

// Runs a program to its end with `input` on its standard input.
ProcessResult RunProcess(const ProcessOptions& options, std::string_view input = "");

#ifdef VESK_BINARY_DIR
// Options to run this build's veskcli with `args` against the
// local-directory store in `root`.
inline ProcessOptions VeskcliOptions(const std::string& root, std::vector<std::string> args) {
  ProcessOptions o;
  o.argv.push_back(VESK_BINARY_DIR "/apps/veskcli/veskcli");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env["STORAGE_MEDIA_TYPE"] = "fs";
  o.env["STORAGE_FS_DIR"] = root;
  o.env["K8S_PROJECT_ID"] = std::nullopt;
  return o;
}
#endif

// Runs `command` through the shell; its standard output, or nullopt when
// it could not be run or exited with a failure.
std::optional<std::string> CommandOutput(const std::string& command);

}  // namespace vesk::testing
