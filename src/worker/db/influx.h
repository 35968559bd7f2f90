#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/base/env.h"
#include "vesk/base/status.h"
#include "vesk/http/message.h"
#include "vesk/http/url.h"
#include "worker/db/plain_http.h"
#include "worker/util/json_decode.h"

namespace vesk::worker {

// The store code of a write that InfluxDB took but for the points older
// than its retention policy allows ("partial write: points beyond retention
// policy dropped=N"): the other points of the batch are kept.
inline constexpr const char kPointsBeyondRetention[] = "PointsBeyondRetention";

// The answer of an InfluxDB query next to its failure: a statement can fail
// while the server still answers with results.
struct InfluxQueryResult {
  std::optional<Json> response;
  Status status;
};

// InfluxDB 1.x over HTTP or HTTPS: ping, batch write in line protocol,
// query with bound parameters. A non-empty token is sent as
// "Authorization: Token ..." on every request. Safe for concurrent use.
class InfluxClient {
 public:
  struct Timeouts {
    // How long /write and /query may go without an answer moving.
    std::chrono::milliseconds request{30000};
    // The same for /ping (which may wait a few seconds for a leader).
    std::chrono::milliseconds ping{7000};
  };
  // base_url: "http://host:port" or "https://host:port". Requests go over
  // kept-alive connections of this client's own; over HTTPS the server's
  // certificate is verified against the CA bundle that `env` names
  // (SSL_CERT_FILE, then CURL_CA_BUNDLE; else the system's CAs).
  explicit InfluxClient(std::string base_url, std::string token = "");
  InfluxClient(std::string base_url, std::string token, Timeouts timeouts,
               const EnvLookup& env = ProcessEnv());

  // GET /ping?wait_for_leader=...; any answer but 204 fails with its body.
  Status Ping(const std::string& wait_for_leader);

  // POST /write with the points in line protocol. A failed answer gives the
  // server's error text (its "error" value, else the body), with the store
  // code kPointsBeyondRetention where only points past the retention policy
  // were dropped.
  Status Write(const std::string& db, const std::string& rp, const std::string& precision,
               const std::string& lines);

  // POST /query with q, db and the bound parameters (a JSON object, or null
  // for none). A network failure gives no response; otherwise the decoded
  // answer comes back, with a failure when it carries an error text (the
  // top-level one first, then the first result's).
  InfluxQueryResult Query(const std::string& q, const std::string& db, const Json& params);

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  Result<Answer> Send(const std::string& method, const std::string& path,
                      std::vector<http::QueryParam> query, const std::string& content_type,
                      std::string body);

  std::string base_url_;
  std::optional<http::ParsedUrl> url_;
  std::string token_;
  std::unique_ptr<PlainHttpClient> http_;
  Timeouts timeouts_;
};

// Whether line protocol carries a tag value exactly: no line break, valid
// UTF-8, and no backslash before a comma, a blank or an equals sign or at
// the end (InfluxDB would read those as escapes). The failure names the tag.
Status CheckTagValue(std::string_view key, std::string_view value);

// Writing points: escapes of line protocol, as InfluxDB 1.x reads them.
// Tag values must pass CheckTagValue; an empty tag value is left out.
// Points are appended to one batch buffer; a point whose tag fails leaves the
// buffer as it was before the point.
class LinePoint {
 public:
  LinePoint(std::string* batch, std::string_view measurement)
      : batch_(batch), start_(batch->size()) {
    batch_->append(measurement);
  }
  Status Tag(std::string_view key, std::string_view value);
  // An integer field ("size=123i") and the time in the batch's precision.
  void Finish(std::string_view field, int64_t value, int64_t time);

 private:
  std::string* batch_;
  size_t start_;
};

}  // namespace vesk::worker
