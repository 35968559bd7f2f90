/*
 * Reads S3's XML answers into plain structs and writes the XML bodies that requests carry. Each
 * parser gives the body and the root names it accepts to Root, which loads a document local to the
 * call, and copies the texts it needs out of that document before it goes away. A failure of Root
 * is passed on as it is, except in the error parser, and a missing value that the caller could not
 * do without becomes a kRemote status. The functions share no state, so they can be called in any
 * order.
 */
#include "vesk/backends/s3/s3_xml.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "vesk/backends/s3/s3_errors.h"
#include "vesk/base/time_parse.h"
#include "vesk/base/xml.h"
#include "vesk/http/url.h"

namespace vesk::s3 {

using xml::Child;
using xml::Escape;
using xml::ForEach;
using xml::LocalName;
using xml::Root;
using xml::Text;

// Broken XML and a foreign root both come out as nullopt, so this can be tried on whatever body a
// failed request brought.
std::optional<ErrorInfo> ParseError(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, {"Error"});
  if (!root.ok()) return std::nullopt;
  return ErrorInfo{Text(*root, "Code"), Text(*root, "Message"), Text(*root, "RequestId")};
}

// Drops the paging fields, so it suits services that list all buckets in one answer; use
// ParseListBucketsPage where a listing may go on.
Result<std::vector<std::string>> ParseListBuckets(std::string_view body) {
  VESK_ASSIGN_OR_RETURN(BucketsPage page, ParseListBucketsPage(body));
  return std::move(page.names);
}

Result<BucketsPage> ParseListBucketsPage(std::string_view body) {
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(pugi::xml_node root, Root(doc, body, {"ListAllMyBucketsResult"}));
  BucketsPage page;
  ForEach(Child(root, "Buckets"), "Bucket",
          [&](const pugi::xml_node& b) { page.names.push_back(Text(b, "Name")); });
  page.truncated = Text(root, "IsTruncated") == "true";
  page.next_marker = Text(root, "NextMarker");
  return page;
}

Result<ObjectPage> ParseListObjects(std::string_view body) {
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(pugi::xml_node root, Root(doc, body, {"ListBucketResult"}));
  ObjectPage page;
  const bool url_encoded = Text(root, "EncodingType") == "url";
  // Decoding depends on what the answer declares: "a%2Fb" becomes "a/b" under "url", but without
  // it the same text is the literal key and decoding would name another object.
  auto decode = [&](std::string s) { return url_encoded ? http::UriDecode(s, true) : s; };
  page.truncated = Text(root, "IsTruncated") == "true";
  page.next_marker = decode(Text(root, "NextMarker"));
  // The visitor returns nothing and so cannot leave the parser: the first unreadable time is kept
  // here, the walk runs to its end, and then the whole page is refused.
  Status bad;
  ForEach(root, "Contents", [&](const pugi::xml_node& c) {
    ObjectInfo o;
    o.key = decode(Text(c, "Key"));
    o.size = xml::Int(c, "Size");
    o.etag = Text(c, "ETag");
    const std::string lm = Text(c, "LastModified");
    auto t = ParseRfc3339(lm);
    if (!t && bad.ok()) {
      bad = Status(StatusCode::kRemote,
                   fmt::format("unexpected XML answer: LastModified '{}' of '{}'", lm, o.key));
    }
    // The zero time only fills the gap until the check below; a page holding one is not returned.
    o.last_modified = t.value_or(Time{});
    page.objects.push_back(std::move(o));
  });
  if (!bad.ok()) return bad;
  return page;
}

Result<DeleteResult> ParseDeleteResult(std::string_view body) {
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(pugi::xml_node root, Root(doc, body, {"DeleteResult"}));
  DeleteResult out;
  // One pass over the children sorts both kinds, each in the answer's order; elements of other
  // names are passed over.
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (LocalName(c) == "Deleted") {
      out.deleted.push_back(Text(c, "Key"));
    } else if (LocalName(c) == "Error") {
      KeyRefusal r{Text(c, "Key"), Text(c, "Code"), ""};
      // A refusal inside the answer has no HTTP status of its own, hence 0. Code "AccessDenied"
      // with message "No" gives "AccessDenied: No"; without a code the message stands alone.
      const std::string message = ErrorMessage(r.code, Text(c, "Message"), 0);
      if (message.empty()) {
        r.reason = r.code;
      } else {
        r.reason = r.code.empty() ? message : r.code + ": " + message;
      }
      out.errors.push_back(std::move(r));
    }
  }
  return out;
}

Result<std::string> ParseUploadId(std::string_view body) {
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(pugi::xml_node root, Root(doc, body, {"InitiateMultipartUploadResult"}));
  std::string id = Text(root, "UploadId");
  if (id.empty()) return Status(StatusCode::kRemote, "unexpected XML answer: no UploadId");
  return id;
}

std::string QuotedETag(std::string etag) {
  // The length test keeps a lone quote from counting as both ends. Empty stays empty, so a missing
  // tag remains recognisable, and quoting a tag twice changes nothing.
  if (etag.empty() || (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"')) return etag;
  return "\"" + etag + "\"";
}

Result<std::string> ParseCopyETag(std::string_view body) {
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(pugi::xml_node root,
                        Root(doc, body, {"CopyPartResult", "CopyObjectResult"}));
  std::string etag = Text(root, "ETag");
  if (etag.empty()) return Status(StatusCode::kRemote, "unexpected XML answer: no ETag");
  return QuotedETag(std::move(etag));
}

Result<std::string> ParseCompleteETag(std::string_view body) {
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(
      pugi::xml_node root,
      Root(doc, body, {"CompleteMultipartUploadResult", "CompleteMultipartUploadResponse"}));
  return QuotedETag(Text(root, "ETag"));
}

std::string DeleteXml(const std::vector<std::string>& keys, bool s3_namespace) {
  std::string out =
      s3_namespace ? "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" : "<Delete>";
  // The tags around a key take 28 bytes, which leaves 36 of the 64 for the key itself; longer keys
  // only cost a reallocation.
  out.reserve(keys.size() * 64 + 64);
  for (const auto& k : keys) out += "<Object><Key>" + Escape(k) + "</Key></Object>";
  out += "</Delete>";
  return out;
}

std::string CompleteMultipartXml(const std::vector<std::pair<int, std::string>>& parts) {
  std::string out = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Parts are written in the order given, and S3 refuses a list whose part numbers do not ascend,
  // so the caller must sort them.
  for (const auto& [n, etag] : parts) {
    out += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", Escape(etag), n);
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

// Writes days unchecked: the caller must keep out zero and negative values, as
// S3Impl::CreateBucket does.
std::string LifecycleXml(std::string_view id, int64_t days) {
  return fmt::format(
      "<LifecycleConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Rule>"
      "<Expiration><Days>{}</Days></Expiration><ID>{}</ID><Prefix></Prefix>"
      "<Status>Enabled</Status></Rule></LifecycleConfiguration>",
      days, Escape(id));
}

std::string CreateBucketXml(std::string_view location) {
  return fmt::format(
      "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<LocationConstraint>{}</LocationConstraint></CreateBucketConfiguration>",
      Escape(location));
}

}  // namespace vesk::s3
