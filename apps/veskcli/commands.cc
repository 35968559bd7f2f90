#include "commands.h"

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk/base/json_writer.h"
#include "vesk/chunk/chunk.h"
#include "vesk/io/stream.h"
#include "vesk/new.h"
#include "vesk/storage/each_stream.h"

namespace vesk::cli {
namespace {

constexpr int kMaxListItems = 32000;
constexpr size_t kCopyBuffer = 524288;

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("write", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Filter StreamFilter(const Args& a, int64_t stream) {
  Filter f;
  f.Objid = a.objid;
  f.ProjectId = a.project;
  f.BucketName = a.bucket;
  f.StreamNum = stream;
  f.TimeFrom = a.utc_from;
  f.TimeTo = a.utc_to;
  return f;
}

// "get": the object into a local file, replaced if it exists. A file written
// in part stays behind on failure.
Status Get(Iface& backend, const Args& a) {
  VESK_ASSIGN_OR_RETURN(Download d, backend.DownloadChunk(a.bucket, a.file_from));
  int fd = ::open(a.file_to.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return ErrnoStatus("open " + a.file_to, errno);
  Status st = CopyToFd(*d.stream, fd, kCopyBuffer, a.file_to);
  // A failed close can mean the data never reached the disk.
  if (::close(fd) != 0 && st.ok()) st = ErrnoStatus("close " + a.file_to, errno);
  // Everything the store sent is in the file or the copy has failed already.
  (void)d.stream->Close();
  return st;
}

// "upload": a local file into the object file_to of the bucket.
Status Upload(Iface& backend, const Args& a) {
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<FileReadStream> file, FileReadStream::Open(a.file_from));
  struct stat st {};
  if (::fstat(file->FileDescriptor(), &st) != 0) return ErrnoStatus("stat " + a.file_from, errno);
  ChunkId chunk;
  chunk.BucketName = a.bucket;
  chunk.ChunkName = a.file_to;
  chunk.Size = st.st_size;
  Status result = backend.UploadChunk(chunk, *file);
  (void)file->Close();  // read-only: closing cannot lose data
  return result;
}

// Every command but "list" (see List).
Status Run(Iface& backend, const Args& a, CommandResult* r) {
  const std::string& c = a.cmd;
  if (c == "delete") {
    // One stream after another: streams listed at once would go on deleting
    // after an earlier stream's failure, where the order deletes no more.
    EachStream streams(nullptr);
    return streams.Run(
        *a.streams, 1,
        [&](int64_t stream) { return backend.DeleteChunks(StreamFilter(a, stream)); }, &r->Chunks);
  }
  if (c == "ls") {
    const int64_t from = a.utc_from.IsUnset() ? 0 : a.utc_from.Unix();
    const int64_t to = a.utc_to.IsUnset() ? 0 : a.utc_to.Unix();
    VESK_ASSIGN_OR_RETURN(r->Chunks, backend.ListObjects(a.bucket, a.file_from, from, to));
    return Status::OK();
  }
  if (c == "get") return Get(backend, a);
  if (c == "upload") return Upload(backend, a);
  if (c == "rm") {
    std::vector<ChunkId> chunks(1);
    chunks[0].BucketName = a.bucket;
    chunks[0].ChunkName = a.file_from;
    return backend.Rm(a.bucket, chunks);
  }
  if (c == "rmrf") return backend.Rmrf(a.bucket, a.file_from);
  if (c == "merge") {
    VESK_ASSIGN_OR_RETURN(r->Chunks,
                          backend.MergeChunks(a.bucket, a.file_from, a.file_to, a.suffix));
    return Status::OK();
  }
  if (c == "create") return backend.CreateBucket(a.bucket, a.project, a.lifespan);
  if (c == "buckets") {
    VESK_ASSIGN_OR_RETURN(r->Buckets, backend.ListBuckets(a.project));
    return Status::OK();
  }
  if (c == "move") return backend.MoveObject(a.objid, a.bucket_from, a.bucket_to);
  return Status::OK();
}

// "list": the streams listed at once (as many as the store lists windows
// at once, at most EachStream::kMaxAtOnce), with the output of listing them
// one after another: the names in stream order, the store's lines in that
// order too, and the first failed stream's error after the names of the
// streams before it.
Status List(const Args& a, StoreOptions store_options, CommandResult* r) {
  const EnvLookup& env = ProcessEnv();
  EachStream streams(std::move(store_options.diagnostics));
  store_options.diagnostics = streams.sink();
  const int width = store_options.ListWindows(env);
  VESK_ASSIGN_OR_RETURN(std::unique_ptr<Iface> backend, New(env, store_options));
  return streams.Run(
      *a.streams, width,
      [&](int64_t stream) { return backend->ListChunks(StreamFilter(a, stream), kMaxListItems); },
      &r->Chunks);
}

}  // namespace

CommandResult RunCommand(const Args& args, const StoreOptions& store_options) {
  CommandResult result;
  if (args.cmd == "list") {
    result.Error = List(args, store_options, &result).message();
    return result;
  }
  Result<std::unique_ptr<Iface>> backend = New(ProcessEnv(), store_options);
  if (!backend.ok()) {
    result.Error = backend.status().message();
    return result;
  }
  result.Error = Run(**backend, args, &result).message();
  return result;
}

Diagnostics PrintDiagnostics(int fd) {
  auto mu = std::make_shared<std::mutex>();
  return [fd, mu](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard<std::mutex> lock(*mu);
    // A reader that has gone loses the line; the JSON line reports then.
    (void)WriteAll(fd, text);
  };
}

Status PrintResult(const CommandResult& result, int fd) {
  // A listing holds up to tens of thousands of names: the line goes out in
  // pieces of one reused buffer instead of as one string of its full size,
  // whose growth would cost a page fault per fresh page.
  constexpr size_t kPiece = 256 * 1024;
  json::Writer w;
  auto list = [&](std::string_view key, const Names& names) -> Status {
    if (names.empty()) return Status::OK();
    w.Key(key).BeginArray();
    for (const std::string& name : names) {
      w.String(name);
      if (w.str().size() >= kPiece) {
        VESK_RETURN_IF_ERROR(WriteAll(fd, w.str()));
        w.Clear();
      }
    }
    w.EndArray();
    return Status::OK();
  };
  w.BeginObject().Key("error").String(result.Error);
  VESK_RETURN_IF_ERROR(list("chunks", result.Chunks));
  VESK_RETURN_IF_ERROR(list("buckets", result.Buckets));
  w.EndObject();
  return WriteAll(fd, w.str() + "\n");
}

}  // namespace vesk::cli
