#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vesk {

// Kinds of failure, the same whichever store or system call is behind one:
// callers decide by the code, never by the text. A store's own error code
// and HTTP status travel beside it in the Status.
enum class StatusCode : int {
  kOk = 0,
  kUnknown,
  kInvalidArgument,   // a bad or missing argument or setting
  kNotFound,          // the object, bucket or file is not there
  kAlreadyExists,     // what was to be made is there already
  kPermissionDenied,  // the store or system refused the caller
  kIOError,
  kNotImplemented,
  kFailedPrecondition,  // the instance is not in a state to do this
  kInvalidChunkName,
  kRemote,       // a store or service answered with another failure
  kUnavailable,  // network failure, time-out, refused connection
  kCancelled,
  kResourceExhausted,  // a request or input past a stated bound
};

// OK or a failure carrying the exact text users see. Remote failures also
// carry the HTTP status and the store's own error code ("NoSuchKey", ...).
// Cheap to copy; immutable once built. Safe to share between threads.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(StatusCode code, std::string message);

  static Status OK() { return Status(); }
  // A failure a store or service answered, of code kRemote.
  static Status Remote(int http_status, std::string store_code, std::string message);
  // The same of the kind `code` (kNotFound for a missing key, ...), as a
  // store's error mapping decides it.
  static Status Remote(StatusCode code, int http_status, std::string store_code,
                       std::string message);

  bool ok() const { return state_ == nullptr; }
  StatusCode code() const { return state_ ? state_->code : StatusCode::kOk; }
  // The text shown to users; empty for OK.
  const std::string& message() const;
  int http_status() const { return state_ ? state_->http_status : 0; }
  const std::string& store_code() const;

  // "context: message", keeping code, HTTP status and store code.
  Status WithContext(std::string_view context) const;

 private:
  struct State {
    StatusCode code;
    std::string message;
    int http_status = 0;
    std::string store_code;
  };
  std::shared_ptr<const State> state_;
};

inline bool operator==(const Status& a, const Status& b) {
  return a.code() == b.code() && a.message() == b.message();
}

// The library's shared error values: one value each, made once, equal to
// itself and to nothing else the library returns.
Status ErrNotImplemented();  // "Not implemented", kNotImplemented
Status ErrNotInitialzed();   // "Impl not initialized", kFailedPrecondition
// Missing settings, of code kInvalidArgument as every other setting that is
// missing or unreadable.
Status ErrMissingAzureStorageAccount();  // "the AZURE_STORAGE_ACCOUNT is not set"
Status ErrMissingAzureAccessKey();       // "the AZURE_STORAGE_ACCESS_KEY is not set"

// The kind an HTTP failure status names the same on every store: 404 is
// kNotFound, 403 kPermissionDenied, anything else kRemote. A store's error
// mapping starts from it and adds what its own codes say (409 means
// "already exists" only where the store says so).
StatusCode HttpFailureCode(int http_status);

Status InvalidArgument(std::string message);
Status IOError(std::string message);
Status NotFound(std::string message);
// An IOError (or NotFound for ENOENT) whose text is "<context>: <strerror>".
Status ErrnoStatus(std::string_view context, int err);

// A value or the Status that explains why there is none.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}        // NOLINT: implicit by design
  Result(Status status) : v_(std::move(status)) {  // NOLINT
    if (std::get<Status>(v_).ok()) {
      v_ = Status(StatusCode::kUnknown, "OK status used as an error");
    }
  }

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Status> v_;
};

namespace internal {
inline Status AsStatus(Status s) { return s; }
template <typename T>
Status AsStatus(const Result<T>& r) {
  return r.status();
}
}  // namespace internal

}  // namespace vesk

#define VESK_CONCAT_INNER_(a, b) a##b
#define VESK_CONCAT_(a, b) VESK_CONCAT_INNER_(a, b)

#define VESK_RETURN_IF_ERROR(expr)                                  \
  do {                                                              \
    ::vesk::Status vesk_status_ = ::vesk::internal::AsStatus(expr); \
    if (!vesk_status_.ok()) return vesk_status_;                    \
  } while (0)

#define VESK_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, rexpr) \
  auto tmp = (rexpr);                                \
  if (!tmp.ok()) return tmp.status();                \
  lhs = std::move(tmp).value()

#define VESK_ASSIGN_OR_RETURN(lhs, rexpr) \
  VESK_ASSIGN_OR_RETURN_IMPL_(VESK_CONCAT_(vesk_result_, __LINE__), lhs, rexpr)
