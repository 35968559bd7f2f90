// The only place libcurl is used.
//
// Each exchange runs on the caller's thread: a multi handle with one easy
// handle is driven from Send (until the headers are in) and then from the
// body stream's Read, so an answer is pulled as the caller reads it and at
// most TransportOptions::max_buffered bytes wait in memory (the transfer is
// paused beyond that). Finished (multi, easy) pairs go back to a pool; the
// multi handle keeps the connection open, so the next exchange that takes
// the pair reuses it. TLS sessions and name lookups are shared by every pair
// through a share handle. (Connections themselves are not put in the share
// handle: libcurl does not support using a shared connection cache from
// several threads at once.)

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "vesk/http/curl_api.h"
#include "vesk/http/transport.h"

namespace vesk::http {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's functions; only called once a transport exists, which it
// does only after libcurl was loaded (NewCurlTransport).
const curl::Api& Curl() { return **curl::Load(); }

// Answers every request with the reason libcurl could not be loaded.
class UnavailableTransport final : public Transport {
 public:
  explicit UnavailableTransport(Status why) : why_(std::move(why)) {}
  Result<Response> Send(const Request&) override { return why_; }

 private:
  const Status why_;
};

struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Handle() : multi(Curl().multi_init()), easy(Curl().easy_init()) {}
  ~Handle() {
    if (easy != nullptr) Curl().easy_cleanup(easy);
    if (multi != nullptr) Curl().multi_cleanup(multi);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

class CurlTransport;

// One request and its answer.
class Exchange {
 public:
  Exchange(std::shared_ptr<CurlTransport> owner, std::unique_ptr<Handle> handle, const Request& req,
           std::chrono::milliseconds stall, size_t max_buffered)
      : owner_(std::move(owner)),
        handle_(std::move(handle)),
        describe_(req.Describe()),
        body_(req.body),
        body_stream_(req.body_stream),
        body_length_(req.BodyLength()),
        stall_(stall),
        max_buffered_(max_buffered) {
    errbuf_[0] = '\0';
  }
  ~Exchange();

  Status Start(const Request& req, const struct TransportOptions& opts, CURLSH* share);
  // Drives the transfer until the status line and headers are in.
  Status WaitHeaders();
  Result<size_t> Read(char* buf, size_t n);

  int status() const { return status_; }
  Headers TakeHeaders() { return std::move(headers_); }
  const std::string& describe() const { return describe_; }

 private:
  static size_t OnHeader(char* data, size_t size, size_t count, void* self);
  static size_t OnWrite(char* data, size_t size, size_t count, void* self);
  static size_t OnRead(char* buf, size_t size, size_t count, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);

  template <typename Ready>
  void Pump(Ready ready);
  void CollectDone();
  void Fail(Status s);
  // The outcome once the transfer has ended: OK or why it failed.
  Status Outcome() const;
  size_t Buffered() const { return pending_.size() - pending_pos_; }

  std::shared_ptr<CurlTransport> owner_;
  std::unique_ptr<Handle> handle_;
  const std::string describe_;
  const std::string body_;
  ReadStream* const body_stream_;
  const int64_t body_length_;
  size_t body_pos_ = 0;    // of body_
  int64_t body_sent_ = 0;  // of body_stream_
  const std::chrono::milliseconds stall_;
  const size_t max_buffered_;

  curl_slist* header_list_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE];
  bool attached_ = false;
  bool headers_done_ = false;
  bool done_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  Status failure_;
  int status_ = 0;
  Headers headers_;
  std::string pending_;
  size_t pending_pos_ = 0;
  Clock::time_point last_progress_ = Clock::now();
};

class CurlBody final : public ReadStream {
 public:
  CurlBody(std::unique_ptr<Exchange> ex, std::optional<int64_t> length)
      : ex_(std::move(ex)), length_(length) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (!ex_) return IOError("read: answer body already closed");
    return ex_->Read(buf, n);
  }
  Status Close() override {
    ex_.reset();
    return Status::OK();
  }
  std::optional<int64_t> Length() const override { return length_; }

 private:
  std::unique_ptr<Exchange> ex_;
  std::optional<int64_t> length_;
};

class CurlTransport final : public Transport, public std::enable_shared_from_this<CurlTransport> {
 public:
  explicit CurlTransport(TransportOptions opts) : opts_(std::move(opts)) {
    share_ = Curl().share_init();
    Curl().share_setopt(share_, CURLSHOPT_LOCKFUNC, &CurlTransport::Lock);
    Curl().share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &CurlTransport::Unlock);
    Curl().share_setopt(share_, CURLSHOPT_USERDATA, this);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    Curl().share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~CurlTransport() override {
    idle_.clear();  // every easy handle leaves the share before it goes
    Curl().share_cleanup(share_);
  }

