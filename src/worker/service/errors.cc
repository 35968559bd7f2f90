/*
 * Builds the JSON answers of the request handlers and remembers why a request failed. The success
 * helpers write straight to the response, while the error helpers go through errorResponse, which
 * first stores the failure's message in a thread-local note. TakeNotedFailure hands that note over
 * and empties it, so it has to run on the thread that answered, after the answer and before that
 * thread's next request.
 */
#include "worker/service/errors.h"

#include <map>

#include <fmt/format.h>

#include "worker/util/encode.h"

namespace vesk::worker {
namespace {

constexpr char kContentType[] = "application/json; charset=utf-8";

thread_local std::string noted_failure;

void Write(RequestContext& ctx, int status, const Json& body) {
  ctx.res.status = status;
  ctx.res.set_content(Compact(body), kContentType);
}

}  // namespace

const std::string& errMessage(int code) {
  static const std::map<int, std::string> kMessages = {
      {11020, "Session closed, try to login again"},
      {11030, "Error in critical subsystem, try repeating operation after a minute"},
      {11031, "Error in critical subsystem, contact Hosting Support"},
      {11050, "Insufficient credentials, contact realm administrator"},
      {15050, "Error processing request, try repeating operation after a minute"},
  };
  // Static, so the reference returned for an unknown code stays valid.
  static const std::string kNone;
  auto it = kMessages.find(code);
  return it == kMessages.end() ? kNone : it->second;
}

Json errDebug(const Status& failure) {
  if (failure.ok()) return nullptr;
  // Status carries its chain of contexts in its message; there is no call
  // stack to add.
  return Json{{"message", failure.message()}, {"stack", failure.message()}};
}

void errorResponse(RequestContext& ctx, int status, const Json& body, const Status& failure) {
  // An OK status leaves an earlier note in place.
  if (!failure.ok()) noted_failure = failure.message();
  // A null body with status 404 becomes {"code":404,"error":"Not Found"}.
  if (body.is_null()) {
    Write(ctx, status, Json{{"code", status}, {"error", HttpReason(status)}});
    return;
  }
  Write(ctx, status, body);
}

void StatusOK(RequestContext& ctx, const std::string& key, std::optional<Json> value) {
  Json body{{"code", 200}, {"error", ""}};
  // A key without a value still appears, as JSON null.
  if (!key.empty()) body[key] = value ? std::move(*value) : Json(nullptr);
  Write(ctx, 200, body);
}

void StatusOKBody(RequestContext& ctx, const Json& body) { Write(ctx, 200, body); }

void ErrorResponseDB(RequestContext& ctx, const Status& failure) {
  errorResponse(ctx, 500,
                Json{{"code", 11031}, {"error", errMessage(11031)}, {"debug", errDebug(failure)}},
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

std::string TakeNotedFailure() {
  std::string out = std::move(noted_failure);
  // A moved-from string has unspecified content, so it is emptied explicitly.
  noted_failure.clear();
  return out;
}

}  // namespace vesk::worker
