#include "vesk/server/slave.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "vesk/base/log.h"
#include "vesk/new.h"
#include "vesk/server/spool.h"
#include "vesk/storage/names.h"

namespace vesk::server {
namespace {

// Download data moves in pieces of this size.
constexpr size_t kCopyBuffer = 524288;

// The list answer's limit, as for the command-line "list".
constexpr int kMaxListItems = 32000;

Status WriteAnswer(BufferedWriter& writer, const Response& response, bool indented) {
  return writer.Write(FrameMessage(EncodeResponse(response, indented)));
}

Status IncompleteInput() { return IOError("unexpected EOF"); }

// Skips what is left of a failed upload's payload, so that the next size
// line is read where the client put it.
void DiscardPayload(BufferedReader& reader, int64_t need) {
  if (need <= 0) return;
  Status err;
  const auto skipped = static_cast<int64_t>(reader.Discard(static_cast<size_t>(need), &err));
  if (skipped < need) {
    VESK_LOG("Discard again needToDiscard: {}, discarded: {}", need, skipped);
    reader.Discard(static_cast<size_t>(need - skipped), &err);
  }
}

// Copies exactly the announced `size` bytes of a download to the writer:
// more would be taken for the next answer, and fewer would make the client
// read the next answer as data, so a stream that ends early fails the
// connection (the client sees it close) and one that runs long is cut.
Status CopyDownload(ReadStream& stream, int64_t size, BufferedWriter& writer) {
  thread_local std::unique_ptr<char[]> buf(new char[kCopyBuffer]);
  int64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer));
    VESK_ASSIGN_OR_RETURN(size_t n, stream.Read(buf.get(), want));
    if (n == 0) {
      return IOError(fmt::format("download ended after {} of {} bytes", size - left, size));
    }
    VESK_RETURN_IF_ERROR(writer.Write(buf.get(), n));
    left -= static_cast<int64_t>(n);
  }
  return Status::OK();
}

// The answer announces the length before the data, so a download whose
// length the store did not tell is first read to its end. Nothing has been
// sent yet, so a failure here is an error answer like any other.
Result<Download> WithKnownLength(Download d) {
  Result<std::unique_ptr<FileReadStream>> file = SpoolToFile(*d.stream, SpoolDir());
  // Read to its end or failed: either way the store has nothing more to say.
  (void)d.stream->Close();
  if (!file.ok()) return file.status();
  Download spooled;
  spooled.size = (*file)->Length().value_or(0);
  spooled.stream = std::move(file).value();
  return spooled;
}

// The next request's length from its size line; nullopt when the input
// ends before one.
Result<std::optional<int64_t>> getRequestSize(BufferedReader& reader) {
  VESK_ASSIGN_OR_RETURN(std::optional<BufferedReader::Line> line, reader.ReadLine());
  if (!line) return std::optional<int64_t>();
  if (line->truncated) return SizeLineTooLong(line->text);
  VESK_ASSIGN_OR_RETURN(int64_t size, ParseRequestSize(line->text));
  return std::optional<int64_t>(size);
}

// Past this a request's buffer is let go once the request is handled, so
// that one large request does not stay with an idle connection.
constexpr size_t kKeptRequestBuffer = 64 << 10;

// Exactly size bytes of request JSON, into *request. The buffer grows with
// the bytes that arrive, not with the length announced: a client that
// announces the limit and sends one byte costs one byte.
Status getRequest(BufferedReader& reader, int64_t size, std::string* request) {
  request->clear();
  char piece[BufferedReader::kDefaultSize];
  while (request->size() < static_cast<size_t>(size)) {
    const size_t want = std::min(sizeof piece, static_cast<size_t>(size) - request->size());
    VESK_ASSIGN_OR_RETURN(size_t n, reader.Read(piece, want));
    if (n == 0) return IOError(request->empty() ? "EOF" : "unexpected EOF");
    request->append(piece, n);
  }
  return Status::OK();
}

}  // namespace

Result<size_t> UploadReader::Read(char* buf, size_t n) {
  if (didRead >= size) return size_t{0};
  const size_t want =
      static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size - didRead));
  // The caller's buffer is filled as far as the payload goes, not just with
  // what the input had at hand: a store writes each piece it gets, and the
  // tail of the reader's buffer would otherwise make one small write more
  // per upload.
  size_t got = 0;
  while (got < want) {
    VESK_ASSIGN_OR_RETURN(size_t k, reader.Read(buf + got, want - got));
    if (k == 0) break;
    got += k;
    didRead += static_cast<int64_t>(k);
  }
  if (got == 0 && want > 0) return IncompleteInput();
  return got;
}

