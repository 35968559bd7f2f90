// The worker's request parser over whole connections: any bytes, read in
// any pieces, give the same requests as when read at once; each request it
// gives is within the rules it enforces and reads back the same when written
// out plainly; and the answers written for them form a well-framed stream
// (one per request, the last one closing when the connection ends).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vesk/http/message.h"
#include "vesk/http/url.h"
#include "worker/service/http_parser.h"

namespace {

using vesk::worker::HttpRequest;
using vesk::worker::HttpResponse;
using vesk::worker::RequestLimits;
using vesk::worker::RequestParser;
using Step = RequestParser::Step;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Small limits, so that every bound is within reach of short inputs.
RequestLimits Limits() { return {4096, 256, 1024, 16}; }

// What a connection saw: each step but kNeedBytes, with the request's
// fields.
struct Event {
  Step step;
  std::string text;
  bool keep_alive = false;
  bool head_request = false;
};

bool IsFraming(std::string_view name) {
  return vesk::http::EqualsIgnoreCase(name, "Content-Length") ||
         vesk::http::EqualsIgnoreCase(name, "Transfer-Encoding") ||
         vesk::http::EqualsIgnoreCase(name, "Content-Encoding");
}

// A request's fields but those that frame or code its body.
std::string Describe(const HttpRequest& r) {
  std::string s = fmt::format("{} {} {} {}\n", r.method, r.target, r.path, r.version);
  for (const auto& [k, v] : r.headers) {
    if (!IsFraming(k)) s += k + ": " + v + "\n";
  }
  for (const auto& [k, v] : r.params) s += "?" + k + "=" + v + "\n";
  return s + "\n" + r.body;
}

bool IsCtl(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The rules every request the parser gives must follow.
void CheckRequest(const HttpRequest& r, const RequestLimits& limits) {
  Check(!r.method.empty());
  Check(r.version == "HTTP/1.1" || r.version == "HTTP/1.0");
  Check(!r.path.empty() && r.path[0] == '/');
  for (unsigned char c : r.path) Check(c > 0x20 && c < 0x7f);
  for (size_t i = 0; i + 2 < r.path.size(); ++i) {
    if (r.path[i] != '%') continue;
    const std::string e = vesk::http::AsciiLower(r.path.substr(i + 1, 2));
    Check(e != "2f" && e != "00");
  }
  int hosts = 0;
  for (const auto& [k, v] : r.headers) {
    Check(!k.empty());
    for (unsigned char c : k) Check(c > 0x20 && c < 0x7f && c != ':');
    for (unsigned char c : v) Check(!IsCtl(c));
    Check(v.empty() ||
          (v.front() != ' ' && v.front() != '\t' && v.back() != ' ' && v.back() != '\t'));
    hosts += vesk::http::EqualsIgnoreCase(k, "Host");
  }
  Check(hosts <= 1 && (r.version != "HTTP/1.1" || hosts == 1));
  Check(r.body.size() <= limits.max_body_bytes);
}

// Runs a connection over `in`, handed to the parser in pieces whose sizes
// come from `sizes` (cycled; 0 means all that is left).
std::vector<Event> Run(std::string_view in, std::string_view sizes) {
  RequestParser p(Limits());
  std::vector<Event> events;
  size_t at = 0, piece = 0;
  for (;;) {
    const Step step = p.Next();
    if (step == Step::kNeedBytes) {
      if (at == in.size()) break;
      size_t n = sizes.empty() ? 0 : static_cast<unsigned char>(sizes[piece++ % sizes.size()]);
      if (n == 0 || n > in.size() - at) n = in.size() - at;
      p.Push(in.substr(at, n));
      at += n;
      continue;
    }
    Event e{step, "", false, false};
    if (step == Step::kHead) {
      e.text = p.request().method + " " + p.request().path;
    } else if (step == Step::kRequest) {
      CheckRequest(p.request(), Limits());
      e.text = Describe(p.request());
      e.keep_alive = p.keep_alive();
      e.head_request = p.request().method == "HEAD";
    } else {
      Check(p.refusal() >= 400 && p.refusal() <= 599);
      e.text = std::to_string(p.refusal());
    }
    events.push_back(e);
    if (step == Step::kRefuse) break;
    if (step == Step::kRequest) {
      if (!e.keep_alive) break;
      p.Reset();
    }
  }
  return events;
}

// A request written out plainly: its line, its headers but the framing and
// coding ones, its decoded body with a Content-Length.
std::string Plain(const HttpRequest& r) {
  std::string s = r.method + " " + r.target + " " + r.version + "\r\n";
  for (const auto& [k, v] : r.headers) {
    if (!IsFraming(k)) s += k + ": " + v + "\r\n";
  }
  if (!r.body.empty()) s += fmt::format("Content-Length: {}\r\n", r.body.size());
  return s + "\r\n" + r.body;
}

// Each request of `in`, read at once, read back from its plain form.
void CheckPlainForms(std::string_view in) {
  RequestParser p(Limits());
  p.Push(in);
  for (;;) {
    const Step step = p.Next();
    if (step == Step::kHead) continue;
    if (step != Step::kRequest) return;
    const HttpRequest& r = p.request();
    const std::string plain = Plain(r);
    // Only where the plain form keeps within the limits the original kept.
    if (r.headers.size() < Limits().max_headers && plain.size() < Limits().max_header_bytes) {
      RequestParser again(Limits());
      again.Push(plain);
      Step s = again.Next();
      if (s == Step::kHead) s = again.Next();
      Check(s == Step::kRequest);
      Check(Describe(again.request()) == Describe(r));
      Check(!again.buffered());
    }
    if (!p.keep_alive()) return;
    p.Reset();
  }
}

// The answers for a connection's events, then read back strictly.
void CheckAnswers(const std::vector<Event>& events) {
  std::string out;
  size_t answers = 0;
  bool closing = false;
  std::vector<bool> head_only;
  for (const Event& e : events) {
    if (e.step == Step::kHead) continue;
    HttpResponse res;
    bool keep_alive = false;
    if (e.step == Step::kRequest) {
      res.set_content(e.text.substr(0, e.text.find('\n')), "text/plain");
      keep_alive = e.keep_alive;
    } else {
      res.status = std::atoi(e.text.c_str());
      res.set_content(fmt::format(R"({{"code":{}}})", res.status), "application/json");
    }
    out += vesk::worker::FormatResponseHead(res, keep_alive);
    if (!e.head_request) out += res.body;
    head_only.push_back(e.head_request);
    ++answers;
    closing = !keep_alive;
  }
  std::string_view s = out;
  for (size_t i = 0; i < answers; ++i) {
    const size_t end = s.find("\r\n\r\n");
    Check(end != std::string_view::npos);
    std::string_view head = s.substr(0, end + 2);
    s.remove_prefix(end + 4);
    Check(head.substr(0, 9) == "HTTP/1.1 ");
    const size_t line_end = head.find("\r\n");
    head.remove_prefix(line_end + 2);
    size_t length = SIZE_MAX;
    std::string connection;
    while (!head.empty()) {
      const size_t nl = head.find("\r\n");
      const std::string_view field = head.substr(0, nl);
      head.remove_prefix(nl + 2);
      const size_t colon = field.find(':');
      Check(colon != std::string_view::npos && colon > 0);
      for (unsigned char c : field) Check(!IsCtl(c));
      const std::string_view name = field.substr(0, colon);
      const std::string value(vesk::http::TrimBlanks(field.substr(colon + 1)));
      if (vesk::http::EqualsIgnoreCase(name, "Content-Length")) length = std::stoull(value);
      if (vesk::http::EqualsIgnoreCase(name, "Connection")) connection = value;
    }
    Check(length != SIZE_MAX);
    Check(connection == (i + 1 == answers && closing ? "close" : "keep-alive"));
    if (!head_only[i]) {
      Check(s.size() >= length);
      s.remove_prefix(length);
    }
  }
  Check(s.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // The first line of the input (up to 8 bytes) gives the piece sizes.
  std::string_view sizes;
  const size_t nl = all.find('\n');
  if (nl != std::string_view::npos && nl <= 8) {
    sizes = all.substr(0, nl);
    all.remove_prefix(nl + 1);
  }
  const std::vector<Event> whole = Run(all, {});
  const std::vector<Event> pieces = Run(all, sizes);
  const std::vector<Event> bytes = Run(all, std::string_view("\x01", 1));
  // A connection read in pieces may have seen less by the time the input
  // ends; what it saw is what the whole read saw.
  for (const std::vector<Event>* other : {&pieces, &bytes}) {
    Check(other->size() == whole.size());
    for (size_t i = 0; i < whole.size(); ++i) {
      Check((*other)[i].step == whole[i].step && (*other)[i].text == whole[i].text &&
            (*other)[i].keep_alive == whole[i].keep_alive);
    }
  }
  CheckPlainForms(all);
  CheckAnswers(whole);
  return 0;
}
