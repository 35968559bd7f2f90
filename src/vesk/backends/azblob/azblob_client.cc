#include "vesk/backends/azblob/azblob_client.h"

#include <cctype>

#include <fmt/format.h>

#include "vesk/base/time_parse.h"
#include "vesk/base/xml.h"
#include "vesk/http/url.h"

namespace vesk::azblob {
namespace {

// Returns a view into the caller's text, so it must not outlive that text.
std::string_view Trim(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  return v;
}

// A listed name; names the XML cannot carry come percent-encoded with
// Encoded="true".
std::string NameOf(const pugi::xml_node& item) {
  pugi::xml_node name = xml::Child(item, "Name");
  std::string text = name.text().as_string();
  // Only marked names are decoded; an unmarked "a%20b" is a literal name and must stay as it is.
  if (std::string_view(name.attribute("Encoded").as_string()) == "true") {
    return http::UriDecode(text);
  }
  return text;
}

}  // namespace

std::map<std::string, std::string> ParseConnectionString(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    const size_t semi = text.find(';');
    std::string_view item = Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    // Splits at the first "=" only, so a base64 account key keeps its "=" padding:
    // "AccountKey=abc=" gives "accountkey" and "abc=".
    const size_t eq = item.find('=');
    if (item.empty() || eq == std::string_view::npos) continue;
    // Keys are stored in lowercase, so lookups must use lowercase too. A repeated key keeps its
    // last value.
    out[http::AsciiLower(Trim(item.substr(0, eq)))] = std::string(Trim(item.substr(eq + 1)));
  }
  return out;
}

Result<AzblobConfig> AzblobConfigFromEnv(const EnvLookup& env) {
  const auto conn = ParseConnectionString(EnvOr(env, "AZURE_STORAGE_CONNECTION_STRING"));
  auto from_conn = [&](const char* key) {
    auto it = conn.find(key);
    return it == conn.end() ? std::string() : it->second;
  };
  // For the account and the key, the separate environment variables win over the connection
  // string, which only fills the gaps.
  std::string account = EnvOr(env, "AZURE_STORAGE_ACCOUNT");
  if (account.empty()) account = from_conn("accountname");
  if (account.empty()) return ErrMissingAzureStorageAccount();
  std::string key = EnvOr(env, "AZURE_STORAGE_ACCESS_KEY");
  if (key.empty()) key = from_conn("accountkey");
  if (key.empty()) return ErrMissingAzureAccessKey();

  AzblobConfig c;
  Result<auth::AzureSharedKey> shared = auth::NewAzureSharedKey(account, key);
  if (!shared.ok()) return shared.status().WithContext("invalid credentials");
  c.key = std::move(*shared);

  // A full endpoint from the connection string wins over any suffix. Otherwise the address is
  // built from the account, so account "acct" with no suffix set gives host
  // "acct.blob.core.windows.net".
  std::string url = from_conn("blobendpoint");
  if (url.empty()) {
    std::string suffix = EnvOr(env, "AZURE_STORAGE_ENDPOINT_SUFFIX");
    if (suffix.empty()) suffix = from_conn("endpointsuffix");
    if (suffix.empty()) suffix = "core.windows.net";
    url = "https://" + account + ".blob." + suffix;
  }
  auto bad_url = [&](std::string_view why) {
    return InvalidArgument(fmt::format("parse \"{}\": {}", url, why))
        .WithContext("invalid Azure URL");
  };
  std::optional<http::ParsedUrl> parsed = http::ParseUrl(url);
  if (!parsed) return bad_url("not an http or https URL with a host");
  if (!http::IsHostPort(parsed->host)) return bad_url("invalid host");
  // NewRequest appends container and blob to the path, so an endpoint that carries a query or
  // fragment is refused.
  if (url.find_first_of("?#") != std::string::npos) return bad_url("an endpoint has no query");
  c.scheme = parsed->scheme;
  c.host = parsed->host;
  // The path is kept for endpoints that put something before the container. Its trailing slashes
  // go because NewRequest adds its own, so "/" becomes empty.
  c.base_path = parsed->path;
  while (!c.base_path.empty() && c.base_path.back() == '/') c.base_path.pop_back();
  return c;
}

