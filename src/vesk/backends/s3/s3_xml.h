#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/base/time.h"
#include "vesk/storage/deletion.h"
#include "vesk/storage/object.h"

namespace vesk::s3 {

// The XML bodies of the S3 REST interface. Answers are read by element
// local name, so namespaces, prefixes and element order do not matter
// (S3-compatible servers differ in all three). Each parser fails on a body
// that is not well-formed XML or has the wrong root element.

struct DeleteResult {
  std::vector<std::string> deleted;  // in the answer's order
  // Refused keys; reason "<Code>: <Message>", the message as ErrorMessage
  // gives it (the code alone without either).
  std::vector<KeyRefusal> errors;
};

// An <Error> document: code, message and request id; nullopt when body is
// no such document.
struct ErrorInfo {
  std::string code;
  std::string message;
  std::string request_id;
};
std::optional<ErrorInfo> ParseError(std::string_view body);

Result<std::vector<std::string>> ParseListBuckets(std::string_view body);
// A bucket listing that pages (OSS's GetService: IsTruncated, NextMarker).
struct BucketsPage {
  std::vector<std::string> names;
  bool truncated = false;
  std::string next_marker;
};
Result<BucketsPage> ParseListBucketsPage(std::string_view body);
// Keys (and the next marker) are decoded when the answer says
// EncodingType "url".
Result<ObjectPage> ParseListObjects(std::string_view body);
Result<DeleteResult> ParseDeleteResult(std::string_view body);
Result<std::string> ParseUploadId(std::string_view body);
// Entity tags in the quoted form that AWS sends ("\"0a1b...\""); Ceph's
// RADOS Gateway sends the copy results' tags without the quotes.
std::string QuotedETag(std::string etag);
// The ETag of a CopyPartResult or CopyObjectResult; its absence is a
// failure, since a completion must name every part by it.
Result<std::string> ParseCopyETag(std::string_view body);
// The ETag of a CompleteMultipartUploadResult, empty when the answer has
// none (the RADOS Gateway leaves the element empty): the upload is complete
// all the same.
Result<std::string> ParseCompleteETag(std::string_view body);

// With S3's namespace, or without any (as OSS documents the body).
std::string DeleteXml(const std::vector<std::string>& keys, bool s3_namespace = true);
std::string CompleteMultipartXml(const std::vector<std::pair<int, std::string>>& parts);
// One rule: ID, empty prefix (every object), enabled, expiring after days.
std::string LifecycleXml(std::string_view id, int64_t days);
std::string CreateBucketXml(std::string_view location);

}  // namespace vesk::s3
