#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vesk/base/status.h"
#include "worker/service/http_server.h"
#include "worker/util/json_decode.h"

namespace vesk::worker {

// Error code -> message of the answers of the platform's services, filled
// once. The worker's own answers use 11031 only.
const std::map<int, std::string>& errMessages();

// One request being answered.
struct RequestContext {
  const HttpRequest& req;
  HttpResponse& res;
};

// 200 {"code":200,"error":""} plus `key` when given.
void StatusOK(RequestContext& ctx, const std::string& key = "",
              std::optional<Json> value = std::nullopt);
// 200 with `body` as the whole answer.
void StatusOKBody(RequestContext& ctx, const Json& body);
// 500 {"code":11031,"error":...,"debug":{"message":...,"stack":...}}.
void ErrorResponseDB(RequestContext& ctx, const Status& failure);
// 400 {"error":"Missing/invalid request params a,b","debug":...}.
void ErrorResponseParams(RequestContext& ctx, const Status& failure,
                         const std::vector<std::string>& params);
// A body that does not decode: 413 {"code":413,"error":"Payload Too Large",
// "debug":...} when it holds more than a request may (kResourceExhausted),
// else the bad-request shape naming "input json".
void ErrorResponseDecoding(RequestContext& ctx, const Status& failure);
// Writes `body` (or {"code":status,"error":reason} when null) with `status`
// and notes the failure for the request log.
void errorResponse(RequestContext& ctx, int status, const Json& body, const Status& failure);
// null for OK, else {"message":...,"stack":...}, each text cut at 4 KiB.
Json errDebug(const Status& failure);

// The failure noted while answering the current request on this thread, for
// the request log; reading it clears it.
std::string TakeNotedFailure();

}  // namespace vesk::worker
