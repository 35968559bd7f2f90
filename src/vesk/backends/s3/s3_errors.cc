#include "vesk/backends/s3/s3_errors.h"

#include <utility>

#include <fmt/format.h>

#include "vesk/backends/s3/s3_xml.h"

namespace vesk::s3 {
namespace {

// The codes that S3-style stores send for what this library asks of them,
// with the AWS S3 API reference's descriptions.
constexpr std::pair<std::string_view, std::string_view> kMeanings[] = {
    {"AccessDenied", "Access Denied"},
    {"AuthorizationHeaderMalformed", "The authorization header you provided is invalid."},
    {"BadDigest", "The Content-MD5 you specified did not match what we received."},
    {"BucketAlreadyExists",
     "The requested bucket name is not available. The bucket namespace is shared by all users "
     "of the system. Please select a different name and try again."},
    {"BucketAlreadyOwnedByYou", "The bucket you tried to create already exists, and you own it."},
    {"BucketNotEmpty", "The bucket you tried to delete is not empty."},
    {"EntityTooLarge", "Your proposed upload exceeds the maximum allowed object size."},
    {"EntityTooSmall", "Your proposed upload is smaller than the minimum allowed object size."},
    {"ExpiredToken", "The provided token has expired."},
    {"IncompleteBody",
     "You did not provide the number of bytes specified by the Content-Length HTTP header."},
    {"InternalError", "We encountered an internal error. Please try again."},
    {"InvalidAccessKeyId", "The AWS access key ID you provided does not exist in our records."},
    {"InvalidArgument", "Invalid Argument"},
    {"InvalidBucketName", "The specified bucket is not valid."},
    {"InvalidDigest", "The Content-MD5 you specified is not valid."},
    {"InvalidPart",
     "One or more of the specified parts could not be found. The part might not have been "
     "uploaded, or the specified entity tag might not have matched the part's entity tag."},
    {"InvalidPartOrder",
     "The list of parts was not in ascending order. The parts list must be specified in order "
     "by part number."},
    {"InvalidRange", "The requested range cannot be satisfied."},
    {"InvalidToken", "The provided token is malformed or otherwise invalid."},
    {"KeyTooLongError", "Your key is too long."},
    {"MalformedXML",
     "The XML you provided was not well-formed or did not validate against our published "
     "schema."},
    {"MethodNotAllowed", "The specified method is not allowed against this resource."},
    {"MissingContentLength", "You must provide the Content-Length HTTP header."},
    {"NoSuchBucket", "The specified bucket does not exist."},
    {"NoSuchBucketPolicy", "The specified bucket does not have a bucket policy."},
    {"NoSuchKey", "The specified key does not exist."},
    {"NoSuchLifecycleConfiguration", "The lifecycle configuration does not exist."},
    {"NoSuchUpload",
     "The specified multipart upload does not exist. The upload ID might be invalid, or the "
     "multipart upload might have been aborted or completed."},
    {"NotImplemented", "A header you provided implies functionality that is not implemented."},
    {"OperationAborted",
     "A conflicting conditional operation is currently in progress against this resource. Try "
     "again."},
    {"PreconditionFailed", "At least one of the preconditions you specified did not hold."},
    {"RequestTimeTooSkewed",
     "The difference between the request time and the server's time is "
     "too large."},
    {"RequestTimeout",
     "Your socket connection to the server was not read from or written to within the timeout "
     "period."},
    {"ServiceUnavailable", "Reduce your request rate."},
    {"SignatureDoesNotMatch",
     "The request signature we calculated does not match the signature you provided. Check "
     "your AWS secret access key and signing method."},
    {"SlowDown", "Please reduce your request rate."},
    {"TemporaryRedirect", "You are being redirected to the bucket while DNS updates."},
    {"TooManyBuckets", "You have attempted to create more buckets than allowed."},
    {"XAmzContentSHA256Mismatch",
     "The provided 'x-amz-content-sha256' header does not match what was computed."},
};

// Codes for answers without an error document, named as S3 names them.
const char* StatusName(int status) {
  switch (status) {
    case 301:
      return "MovedPermanently";
    case 304:
      return "NotModified";
    case 307:
      return "TemporaryRedirect";
    case 400:
      return "BadRequest";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "NotFound";
    case 405:
      return "MethodNotAllowed";
    case 409:
      return "Conflict";
    case 411:
      return "LengthRequired";
    case 412:
      return "PreconditionFailed";
    case 416:
      return "RequestedRangeNotSatisfiable";
    case 429:
      return "TooManyRequests";
    case 500:
      return "InternalServerError";
    case 501:
      return "NotImplemented";
    case 502:
      return "BadGateway";
    case 503:
      return "ServiceUnavailable";
    case 504:
      return "GatewayTimeout";
    default:
      return "";
  }
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace

StatusCode S3FailureCode(std::string_view code, int http_status) {
  if (code == "BucketAlreadyExists" || code == "BucketAlreadyOwnedByYou") {
    return StatusCode::kAlreadyExists;
  }
  return HttpFailureCode(http_status);
}

std::string_view ErrorMeaning(std::string_view code, int http_status) {
  for (const auto& [c, meaning] : kMeanings) {
    if (c == code) return meaning;
  }
  return ReasonPhrase(http_status);
}

std::string ErrorMessage(std::string_view code, std::string_view message, int http_status) {
  if (!message.empty() && message != code) return std::string(message);
  return std::string(ErrorMeaning(code, http_status));
}

Status S3ErrorStatus(int http_status, const http::Headers& headers, std::string_view body,
                     std::string_view request_id_header) {
  std::string code;
  std::string message;
  std::string request_id = headers.Get(request_id_header).value_or("");
  if (auto e = ParseError(body); e && !e->code.empty()) {
    code = e->code;
    message = ErrorMessage(code, e->message, http_status);
    if (!e->request_id.empty()) request_id = e->request_id;
  } else {
    code = StatusName(http_status);
    if (code.empty()) code = fmt::format("HTTP{}", http_status);
  }
  std::string text = message.empty() ? code : code + ": " + message;
  text += fmt::format(" (status code: {}", http_status);
  if (!request_id.empty()) text += ", request id: " + request_id;
  text += ")";
  const StatusCode kind = S3FailureCode(code, http_status);
  return Status::Remote(kind, http_status, std::move(code), std::move(text));
}

}  // namespace vesk::s3