  Result<Response> Send(const Request& req) override {
    std::unique_ptr<Handle> handle = Acquire();
    if (handle->multi == nullptr || handle->easy == nullptr) {
      return Status(StatusCode::kUnavailable, req.Describe() + ": cannot create a libcurl handle");
    }
    const auto stall = req.stall_timeout.count() > 0 ? req.stall_timeout : opts_.stall_timeout;
    auto ex = std::make_unique<Exchange>(shared_from_this(), std::move(handle), req, stall,
                                         opts_.max_buffered);
    VESK_RETURN_IF_ERROR(ex->Start(req, opts_, share_));
    VESK_RETURN_IF_ERROR(ex->WaitHeaders());
    Response resp;
    resp.status = ex->status();
    resp.headers = ex->TakeHeaders();
    std::optional<int64_t> length;
    if (req.method != "HEAD") {
      if (auto cl = resp.headers.Get("Content-Length")) {
        char* end = nullptr;
        const long long v = std::strtoll(cl->c_str(), &end, 10);
        if (end != cl->c_str() && *end == '\0' && v >= 0) length = v;
      }
    } else {
      length = 0;
    }
    resp.body = std::make_unique<CurlBody>(std::move(ex), length);
    return resp;
  }

  void Release(std::unique_ptr<Handle> h) {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < opts_.max_idle) idle_.push_back(std::move(h));
  }

 private:
  std::unique_ptr<Handle> Acquire() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        // Most recently used first: it is the one most likely to hold a
        // live connection.
        auto h = std::move(idle_.back());
        idle_.pop_back();
        return h;
      }
    }
    return std::make_unique<Handle>();
  }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<CurlTransport*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<CurlTransport*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = 16;
  const TransportOptions opts_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

Exchange::~Exchange() {
  if (attached_) Curl().multi_remove_handle(handle_->multi, handle_->easy);
  if (header_list_ != nullptr) Curl().slist_free_all(header_list_);
  if (handle_) {
    // Drop every pointer into this exchange before the handle is reused.
    Curl().easy_reset(handle_->easy);
    owner_->Release(std::move(handle_));
  }
}

Status Exchange::Start(const Request& req, const TransportOptions& opts, CURLSH* share) {
  CURL* e = handle_->easy;
  Curl().easy_reset(e);
  const std::string url = req.Url();
  Curl().easy_setopt(e, CURLOPT_SHARE, share);
  Curl().easy_setopt(e, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);  // keys may hold "." and ".." segments
  Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(e, CURLOPT_NOPROXY, opts.no_proxy.c_str());
  Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  Curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts.connect_timeout.count()));
  Curl().easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  Curl().easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
  Curl().easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
  Curl().easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  Curl().easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts.ca_file.empty()) Curl().easy_setopt(e, CURLOPT_CAINFO, opts.ca_file.c_str());
  Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  Curl().easy_setopt(e, CURLOPT_HEADERDATA, this);
  Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  Curl().easy_setopt(e, CURLOPT_WRITEDATA, this);

  const bool sends_body = req.HasBody() || req.method == "PUT" || req.method == "POST";
  if (req.method == "GET" && !req.HasBody()) {
    Curl().easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (sends_body && body_stream_ == nullptr) {
    // Bytes in memory go as POSTFIELDS: libcurl sends a small body in the
    // same packet as the headers (one wake-up of the server instead of two)
    // and resends it by itself on a reused connection that turned out dead.
    // The method stays the request's (CUSTOMREQUEST above).
    Curl().easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    Curl().easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
  } else if (sends_body) {
    // Streams go with UPLOAD: libcurl pulls them from the read callback.
    Curl().easy_setopt(e, CURLOPT_UPLOAD, 1L);
    Curl().easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
    Curl().easy_setopt(e, CURLOPT_READDATA, this);
    Curl().easy_setopt(e, CURLOPT_SEEKFUNCTION, &Exchange::OnSeek);
    Curl().easy_setopt(e, CURLOPT_SEEKDATA, this);
    if (body_length_ >= 0) {
      Curl().easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body_length_));
    }
  }

  for (const auto& h : req.headers.fields()) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    header_list_ = Curl().slist_append(header_list_, line.c_str());
  }
  // No 100-continue round trip, and no headers the caller did not ask for.
  header_list_ = Curl().slist_append(header_list_, "Expect:");
  if (!req.headers.Has("Accept")) header_list_ = Curl().slist_append(header_list_, "Accept:");
  // POSTFIELDS would add a form content type of its own.
  if (sends_body && !req.headers.Has("Content-Type")) {
    header_list_ = Curl().slist_append(header_list_, "Content-Type:");
  }
  Curl().easy_setopt(e, CURLOPT_HTTPHEADER, header_list_);

  if (Curl().multi_add_handle(handle_->multi, e) != CURLM_OK) {
    return Status(StatusCode::kUnavailable, describe_ + ": cannot start the transfer");
  }
  attached_ = true;
  return Status::OK();
}

