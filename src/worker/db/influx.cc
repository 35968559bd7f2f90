#include "worker/db/influx.h"

#include <fmt/format.h>

#include "worker/util/encode.h"

namespace vesk::worker {
namespace {

// The error text of a failed answer: InfluxDB writes {"error":"..."}.
std::string ErrorText(const HttpResponse& r) {
  Result<Json> j = ParseJson(r.body);
  if (j.ok() && j->is_object() && j->contains("error") && (*j)["error"].is_string()) {
    return (*j)["error"].get<std::string>();
  }
  std::string body = r.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
  if (body.empty()) return fmt::format("received status code {} from server", r.status);
  return body;
}

bool ValidUtf8(std::string_view s) {
  try {
    (void)Json(std::string(s)).dump();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::string>> InfluxClient::Headers() const {
  if (token_.empty()) return {};
  return {{"Authorization", "Token " + token_}};
}

Status InfluxClient::Ping(const std::string& wait_for_leader) {
  std::string url = base_url_ + "/ping";
  if (!wait_for_leader.empty()) url += "?wait_for_leader=" + HttpClient::Escape(wait_for_leader);
  VESK_ASSIGN_OR_RETURN(HttpResponse r, http_.Do("GET", url, Headers(), ""));
  if (r.status != 204) return Status::Remote(r.status, "", r.body);
  return Status::OK();
}

Status InfluxClient::Write(const std::string& db, const std::string& rp,
                           const std::string& precision, const std::string& lines) {
  std::string url = fmt::format("{}/write?db={}", base_url_, HttpClient::Escape(db));
  if (!rp.empty()) url += "&rp=" + HttpClient::Escape(rp);
  if (!precision.empty()) url += "&precision=" + HttpClient::Escape(precision);
  auto headers = Headers();
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  VESK_ASSIGN_OR_RETURN(HttpResponse r, http_.Do("POST", url, headers, lines));
  if (r.status / 100 != 2) return Status::Remote(r.status, "", ErrorText(r));
  return Status::OK();
}

InfluxQueryResult InfluxClient::Query(const std::string& q, const std::string& db,
                                      const Json& params) {
  std::string form = "q=" + HttpClient::Escape(q);
  if (!db.empty()) form += "&db=" + HttpClient::Escape(db);
  if (!params.is_null()) form += "&params=" + HttpClient::Escape(Compact(params));
  auto headers = Headers();
  headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  Result<HttpResponse> r = http_.Do("POST", base_url_ + "/query", headers, form);
  if (!r.ok()) return {std::nullopt, r.status()};
  Result<Json> body = ParseJson(r->body);
  if (!body.ok() || !body->is_object()) {
    if (r->status / 100 != 2) return {std::nullopt, Status::Remote(r->status, "", ErrorText(*r))};
    return {std::nullopt, Status(StatusCode::kRemote,
                                 "unable to decode json: " + body.status().message())};
  }
  InfluxQueryResult out{std::move(*body), Status::OK()};
  const Json& j = *out.response;
  if (j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty()) {
    out.status = Status::Remote(r->status, "", j["error"].get<std::string>());
    return out;
  }
  if (r->status / 100 != 2) {
    out.status = Status::Remote(r->status, "", ErrorText(*r));
    return out;
  }
  if (j.contains("results") && j["results"].is_array()) {
    for (const Json& res : j["results"]) {
      if (res.is_object() && res.contains("error") && res["error"].is_string() &&
          !res["error"].get<std::string>().empty()) {
        out.status = Status::Remote(r->status, "", res["error"].get<std::string>());
        return out;
      }
    }
  }
  return out;
}

Status LinePoint::Tag(std::string_view key, std::string_view value) {
  if (value.empty()) return Status::OK();
  if (value.find_first_of("\\\n\r") != std::string_view::npos || !ValidUtf8(value)) {
    return InvalidArgument(fmt::format("tag {} holds a character line protocol cannot carry", key));
  }
  line_ += ',';
  line_ += key;
  line_ += '=';
  for (char c : value) {
    if (c == ',' || c == '=' || c == ' ') line_ += '\\';
    line_ += c;
  }
  return Status::OK();
}

std::string LinePoint::Finish(std::string_view field, int64_t value, int64_t time) const {
  return fmt::format("{} {}={}i {}\n", line_, field, value, time);
}

}  // namespace vesk::worker
