// A whole client input stream through the command loop, against an
// in-memory store: no input may crash the loop or make it read past the end.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vesk/chunk/keys.h"
#include "vesk/server/slave.h"

namespace {

class NullSink final : public vesk::server::WriteSink {
 public:
  vesk::Status Write(const char*, size_t) override { return vesk::Status::OK(); }
};

// The loop refuses names holding a NUL byte itself: none may reach a store.
void NoNul(const std::string& name) {
  if (name.find('\0') != std::string::npos) __builtin_trap();
}

// Keeps uploads in memory for the length of one input. Listing returns the
// bucket's names without the time walk, which is the listing's own concern.
class MemoryStore final : public vesk::Iface {
 public:
  void Clear() { objects_.clear(); }

  vesk::Status CreateBucket(const std::string&, const std::string&, int64_t) override {
    return vesk::ErrNotImplemented();
  }
  vesk::Result<vesk::Names> DeleteChunks(const vesk::Filter&) override {
    return vesk::ErrNotImplemented();
  }
  vesk::Result<vesk::Download> DownloadChunk(const std::string& bucket,
                                             const std::string& name) override {
    NoNul(bucket);
    NoNul(name);
    auto it = objects_.find(bucket + "/" + name);
    if (it == objects_.end()) return vesk::NotFound("no such object");
    vesk::Download d;
    d.size = static_cast<int64_t>(it->second.size());
    d.stream = std::make_unique<vesk::StringReadStream>(it->second);
    return d;
  }
  vesk::Result<vesk::Names> ListBuckets(const std::string&) override {
    return vesk::ErrNotImplemented();
  }
  vesk::Result<vesk::Names> ListChunks(const vesk::Filter& f, int max_items) override {
    NoNul(f.Objid);
    NoNul(f.BucketName);
    if (f.Objid.empty()) return vesk::InvalidArgument("no object id");
    vesk::Names out;
    for (const auto& [key, data] : objects_) {
      if (static_cast<int>(out.size()) >= max_items) break;
      if (key.rfind(f.BucketName + "/", 0) == 0) out.push_back(key);
    }
    return out;
  }
  vesk::Result<vesk::Names> ListObjects(const std::string&, const std::string&, int64_t,
                                        int64_t) override {
    return vesk::ErrNotImplemented();
  }
  vesk::Result<vesk::Names> MergeChunks(const std::string&, const std::string&, const std::string&,
                                        const std::string&) override {
    return vesk::ErrNotImplemented();
  }
  vesk::Status Rm(const std::string&, std::vector<vesk::ChunkId>&) override {
    return vesk::ErrNotImplemented();
  }
  vesk::Status Rmrf(const std::string&, const std::string&) override {
    return vesk::ErrNotImplemented();
  }
  vesk::StoreCapabilities Capabilities() const override { return {}; }
  vesk::Status UploadChunk(vesk::ChunkId& id, vesk::ReadStream& r) override {
    for (const std::string* n : {&id.BucketName, &id.Objid, &id.Codec, &id.ChunkName}) NoNul(*n);
    if (id.BucketName == "refuse") return vesk::InvalidArgument("bucket refused");
    const std::string key = id.BucketName + "/" + vesk::CreateChunkPath(id);
    std::string data;
    char buf[700];  // an odd piece size, to cross the reader's buffer edges
    for (;;) {
      VESK_ASSIGN_OR_RETURN(size_t n, r.Read(buf, sizeof buf));
      if (n == 0) break;
      data.append(buf, n);
      // Stop reading part-way sometimes: the loop must skip the rest.
      if (id.Codec == "stop") return vesk::IOError("stopped");
    }
    objects_[key] = std::move(data);
    return vesk::Status::OK();
  }

 private:
  std::map<std::string, std::string> objects_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // The loop logs every framing error on standard error; libFuzzer's own
  // reports go to a copy of it that this mask keeps open.
  static std::vector<char*> args(*argv, *argv + *argc);
  static char mask[] = "-close_fd_mask=2";
  args.push_back(mask);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryStore store;
  store.Clear();
  vesk::StringReadStream in(std::string(reinterpret_cast<const char*>(data), size));
  NullSink sink;
  vesk::server::BufferedReader reader(in);
  vesk::server::BufferedWriter writer(sink);
  vesk::server::HandleCommandsWith(store, reader, writer);
  return 0;
}
