/*
 * Turns the bytes of a connection into HTTP/1.x requests as they arrive, and formats response
 * heads. Push appends to buf_, and Next runs a state machine from pos_ until it needs bytes, has
 * read a head, has a whole request or refuses. The request line and fields are checked as they are
 * read, Head then settles how the body is framed, and body bytes pass through a BodyDecoder into
 * req_.body. The parsing helpers return 0 to go on or the HTTP status to refuse with, which Next
 * hands to Fail. A finished request must be picked up before Reset, which clears it but keeps the
 * unread bytes.
 */
#include "worker/service/http_parser.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "vesk/http/message.h"
#include "vesk/http/url.h"

namespace vesk::worker {
namespace {

// A chunk-size line: the size, its extensions and their values.
constexpr size_t kMaxChunkLine = 4 << 10;
// Significant hex digits of a chunk size: sizes past 2^60 are refused as too
// large before they can overflow.
constexpr size_t kMaxChunkDigits = 15;

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  // strchr also matches the terminating NUL of its string, so NUL is ruled out first.
  return c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// field-vchar, SP and HTAB (RFC 9110 5.5): no control byte, no DEL.
bool IsFieldValue(std::string_view v) {
  // Bytes from 0x80 up pass; the unsigned cast keeps them from comparing as negative and failing
  // the 0x20 test.
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated list (RFC 9110 5.6.1), blanks around
// them dropped, empty ones skipped.
template <typename F>
void ForEachElement(std::string_view list, F&& f) {
  // "gzip, ,br" yields "gzip" and "br". Each element is a view into the list, so a callback that
  // keeps one has to copy it.
  while (true) {
    const size_t comma = list.find(',');
    std::string_view e = TrimOws(list.substr(0, comma));
    if (!e.empty()) f(e);
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// A path as sent: percent escapes well formed, none of them standing for
// "/" (a front rule on "/a/b" must not be passed by "/a%2Fb") or NUL.
bool PathAllowed(std::string_view path) {
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    // Two characters must follow the percent sign: in "/a%2" it sits at 2 and the size is 4, so
    // the path is refused.
    if (i + 2 >= path.size()) return false;
    const int hi = HexValue(path[i + 1]), lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const int c = hi * 16 + lo;
    if (c == '/' || c == 0) return false;
    // Steps over both digits, so escapes are decoded one level deep: "%252F" is "%25" followed by
    // the plain characters "2F", and passes.
    i += 2;
  }
  return true;
}

// Host's value (RFC 9110 7.2): uri-host [":" port], possibly empty.
bool HostAllowed(std::string_view host) {
  // Checks characters only, and an empty value passes. NUL must already be refused by the caller,
  // since strchr would match it; RequestLine and FieldLine both do so before this runs.
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::strchr("-._~%!$&'()*+,;=:[]", c) != nullptr;
  });
}

void ParseQuery(std::string_view query, HttpRequest& req) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query is split before anything is decoded, so an escaped "&" or "=" stays inside its key
    // or value. "a=1&&b" gives a with "1" and b with an empty value.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = http::UriDecode(pair.substr(0, eq), true);
    std::string value =
        eq == std::string_view::npos ? std::string() : http::UriDecode(pair.substr(eq + 1), true);
    req.params.emplace(std::move(key), std::move(value));
  }
}

// A quoted-string (RFC 9110 5.6.4) at the start of s; its length, or npos.
size_t QuotedStringLength(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::string_view::npos;
  for (size_t i = 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      // A backslash must have a character to escape. The escaped one is skipped here, so an
      // escaped quote does not end the string: "a\"b" with its outer quotes has length 6.
      if (++i == s.size()) return std::string_view::npos;
      const auto q = static_cast<unsigned char>(s[i]);
      if (q != '\t' && (q < 0x20 || q == 0x7f)) return std::string_view::npos;
      continue;
    }
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return std::string_view::npos;
  }
  return std::string_view::npos;
}

size_t TokenLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  return n;
}

