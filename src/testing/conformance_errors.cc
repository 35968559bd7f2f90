// The conformance cases of failures: every store names a missing object or
// bucket by the same code, whatever its protocol answers, and keeps its own
// words for it.

#include <gmock/gmock.h>

#include "testing/conformance.h"

namespace vesk::testing {
namespace {

using ::testing::IsEmpty;

// 2024-03-05T10:00:09Z of cam42's stream 1.
constexpr int64_t kChunkTime = 1709632809;
// The instant of kChunkTime spelled as a key: stream 1 as "01", day 240305, hour 10, then
// 240305100009 for 10:00:09.
constexpr const char* kChunkKey = "cam42/01/240305/10/240305100009.mp4";

// Reaches an hour to each side of kChunkTime, 09:00:09 to 11:00:09.
Filter WindowOf(const std::string& bucket) {
  Filter f;
  f.Objid = "cam42";
  f.BucketName = bucket;
  f.StreamNum = 1;
  f.TimeFrom = Time::FromUnix(kChunkTime - 3600);
  f.TimeTo = Time::FromUnix(kChunkTime + 3600);
  return f;
}

}  // namespace

TEST_P(IfaceConformance, AMissingObjectIsNotFound) {
  Result<Download> d = store().DownloadChunk(bucket_, kChunkKey);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().code(), StatusCode::kNotFound) << d.status().message();
  EXPECT_FALSE(d.status().message().empty());
}

TEST_P(IfaceConformance, AMissingBucketIsNotFound) {
  const std::string never_made = target().new_bucket();

  // Must fail on every store; missing_bucket_fails excuses only the calls below.
  Result<Download> d = store().DownloadChunk(never_made, kChunkKey);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.status().code(), StatusCode::kNotFound) << d.status().message();

  // The three calls run here, in this order, before any result is checked; DeleteChunks fits in
  // because it too returns names.
  const std::pair<const char*, Result<Names>> listings[] = {
      {"ListChunks", store().ListChunks(WindowOf(never_made), 10)},
      {"ListObjects", store().ListObjects(never_made, "cam42/*", 0, 0)},
      {"DeleteChunks", store().DeleteChunks(WindowOf(never_made))},
  };
  for (const auto& [what, got] : listings) {
    // Without this capability a missing bucket looks like an empty one: success and no names.
    if (!caps().missing_bucket_fails) {
      ASSERT_TRUE(got.ok()) << what << ": " << got.status().message();
      EXPECT_THAT(*got, IsEmpty()) << what;
    } else {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.status().code(), StatusCode::kNotFound)
          << what << ": " << got.status().message();
      EXPECT_FALSE(got.status().message().empty()) << what;
    }
  }
}

// Linkers take an object file from a static library only for a symbol something refers to, and
// nothing names the static initialisers that register the tests above.
bool ConformanceErrorsLinked() { return true; }

}  // namespace vesk::testing
