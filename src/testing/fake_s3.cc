/*
 * Answers S3 requests from memory, so that a client can be run against buckets, objects and
 * multipart uploads without a server. Handle splits the path into bucket and key, has Operation
 * name the request, counts it, lets an installed fault answer in its place, and otherwise passes
 * it to Dispatch, which reads or changes the maps. The maps, counters and fault are shared between
 * calls under one mutex; Dispatch takes no lock itself and relies on Handle holding it. Replies
 * are XML put together by hand, and request bodies are read by plain text search rather than a
 * parser.
 */
#include "testing/fake_s3.h"

#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "testing/map_env.h"
#include "vesk/auth/crypto.h"
#include "vesk/base/clock.h"
#include "vesk/http/url.h"

namespace vesk::testing {
namespace {

// Returns the first value under that name. A missing parameter and one with an empty value both
// give "", so a caller that must tell them apart passes present.
std::string Query(const RecordedRequest& r, const std::string& name, bool* present = nullptr) {
  for (const auto& q : r.request.query) {
    if (q.name == name) {
      if (present != nullptr) *present = true;
      return q.value;
    }
  }
  if (present != nullptr) *present = false;
  return "";
}

// Tests presence and not value, because flags such as uploads, delete and lifecycle select an
// operation even when they come with an empty value.
bool Has(const RecordedRequest& r, const std::string& name) {
  bool present;
  Query(r, name, &present);
  return present;
}

FakeReply Reply(int status, std::string body = "") {
  FakeReply f;
  f.status = status;
  f.body = std::move(body);
  return f;
}

// Code and message go into the XML unescaped, so callers must pass text without markup characters.
FakeReply Error(int status, const std::string& code, const std::string& message) {
  return Reply(status,
               "<Error><Code>" + code + "</Code><Message>" + message + "</Message></Error>");
}

std::string XmlUnescape(std::string s) {
  // The ampersand entity comes last: "&amp;lt;" stands for the literal text "&lt;", and replacing
  // the ampersand first would turn it into "<".
  const std::pair<const char*, const char*> kEntities[] = {{"&lt;", "<"},    {"&gt;", ">"},
                                                           {"&quot;", "\""}, {"&apos;", "'"},
                                                           {"&#13;", "\r"},  {"&amp;", "&"}};
  for (const auto& [from, to] : kEntities) {
    for (size_t pos; (pos = s.find(from)) != std::string::npos;)
      s.replace(pos, std::strlen(from), to);
  }
  return s;
}

std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out.push_back(c);
  }
  return out;
}

// Every text between <tag> and </tag>, in order.
std::vector<std::string> Elements(const std::string& body, const std::string& tag) {
  // Matches the bare opening tag exactly, so an element with attributes is passed over. Texts come
  // back unescaped, which lets keys and quoted ETags be compared directly with stored ones.
  std::vector<std::string> out;
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  for (size_t pos = 0; (pos = body.find(open, pos)) != std::string::npos;) {
    const size_t start = pos + open.size();
    const size_t end = body.find(close, start);
    // An element that is never closed ends the scan; those found before it are still returned.
    if (end == std::string::npos) break;
    out.push_back(XmlUnescape(body.substr(start, end - start)));
    pos = end;
  }
  return out;
}

// The surrounding quotes are part of the value. CompleteMultipartUpload compares whole strings, so
// a tag sent back without them does not match.
std::string ETag(const std::string& data) { return "\"" + auth::Hex(auth::Md5(data)) + "\""; }

// The name returned here drives three things: the key in the counters, the argument given to the
// fault, and the branch taken in Dispatch. A name changed here has to change in Dispatch as well.
std::string Operation(const RecordedRequest& r, const std::string& bucket, const std::string& key) {
  const std::string& m = r.request.method;
  if (bucket.empty()) return "ListBuckets";
  if (key.empty()) {
    if (m == "PUT") return Has(r, "lifecycle") ? "PutBucketLifecycle" : "CreateBucket";
    if (m == "POST" && Has(r, "delete")) return "DeleteObjects";
    if (m == "GET") return "ListObjects";
    return "Unknown";
  }
  if (m == "GET") return "GetObject";
  if (m == "POST") return Has(r, "uploads") ? "CreateMultipartUpload" : "CompleteMultipartUpload";
  if (m == "DELETE") return Has(r, "uploadId") ? "AbortMultipartUpload" : "DeleteObject";
  // Must be tested before the plain PUT below: a part upload is also a PUT with a key, and only
  // uploadId tells it from a whole object.
  if (m == "PUT" && Has(r, "uploadId")) {
    return r.request.headers.Has("x-amz-copy-source") ? "UploadPartCopy" : "UploadPart";
  }
  if (m == "PUT") {
    return r.request.headers.Has("x-amz-copy-source") ? "CopyObject" : "PutObject";
  }
  return "Unknown";
}