Status CheckContainerName(std::string_view container) {
  auto bad = [&](std::string_view why) {
    return InvalidArgument(fmt::format("invalid container name '{}': {}", container, why));
  };
  // Testing the length first also makes front() and back() below valid, since the name is then not
  // empty.
  if (container.size() < 3 || container.size() > 63) {
    return bad("a container name has 3 to 63 characters");
  }
  for (char c : container) {
    if (!(std::islower(static_cast<unsigned char>(c)) ||
          std::isdigit(static_cast<unsigned char>(c)) || c == '-')) {
      return bad("a container name holds only lowercase letters, digits and \"-\"");
    }
  }
  // "-ab", "ab-" and "a--b" all fail here, while "a-b" passes.
  if (container.front() == '-' || container.back() == '-' ||
      container.find("--") != std::string_view::npos) {
    return bad("a container name begins and ends with a letter or digit and has no \"--\"");
  }
  return Status::OK();
}

http::RetryPolicy DefaultAzblobRetryPolicy() {
  http::RetryPolicy p;
  // These are the service's own codes for passing trouble. They are matched against the code that
  // AzureErrorStatus puts in the Status, so the spelling must stay exact.
  p.retryable_codes = {"ServerBusy", "OperationTimedOut", "InternalError"};
  return p;
}

StatusCode AzureFailureCode(std::string_view code, int http_status) {
  if (code.ends_with("AlreadyExists")) return StatusCode::kAlreadyExists;
  return HttpFailureCode(http_status);
}

Status AzureErrorStatus(int http_status, const http::Headers& headers, std::string_view body) {
  std::string code = headers.Get("x-ms-error-code").value_or("");
  std::string message;
  pugi::xml_document doc;
  if (Result<pugi::xml_node> root = xml::Root(doc, body, {"Error"}); root.ok()) {
    if (code.empty()) code = xml::Text(*root, "Code");
    message = xml::Text(*root, "Message");
    // The rest of the message repeats the request id and the time.
    message = std::string(Trim(message.substr(0, message.find('\n'))));
  }
  if (code.empty()) code = fmt::format("HTTP{}", http_status);
  std::string text = message.empty() ? code : code + ": " + message;
  text += fmt::format(" (status code: {}", http_status);
  if (auto id = headers.Get("x-ms-request-id"); id && !id->empty()) text += ", request id: " + *id;
  text += ")";
  const StatusCode kind = AzureFailureCode(code, http_status);
  return Status::Remote(kind, http_status, std::move(code), std::move(text));
}

AzblobClient::AzblobClient(AzblobConfig config, std::shared_ptr<http::Transport> transport,
                           const Clock& clock, http::RetryPolicy retry)
    : config_(std::move(config)),
      transport_(std::move(transport)),
      clock_(clock),
      retry_(std::move(retry)) {}

// Builds an unsigned request for the service, a container or a blob, depending on which names are
// empty; a blob without a container is ignored. With base path "/acct", container "c1" and blob "a
// b/c" the path is "/acct/c1/a%20b/c". The slash in a blob name stays, and the container goes in
// unencoded because CheckContainerName, which Send calls, admits only characters that need no
// encoding.
http::Request AzblobClient::NewRequest(const std::string& method, const std::string& container,
                                       const std::string& blob) const {
  http::Request r;
  r.method = method;
  r.scheme = config_.scheme;
  r.host = config_.host;
  r.path = config_.base_path + "/";
  if (!container.empty()) {
    r.path += container;
    if (!blob.empty()) r.path += "/" + http::UriEncode(blob, /*keep_slash=*/true);
  }
  // Set here so that every request names the API version and has it signed.
  r.headers.Add("x-ms-version", kApiVersion);
  return r;
}

