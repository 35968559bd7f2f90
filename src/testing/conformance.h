#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vesk/storage/iface.h"
#include "vesk/storage/object_walk.h"
#include "vesk/storage/store_options.h"
#include "vesk/storage/walk.h"

namespace vesk::testing {

// One backend under the Iface conformance suite, with the ways in which it
// legitimately differs from the others.
struct ConformanceTarget {
  std::string name;
  // A fresh backend; called once per test.
  std::function<std::unique_ptr<Iface>()> make;
  // A bucket name not used before; the suite creates it with CreateBucket.
  std::function<std::string()> new_bucket;
  // The name under which a listing reports `key` of `bucket` (the local store
  // reports file paths).
  std::function<std::string(const std::string& bucket, const std::string& key)> listed_name =
      [](const std::string&, const std::string& key) { return key; };
  // The project id the suite passes to CreateBucket and ListBuckets.
  std::string project;
  // The life span, in days, of the buckets the suite makes (a server that
  // really expires objects must not do it while a test runs).
  int64_t bucket_days = 1;
  // How ListChunks treats a key that is no chunk name.
  BadChunkName bad_name = BadChunkName::kFail;
  // ListObjects takes a mask ("*" wildcard) rather than a plain substring,
  // and reports objects only (not directories).
  bool mask_listing = true;
  // MergeChunks is offered.
  bool merges = false;
  // A backend whose store refuses to delete the keys given (for the S3-style
  // stores: their server behind a RefusingTransport); unset skips the
  // refusal case.
  std::function<std::unique_ptr<Iface>(const std::set<std::string>& refused)> make_refusing;
  // Where the server itself refuses (a bucket policy on a real S3): makes
  // it refuse to delete those keys of the bucket, before make_refusing is
  // called; true when it does.
  std::function<bool(const std::string& bucket, const std::set<std::string>& refused)>
      refuse_on_server;
  // What DeleteChunks does with keys the store refused.
  RefusedKeys refused_in_delete = RefusedKeys::kLeaveOut;
  // Rmrf of "" or "/" is refused (the local store removes the bucket's tree
  // instead).
  bool rmrf_needs_folder = true;
  // Listings of a bucket that was never made find nothing rather than fail
  // with kNotFound (the local store: a directory that is not there holds
  // no files).
  bool missing_bucket_lists_nothing = false;
  // Chunks per group of MergeChunks: the case of two streams with equal
  // times fills two groups, so it runs only where that stays cheap (at most
  // 1000).
  int merge_group = 0;
  // How many chunks the bulk deletion case uploads (more than 1000 shows the
  // per-call limit; costly on slow servers).
  int bulk_chunks = 1005;
};

inline void PrintTo(const ConformanceTarget& t, std::ostream* os) { *os << t.name; }

// Referenced by VESK_CONFORMANCE_SUITE so that the suite's tests are linked
// into every program that instantiates it.
bool ConformanceSuiteLinked();

class IfaceConformance : public ::testing::TestWithParam<ConformanceTarget> {
 protected:
  void SetUp() override;
  Iface& store() { return *store_; }
  const ConformanceTarget& target() const { return GetParam(); }
  // Uploads `data` under the key of the chunk (objid, stream, unix seconds,
  // codec "mp4") into bucket_; returns the key.
  std::string PutChunk(const std::string& objid, int64_t stream, int64_t unix,
                       const std::string& data = "x");
  void PutObject(const std::string& key, const std::string& data);
  std::string Listed(const std::string& key) const { return target().listed_name(bucket_, key); }

  std::unique_ptr<Iface> store_;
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