// The bytes of data that a "bytes=first-last" header value names; nullopt
// when the value is no such range inside data.
std::optional<std::string> Ranged(const std::string& data, const std::string& range) {
  unsigned long long first = 0, last = 0;
  char end = 0;
  // The extra %c catches trailing text: "bytes=2-4" converts two fields and passes, "bytes=2-4x"
  // converts three and is refused, as is the open-ended "bytes=2-", which converts one. No range
  // fits empty data, since last is then never below the size.
  if (std::sscanf(range.c_str(), "bytes=%llu-%llu%c", &first, &last, &end) != 2 || first > last ||
      last >= data.size()) {
    return std::nullopt;
  }
  // Both ends are inclusive, hence the + 1: "bytes=2-4" of "abcdef" gives the three bytes "cde".
  return data.substr(first, last - first + 1);
}

// The object that an x-amz-copy-source header names.
const std::string* CopySource(std::map<std::string, std::map<std::string, std::string>>& buckets,
                              const RecordedRequest& req) {
  // The header is dereferenced unchecked; Operation picks the copy operations only when it is
  // present. After decoding, the first slash ends the bucket, so "src/a/b" means key "a/b" in
  // bucket "src". The pointer returned leads into the map itself and holds only while that entry
  // stays and the mutex is held.
  const std::string src = http::UriDecode(*req.request.headers.Get("x-amz-copy-source"));
  const auto s = src.find('/');
  auto sb = buckets.find(src.substr(0, s));
  if (sb == buckets.end()) return nullptr;
  auto o = sb->second.find(src.substr(s + 1));
  return o == sb->second.end() ? nullptr : &o->second;
}

}  // namespace

void FakeS3::set_fault(Fault f) {
  std::lock_guard<std::mutex> lock(mu_);
  fault_ = std::move(f);
}

void FakeS3::Put(const std::string& bucket, const std::string& key, std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  // Creates the bucket when it does not exist yet, so a test can place objects without a
  // CreateBucket request.
  buckets_[bucket][key] = std::move(data);
}

std::map<std::string, std::string> FakeS3::Objects(const std::string& bucket) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = buckets_.find(bucket);
  // Hands out a copy, which later requests do not change; an unknown bucket looks the same as an
  // empty one.
  return it == buckets_.end() ? std::map<std::string, std::string>{} : it->second;
}

size_t FakeS3::OpenUploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  // An upload counts from its creation until it is completed or aborted, so a leftover here means
  // that a client abandoned one.
  return uploads_.size();
}

std::map<std::string, int> FakeS3::Counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

FakeReply FakeS3::Handle(const RecordedRequest& req) {
  // Path style: "/bucket/key".
  std::string_view path = req.request.path;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  // The split comes before decoding, so an encoded slash stays within its part: "/b/x%2Fy" is
  // bucket "b" and key "x/y". A path of "/" leaves both empty, which Operation takes as
  // ListBuckets.
  const auto slash = path.find('/');
  const std::string bucket = http::UriDecode(path.substr(0, slash));
  const std::string key =
      slash == std::string_view::npos ? "" : http::UriDecode(path.substr(slash + 1));
  const std::string op = Operation(req, bucket, key);
  Fault fault;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Counted before the fault runs, so requests that a fault answers, and their retries, are in
    // the counts too.
    ++counts_[op];
    fault = fault_;
  }
  // The fault runs on a copy with the mutex released, so it may call Put, Objects or set_fault
  // without deadlock. When it gives a reply, the stored state stays untouched; when it gives none,
  // the request goes on as usual.
  if (fault) {
    if (auto reply = fault(op, req)) return *reply;
  }
  std::lock_guard<std::mutex> lock(mu_);
  return Dispatch(op, bucket, key, req);
}