size_t Exchange::OnHeader(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const size_t n = size * count;
  ex->last_progress_ = Clock::now();
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line (after "100 Continue", or a retry by libcurl on a
    // fresh connection) starts a new header block.
    ex->headers_.clear();
    const auto sp = line.find(' ');
    ex->status_ =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  if (line.empty()) {
    if (ex->status_ >= 200) ex->headers_done_ = true;
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex->headers_.Add(std::string(line.substr(0, colon)), std::string(value));
  }
  return n;
}

size_t Exchange::OnWrite(char* data, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const size_t n = size * count;
  ex->last_progress_ = Clock::now();
  if (ex->Buffered() >= ex->max_buffered_) {
    ex->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the data and hands it over again
  }
  if (ex->pending_pos_ > 0 && ex->pending_pos_ == ex->pending_.size()) {
    ex->pending_.clear();
    ex->pending_pos_ = 0;
  }
  ex->pending_.append(data, n);
  return n;
}

size_t Exchange::OnRead(char* buf, size_t size, size_t count, void* self) {
  auto* ex = static_cast<Exchange*>(self);
  const size_t n = size * count;
  ex->last_progress_ = Clock::now();
  if (ex->body_stream_ == nullptr) {
    const size_t k = std::min(n, ex->body_.size() - ex->body_pos_);
    std::memcpy(buf, ex->body_.data() + ex->body_pos_, k);
    ex->body_pos_ += k;
    return k;
  }
  size_t want = n;
  if (ex->body_length_ >= 0) {
    want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(n), ex->body_length_ - ex->body_sent_));
    if (want == 0) return 0;
  }
  Result<size_t> got = ex->body_stream_->Read(buf, want);
  if (!got.ok()) {
    ex->failure_ = got.status().WithContext(ex->describe_ + ": reading the request body");
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 && ex->body_length_ >= 0 && ex->body_sent_ < ex->body_length_) {
    ex->failure_ = IOError(fmt::format("{}: the request body ended after {} of {} bytes",
                                       ex->describe_, ex->body_sent_, ex->body_length_));
    return CURL_READFUNC_ABORT;
  }
  ex->body_sent_ += static_cast<int64_t>(*got);
  return *got;
}

int Exchange::OnSeek(void* self, curl_off_t offset, int origin) {
  // libcurl rewinds when it must send the request again (a kept connection
  // that the server had closed); only a rewind to the start is possible.
  auto* ex = static_cast<Exchange*>(self);
  if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  if (ex->body_stream_ == nullptr) {
    ex->body_pos_ = 0;
    return CURL_SEEKFUNC_OK;
  }
  if (!ex->body_stream_->Rewind().ok()) return CURL_SEEKFUNC_CANTSEEK;
  ex->body_sent_ = 0;
  return CURL_SEEKFUNC_OK;
}

