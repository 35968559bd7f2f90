// veskcli: runs one storage command and prints its outcome as one JSON line,
// or, with slave=stdin|socket, serves the command protocol until its input
// or its parent goes away.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include "args.h"
#include "commands.h"
#include "vesk/base/init.h"
#include "vesk/base/log.h"
#include "vesk/server/buffered_io.h"
#include "vesk/server/daemon.h"
#include "vesk/server/slave.h"

namespace vesk::cli {
namespace {

// Exit status when the parent of a stdin server has gone.
constexpr int kParentGone = 255;

// The parent feeds our standard input; once it is gone nobody reads the
// answers, and a forgotten server would linger for ever.
void WatchParent() {
  const pid_t parent = ::getppid();
  std::thread([parent] {
    for (;;) {
      if (::getppid() != parent) std::_Exit(kParentGone);
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }).detach();
}

[[noreturn]] void RunSlave(const Args& args) {
  // A peer that goes away must end its loop with a write error, not kill the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  if (args.slave == "stdin") {
    WatchParent();
    // Standard output carries the answer stream: the stores' diagnostics
    // go to the line logger on standard error, where they cannot land in
    // the middle of an answer.
    StoreOptions store;
    store.diagnostics = [](std::string_view line) { VESK_LOG("{}", line); };
    server::FdReader in(STDIN_FILENO);
    server::FdWriter out(STDOUT_FILENO);
    server::BufferedReader reader(in);
    server::BufferedWriter writer(out);
    server::HandleCommands(reader, writer, store);
    std::_Exit(1);
  }
  if (args.slave == "socket") {
    StoreOptions store;
    store.diagnostics = PrintDiagnostics(STDOUT_FILENO);
    server::HandleConnections(args.port, store);
    std::_Exit(1);
  }
  std::fputs("Invalid slave mode specified", stderr);
  std::exit(1);
}

// A one-shot run lives for one command, but a listing puts tens of
// thousands of names on the heap, and each fresh 4 KiB page costs a page
// fault, which made up a good part of a long listing's time. The heap is
// grown once, given huge pages where the kernel offers them on request,
// and neither handed back nor bypassed by separate mappings for large
// blocks (a listing's vectors as they grow), so freed memory is reused.
void PrepareHeap() {
  constexpr size_t kHuge = 2 << 20;
  constexpr size_t kFirstGrowth = 16 << 20;
  ::mallopt(M_MMAP_THRESHOLD, 64 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 256 << 20);
  ::mallopt(M_TOP_PAD, kFirstGrowth);
  void* block = std::malloc(kHuge);
  const auto lo = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const auto hi = reinterpret_cast<uintptr_t>(::sbrk(0)) & ~(kHuge - 1);
  // Only advice: without huge pages the heap works as before.
  if (block != nullptr && hi > lo)
    (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
  std::free(block);
}

}  // namespace
}  // namespace vesk::cli

int main(int argc, char** argv) {
  using namespace vesk::cli;
  vesk::LibraryInit();
  vesk::log::SetPrefix("veskcli: ");

  Args args;
  std::string bad;
  if (!ParseArgs(argc, argv, &args, &bad)) Usage(bad);
  if (!args.slave.empty()) RunSlave(args);
  if (auto missing = CheckArgs(args)) Usage(*missing);

  PrepareHeap();
  // The stores' diagnostics stand on standard output before the JSON line,
  // where the tool's callers have always found them.
  vesk::StoreOptions store;
  store.diagnostics = PrintDiagnostics(STDOUT_FILENO);
  const CommandResult result = RunCommand(args, store);
  if (vesk::Status st = PrintResult(result, STDOUT_FILENO); !st.ok()) {
    VESK_LOG("{}", st.message());
    return 1;
  }
  // The process's memory goes back whole: a listing's tens of thousands of
  // names are not freed one by one on the way out (exit leaves this frame's
  // objects as they are).
  std::exit(result.Error.empty() ? 0 : 1);
}
