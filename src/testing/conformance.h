#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk/http/transport.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/store_options.h"

namespace vesk::testing {

// One backend under the Iface conformance suite: how to reach it in the
// test environment. How the store itself differs from the others it states
// in Iface::Capabilities, which the suite holds it to.
struct ConformanceTarget {
  std::string name;
  // A fresh backend; called once per test.
  std::function<std::unique_ptr<Iface>()> make;
  // A bucket name not used before; the suite creates it with CreateBucket.
  std::function<std::string()> new_bucket;
  // The project id the suite passes to CreateBucket and ListBuckets.
  std::string project;
  // The life span, in days, of the buckets the suite makes (a server that
  // really expires objects must not do it while a test runs).
  int64_t bucket_days = 1;
  // A backend whose store refuses to delete the keys given (for the S3-style
  // stores: their server behind a RefusingTransport); unset skips the
  // refusal case.
  std::function<std::unique_ptr<Iface>(const std::set<std::string>& refused)> make_refusing;
  // Where the server itself refuses (a bucket policy on a real S3): makes
  // it refuse to delete those keys of the bucket, before make_refusing is
  // called; true when it does.
  std::function<bool(const std::string& bucket, const std::set<std::string>& refused)>
      refuse_on_server;
  // How many chunks the bulk deletion case uploads (more than 1000 shows the
  // per-call limit; costly on slow servers).
  int bulk_chunks = 1005;
  // Streams the many-threads case works on at once, each deleting in its
  // own calls: a server slow to take new connections (Azurite, one Node.js
  // process doing every TLS handshake) gets fewer.
  int concurrent_streams = 4;
  // The outage cases (a server that refuses connections, one that never
  // answers): the address ("127.0.0.1:PORT") of the store's server, and a
  // backend like make's that reaches that server at `authority` instead,
  // through `transport`, with retries that wait only briefly. Unset: the
  // store needs no server (the local store) and the cases skip.
  std::string server_authority;
  std::function<std::unique_ptr<Iface>(const std::string& authority,
                                       std::shared_ptr<http::Transport> transport)>
      make_at;
  // The CA bundle of the server's TLS certificate ("" for plain HTTP).
  std::string ca_file;
};

// "HOST:PORT" of a URL ("http://HOST:PORT/path"), and the URL with another
// one in its place.
std::string AuthorityOf(const std::string& url);
std::string WithAuthority(const std::string& url, const std::string& authority);

inline void PrintTo(const ConformanceTarget& t, std::ostream* os) { *os << t.name; }

// Referenced by VESK_CONFORMANCE_SUITE so that the suite's tests are linked
// into every program that instantiates it (each file of the suite has one,
// which ConformanceSuiteLinked references).
bool ConformanceSuiteLinked();
bool ConformanceThreadsLinked();
bool ConformanceNamesLinked();
bool ConformanceOutagesLinked();
bool ConformanceErrorsLinked();

class IfaceConformance : public ::testing::TestWithParam<ConformanceTarget> {
 protected:
  // 2024-03-05T10:00:00Z
  static constexpr int64_t kBase = 1709632800;
  static constexpr int64_t kDay = 86400;

  void SetUp() override;
  Iface& store() { return *store_; }
  const ConformanceTarget& target() const { return GetParam(); }
  // The chunks of one stream of bucket_ between Unix seconds from and to.
  Filter StreamFilter(const std::string& objid, int64_t stream, int64_t from, int64_t to) const {
    return StreamFilterOf(bucket_, objid, stream, from, to);
  }
  static Filter StreamFilterOf(const std::string& bucket, const std::string& objid, int64_t stream,
                               int64_t from, int64_t to);
  // Uploads `data` under the key of the chunk (objid, stream, unix seconds,
  // codec "mp4") into bucket_; returns the key.
  std::string PutChunk(const std::string& objid, int64_t stream, int64_t unix,
                       const std::string& data = "x");
  void PutObject(const std::string& key, const std::string& data);
  static Names Sorted(Names v);
  // The object's bytes, or the failure's text.
  std::string Get(const std::string& key);
  std::string Listed(const std::string& key) const { return caps_.ListedName(bucket_, key); }
  const StoreCapabilities& caps() const { return caps_; }

  std::unique_ptr<Iface> store_;
  StoreCapabilities caps_;
  std::string bucket_;
};

// The targets of a cloud store whose chunk listings may run several windows
// at once: `make(n)` gives the target with n windows in flight (its store's
// StoreOptions::list_windows). One window at a time is the target named
// "<name>_one_window", the default count keeps the name.
template <typename MakeTarget>
std::vector<ConformanceTarget> WindowTargets(MakeTarget make) {
  ConformanceTarget one = make(1);
  one.name += "_one_window";
  return {make(kDefaultListWindows), std::move(one)};
}

}  // namespace vesk::testing

// Instantiates the suite for one backend: `target_fn` returns the
// ConformanceTarget (called when the tests are registered).
#define VESK_CONFORMANCE_SUITE(prefix, target_fn)                                    \
  using ::vesk::testing::IfaceConformance;                                           \
  [[maybe_unused]] static const bool vesk_conformance_##prefix =                     \
      ::vesk::testing::ConformanceSuiteLinked();                                     \
  INSTANTIATE_TEST_SUITE_P(prefix, IfaceConformance, ::testing::Values(target_fn()), \
                           [](const auto& info) { return info.param.name; })

// Instantiates the suite for a cloud store with one window of its chunk
// listings in flight and with the default number: `target_fn(n)` returns
// the ConformanceTarget whose store lists n windows at once.
#define VESK_CONFORMANCE_SUITE_WINDOWS(prefix, target_fn)                                  \
  using ::vesk::testing::IfaceConformance;                                                 \
  [[maybe_unused]] static const bool vesk_conformance_##prefix =                           \
      ::vesk::testing::ConformanceSuiteLinked();                                           \
  INSTANTIATE_TEST_SUITE_P(prefix, IfaceConformance,                                       \
                           ::testing::ValuesIn(::vesk::testing::WindowTargets(target_fn)), \
                           [](const auto& info) { return info.param.name; })