// chunk-ext (RFC 9112 7.1.1): *( BWS ";" BWS name [ BWS "=" BWS value ] ),
// nothing after it: blanks only before a ";" or an "=" and after either.
bool ChunkExtensionsAllowed(std::string_view s) {
  auto skip_blanks = [&](size_t i) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    return i;
  };
  size_t i = 0;
  while (i < s.size()) {
    i = skip_blanks(i);
    // Blanks at the end of the line also land here, as no ";" follows them.
    if (i == s.size() || s[i] != ';') return false;
    i = skip_blanks(i + 1);
    const size_t name = TokenLength(s.substr(i));
    if (name == 0) return false;
    i += name;
    const size_t eq = skip_blanks(i);
    // A name without a value leaves i right after the name, not after the blanks, so the next
    // round checks that a ";" follows them. In ";a=1 ;b" the first round ends at 4, the second
    // finds ";" at 5 and ends at 7, the full size.
    if (eq == s.size() || s[eq] != '=') continue;
    i = skip_blanks(eq + 1);
    const std::string_view rest = s.substr(i);
    const size_t value =
        !rest.empty() && rest.front() == '"' ? QuotedStringLength(rest) : TokenLength(rest);
    // Zero means nothing usable follows the "=". An empty quoted string is still a value, because
    // its length counts both quotes and is 2.
    if (value == 0 || value == std::string_view::npos) return false;
    i += value;
  }
  return true;
}

}  // namespace

bool HttpRequest::has_param(std::string_view key) const {
  return params.find(std::string(key)) != params.end();
}

// A missing key and an empty value look the same here; has_param tells them apart.
std::string HttpRequest::get_param_value(std::string_view key) const {
  auto it = params.find(std::string(key));
  return it == params.end() ? std::string() : it->second;
}

// The first match wins when a field is repeated. The view points into headers, so it must not
// outlive the request or a change to that list.
std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

std::string_view HttpReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // Unlisted codes are split at 500 only, so the status line still gets a reason: 502 reads
      // "Server Error", 409 "Client Error".
      return status >= 500 ? "Server Error" : "Client Error";
  }
}

std::string FormatResponseHead(const HttpResponse& res, bool keep_alive) {
  std::string head;
  head.reserve(128 + res.content_type.size());
  const fmt::format_int status(res.status), length(res.body.size());
  head += "HTTP/1.1 ";
  head.append(status.data(), status.size());
  head += ' ';
  head += HttpReason(res.status);
  if (!res.content_type.empty()) {
    head += "\r\nContent-Type: ";
    head += res.content_type;
  }
  // The length comes from res.body as it is now, so the body must not change between this call and
  // sending it, or the client would misjudge where the next response starts.
  head += "\r\nContent-Length: ";
  head.append(length.data(), length.size());
  head += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return head;
}

RequestParser::RequestParser(RequestLimits limits) : limits_(limits) {}
RequestParser::~RequestParser() = default;

