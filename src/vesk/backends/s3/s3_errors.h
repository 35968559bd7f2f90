#pragma once

#include <string>
#include <string_view>

#include "vesk/base/status.h"
#include "vesk/http/transport.h"

namespace vesk::s3 {

// Turns a failed S3 answer into a Status: "<Code>: <Message> (status code:
// N, request id: R)", of the kind S3FailureCode gives, with the HTTP status
// and the store's code kept in the Status. A document whose Message is
// empty, or only repeats the code (as Ceph's RADOS Gateway answers), gets
// the meaning that the AWS S3 API reference gives for the code. Answers
// without an <Error> document (HEAD, empty or non-XML bodies) are named by
// their HTTP status. Stores that answer in S3's error format under another
// request id header (OSS) name it.
Status S3ErrorStatus(int http_status, const http::Headers& headers, std::string_view body,
                     std::string_view request_id_header = "x-amz-request-id");

// The kind of a failed S3 answer: kAlreadyExists for BucketAlreadyExists
// and BucketAlreadyOwnedByYou (409; S3's other 409s, such as BucketNotEmpty,
// are conflicts of another kind), else what the HTTP status names
// (HttpFailureCode: NoSuchKey, NoSuchBucket and a bare 404 are kNotFound,
// AccessDenied and every other 403 kPermissionDenied).
StatusCode S3FailureCode(std::string_view code, int http_status);

// What an S3 error code means, in the words of the AWS S3 API reference
// ("Error responses"); for a code it does not list, the reason phrase of
// the HTTP status (RFC 9110), or empty.
std::string_view ErrorMeaning(std::string_view code, int http_status);

// The message to show for code: message itself unless it is empty or only
// repeats the code, else ErrorMeaning.
std::string ErrorMessage(std::string_view code, std::string_view message, int http_status);

}  // namespace vesk::s3
