#include "vesk/backends/gcs/api_error.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vesk::gcs {

Status GoogleApiError(int http_status, std::string_view body) {
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::string message;
  std::string reason;
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const nlohmann::json& e = j["error"];
    if (e.contains("message") && e["message"].is_string()) message = e["message"];
    if (e.contains("errors") && e["errors"].is_array() && !e["errors"].empty()) {
      const nlohmann::json& first = e["errors"][0];
      if (first.is_object() && first.contains("reason") && first["reason"].is_string()) {
        reason = first["reason"];
      }
    }
  }
  std::string text;
  if (message.empty() && reason.empty()) {
    std::string_view start = body.substr(0, 200);
    while (!start.empty() && (start.back() == '\n' || start.back() == '\r')) start.remove_suffix(1);
    text = start.empty() ? fmt::format("googleapi: got HTTP response code {}", http_status)
                         : fmt::format("googleapi: got HTTP response code {} with body: {}",
                                       http_status, start);
  } else {
    text = fmt::format("googleapi: Error {}: {}", http_status, message);
    if (!reason.empty()) text += ", " + reason;
  }
  // 409 ("conflict") answers buckets.insert of a name that is taken, the
  // one request of this client that meets it (buckets are never deleted
  // here, where it would mean "not empty").
  const StatusCode kind =
      http_status == 409 ? StatusCode::kAlreadyExists : HttpFailureCode(http_status);
  return Status::Remote(kind, http_status, std::move(reason), std::move(text));
}

}  // namespace vesk::gcs