void RequestParser::Push(std::string_view bytes) {
  // Consumed bytes are dropped when nothing else is left or when they exceed 64 KiB, which avoids
  // shifting the buffer on each push. scanned_ counts from pos_, so it stays right after the
  // erase. Views handed out by Line do not survive this call.
  if (pos_ > 0 && (pos_ == buf_.size() || pos_ > (64 << 10))) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

// buf_, pos_ and scanned_ are left alone: a client may have sent the start of its next request
// along with this one.
void RequestParser::Reset() {
  req_ = HttpRequest();
  state_ = State::kStart;
  refusal_ = 0;
  header_bytes_ = 0;
  remaining_ = 0;
  framed_bytes_ = 0;
  chunked_ = false;
  expects_continue_ = false;
  keep_alive_ = false;
  head_reported_ = false;
  decoder_.reset();
}

RequestParser::LineEnd RequestParser::Line(size_t max, std::string_view* line) {
  // Starts past the bytes searched by earlier calls, so a line arriving in small pieces is not
  // scanned again from its start.
  const size_t nl = buf_.find('\n', pos_ + scanned_);
  if (nl == std::string::npos) {
    // The extra byte leaves room for a CR whose LF has not arrived. With max 0, a lone CR waits
    // for more, while two bytes without an LF are too long.
    if (buf_.size() - pos_ > max + 1) return LineEnd::kTooLong;
    scanned_ = buf_.size() - pos_;
    return LineEnd::kNeedMore;
  }
  // The nl > pos_ test keeps an LF at the very start from pairing with a CR that belongs to bytes
  // already consumed.
  const bool crlf = nl > pos_ && buf_[nl - 1] == '\r';
  const size_t len = nl - pos_ - (crlf ? 1 : 0);
  // Too long before anything else: a reader given fewer bytes at a time
  // finds that first.
  if (len > max) return LineEnd::kTooLong;
  // A bare LF ends no line: a reader that took it as one would see other
  // fields than a reader that does not.
  if (!crlf) return LineEnd::kBad;
  *line = std::string_view(buf_).substr(pos_, len);
  pos_ = nl + 1;
  scanned_ = 0;
  return LineEnd::kLine;
}

// The failed state sticks: Next keeps returning kRefuse until Reset. The connection cannot be
// kept, because the start of a following request is no longer known.
RequestParser::Step RequestParser::Fail(int status) {
  refusal_ = status;
  state_ = State::kFailed;
  keep_alive_ = false;
  return Step::kRefuse;
}

int RequestParser::RequestLine(std::string_view line) {
  // Visible ASCII and the two separating spaces only: a bare CR, NUL or
  // any other control byte ends here.
  if (!std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) {
    return 400;
  }
  const size_t sp1 = line.find(' ');
  // Carries npos over when there is no first space, so the next test covers both cases. Exactly
  // two spaces may occur: "GET  / HTTP/1.1" has three and is refused.
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return 400;
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return 400;
  if (version != "HTTP/1.1" && version != "HTTP/1.0") {
    // The size test comes first and makes the indexed reads valid. "HTTP/2.0" is well formed and
    // gets 505, "HTTP/11" gets 400.
    const bool well_formed = version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
                             std::isdigit(static_cast<unsigned char>(version[5])) &&
                             version[6] == '.' &&
                             std::isdigit(static_cast<unsigned char>(version[7]));
    return well_formed ? 505 : 400;
  }
  if (target.find('#') != std::string_view::npos) return 400;

  // origin-form, or absolute-form (which a server must accept, RFC 9112
  // 3.2.2); the Host header is then not what names the resource, and it is
  // not used here in either case.
  std::string_view rest = target;
  if (target[0] != '/') {
    size_t scheme = StartsWithIgnoreCase(target, "http://")    ? 7
                    : StartsWithIgnoreCase(target, "https://") ? 8
                                                               : 0;
    if (scheme == 0) return 400;
    rest = target.substr(scheme);
    const size_t end = rest.find_first_of("/?");
    const std::string_view authority = rest.substr(0, end);
    if (authority.empty() || authority.find('@') != std::string_view::npos ||
        !HostAllowed(authority)) {
      return 400;
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  const size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  if (!PathAllowed(path)) return 400;
  // req_ is filled in only once the whole line has passed. The path keeps its percent escapes as
  // sent, while ParseQuery decodes keys and values.
  req_.method = method;
  req_.target = target;
  req_.version = version;
  req_.path = path.empty() ? std::string("/") : std::string(path);
  if (q != std::string_view::npos) ParseQuery(rest.substr(q + 1), req_);
  return 0;
}

// The line must not be empty, as front() needs a character; Next takes an empty line as the end of
// the section before calling this.
int RequestParser::FieldLine(std::string_view line, bool trailer) {
  // obs-fold: refused rather than joined (RFC 9112 5.2).
  if (IsBlank(line.front())) return 400;
  // The first colon divides the line, so a value may hold more of them: "Host: a:80" has the value
  // "a:80".
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return 400;
  // No blank between the name and the colon (RFC 9112 5.1).
  const std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return 400;
  const std::string_view value = TrimOws(line.substr(colon + 1));
  if (!IsFieldValue(value)) return 400;
  // Trailers are read and dropped: none of them may frame or route.
  if (!trailer) req_.headers.emplace_back(std::string(name), std::string(value));
  return 0;
}

// Runs once, after the blank line that ends the fields. It gathers the framing fields in one pass
// and judges them together afterwards, since their order in the request is free, then picks the
// state that reads the body.
int RequestParser::Head() {
  const size_t cap = limits_.max_body_bytes;
  int hosts = 0;
  bool has_length = false, has_te = false, close = false, keep_alive = false, expect = false;
  uint64_t length = 0;
  std::vector<std::string> te, ce;
  // The lambdas below cannot return from Head, so they leave their status here for the check after
  // the loop.
  int bad = 0;
  for (const auto& [k, v] : req_.headers) {
    if (http::EqualsIgnoreCase(k, "Host")) {
      ++hosts;
      if (!HostAllowed(v)) return 400;
    } else if (http::EqualsIgnoreCase(k, "Content-Length")) {
      // Eighteen digits fit in 64 bits, so with the digit and empty checks stoull cannot throw.
      if (v.empty() || v.size() > 18 ||
          !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return 400;
      }
      const uint64_t n = std::stoull(v);
      // Repeated lengths must agree.
      if (has_length && n != length) return 400;
      length = n;
      has_length = true;
    } else if (http::EqualsIgnoreCase(k, "Transfer-Encoding")) {
      has_te = true;
      // Repeated fields add to the same list, so two "chunked" lines count as chunked applied
      // twice, just like one line naming it twice.
      ForEachElement(v, [&](std::string_view e) { te.push_back(http::AsciiLower(e)); });
    } else if (http::EqualsIgnoreCase(k, "Connection")) {
      ForEachElement(v, [&](std::string_view e) {
        if (!IsToken(e)) bad = 400;
        close = close || http::EqualsIgnoreCase(e, "close");
        keep_alive = keep_alive || http::EqualsIgnoreCase(e, "keep-alive");
      });
    } else if (http::EqualsIgnoreCase(k, "Content-Encoding")) {
      ForEachElement(v, [&](std::string_view e) {
        std::string coding = http::AsciiLower(e);
        if (coding != "identity") ce.push_back(std::move(coding));
      });
    } else if (http::EqualsIgnoreCase(k, "Expect")) {
      expect = http::EqualsIgnoreCase(v, "100-continue");
    }
  }
  if (bad) return bad;
  // Exactly one Host on HTTP/1.1 (RFC 9112 3.2), never more than one.
  if (hosts > 1 || (req_.version == "HTTP/1.1" && hosts != 1)) return 400;
  // A body framed two ways is how requests are smuggled past proxies.
  if (has_te && has_length) return 400;
  if (has_te) {
    if (te.empty()) return 400;
    for (const std::string& coding : te) {
      // Unknown codings are reported before the count is judged: "gzip, chunked" gets 501,
      // "chunked, chunked" gets 400.
      if (coding != "chunked") return 501;
    }
    // chunked applied twice.
    if (te.size() > 1) return 400;
    chunked_ = true;
  }
  // Refuses by the declared size before any body byte is read. It also keeps the later cast to
  // size_t exact, as cap is a size_t itself.
  if (has_length && length > cap) return 413;
  if (ce.size() > 1) return 415;
  // Made for requests without a body too, because Finish uses it unconditionally. The cap here
  // bounds the decoded size, which the checks on framed sizes do not cover.
  decoder_ = std::make_unique<BodyDecoder>(cap);
  if (!decoder_->Start(ce.empty() ? std::string_view() : std::string_view(ce[0]))) return 415;

  if (req_.version == "HTTP/1.1") {
    // HTTP/1.1 stays open unless told to close; HTTP/1.0 closes unless asked to stay, and "close"
    // wins when both options appear.
    keep_alive_ = !close;
  } else {
    keep_alive_ = keep_alive && !close;
  }
  // An HTTP/1.0 message with Transfer-Encoding has faulty framing as far as
  // any 1.0 hop is concerned: the connection ends after it (RFC 9112 6.1).
  if (has_te && req_.version != "HTTP/1.1") keep_alive_ = false;
  // Without a body to wait for there is nothing to continue, so the expectation is dropped.
  expects_continue_ = expect && req_.version == "HTTP/1.1" && (chunked_ || length > 0);
  if (chunked_) {
    state_ = State::kChunkSize;
  } else if (length > 0) {
    remaining_ = static_cast<size_t>(length);
    state_ = State::kBody;
  } else {
    // Moves straight to kDone. Next still reports kHead for this call and kRequest on the
    // following one.
    return Finish();
  }
  return 0;
}

// The slice may end anywhere, even inside a compressed symbol, since the decoder keeps its state
// between calls.
int RequestParser::Body(std::string_view raw) {
  if (decoder_->Add(raw)) return 0;
  return decoder_->too_large() ? 413 : 400;
}

int RequestParser::ChunkLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == '0') ++i;
  // Leading zeros do not count toward the digit limit. "001a" has two, then gives 1 * 16 + 10 =
  // 26.
  const size_t zeros = i;
  size_t size = 0;
  for (; i < line.size() && HexValue(line[i]) >= 0; ++i) {
    if (i - zeros >= kMaxChunkDigits) return 413;
    size = size * 16 + static_cast<size_t>(HexValue(line[i]));
  }
  // No digit at all. A plain "0" leaves i at 1 and goes on as the last chunk.
  if (i == 0) return 400;
  if (!ChunkExtensionsAllowed(line.substr(i))) return 400;
  remaining_ = size;
  // Counts the bytes as sent, before decoding. With a cap of 100 and 60 bytes framed so far, a
  // chunk of "32" (50 bytes) makes 110 and is refused before its data is read.
  if (size > limits_.max_body_bytes || framed_bytes_ + size > limits_.max_body_bytes) return 413;
  framed_bytes_ += size;
  if (size == 0) {
    state_ = State::kTrailers;
    // Trailers get a byte budget of their own instead of what the header fields left over.
    header_bytes_ = 0;
  } else {
    state_ = State::kChunkData;
  }
  return 0;
}

int RequestParser::Finish() {
  // The decoder has to confirm that its stream is complete before the body is taken, or a
  // truncated upload would pass as a whole one.
  if (!decoder_->Finish()) return decoder_->too_large() ? 413 : 400;
  req_.body = decoder_->Take();
  state_ = State::kDone;
  return 0;
}

// After kNeedBytes the caller pushes more and calls again. kHead comes once per request, before
// body bytes are decoded, which is the moment to answer an expected 100-continue.
RequestParser::Step RequestParser::Next() {
  std::string_view line;
  for (;;) {
    switch (state_) {
      case State::kStart: {
        const LineEnd e = Line(limits_.max_request_line, &line);
        if (e == LineEnd::kNeedMore) return Step::kNeedBytes;
        if (e != LineEnd::kLine) return Fail(e == LineEnd::kTooLong ? 414 : 400);
        // Empty lines before a request are tolerated (RFC 9112 2.2).
        if (line.empty()) continue;
        if (int st = RequestLine(line)) return Fail(st);
        state_ = State::kHeaders;
        continue;
      }
      case State::kHeaders:
      case State::kTrailers: {
        const bool trailer = state_ == State::kTrailers;
        const LineEnd e = Line(limits_.max_header_bytes, &line);
        if (e == LineEnd::kNeedMore) return Step::kNeedBytes;
        if (e != LineEnd::kLine) return Fail(e == LineEnd::kTooLong ? 431 : 400);
        if (line.empty()) {
          if (trailer) {
            if (int st = Finish()) return Fail(st);
            continue;
          }
          if (int st = Head()) return Fail(st);
          head_reported_ = true;
          return Step::kHead;
        }
        // The two bytes are the CRLF that Line removed. Line bounds a single line, this sum bounds
        // the whole section: "Host: a" adds 9.
        header_bytes_ += line.size() + 2;
        if (header_bytes_ > limits_.max_header_bytes) return Fail(431);
        // Tested before the field is added, so the list never grows past the limit. Trailers are
        // not stored and count by bytes only.
        if (!trailer && req_.headers.size() >= limits_.max_headers) return Fail(431);
        if (int st = FieldLine(line, trailer)) return Fail(st);
        continue;
      }
      case State::kBody:
      case State::kChunkData: {
        if (remaining_ > 0) {
          // Takes what has arrived but never more than the body has left, so bytes of a following
          // request stay in buf_.
          const size_t take = std::min(remaining_, buf_.size() - pos_);
          if (take == 0) return Step::kNeedBytes;
          if (int st = Body(std::string_view(buf_).substr(pos_, take))) return Fail(st);
          pos_ += take;
          remaining_ -= take;
          if (remaining_ > 0) return Step::kNeedBytes;
        }
        if (state_ == State::kChunkData) {
          state_ = State::kChunkDataEnd;
        } else if (int st = Finish()) {
          return Fail(st);
        }
        continue;
      }
      case State::kChunkDataEnd: {
        // The CRLF right after the chunk's data, nothing else.
        const LineEnd e = Line(0, &line);
        if (e == LineEnd::kNeedMore) return Step::kNeedBytes;
        // Too many bytes here mean the chunk's data did not match its size, so this is a malformed
        // request and not an oversized one.
        if (e != LineEnd::kLine) return Fail(400);
        state_ = State::kChunkSize;
        continue;
      }
      case State::kChunkSize: {
        const LineEnd e = Line(kMaxChunkLine, &line);
        if (e == LineEnd::kNeedMore) return Step::kNeedBytes;
        if (e != LineEnd::kLine) return Fail(400);
        if (int st = ChunkLine(line)) return Fail(st);
        continue;
      }
      case State::kDone:
        // The state stays kDone, so further calls repeat this answer until Reset, and buffered
        // bytes of the next request are not touched.
        return Step::kRequest;
      case State::kFailed:
        return Step::kRefuse;
    }
  }
}

}  // namespace vesk::worker
