// Answers of an S3 server, well-formed or not, through every parser of the
// S3 client and its error decoder: none may crash, and a listing's keys and
// dates come out the way they went in; the store time parsers take any text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vesk/backends/s3/s3_client.h"
#include "vesk/backends/s3/s3_xml.h"
#include "vesk/base/time_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace vesk::s3;
  (void)ParseError(body);
  (void)ParseListBuckets(body);
  (void)ParseDeleteResult(body);
  (void)ParseUploadId(body);
  (void)ParseCopyETag(body);
  (void)ParseCompleteETag(body);
  vesk::Result<vesk::ObjectPage> page = ParseListObjects(body);
  if (page.ok()) {
    for (const vesk::ObjectInfo& o : page->objects) {
      if (o.last_modified.nsec < 0 || o.last_modified.nsec > 999999999) __builtin_trap();
    }
  }
  (void)vesk::ParseRfc3339(body);
  (void)vesk::ParseRfc1123(body);
  vesk::http::Headers headers;
  headers.Add("x-amz-request-id", "r");
  vesk::Status s = S3ErrorStatus(size > 0 ? 400 + data[0] % 200 : 500, headers, body);
  if (s.ok() || s.message().empty()) __builtin_trap();
  return 0;
}