FakeReply FakeS3::Dispatch(const std::string& op, const std::string& bucket, const std::string& key,
                           const RecordedRequest& req) {
  if (op == "ListBuckets") {
    std::string out = "<ListAllMyBucketsResult><Buckets>";
    for (const auto& [name, objects] : buckets_)
      out += "<Bucket><Name>" + name + "</Name></Bucket>";
    return Reply(200, out + "</Buckets></ListAllMyBucketsResult>");
  }
  if (op == "CreateBucket") {
    // Indexing creates the bucket if needed and keeps the objects of an existing one, so repeating
    // the request succeeds.
    buckets_[bucket];
    return Reply(200);
  }
  // The two operations above work without an existing bucket; everything from here on needs one.
  auto b = buckets_.find(bucket);
  if (b == buckets_.end()) return Error(404, "NoSuchBucket", "The specified bucket does not exist");
  auto& objects = b->second;

  if (op == "PutBucketLifecycle") {
    lifecycle_[bucket] = req.body;
    return Reply(200);
  }
  if (op == "ListObjects") {
    const std::string prefix = Query(req, "prefix");
    const std::string marker = Query(req, "marker");
    const std::string mk = Query(req, "max-keys");
    const size_t max_keys = mk.empty() ? 1000 : std::stoul(mk);
    std::string contents;
    size_t n = 0;
    bool truncated = false;
    // The marker is exclusive: listing resumes at the first key after it, in the map's byte order.
    // A client can therefore pass the last key of one page to get the next.
    for (auto it = objects.upper_bound(marker); it != objects.end(); ++it) {
      if (it->first.compare(0, prefix.size(), prefix) != 0) continue;
      // Checked only once a further matching key turns up. With max-keys of 2, three matches give
      // two entries and a truncated page, while exactly two matches give a complete one.
      if (n == max_keys) {
        truncated = true;
        break;
      }
      ++n;
      contents += "<Contents><Key>" + XmlEscape(it->first) +
                  "</Key><LastModified>2024-03-05T07:08:09.000Z</LastModified><ETag>" +
                  XmlEscape(ETag(it->second)) + "</ETag><Size>" +
                  std::to_string(it->second.size()) + "</Size></Contents>";
    }
    return Reply(200, fmt::format("<ListBucketResult><Name>{}</Name><IsTruncated>{}</IsTruncated>{}"
                                  "</ListBucketResult>",
                                  bucket, truncated ? "true" : "false", contents));
  }
  if (op == "DeleteObjects") {
    std::string out = "<DeleteResult>";
    for (const auto& k : Elements(req.body, "Key")) {
      // Erasing an absent key does nothing, and the key is still reported as deleted.
      objects.erase(k);
      out += "<Deleted><Key>" + XmlEscape(k) + "</Key></Deleted>";
    }
    return Reply(200, out + "</DeleteResult>");
  }
  if (op == "PutObject") {
    objects[key] = req.body;
    FakeReply r = Reply(200);
    r.headers.Add("ETag", ETag(req.body));
    return r;
  }
  if (op == "GetObject") {
    auto o = objects.find(key);
    if (o == objects.end()) return Error(404, "NoSuchKey", "The specified key does not exist.");
    if (auto range = req.request.headers.Get("Range")) {
      auto part = Ranged(o->second, *range);
      if (!part) return Error(416, "InvalidRange", "The requested range is not satisfiable");
      // Skips the six characters of "bytes=" and stops at the dash; Ranged has already accepted
      // the value. For "bytes=2-4" of six bytes, first is 2 and the part holds 3, so Content-Range
      // reads "bytes 2-4/6".
      const size_t first = std::stoull(range->substr(6));
      FakeReply r = Reply(206, *part);
      r.headers.Add("Content-Length", std::to_string(part->size()));
      r.headers.Add("Content-Range", fmt::format("bytes {}-{}/{}", first, first + part->size() - 1,
                                                 o->second.size()));
      return r;
    }
    FakeReply r = Reply(200, o->second);
    r.headers.Add("Content-Length", std::to_string(o->second.size()));
    return r;
  }
  if (op == "CopyObject") {
    const std::string* src = CopySource(buckets_, req);
    if (src == nullptr) return Error(404, "NoSuchKey", "The specified key does not exist.");
    const std::string etag = ETag(*src);
    // Inserting into a std::map leaves pointers to other entries valid, so src survives the
    // creation of a new key.
    objects[key] = *src;
    return Reply(200, "<CopyObjectResult><ETag>" + XmlEscape(etag) + "</ETag></CopyObjectResult>");
  }
  if (op == "DeleteObject") {
    objects.erase(key);
    return Reply(204);
  }
  if (op == "CreateMultipartUpload") {
    const std::string id = "upload-" + std::to_string(next_upload_++);
    uploads_[id] = Upload{bucket, key, {}};
    return Reply(200, "<InitiateMultipartUploadResult><UploadId>" + id +
                          "</UploadId></InitiateMultipartUploadResult>");
  }
  // An upload is found only under the bucket and key it was created for; its id with another key
  // gets the same error as an unknown id.
  auto u = uploads_.find(Query(req, "uploadId"));
  if (u == uploads_.end() || u->second.bucket != bucket || u->second.key != key) {
    return Error(404, "NoSuchUpload", "The specified upload does not exist.");
  }
  if (op == "UploadPart" || op == "UploadPartCopy") {
    const int part = std::stoi(Query(req, "partNumber"));
    std::string data = req.body;
    if (op == "UploadPartCopy") {
      const std::string* src = CopySource(buckets_, req);
      if (src == nullptr) return Error(404, "NoSuchKey", "The specified key does not exist.");
      data = *src;
      if (auto range = req.request.headers.Get("x-amz-copy-source-range")) {
        auto part = Ranged(data, *range);
        if (!part) return Error(400, "InvalidArgument", "The x-amz-copy-source-range is invalid");
        data = std::move(*part);
      }
      // Applies to the bytes left after any range is cut, so a larger source can be copied in
      // ranged parts. Exactly 5 GiB still passes.
      if (data.size() > 5368709120) {
        return Error(400, "InvalidRequest", "The specified copy source is larger than 5 GiB");
      }
    }
    // Must be computed before data is moved into the part below.
    const std::string etag = ETag(data);
    // Sending the same part number again replaces the earlier bytes.
    u->second.parts[part] = std::move(data);
    if (op == "UploadPartCopy") {
      return Reply(200, "<CopyPartResult><ETag>" + XmlEscape(etag) + "</ETag></CopyPartResult>");
    }
    FakeReply r = Reply(200);
    r.headers.Add("ETag", etag);
    return r;
  }
  if (op == "CompleteMultipartUpload") {
    // The two lists are paired by position: the first number belongs with the first tag.
    const auto numbers = Elements(req.body, "PartNumber");
    const auto etags = Elements(req.body, "ETag");
    if (numbers.empty()) {
      return Error(400, "MalformedXML",
                   "The XML you provided was not well-formed or did not validate against our "
                   "published schema");
    }
    std::string data;
    for (size_t i = 0; i < numbers.size(); ++i) {
      // Parts must be listed as 1, 2, 3 without gaps, each with the tag of its stored bytes. A
      // list of 1 and 3 fails at the second entry, where 2 is expected. The size of etags is
      // tested before it is indexed.
      auto p = u->second.parts.find(std::stoi(numbers[i]));
      if (p == u->second.parts.end() || i >= etags.size() || ETag(p->second) != etags[i] ||
          std::stoi(numbers[i]) != static_cast<int>(i + 1)) {
        return Error(400, "InvalidPart", "One or more of the specified parts could not be found.");
      }
      // Each part but the last needs at least 5 MiB (5242880 bytes), so a single small part is
      // accepted. The error returns above and here leave the upload open, and the client may
      // complete it again or abort it.
      if (i + 1 < numbers.size() && p->second.size() < 5242880) {
        return Error(400, "EntityTooSmall",
                     "Your proposed upload is smaller than the minimum allowed object size.");
      }
      data += p->second;
    }
    const std::string etag = ETag(data);
    // The object first becomes visible here, after every part has passed; a failed completion
    // leaves any earlier object under the key as it was.
    objects[key] = std::move(data);
    uploads_.erase(u);
    return Reply(200, "<CompleteMultipartUploadResult><ETag>" + XmlEscape(etag) +
                          "</ETag></CompleteMultipartUploadResult>");
  }
  if (op == "AbortMultipartUpload") {
    uploads_.erase(u);
    return Reply(204);
  }
  return Error(400, "NotSupported", "the fake store does not know this request");
}

std::unique_ptr<s3::S3Client> NewFakeS3Client(std::shared_ptr<FakeTransport> transport,
                                              http::RetryPolicy retry) {
  s3::S3Config cfg;
  cfg.scheme = "http";
  cfg.host = "fake-s3";
  // Handle takes the bucket from the first path segment, so this has to stay on.
  cfg.path_style = true;
  auto env = MapEnv({{"AWS_ACCESS_KEY_ID", "AK"}, {"AWS_SECRET_ACCESS_KEY", "SK"}});
  return std::make_unique<s3::S3Client>(cfg, std::move(transport), env, SystemClock(),
                                        std::move(retry));
}

}  // namespace vesk::testing
