#include "vesk/backends/s3/s3_xml.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "vesk/http/url.h"

namespace vesk::s3 {
namespace {

std::string_view LocalName(const pugi::xml_node& n) {
  std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node Child(const pugi::xml_node& n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) return c;
  }
  return {};
}

std::string Text(const pugi::xml_node& n, std::string_view local) {
  return Child(n, local).child_value();
}

template <typename F>
void ForEach(const pugi::xml_node& n, std::string_view local, F f) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && LocalName(c) == local) f(c);
  }
}

// The document's root element when the body parses and the root has the
// expected local name (any of `roots`).
Result<pugi::xml_node> Root(pugi::xml_document& doc, std::string_view body,
                            std::initializer_list<std::string_view> roots) {
  const pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size(), pugi::parse_default);
  if (!r) {
    return Status(StatusCode::kRemote,
                  fmt::format("malformed XML answer: {} at byte {}", r.description(), r.offset));
  }
  pugi::xml_node root = doc.document_element();
  for (auto want : roots) {
    if (LocalName(root) == want) return root;
  }
  return Status(StatusCode::kRemote,
                fmt::format("unexpected XML answer: root element <{}>", std::string(root.name())));
}

int64_t ToInt(const std::string& s) { return std::strtoll(s.c_str(), nullptr, 10); }

std::string Escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;  // kept as is by XML parsers, unlike a raw CR
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::optional<ErrorInfo> ParseError(std::string_view body) {
  pugi::xml_document doc;
  auto root = Root(doc, body, {"Error"});
  if (!root.ok()) return std::nullopt;
  return ErrorInfo{Text(*root, "Code"), Text(*root, "Message"), Text(*root, "RequestId")};
}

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

Result<ListPage> ParseListObjects(std::string_view body) {
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(pugi::xml_node root, Root(doc, body, {"ListBucketResult"}));
  ListPage page;
  const bool url_encoded = Text(root, "EncodingType") == "url";
  auto decode = [&](std::string s) { return url_encoded ? http::UriDecode(s, true) : s; };
  page.truncated = Text(root, "IsTruncated") == "true";
  page.next_marker = decode(Text(root, "NextMarker"));
  Status bad;
  ForEach(root, "Contents", [&](const pugi::xml_node& c) {
    ObjectInfo o;
    o.key = decode(Text(c, "Key"));
    o.size = ToInt(Text(c, "Size"));
    o.etag = Text(c, "ETag");
    const std::string lm = Text(c, "LastModified");
    auto t = ParseIso8601(lm);
    if (!t && bad.ok()) {
      bad = Status(StatusCode::kRemote,
                   fmt::format("unexpected XML answer: LastModified '{}' of '{}'", lm, o.key));
    }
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
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    if (LocalName(c) == "Deleted") {
      out.deleted.push_back(Text(c, "Key"));
    } else if (LocalName(c) == "Error") {
      out.errors.push_back({Text(c, "Key"), Text(c, "Code"), Text(c, "Message")});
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

Result<std::string> ParseETag(std::string_view body) {
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(pugi::xml_node root,
                        Root(doc, body,
                             {"CopyPartResult", "CopyObjectResult", "CompleteMultipartUploadResult",
                              "CompleteMultipartUploadResponse"}));
  std::string etag = Text(root, "ETag");
  if (etag.empty()) return Status(StatusCode::kRemote, "unexpected XML answer: no ETag");
  return etag;
}

std::string DeleteXml(const std::vector<std::string>& keys, bool s3_namespace) {
  std::string out =
      s3_namespace ? "<Delete xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">" : "<Delete>";
  out.reserve(keys.size() * 64 + 64);
  for (const auto& k : keys) out += "<Object><Key>" + Escape(k) + "</Key></Object>";
  out += "</Delete>";
  return out;
}

std::string CompleteMultipartXml(const std::vector<std::pair<int, std::string>>& parts) {
  std::string out = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const auto& [n, etag] : parts) {
    out += fmt::format("<Part><ETag>{}</ETag><PartNumber>{}</PartNumber></Part>", Escape(etag), n);
  }
  out += "</CompleteMultipartUpload>";
  return out;
}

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

std::optional<Time> ParseIso8601(std::string_view s) {
  int y, mo, d, h, mi, sec, n = 0;
  if (std::sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                  &n) != 6 ||
      n != 19) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);
  int32_t nsec = 0;
  if (!rest.empty() && rest[0] == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9') {
      if (digits < 9) nsec = nsec * 10 + (rest[0] - '0');
      ++digits;
      rest.remove_prefix(1);
    }
    if (digits == 0) return std::nullopt;
    for (int i = digits; i < 9; ++i) nsec *= 10;
  }
  int64_t offset = 0;
  if (rest == "Z" || rest == "z") {
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const int oh = std::atoi(std::string(rest.substr(1, 2)).c_str());
    const int om = std::atoi(std::string(rest.substr(4, 2)).c_str());
    offset = (oh * 3600 + om * 60) * (rest[0] == '+' ? 1 : -1);
  } else {
    return std::nullopt;
  }
  return Time::FromUnix(FromCivil(y, mo, d, h, mi, sec) - offset, nsec);
}

}  // namespace vesk::s3
