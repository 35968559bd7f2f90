/*
 * Plays a server that denies deletion of chosen keys, while other requests go to the inner
 * transport untouched. A single DELETE of a refused key is answered on the spot. A multi-object
 * delete is cut down to the allowed keys, sent on, and its answer gets the refusals written in.
 * Send changes only its own locals, so calls share no changing state here.
 */
#include "testing/refusing_transport.h"

#include "vesk/auth/crypto.h"
#include "vesk/base/xml.h"
#include "vesk/http/url.h"

namespace vesk::testing {

Result<http::Response> RefusingTransport::Send(const http::Request& req) {
  const std::string query = req.QueryString();
  if (req.method == "DELETE") {
    for (const std::string& k : refused_) {
      // The leading slash makes the last path segment match whole: refusing "b" gives the tail
      // "/b", which "/c/ab" does not end with. The key is encoded because the path is compared in
      // its encoded form.
      const std::string tail = "/" + http::UriEncode(k, /*keep_slash=*/true);
      if (req.path.size() < tail.size() ||
          req.path.compare(req.path.size() - tail.size(), tail.size(), tail) != 0) {
        continue;
      }
      http::Response out;
      out.status = 403;
      out.headers.Add("x-ms-error-code", "AuthorizationPermissionMismatch");
      out.headers.Add("Content-Type", "application/xml");
      out.body = std::make_unique<StringReadStream>(
          "<?xml version=\"1.0\" encoding=\"utf-8\"?><Error><Code>AuthorizationPermissionMismatch"
          "</Code><Message>This request is not authorized to perform this operation using this "
          "permission.</Message></Error>");
      return out;
    }
    return inner_->Send(req);
  }
  if (req.method != "POST" || (query != "delete" && query != "delete=")) return inner_->Send(req);
  std::string body = req.body;
  std::string errors;
  bool any_left = false;
  for (size_t pos = 0; (pos = body.find("<Object>", pos)) != std::string::npos;) {
    const size_t end = body.find("</Object>", pos);
    if (end == std::string::npos) break;
    // The 9 is the length of "</Object>", so object spans the element with both its tags.
    const std::string object = body.substr(pos, end + 9 - pos);
    bool refuse = false;
    std::string key;
    for (const std::string& k : refused_) {
      // The surrounding tags make this a match of the whole key, not of a part of it.
      if (object.find("<Key>" + xml::Escape(k) + "</Key>") != std::string::npos) {
        refuse = true;
        key = k;
      }
    }
    if (!refuse) {
      any_left = true;
      pos = end;
      continue;
    }
    errors += "<Error><Key>" + xml::Escape(key) +
              "</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>";
    // pos stays put, because the next element has moved up into the gap.
    body.erase(pos, object.size());
  }
  std::string answer;
  if (any_left) {
    http::Request sent = req;
    sent.body = body;
    // The digest must be taken again, since the body no longer matches the one the caller computed
    // it for.
    sent.headers.Set("Content-MD5", auth::Base64(auth::Md5(body)));
    VESK_ASSIGN_OR_RETURN(http::Response resp, inner_->Send(sent));
    // A failed delete goes back as it is, without the refusals.
    if (!resp.ok()) return resp;
    VESK_ASSIGN_OR_RETURN(answer, http::ReadBody(resp));
  } else {
    // With every listed object refused nothing is sent, so an empty result is made up to hold the
    // errors.
    answer = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult></DeleteResult>";
  }
  const size_t close = answer.rfind("</DeleteResult>");
  if (close != std::string::npos) answer.insert(close, errors);
  http::Response out;
  out.status = 200;
  out.headers.Add("Content-Type", "application/xml");
  out.body = std::make_unique<StringReadStream>(std::move(answer));
  return out;
}

}  // namespace vesk::testing