Status handleUpload(Iface& backend, const Request& req, BufferedReader& reader,
                    BufferedWriter& writer) {
  ChunkId chunk;
  chunk.Objid = req.Obj;
  chunk.BucketName = req.BucketName;
  chunk.StreamNum = req.StreamNum;
  chunk.Time = Time::FromUnix(req.Time);
  chunk.Codec = req.Codec;
  chunk.Size = req.Size;
  chunk.ChunkName = req.ChunkName;

  if (req.size_malformed) {
    // Where the payload ends is unknown, so no later byte can be trusted to
    // start a request: answer and end the connection.
    const Status st = InvalidArgument("invalid upload size: not an integer");
    VESK_LOG("handleUpload Failed. Obj: '{}', Bucket: '{}'. Error: '{}', needToDiscard: unknown",
             req.Obj, req.BucketName, st.message());
    Response answer;
    answer.Error = st.message();
    VESK_RETURN_IF_ERROR(WriteAnswer(writer, answer, /*indented=*/false));
    VESK_RETURN_IF_ERROR(writer.Flush());
    return InvalidArgument("upload size is not an integer: the payload cannot be skipped");
  }
  // A negative size announces no payload; nothing is read for it.
  UploadReader payload(reader, std::max<int64_t>(req.Size, 0));
  Status st = req.Size < 0 ? InvalidArgument(fmt::format("invalid upload size: {}", req.Size))
                           : CheckNames(chunk);
  if (st.ok()) st = backend.UploadChunk(chunk, payload);
  if (!st.ok()) {
    VESK_LOG("handleUpload Failed. Obj: '{}', Bucket: '{}'. Error: '{}', needToDiscard: {}",
             req.Obj, req.BucketName, st.message(), payload.Remaining());
  }
  // A store that stops reading early without failing leaves payload behind
  // too; the framing needs it gone either way.
  DiscardPayload(reader, payload.Remaining());
  Response answer;
  answer.Error = st.message();
  return WriteAnswer(writer, answer, /*indented=*/false);
}

Status handleDownload(Iface& backend, const Request& req, BufferedWriter& writer) {
  const Status names = CheckNames(req.BucketName, req.ChunkName);
  Result<Download> d =
      names.ok() ? backend.DownloadChunk(req.BucketName, req.ChunkName) : Result<Download>(names);
  if (d.ok() && d->size < 0) d = WithKnownLength(std::move(d).value());
  if (!d.ok()) {
    Response answer;
    answer.Error = d.status().message();
    return WriteAnswer(writer, answer, /*indented=*/false);
  }
  Response answer;
  answer.Size = d->size;
  Status st = WriteAnswer(writer, answer, /*indented=*/false);
  if (st.ok()) st = CopyDownload(*d->stream, d->size, writer);
  // The data has gone out (or the connection has failed); a late error of
  // the store's stream changes nothing for the client.
  (void)d->stream->Close();
  return st;
}

Status handleList(Iface& backend, const Request& req, BufferedWriter& writer) {
  VESK_LOG("handleList. Bucket: {}", req.BucketName);
  Filter f;
  f.Objid = req.Obj;
  f.BucketName = req.BucketName;
  f.StreamNum = req.StreamNum;
  f.TimeFrom = Time::FromUnix(req.TimeFrom);
  f.TimeTo = Time::FromUnix(req.TimeTo);
  const Status checked = CheckNames(f);
  Result<Names> names =
      checked.ok() ? backend.ListChunks(f, kMaxListItems) : Result<Names>(checked);
  Response answer;
  if (names.ok()) {
    answer.Chunks = std::move(names).value();
  } else {
    answer.Error = names.status().message();
  }
  return WriteAnswer(writer, answer, /*indented=*/true);
}

void HandleCommandsWith(Iface& backend, BufferedReader& reader, BufferedWriter& writer,
                        RequestPacing* pacing) {
  std::string request;
  for (;;) {
    if (pacing != nullptr) {
      // A pipelining client's next request may be here already.
      if (reader.Buffered() > 0) {
        pacing->RequestStarted();
      } else {
        pacing->AwaitRequest();
      }
    }
    if (request.capacity() > kKeptRequestBuffer) std::string().swap(request);
    Result<std::optional<int64_t>> size = getRequestSize(reader);
    if (!size.ok()) {
      VESK_LOG("{}", size.status().message());
      return;
    }
    if (!size->has_value()) return;  // the client is done
    if (Status st = getRequest(reader, **size, &request); !st.ok()) {
      VESK_LOG("getRequest failed: {}", st.message());
      return;
    }
    const Request req = DecodeRequest(request);
    if (pacing != nullptr) pacing->MovingData();
    Status st;
    if (req.Cmd == "U") {
      st = handleUpload(backend, req, reader, writer);
    } else if (req.Cmd == "D") {
      st = handleDownload(backend, req, writer);
    } else if (req.Cmd == "L") {
      st = handleList(backend, req, writer);
    } else {
      VESK_LOG("Incorrect command: {}", req.Cmd);
      return;
    }
    if (st.ok()) st = writer.Flush();
    if (!st.ok()) {
      VESK_LOG("handleCommands() faled: {}", st.message());
      return;
    }
  }
}

void HandleCommands(BufferedReader& reader, BufferedWriter& writer,
                    const StoreOptions& store_options, RequestPacing* pacing) {
  Result<std::unique_ptr<Iface>> backend = New(ProcessEnv(), store_options);
  if (!backend.ok()) {
    VESK_LOG("{}", backend.status().message());
    // Other connections' threads may be running: leave without running
    // static destructors under them.
    std::_Exit(1);
  }
  HandleCommandsWith(**backend, reader, writer, pacing);
}

}  // namespace vesk::server
