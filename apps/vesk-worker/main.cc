// vesk-worker: the worker service. All settings come from the environment;
// the program takes no options of its own.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include <malloc.h>
#include <signal.h>

#include "vesk/base/init.h"
#include "worker/config/config.h"
#include "worker/service/service.h"
#include "worker/util/encode.h"
#include "worker/util/json_decode.h"
#include "worker/util/logger.h"

namespace {

// Standard option parsing with no options defined: help is printed, any other
// option is refused, plain arguments are ignored.
int CheckArgs(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;
    if (a == "-h" || a == "-help" || a == "--help" || a == "--h") {
      std::fprintf(stderr, "Usage of vesk-worker:\n");
      return 0;
    }
    std::fprintf(stderr, "flag provided but not defined: %s\nUsage of vesk-worker:\n", argv[i]);
    return 2;
  }
  return -1;
}

// A line of the process-wide plain logger: "2024/05/01 10:00:00 message".
void PlainLine(const char* msg) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
  std::printf("%s %s\n", stamp, msg);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (int rc = CheckArgs(argc, argv); rc >= 0) return rc;
  vesk::LibraryInit();
  // Every request allocates and frees transfer buffers of a few hundred KiB.
  // With glibc's defaults each of them is a fresh mapping or gives pages back
  // to the kernel when freed (page faults and TLB shoot-downs on every
  // request); keep them in the heap and trim it only past 4 MiB of slack.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);

  // SIGINT and SIGTERM (how Kubernetes stops a pod) are taken by sigwait
  // below; every thread started later inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  vesk::worker::Logger logger = vesk::worker::NewLogger();
  vesk::Result<vesk::worker::LogSettings> log_settings = vesk::worker::LoadLogSettings("");
  if (!log_settings.ok()) {
    logger.Fatalf("Error reading config: {}", log_settings.status().message());
    return 1;
  }
  logger.SetLevel(log_settings->level);
  logger.SetFormat(log_settings->format);
  vesk::Result<vesk::worker::Config> config = vesk::worker::LoadConfig("");
  if (!config.ok()) {
    logger.Fatalf("Error reading config: {}", config.status().message());
    return 1;
  }
  // In the JSON form every line of the output is one JSON object, for the
  // log collectors: the configuration and the exit line go through the
  // logger then.
  const bool json_log = log_settings->format == vesk::worker::LogFormat::kJson;
  if (json_log) {
    const std::string printed = vesk::worker::PrintableConfig(*config);
    vesk::Result<vesk::worker::Json> parsed = vesk::worker::ParseJson(printed);
    logger.WithFieldText("config", parsed.ok() ? vesk::worker::Compact(*parsed) : printed)
        .Info("configuration loaded");
  } else {
    std::printf("Config: %s\n", vesk::worker::PrintableConfig(*config).c_str());
    std::fflush(stdout);
  }

  vesk::worker::Service service(*config, logger);
  if (vesk::Status st = service.Open(); !st.ok()) {
    std::fprintf(stderr, "Failed to start service: %s\n", st.message().c_str());
    return 1;
  }

  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (json_log) {
    logger.Info("service exiting");
  } else {
    PlainLine("service exiting");
  }

  if (vesk::Status st = service.Close(); !st.ok()) {
    logger.Fatalf("Error stopping service: {}", st.message());
    return 1;
  }
  return 0;
}
