#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vesk/base/status.h"

namespace vesk::worker {

struct HttpResponse {
  int status = 0;
  std::string body;
};

// A minimal HTTP/1.1 client over libcurl for the InfluxDB API: one request,
// whole bodies. Easy handles are pooled so that connections are reused across
// requests and threads. Safe for concurrent use. Headers passed in (the
// Authorization among them) are never logged or put into error texts.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A network failure is a failure; any HTTP answer is a response.
  Result<HttpResponse> Do(const std::string& method, const std::string& url,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          const std::string& body);

  // Percent-encodes a query or form value.
  static std::string Escape(std::string_view v);

 private:
  void* AcquireHandle();
  void ReleaseHandle(void* h);

  std::mutex mu_;
  std::vector<void*> idle_;
};

}  // namespace vesk::worker