std::string AzblobClient::BlobUrl(const std::string& container, const std::string& blob) const {
  // The method plays no part in the address, and the result carries no signature.
  return NewRequest("GET", container, blob).Url();
}

Result<http::Response> AzblobClient::Send(http::Request& req, const std::string& container) {
  // An empty container stands for a request to the service itself, so there is no name to check. A
  // bad name fails before anything is sent.
  if (!container.empty()) VESK_RETURN_IF_ERROR(CheckContainerName(container));
  return http::RetryRequest<http::Response>(retry_, req, [&]() -> Result<http::Response> {
    // Signing happens inside the retried function, so every attempt gets the current time and a
    // new signature; one signed before a long wait could be refused as too old.
    auth::SignAzureSharedKey(req, config_.key, clock_.Now());
    VESK_ASSIGN_OR_RETURN(http::Response resp, transport_->Send(req));
    if (resp.ok()) return resp;
    // A failing answer is read here for its error code. If reading fails too, the Status is built
    // from the HTTP status and headers alone.
    Result<std::string> body = http::ReadBody(resp, 1 << 20);
    return AzureErrorStatus(resp.status, resp.headers, body.ok() ? *body : "");
  });
}

// Reads the whole answer into memory, so it suits listings and short replies, not blob contents.
Result<std::string> AzblobClient::Call(http::Request& req, const std::string& container) {
  VESK_ASSIGN_OR_RETURN(http::Response resp, Send(req, container));
  return http::ReadBody(resp);
}

Status AzblobClient::CreateContainer(const std::string& container) {
  http::Request req = NewRequest("PUT", container, "");
  // This parameter tells the service that the path names a container and not a blob.
  req.query = {{"restype", "container"}};
  return Call(req, container).status();
}

Result<std::vector<std::string>> AzblobClient::ListContainers() {
  std::vector<std::string> names;
  std::string marker;
  for (;;) {
    http::Request req = NewRequest("GET", "", "");
    req.query = {{"comp", "list"}};
    if (!marker.empty()) req.query.push_back({"marker", marker});
    VESK_ASSIGN_OR_RETURN(std::string body, Call(req, ""));
    // Nodes are handles into the document, so doc must live as long as root is used.
    pugi::xml_document doc;
    VESK_ASSIGN_OR_RETURN(pugi::xml_node root, xml::Root(doc, body, {"EnumerationResults"}));
    xml::ForEach(xml::Child(root, "Containers"), "Container",
                 [&](const pugi::xml_node& c) { names.push_back(NameOf(c)); });
    std::string next = xml::Text(root, "NextMarker");
    if (next.empty()) return names;
    // A marker equal to the one just sent would fetch the same page forever, so the listing stops
    // with an error, and the names gathered so far are not returned.
    if (next == marker) {
      return Status(StatusCode::kRemote, "container listing names the same next page again");
    }
    marker = std::move(next);
  }
}

Result<ObjectPage> AzblobClient::ListBlobsPage(const std::string& container,
                                               const std::string& prefix,
                                               const std::string& marker) {
  http::Request req = NewRequest("GET", container, "");
  req.query = {{"restype", "container"}, {"comp", "list"}};
  if (!prefix.empty()) req.query.push_back({"prefix", prefix});
  if (!marker.empty()) req.query.push_back({"marker", marker});
  VESK_ASSIGN_OR_RETURN(std::string body, Call(req, container));
  pugi::xml_document doc;
  VESK_ASSIGN_OR_RETURN(pugi::xml_node root, xml::Root(doc, body, {"EnumerationResults"}));
  ObjectPage page;
  xml::ForEach(xml::Child(root, "Blobs"), "Blob", [&](const pugi::xml_node& b) {
    ObjectInfo o;
    o.key = NameOf(b);
    pugi::xml_node props = xml::Child(b, "Properties");
    o.size = xml::Int(props, "Content-Length");
    o.etag = xml::Text(props, "Etag");
    // A date that does not parse leaves last_modified at its default and does not fail the page.
    if (auto t = ParseRfc1123(xml::Text(props, "Last-Modified"))) o.last_modified = *t;
    page.objects.push_back(std::move(o));
  });
  page.next_marker = xml::Text(root, "NextMarker");
  // Azure sends no separate flag: a non-empty marker is what says more pages follow. A page may
  // hold no blobs and still have one, so callers must go by the marker and not by the count.
  page.truncated = !page.next_marker.empty();
  return page;
}

