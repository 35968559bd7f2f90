#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk::log {

// The process-wide line logger of the library and veskcli: each line goes to
// standard error as one write, formatted as
//   <prefix>YYYY/MM/DD HH:MM:SS file.cc:123: message
// Safe for concurrent use.
void SetPrefix(std::string prefix);
void Write(const char* file, int line, std::string_view message);

}  // namespace vesk::log

// VESK_LOG("Listening {}", addr);
#define VESK_LOG(...) ::vesk::log::Write(__FILE__, __LINE__, ::fmt::format(__VA_ARGS__))
