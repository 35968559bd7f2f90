#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "vesk/storage/diagnostics.h"

namespace vesk::testing {

// Collects what a store reports to its diagnostics sink. Safe for
// concurrent use; the sink must not outlive the collector.
class DiagnosticLines {
 public:
  Diagnostics Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(line);
      text_ += '\n';
    };
  }
  // Every line reported since the last call, each ended by "\n"; forgets them.
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    out.swap(text_);
    return out;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace vesk::testing
