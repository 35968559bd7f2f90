/*
 * Builds the JSON answers to requests and keeps the text of a failure for the request log. Success
 * and error helpers alike end in Write; the error ones first pass through errorResponse, which
 * notes a failed Status in a thread-local string. TakeNotedFailure hands that string over and
 * empties it, so it has to run on the answering thread before that thread's next request, or an
 * old failure would be logged with a newer request.
 */
#include "worker/service/errors.h"

#include <map>

#include <fmt/format.h>

#include "worker/util/encode.h"

namespace vesk::worker {
namespace {

constexpr char kContentType[] = "application/json; charset=utf-8";
// A failure's text in an answer or a log line: a decoder may quote a whole
// token of the body.
constexpr size_t kMaxFailureText = 4 << 10;

thread_local std::string noted_failure;

void Write(RequestContext& ctx, int status, const Json& body) {
  ctx.res.status = status;
  ctx.res.set_content(Compact(body), kContentType);
}

// At most kMaxFailureText bytes of `text`, cut at a character's start, with
// the full size after a cut.
std::string Bounded(const std::string& text) {
  if (text.size() <= kMaxFailureText) return text;
  // Since text is longer than the limit, text[cut] exists. For 5000 bytes with a two-byte
  // character at 4095 and 4096, cut steps back to 4095.
  size_t cut = kMaxFailureText;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}... ({} bytes in all)", std::string_view(text).substr(0, cut), text.size());
}

}  // namespace

const std::map<int, std::string>& errMessages() {
  // Allocated once and not freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const auto* messages = new std::map<int, std::string>{
      {11020, "Session closed, try to login again"},
      {11030, "Error in critical subsystem, try repeating operation after a minute"},
      {11031, "Error in critical subsystem, contact Hosting Support"},
      {11050, "Insufficient credentials, contact realm administrator"},
      {15050, "Error processing request, try repeating operation after a minute"},
  };
  return *messages;
}

Json errDebug(const Status& failure) {
  if (failure.ok()) return nullptr;
  // Status carries its chain of contexts in its message; there is no call
  // stack to add.
  std::string text = Bounded(failure.message());
  return Json{{"message", text}, {"stack", text}};
}

void errorResponse(RequestContext& ctx, int status, const Json& body, const Status& failure) {
  // An OK status leaves an earlier note in place.
  if (!failure.ok()) noted_failure = Bounded(failure.message());
  if (body.is_null()) {
    Write(ctx, status, Json{{"code", status}, {"error", HttpReason(status)}});
    return;
  }
  Write(ctx, status, body);
}

void StatusOK(RequestContext& ctx, const std::string& key, std::optional<Json> value) {
  Json body{{"code", 200}, {"error", ""}};
  // A key without a value still appears, as null; without a key the value is dropped.
  if (!key.empty()) body[key] = value ? std::move(*value) : Json(nullptr);
  Write(ctx, 200, body);
}

void StatusOKBody(RequestContext& ctx, const Json& body) { Write(ctx, 200, body); }

void ErrorResponseDB(RequestContext& ctx, const Status& failure) {
  errorResponse(ctx, 500,
                Json{{"code", 11031}, {"error", errMessages().at(11031)}, {"debug", errDebug(failure)}},
                failure);
}

void ErrorResponseParams(RequestContext& ctx, const Status& failure,
                         const std::vector<std::string>& params) {
  errorResponse(
      ctx, 400,
      Json{{"error", fmt::format("Missing/invalid request params {}", fmt::join(params, ","))},
           {"debug", errDebug(failure)}},
      failure);
}

void ErrorResponseDecoding(RequestContext& ctx, const Status& failure) {
  if (failure.code() == StatusCode::kResourceExhausted) {
    return errorResponse(
        ctx, 413, Json{{"code", 413}, {"error", HttpReason(413)}, {"debug", errDebug(failure)}},
        failure);
  }
  ErrorResponseParams(ctx, failure, {"input json"});
}

std::string TakeNotedFailure() {
  std::string out = std::move(noted_failure);
  // A moved-from string has unspecified contents; clearing it keeps this note from showing up
  // again.
  noted_failure.clear();
  return out;
}

}  // namespace vesk::worker
