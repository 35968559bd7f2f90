// The helper of bench/list_latency.sh, on the store STORAGE_MEDIA_TYPE names
// (its settings from the environment, as veskcli reads them):
//
//   bench_list_latency fill BUCKET OBJID FROM TO STEP
//       makes the bucket and uploads a chunk of streams 0 and 1 every STEP
//       seconds of [FROM, TO) (Unix seconds), 16 at a time
//   bench_list_latency list BUCKET OBJID FROM TO
//       ListChunks of streams 0 and 1 over [FROM, TO] with veskcli's limit,
//       both at once as veskcli lists them, through a transport that counts
//       the requests; prints "seconds=S names=N requests=R listings=L
//       pages=P", where P is the listing requests of the longest window of
//       either stream: the round trips no walk of whole windows can avoid
//   bench_list_latency azure-sas ENDPOINT ACCOUNT KEY
//       prints an account SAS URL of the endpoint (for rclone)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "store_bench.h"
#include "vesk/auth/azure_signer.h"
#include "vesk/base/init.h"
#include "vesk/base/time.h"
#include "vesk/http/transport.h"
#include "vesk/new.h"
#include "vesk/storage/each_stream.h"

namespace vesk::bench {
namespace {

// Counts requests, and the listing requests of each prefix.
class ListingCounter final : public http::Transport {
 public:
  explicit ListingCounter(std::shared_ptr<http::Transport> inner) : inner_(std::move(inner)) {}

  Result<http::Response> Send(const http::Request& req) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++requests_;
      for (const auto& q : req.query) {
        if (q.name == "prefix") ++pages_[q.value];
      }
    }
    return inner_->Send(req);
  }

  int requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::map<std::string, int> pages() const {
    std::lock_guard<std::mutex> lock(mu_);
    return pages_;
  }

 private:
  std::shared_ptr<http::Transport> inner_;
  mutable std::mutex mu_;
  int requests_ = 0;
  std::map<std::string, int> pages_;
};

int64_t Arg(const char* s) { return std::strtoll(s, nullptr, 10); }

int FillCmd(Iface& store, const std::string& bucket, const std::string& objid, int64_t from,
            int64_t to, int64_t step) {
  if (Status s = store.CreateBucket(bucket, "bench", 1); !s.ok()) {
    return Fail("bench_list_latency", s);
  }
  const int per_stream = static_cast<int>((to - from + step - 1) / step);
  const auto start = std::chrono::steady_clock::now();
  Status s = Fill(
      store, bucket, 2 * per_stream,
      [&](int i) {
        ChunkId c;
        c.Objid = objid;
        c.StreamNum = i / per_stream;
        c.Time = Time::FromUnix(from + (i % per_stream) * step);
        c.Codec = "mp4";
        return CreateChunkPath(c);
      },
      "x");
  if (!s.ok()) return Fail("bench_list_latency", s);
  std::printf("filled %d chunks in %.1fs\n", 2 * per_stream, Seconds(start));
  return 0;
}

int ListCmd(Iface& store, const ListingCounter& counter, const std::string& bucket,
            const std::string& objid, int64_t from, int64_t to) {
  const auto start = std::chrono::steady_clock::now();
  Names names;
  EachStream streams(nullptr);
  Status st = streams.Run(
      {0, 1}, EachStream::kMaxAtOnce,
      [&](int64_t stream) {
        Filter f;
        f.Objid = objid;
        f.BucketName = bucket;
        f.StreamNum = stream;
        f.TimeFrom = Time::FromUnix(from);
        f.TimeTo = Time::FromUnix(to);
        return store.ListChunks(f, 32000);
      },
      &names);
  if (!st.ok()) return Fail("bench_list_latency", st);
  const double seconds = Seconds(start);
  int listings = 0, pages = 0;
  for (const auto& [prefix, n] : counter.pages()) {
    listings += n;
    pages = std::max(pages, n);
  }
  std::printf("seconds=%.3f names=%zu requests=%d listings=%d pages=%d\n", seconds, names.size(),
              counter.requests(), listings, pages);
  return 0;
}

int AzureSas(const std::string& endpoint, const std::string& account, const std::string& key) {
  auto shared = auth::NewAzureSharedKey(account, key);
  if (!shared.ok()) return Fail("bench_list_latency", shared.status());
  auth::AccountSasValues v;
  v.version = "2021-08-06";
  v.services = "b";
  v.resource_types = "sco";
  v.permissions = "rl";
  v.expiry = FormatRFC3339(Time::FromUnix(Time::Now().Unix() + 86400));
  v.protocol = "https";
  std::printf("%s?%s\n", endpoint.c_str(),
              auth::EncodeQuery(auth::AccountSasQuery(*shared, v)).c_str());
  return 0;
}

}  // namespace
}  // namespace vesk::bench

int main(int argc, char** argv) {
  using namespace vesk;
  using namespace vesk::bench;
  LibraryInit();
  const std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "azure-sas" && argc == 5) return AzureSas(argv[2], argv[3], argv[4]);
  if (!((cmd == "fill" && argc == 7) || (cmd == "list" && argc == 6))) {
    std::fprintf(stderr,
                 "usage: bench_list_latency fill BUCKET OBJID FROM TO STEP | list BUCKET OBJID "
                 "FROM TO | azure-sas ENDPOINT ACCOUNT KEY\n");
    return 2;
  }
  const EnvLookup& env = ProcessEnv();
  const std::string type = EnvOr(env, "STORAGE_MEDIA_TYPE");
  const bool aws = type == "aws.s3" || type == "minio" || type == "alibaba.oss";
  auto counter =
      std::make_shared<ListingCounter>(http::SharedTransport(http::TransportOptionsFromEnv(
          env, aws ? http::CaSettings::kAws : http::CaSettings::kCommon)));
  StoreOptions o;
  o.transport = counter;
  Result<std::unique_ptr<Iface>> store = New(env, o);
  if (!store.ok()) return Fail("bench_list_latency", store.status());
  if (cmd == "fill") {
    return FillCmd(**store, argv[2], argv[3], Arg(argv[4]), Arg(argv[5]), Arg(argv[6]));
  }
  return ListCmd(**store, *counter, argv[2], argv[3], Arg(argv[4]), Arg(argv[5]));
}
