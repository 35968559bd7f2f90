/*
 * Builds the failure values that the rest of the library passes around. A failure is one immutable
 * shared record and OK is the absence of one, so copying a Status copies only a pointer. The
 * constructor, Remote and WithContext create such records, while HttpFailureCode and ErrnoStatus
 * translate HTTP statuses and errno values into the common codes.
 */
#include "vesk/base/status.h"

#include <cerrno>
#include <cstring>

namespace vesk {

Status::Status(StatusCode code, std::string message) {
  // For kOk the message is dropped and state_ stays null, which is exactly what ok() tests.
  if (code != StatusCode::kOk) {
    state_ = std::make_shared<const State>(State{code, std::move(message), 0, {}});
  }
}

Status Status::Remote(int http_status, std::string store_code, std::string message) {
  return Remote(StatusCode::kRemote, http_status, std::move(store_code), std::move(message));
}

Status Status::Remote(StatusCode code, int http_status, std::string store_code,
                      std::string message) {
  // A failure is never OK, whatever the mapping gave.
  if (code == StatusCode::kOk) code = StatusCode::kRemote;
  Status s;
  s.state_ = std::make_shared<const State>(
      State{code, std::move(message), http_status, std::move(store_code)});
  return s;
}

const std::string& Status::message() const {
  // The accessor returns a reference, so OK needs an empty string that outlives the call.
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

const std::string& Status::store_code() const {
  static const std::string kEmpty;
  return state_ ? state_->store_code : kEmpty;
}

Status Status::WithContext(std::string_view context) const {
  // OK has no state to dereference, so it comes back unchanged and callers may add context without
  // checking first.
  if (ok()) return *this;
  Status s;
  // Works on a copy, since other Status objects may share the record. "timed out" with the context
  // "read" becomes "read: timed out".
  State st = *state_;
  st.message = std::string(context) + ": " + st.message;
  s.state_ = std::make_shared<const State>(std::move(st));
  return s;
}

Status ErrNotImplemented() {
  // Built on the first call; the copies handed out share its record.
  static const Status kErr(StatusCode::kNotImplemented, "Not implemented");
  return kErr;
}
Status ErrNotInitialzed() {
  static const Status kErr(StatusCode::kFailedPrecondition, "Impl not initialized");
  return kErr;
}
Status ErrMissingAzureStorageAccount() {
  static const Status kErr(StatusCode::kInvalidArgument, "the AZURE_STORAGE_ACCOUNT is not set");
  return kErr;
}
Status ErrMissingAzureAccessKey() {
  static const Status kErr(StatusCode::kInvalidArgument, "the AZURE_STORAGE_ACCESS_KEY is not set");
  return kErr;
}

StatusCode HttpFailureCode(int http_status) {
  switch (http_status) {
    case 403:
      return StatusCode::kPermissionDenied;
    case 404:
      return StatusCode::kNotFound;
    default:
      return StatusCode::kRemote;
  }
}

Status InvalidArgument(std::string message) {
  return Status(StatusCode::kInvalidArgument, std::move(message));
}
Status IOError(std::string message) { return Status(StatusCode::kIOError, std::move(message)); }
Status NotFound(std::string message) { return Status(StatusCode::kNotFound, std::move(message)); }

Status ErrnoStatus(std::string_view context, int err) {
  std::string msg(context);
  msg += ": ";
  // Lower-case system texts, as the rest of our messages are.
  std::string text = std::strerror(err);
  // Lowers the first letter only when no second capital follows: "No such file" becomes "no such
  // file", while a text beginning with an abbreviation such as "RPC" keeps it.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  msg += text;
  // The choice uses the parameter, so it doesn't matter if the calls above changed errno.
  switch (err) {
    case ENOENT:
      return Status(StatusCode::kNotFound, std::move(msg));
    case EACCES:
    case EPERM:
      return Status(StatusCode::kPermissionDenied, std::move(msg));
    case EEXIST:
      return Status(StatusCode::kAlreadyExists, std::move(msg));
    default:
      return Status(StatusCode::kIOError, std::move(msg));
  }
}

}  // namespace vesk
