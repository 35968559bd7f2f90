#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/fake_transport.h"
#include "vesk/backends/s3/s3_client.h"

namespace vesk::testing {

// An S3 server in memory, behind a FakeTransport: path-style requests for
// the operations the S3-family backends send (buckets, lifecycle, objects,
// ListObjects v1 with markers, ranged GetObject, CopyObject, multi-object
// delete, multipart uploads with whole and ranged part copies, refusing
// parts under 5 MiB but the last as S3 does). For tests that need more objects or more control than
// a real server allows. Safe for concurrent use.
class FakeS3 {
 public:
  // The operation a request was taken for ("GetObject", "UploadPartCopy",
  // ...); a fault hook may answer it instead of the store.
  using Fault =
      std::function<std::optional<FakeReply>(const std::string& op, const RecordedRequest& req)>;

  FakeTransport::Handler handler() {
    return [this](const RecordedRequest& r) { return Handle(r); };
  }
  FakeReply Handle(const RecordedRequest& req);

  void set_fault(Fault f);
  void Put(const std::string& bucket, const std::string& key, std::string data);
  // Key -> bytes of every object of the bucket.
  std::map<std::string, std::string> Objects(const std::string& bucket) const;
  size_t OpenUploads() const;
  // How many requests of each operation were handled.
  std::map<std::string, int> Counts() const;

 private:
  struct Upload {
    std::string bucket, key;
    std::map<int, std::string> parts;
  };
  FakeReply Dispatch(const std::string& op, const std::string& bucket, const std::string& key,
                     const RecordedRequest& req);

  mutable std::mutex mu_;
  Fault fault_;
  std::map<std::string, std::map<std::string, std::string>> buckets_;
  std::map<std::string, std::string> lifecycle_;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, int> counts_;
  int next_upload_ = 1;
};

// An S3 client of the fake store behind transport (path style, plain HTTP,
// test keys), retrying as `retry` says.
std::unique_ptr<s3::S3Client> NewFakeS3Client(std::shared_ptr<FakeTransport> transport,
                                              http::RetryPolicy retry);

}  // namespace vesk::testing
