#pragma once

#include <string_view>

#include "vesk/base/status.h"

namespace vesk::gcs {

// Turns a failed answer of the Cloud Storage JSON API into a Status, in the
// form users of Google's tools know: "googleapi: Error 404: No such object:
// b/o, notFound". The HTTP status and the first error's reason ("notFound",
// "forbidden", "conflict", ...) are kept in the Status, whose code is
// kNotFound for 404, kPermissionDenied for 403, kAlreadyExists for 409 and
// kRemote otherwise. An answer without the JSON error document is named by
// its status and the start of its body.
Status GoogleApiError(int http_status, std::string_view body);

}  // namespace vesk::gcs
