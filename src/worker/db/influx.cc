/*
 * Turns pings, batch writes and queries into InfluxDB 1.x HTTP requests and the answers into
 * statuses, and formats points as line protocol. Ping, Write and Query all go through Send, which
 * adds the token, picks the time-out and counts failures; an HTTP error comes back from it as an
 * ordinary answer that each caller judges. LinePoint works apart from the client: it fills a text
 * buffer that can then be passed to Write.
 */
#include "worker/db/influx.h"

#include <fmt/format.h>

#include "vesk/base/json_writer.h"
#include "vesk/http/transport.h"
#include "vesk/http/url.h"
#include "worker/util/encode.h"
#include "worker/util/worker_metrics.h"

namespace vesk::worker {
namespace {

// InfluxDB answers are small JSON documents; a large one is an error.
constexpr size_t kMaxAnswer = 64 << 20;
// Setting up a connection (TCP, and the TLS handshake over HTTPS).
constexpr std::chrono::milliseconds kConnectTimeout{5000};

// The error text of a failed answer: InfluxDB writes {"error":"..."}.
template <typename Answer>
std::string ErrorText(const Answer& r) {
  // A template because InfluxClient::Answer is private: code out here cannot name the type, but it
  // can deduce it.
  Result<Json> j = ParseJson(r.body);
  if (j.ok() && j->is_object() && j->contains("error") && (*j)["error"].is_string()) {
    return (*j)["error"].get<std::string>();
  }
  std::string body = r.body;
  while (!body.empty() && (body.back() == '\n' || body.back() == ' ')) body.pop_back();
  // A body of nothing but line ends and blanks is empty by now, so the status is the only thing
  // left to report.
  if (body.empty()) return fmt::format("received status code {} from server", r.status);
  return body;
}

// A failed write: its error text, and kPointsBeyondRetention as the code
// when InfluxDB kept the batch but for points older than the retention
// policy allows. InfluxDB names its failures in text only, so this is the
// one place that reads it.
template <typename Answer>
Status WriteError(const Answer& r) {
  std::string text = ErrorText(r);
  std::string code;
  if (text.find("points beyond retention policy") != std::string::npos) {
    code = kPointsBeyondRetention;
  }
  // Still a failure, even when most of the batch was kept: a caller that wants to accept dropped
  // old points has to look at the code.
  return Status::Remote(r.status, std::move(code), std::move(text));
}

}  // namespace

InfluxClient::InfluxClient(std::string base_url, std::string token)
    : InfluxClient(std::move(base_url), std::move(token), Timeouts()) {}

// base_url_ is declared before url_ and so is initialized first; url_ must be parsed from the
// member, as the parameter has been moved from.
InfluxClient::InfluxClient(std::string base_url, std::string token, Timeouts timeouts,
                           const EnvLookup& env)
    : base_url_(std::move(base_url)),
      url_(http::ParseUrl(base_url_)),
      token_(std::move(token)),
      timeouts_(timeouts) {
  // A constructor has no status to return, so a bad address just leaves http_ null and each later
  // Send reports it.
  if (!url_ || (url_->scheme != "http" && url_->scheme != "https")) return;
  std::optional<PlainHttpClient::Tls> tls;
  if (url_->scheme == "https") {
    tls = PlainHttpClient::Tls{http::CaBundleFromEnv(env, http::CaSettings::kCommon)};
  }
  http_ = std::make_unique<PlainHttpClient>(url_->host, kConnectTimeout, std::move(tls));
}

// Fails only when no complete answer came. Any HTTP status, 500 included, is returned as an
// Answer.
Result<InfluxClient::Answer> InfluxClient::Send(const std::string& method, const std::string& path,
                                                std::vector<http::QueryParam> query,
                                                const std::string& content_type, std::string body) {
  if (!http_) return InvalidArgument("invalid InfluxDB address " + base_url_);
  const std::chrono::milliseconds stall = path == "/ping" ? timeouts_.ping : timeouts_.request;
  std::string target = url_->path + path;
  for (size_t i = 0; i < query.size(); ++i) {
    // Names and values are encoded one by one, so an '&' inside a value cannot start a new
    // parameter: db "a&b" with rp "c" becomes "?db=a%26b&rp=c".
    target += i == 0 ? '?' : '&';
    target += http::UriEncode(query[i].name);
    target += '=';
    target += http::UriEncode(query[i].value);
  }
  std::string fields;
  // Each field needs its own "\r\n", because PlainHttpClient pastes this text into the request
  // head as it stands.
  if (!token_.empty()) fields += "Authorization: Token " + token_ + "\r\n";
  if (!content_type.empty()) fields += "Content-Type: " + content_type + "\r\n";
  Result<PlainHttpClient::Answer> a = http_->Send(method, target, fields, body, stall, kMaxAnswer);
  // Counts network failures and answers outside 2xx alike. The status is read only if a.ok(), as
  // there is no answer otherwise.
  if (!a.ok() || a->status / 100 != 2) NoteDependencyFailure(Dependency::kInfluxDB);
  VESK_RETURN_IF_ERROR(a.status());
  return Answer{a->status, std::move(a->body)};
}

Status InfluxClient::Ping(const std::string& wait_for_leader) {
  std::vector<http::QueryParam> query;
  if (!wait_for_leader.empty()) query.push_back({"wait_for_leader", wait_for_leader});
  VESK_ASSIGN_OR_RETURN(Answer r, Send("GET", "/ping", std::move(query), "", ""));
  if (r.status != 204) return Status::Remote(r.status, "", r.body);
  return Status::OK();
}

Status InfluxClient::Write(const std::string& db, const std::string& rp,
                           const std::string& precision, const std::string& lines) {
  std::vector<http::QueryParam> query = {{"db", db}};
  // An empty rp or precision is left out rather than sent empty; InfluxDB then uses the database's
  // default retention policy and nanoseconds.
  if (!rp.empty()) query.push_back({"rp", rp});
  if (!precision.empty()) query.push_back({"precision", precision});
  VESK_ASSIGN_OR_RETURN(
      Answer r, Send("POST", "/write", std::move(query), "text/plain; charset=utf-8", lines));
  if (r.status / 100 != 2) return WriteError(r);
  return Status::OK();
}

// Checks from the outside in: transport, JSON, top-level error, HTTP status, then the single
// results. The first failure found is the one reported, and once the body has decoded to an object
// it is returned next to that failure.
InfluxQueryResult InfluxClient::Query(const std::string& q, const std::string& db,
                                      const Json& params) {
  std::string form = "q=" + http::UriEncode(q);
  if (!db.empty()) form += "&db=" + http::UriEncode(db);
  if (!params.is_null()) form += "&params=" + http::UriEncode(Compact(params));
  Result<Answer> r =
      Send("POST", "/query", {}, "application/x-www-form-urlencoded", std::move(form));
  if (!r.ok()) return {std::nullopt, r.status()};
  Result<Json> body = ParseJson(r->body);
  if (!body.ok() || !body->is_object()) {
    // An answer that is not JSON, such as a proxy's 502 page, is reported by its HTTP status and
    // text, not as a decoding error.
    if (r->status / 100 != 2) return {std::nullopt, Status::Remote(r->status, "", ErrorText(*r))};
    return {std::nullopt,
            Status(StatusCode::kRemote, "unable to decode json: " + body.status().message())};
  }
  InfluxQueryResult out{std::move(*body), Status::OK()};
  // Refers to the JSON at its new place in out, since body has just been moved from.
  const Json& j = *out.response;
  if (j.contains("error") && j["error"].is_string() && !j["error"].get<std::string>().empty()) {
    out.status = Status::Remote(r->status, "", j["error"].get<std::string>());
    return out;
  }
  if (r->status / 100 != 2) {
    out.status = Status::Remote(r->status, "", ErrorText(*r));
    return out;
  }
  // InfluxDB reports a failed statement inside its result, under HTTP status 200, so a good status
  // alone does not prove success.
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

Status CheckTagValue(std::string_view key, std::string_view value) {
  // Printable ASCII without a backslash is carried as it is: the common case
  // in one pass.
  bool plain = true;
  // Holds for signed and unsigned char: a byte of 0x80 or more is either negative, so below 0x20,
  // or not below 0x7f.
  for (char c : value) plain &= c >= 0x20 && c < 0x7f && c != '\\';
  if (plain) return Status::OK();
  // InfluxDB reads "\\," "\\ " and "\\=" as escapes and any other backslash as
  // itself: a backslash before one of those three (or before the separator
  // that follows the value) would be read back as something else.
  bool carried = value.find_first_of("\n\r") == std::string_view::npos && json::ValidUtf8(value);
  // Looks at the byte after each backslash: "C:\temp" passes, while "a\,b" and a value ending in a
  // backslash do not.
  for (size_t i = value.find('\\'); carried && i != std::string_view::npos;
       i = value.find('\\', i + 1)) {
    carried =
        i + 1 < value.size() && value[i + 1] != ',' && value[i + 1] != ' ' && value[i + 1] != '=';
  }
  if (carried) return Status::OK();
  return InvalidArgument(fmt::format("tag {} holds a character line protocol cannot carry", key));
}

// Tags are appended straight to the batch, so all of them have to come before Finish.
Status LinePoint::Tag(std::string_view key, std::string_view value) {
  if (value.empty()) return Status::OK();
  std::string& out = *batch_;
  // Printable ASCII with nothing to escape, the common value, goes in whole.
  bool plain = true;
  for (char c : value) {
    // Stricter than CheckTagValue, which lets a blank through: here a blank must take the slow
    // path to be escaped.
    plain &= c > 0x20 && c < 0x7f && c != '\\' && c != ',' && c != '=';
  }
  if (plain) {
    out += ',';
    out += key;
    out += '=';
    out += value;
    return Status::OK();
  }
  if (Status st = CheckTagValue(key, value); !st.ok()) {
    // Removes the whole point, measurement and earlier tags included. Finish must not be called on
    // it afterwards, or it would append a field that belongs to no point.
    batch_->resize(start_);
    return st;
  }
  out += ',';
  out += key;
  out += '=';
  AppendBackslashed(out, value, ",= ");
  return Status::OK();
}

// Completes a point such as "m,host=a size=123i 1700000000". The time is written as given, so its
// unit must match the precision passed to Write.
void LinePoint::Finish(std::string_view field, int64_t value, int64_t time) {
  std::string& out = *batch_;
  out += ' ';
  out += field;
  out += '=';
  const fmt::format_int v(value), t(time);
  out.append(v.data(), v.size());
  // The "i" marks an integer; without it InfluxDB would read the value as a float.
  out += "i ";
  out.append(t.data(), t.size());
  out += '\n';
}

}  // namespace vesk::worker
