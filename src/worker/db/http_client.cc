/*
 * Sends HTTP requests through pooled libcurl easy handles. Do takes an idle handle or makes one,
 * sets it up from scratch, runs the transfer while the calling thread waits, and gives the handle
 * back only after success. The mutex guards the idle list and is not held during a transfer, so
 * threads run their requests side by side on handles of their own.
 */
#include "worker/db/http_client.h"

#include <curl/curl.h>

#include <fmt/format.h>

namespace vesk::worker {
namespace {

// libcurl may call this several times for one body, so each piece is appended. Returning any other
// count than was offered would abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

constexpr size_t kMaxIdleHandles = 64;

}  // namespace

// The static local runs curl_global_init once per process, at the first client and before any
// handle exists, even when threads construct clients together.
HttpClient::HttpClient() { static GlobalInit init; }

HttpClient::~HttpClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

std::string HttpClient::Escape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // The loop variable is unsigned so that bytes above 127 print as two digits: a blank gives
      // %20 and byte 0xE9 gives %E9.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void* HttpClient::AcquireHandle() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void HttpClient::ReleaseHandle(void* h) {
  std::lock_guard<std::mutex> lock(mu_);
  // Beyond the limit the handle is destroyed, and its open connections with it.
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(h);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(h));
  }
}

Result<HttpResponse> HttpClient::Do(const std::string& method, const std::string& url,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body) {
  CURL* h = static_cast<CURL*>(AcquireHandle());
  if (h == nullptr) return Status(StatusCode::kUnavailable, "curl: cannot create a handle");
  // Clears the options left by the last request but keeps the handle's live connections, which is
  // what makes pooling worthwhile.
  curl_easy_reset(h);
  HttpResponse resp;
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // No "Expect: 100-continue" round trip for the small bodies sent here.
  list = curl_slist_append(list, "Expect:");
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  // Keeps libcurl from using signals for its time-outs, which would not work with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &resp.body);
  if (method == "POST" || method == "PUT") {
    // libcurl keeps this pointer without copying, so body must stay unchanged until the transfer
    // returns. The size is given apart, so zero bytes in the body are sent too.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (method == "HEAD") {
    // Changing the method name alone would leave libcurl waiting for a body that a HEAD answer
    // does not have.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  }
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(list);
  // Nothing of this request may stay on the pooled handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  // err lives on this stack frame, so a pooled handle must not go on pointing to it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    // A handle whose transfer failed is not pooled, so that the next request does not start on its
    // connections.
    curl_easy_cleanup(h);
    std::string why = err[0] ? err : curl_easy_strerror(rc);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return Status(StatusCode::kUnavailable, fmt::format("{} {}: {}", method, url, why));
  }
  ReleaseHandle(h);
  resp.status = static_cast<int>(status);
  return resp;
}

}  // namespace vesk::worker
