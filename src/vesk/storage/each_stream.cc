#include "vesk/storage/each_stream.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

namespace vesk {

struct EachStream::Held {
  Diagnostics out;
};

namespace {

// The lines of the stream the current thread lists, and whose sink holds
// them back: a thread of one EachStream never holds another's lines.
thread_local const void* held_for = nullptr;
thread_local std::vector<std::string>* held_lines = nullptr;

void Append(Names* names, Names more) {
  if (names->empty()) {
    *names = std::move(more);
    return;
  }
  names->insert(names->end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
}

}  // namespace

EachStream::EachStream(Diagnostics out) : held_(std::make_shared<Held>(Held{std::move(out)})) {}

Diagnostics EachStream::sink() const {
  return [held = held_](std::string_view line) {
    if (held_for == held.get()) {
      held_lines->emplace_back(line);
    } else {
      Report(held->out, line);
    }
  };
}

Status EachStream::Run(const std::vector<int64_t>& streams, int width,
                       const std::function<Result<Names>(int64_t stream)>& call, Names* names) {
  const size_t n = streams.size();
  const size_t k = std::min(n, static_cast<size_t>(std::clamp(width, 1, kMaxAtOnce)));
  if (k <= 1) {
    for (int64_t stream : streams) {
      Result<Names> got = call(stream);
      if (!got.ok()) return got.status();
      Append(names, std::move(got).value());
    }
    return Status::OK();
  }

  struct Outcome {
    std::optional<Result<Names>> got;
    std::vector<std::string> lines;
  };
  std::vector<Outcome> outcomes(n);
  std::mutex mu;
  std::condition_variable done;
  size_t next = 0;      // the next stream to start
  bool failed = false;  // a stream's call has failed: start no more
  auto work = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (failed || next >= n) return;
        i = next++;
      }
      held_for = held_.get();
      held_lines = &outcomes[i].lines;
      Result<Names> got = call(streams[i]);
      held_for = nullptr;
      held_lines = nullptr;
      std::lock_guard<std::mutex> lock(mu);
      if (!got.ok()) failed = true;
      outcomes[i].got.emplace(std::move(got));
      done.notify_all();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(k);
  for (size_t t = 0; t < k; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // the threads already made take every stream
    }
  }
  if (threads.empty()) work();  // no thread to be had: one after another here

  // Streams are started in order and none after a failure, so every stream
  // this reaches, up to the first failed one, has been started.
  Status result;
  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock<std::mutex> lock(mu);
      done.wait(lock, [&] { return outcomes[i].got.has_value(); });
    }
    for (const std::string& line : outcomes[i].lines) Report(held_->out, line);
    Result<Names>& got = *outcomes[i].got;
    if (!got.ok()) {
      result = got.status();
      break;
    }
    Append(names, std::move(got).value());
  }
  {
    // Whatever is still running after a failure has nothing more to start.
    std::lock_guard<std::mutex> lock(mu);
    failed = true;
  }
  for (auto& t : threads) t.join();
  return result;
}

}  // namespace vesk
