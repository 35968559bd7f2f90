// Job lists decoded while the body is parsed must give exactly what parsing
// the whole document and decoding it gives: the same jobs or the same
// failure text, for any bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "worker/models/job.h"

namespace {

template <typename T>
void Compare(std::string_view body,
             vesk::Result<std::vector<T>> (*from_doc)(const vesk::worker::Json&),
             vesk::Result<std::vector<T>> (*from_body)(std::string_view),
             vesk::worker::Json (*encode)(const T&)) {
  vesk::Result<vesk::worker::Json> doc = vesk::worker::ParseJson(body);
  vesk::Result<std::vector<T>> want =
      doc.ok() ? from_doc(*doc) : vesk::Result<std::vector<T>>(doc.status());
  vesk::Result<std::vector<T>> got = from_body(body);
  if (got.ok() != want.ok()) std::abort();
  if (!want.ok()) {
    if (got.status().message() != want.status().message()) std::abort();
    return;
  }
  if (got->size() != want->size()) std::abort();
  for (size_t i = 0; i < want->size(); ++i) {
    if (encode((*got)[i]) != encode((*want)[i])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace vesk::worker;
  Compare<Job>(body, DecodeJobList, DecodeJobListBody, EncodeJob);
  Compare<DeleteJob>(body, DecodeDeleteJobList, DecodeDeleteJobListBody, EncodeDeleteJob);
  return 0;
}