void Exchange::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = Curl().multi_info_read(handle_->multi, &left)) {
    if (msg->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

void Exchange::Fail(Status s) {
  if (failure_.ok()) failure_ = std::move(s);
  done_ = true;
}

template <typename Ready>
void Exchange::Pump(Ready ready) {
  // The stall clock only runs while somebody waits for this exchange.
  last_progress_ = Clock::now();
  while (!done_ && !ready()) {
    int running = 0;
    const CURLMcode mc = Curl().multi_perform(handle_->multi, &running);
    if (mc != CURLM_OK) {
      Fail(Status(StatusCode::kUnavailable, describe_ + ": " + Curl().multi_strerror(mc)));
      return;
    }
    CollectDone();
    if (done_ || ready()) return;
    const auto idle = Clock::now() - last_progress_;
    if (idle >= stall_) {
      Fail(Status(StatusCode::kUnavailable, fmt::format("{}: no data moved for {} ms, giving up",
                                                        describe_, stall_.count())));
      return;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stall_ - idle);
    Curl().multi_poll(handle_->multi, nullptr, 0,
                      static_cast<int>(std::clamp<int64_t>(left.count(), 1, 1000)), nullptr);
  }
}

Status Exchange::Outcome() const {
  if (!failure_.ok()) return failure_;
  if (result_ == CURLE_OK) return Status::OK();
  const char* detail = errbuf_[0] != '\0' ? errbuf_ : Curl().easy_strerror(result_);
  return Status(StatusCode::kUnavailable, describe_ + ": " + detail);
}

Status Exchange::WaitHeaders() {
  Pump([this] { return headers_done_; });
  if (headers_done_) return Status::OK();
  Status out = Outcome();
  if (out.ok()) {
    out = Status(StatusCode::kUnavailable,
                 describe_ + ": the connection closed before an answer came");
  }
  return out;
}

Result<size_t> Exchange::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  while (Buffered() == 0) {
    pending_.clear();
    pending_pos_ = 0;
    if (paused_) {
      paused_ = false;
      Curl().easy_pause(handle_->easy, CURLPAUSE_CONT);  // may deliver data at once
      continue;
    }
    if (done_) {
      Status out = Outcome();
      if (!out.ok()) return out.WithContext("reading the answer");
      return size_t{0};
    }
    Pump([this] { return Buffered() > 0 || paused_; });
  }
  const size_t k = std::min(n, Buffered());
  std::memcpy(buf, pending_.data() + pending_pos_, k);
  pending_pos_ += k;
  return k;
}

}  // namespace

std::string CaBundleFromEnv(const EnvLookup& env, CaSettings settings) {
  // AWS_CA_BUNDLE belongs to the AWS tools: a machine that sets it for them
  // must not change whom an Azure or Google client trusts.
  std::vector<const char*> vars = {"SSL_CERT_FILE", "CURL_CA_BUNDLE"};
  if (settings == CaSettings::kAws) vars.insert(vars.begin(), "AWS_CA_BUNDLE");
  for (const char* var : vars) {
    std::string v = EnvOr(env, var);
    if (!v.empty()) return v;
  }
  return "";
}

TransportOptions TransportOptionsFromEnv(const EnvLookup& env, CaSettings settings) {
  TransportOptions opts;
  // Loopback never goes through a proxy (as Go's and Python's HTTP clients
  // behave); names from NO_PROXY are kept.
  opts.no_proxy = "localhost,127.0.0.1,::1";
  for (const char* var : {"NO_PROXY", "no_proxy"}) {
    const std::string v = EnvOr(env, var);
    if (!v.empty()) {
      opts.no_proxy = v + "," + opts.no_proxy;
      break;
    }
  }
  opts.ca_file = CaBundleFromEnv(env, settings);
  return opts;
}

std::shared_ptr<Transport> NewCurlTransport(TransportOptions options) {
  const Result<const curl::Api*>& api = curl::Load();
  if (!api.ok()) return std::make_shared<UnavailableTransport>(api.status());
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> SharedTransport(const TransportOptions& options) {
  using Key = std::tuple<int64_t, int64_t, std::string, size_t, size_t, std::string>;
  static std::mutex* mu = new std::mutex;
  // Never freed: stores made at any time, static ones included, may use it.
  static auto* transports = new std::map<Key, std::shared_ptr<Transport>>;
  const Key key{options.connect_timeout.count(),
                options.stall_timeout.count(),
                options.ca_file,
                options.max_idle,
                options.max_buffered,
                options.no_proxy};
  std::lock_guard<std::mutex> lock(*mu);
  std::shared_ptr<Transport>& t = (*transports)[key];
  if (!t) t = NewCurlTransport(options);
  return t;
}

std::shared_ptr<Transport> DefaultTransport() {
  static const std::shared_ptr<Transport>* transport = new std::shared_ptr<Transport>(
      SharedTransport(TransportOptionsFromEnv(ProcessEnv(), CaSettings::kCommon)));
  return *transport;
}

Result<std::string> ReadBody(Response& response, size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    VESK_ASSIGN_OR_RETURN(size_t n, response.body->Read(buf, sizeof buf));
    if (n == 0) break;
    if (out.size() + n > limit) {
      // The answer is refused whatever closing it says.
      (void)response.body->Close();
      return IOError(fmt::format("answer body larger than {} bytes", limit));
    }
    out.append(buf, n);
  }
  VESK_RETURN_IF_ERROR(response.body->Close());
  return out;
}

}  // namespace vesk::http
