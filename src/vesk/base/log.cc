/*
 * Builds one log line and sends it to standard error. A single mutex covers both the prefix and
 * the write loop, so a new prefix takes effect between lines and lines from different threads do
 * not mix.
 */
#include "vesk/base/log.h"

#include <ctime>
#include <mutex>

#include <unistd.h>

namespace vesk::log {
namespace {

std::mutex& Mu() {
  // Built on first use, so logging also works from static initialisers elsewhere.
  static std::mutex mu;
  return mu;
}
std::string& Prefix() {
  static std::string prefix;
  return prefix;
}

}  // namespace

void SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> lock(Mu());
  Prefix() = std::move(prefix);
}

void Write(const char* file, int line, std::string_view message) {
  std::string_view short_file(file);
  if (auto pos = short_file.rfind('/'); pos != std::string_view::npos) {
    short_file.remove_prefix(pos + 1);
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::lock_guard<std::mutex> lock(Mu());
  std::string out = fmt::format("{}{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} {}:{}: {}", Prefix(),
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                tm.tm_sec, short_file, line, message);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // A failed write drops the rest of the line without telling the caller.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vesk::log
