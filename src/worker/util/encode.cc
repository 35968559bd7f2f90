#include "worker/util/encode.h"

namespace vesk::worker {

std::string Encode(const nlohmann::ordered_json& v) {
  try {
    return v.dump(1, '\t', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

std::string Compact(const nlohmann::ordered_json& v) {
  try {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace vesk::worker