Status AzblobClient::ListBlobs(const std::string& container, const std::string& prefix,
                               const ObjectVisitor& visit) {
  // ListByToken drives the paging: it gets each page by its marker through this function and hands
  // the objects to visit.
  return ListByToken(
      container,
      [&](const std::string& marker) { return ListBlobsPage(container, prefix, marker); }, visit);
}

Result<http::Response> AzblobClient::GetBlob(const std::string& container,
                                             const std::string& blob) {
  http::Request req = NewRequest("GET", container, blob);
  return Send(req, container);
}

Status AzblobClient::PutBlob(const std::string& container, const std::string& blob,
                             ReadStream& body, int64_t length) {
  http::Request req = NewRequest("PUT", container, blob);
  // Put Blob requires the blob type. A block blob written this way is replaced as a whole.
  req.headers.Add("x-ms-blob-type", "BlockBlob");
  // The request holds only a pointer, so body must stay alive until the call returns.
  req.body_stream = &body;
  req.body_length = length;
  return Call(req, container).status();
}

// Uploads one block without changing the visible blob; it counts only once PutBlockList names its
// id. Azure wants ids in base64, all of the same length within one blob.
Status AzblobClient::PutBlock(const std::string& container, const std::string& blob,
                              const std::string& block_id, ReadStream& body, int64_t length) {
  http::Request req = NewRequest("PUT", container, blob);
  req.query = {{"comp", "block"}, {"blockid", block_id}};
  req.body_stream = &body;
  req.body_length = length;
  return Call(req, container).status();
}

Status AzblobClient::PutBlockFromUrl(const std::string& container, const std::string& blob,
                                     const std::string& block_id, const std::string& source_url) {
  http::Request req = NewRequest("PUT", container, blob);
  req.query = {{"comp", "block"}, {"blockid", block_id}};
  // The service fetches the data itself, so no body is sent. The source address must be readable
  // by the service as it stands, and with no range header the whole source becomes the block.
  req.headers.Add("x-ms-copy-source", source_url);
  return Call(req, container).status();
}

// Makes the blob out of uploaded blocks. The order of block_ids is the order of the contents,
// whatever order the blocks were uploaded in, and uploaded blocks that are not listed are
// discarded. An empty list gives an empty blob.
Status AzblobClient::PutBlockList(const std::string& container, const std::string& blob,
                                  const std::vector<std::string>& block_ids) {
  http::Request req = NewRequest("PUT", container, blob);
  req.query = {{"comp", "blocklist"}};
  std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  // "Latest" takes the uncommitted block of that id if there is one, and otherwise the committed
  // one.
  for (const std::string& id : block_ids) body += "<Latest>" + xml::Escape(id) + "</Latest>";
  body += "</BlockList>";
  req.body = std::move(body);
  req.headers.Add("Content-Type", "application/xml");
  return Call(req, container).status();
}

Status AzblobClient::DeleteBlob(const std::string& container, const std::string& blob) {
  http::Request req = NewRequest("DELETE", container, blob);
  // Without this header the service refuses to delete a blob that has snapshots; with it they are
  // deleted as well.
  req.headers.Add("x-ms-delete-snapshots", "include");
  return Call(req, container).status();
}

}  // namespace vesk::azblob
