// The command loop in process, against backends that misbehave in ways the
// local store cannot be made to.
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "vesk/server/slave.h"

namespace vesk::server {
namespace {

using ::testing::HasSubstr;

class StringSink final : public WriteSink {
 public:
  Status Write(const char* data, size_t n) override {
    if (fail) return IOError("write: broken pipe");
    out.append(data, n);
    return Status::OK();
  }
  std::string out;
  bool fail = false;
};

// A stream that hands out its bytes and then reports the end, however many
// bytes its download announced.
class ShortStream final : public ReadStream {
 public:
  explicit ShortStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, data_.size() - pos_);
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Hands out its bytes, then fails the way a dropped connection does.
class BrokenStream final : public ReadStream {
 public:
  explicit BrokenStream(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return IOError("connection reset by peer");
    const size_t k = std::min(n, data_.size());
    std::copy_n(data_.data(), k, buf);
    data_.erase(0, k);
    return k;
  }

 private:
  std::string data_;
};

class FakeBackend final : public Iface {
 public:
  std::function<Status(ChunkId&, ReadStream&)> upload;
  std::function<Result<Download>(const std::string&)> download;

  Status CreateBucket(const std::string&, const std::string&, int64_t) override {
    return ErrNotImplemented();
  }
  Result<Names> DeleteChunks(const Filter&) override { return ErrNotImplemented(); }
  Result<Download> DownloadChunk(const std::string&, const std::string& name) override {
    return download(name);
  }
  Result<Names> ListBuckets(const std::string&) override { return ErrNotImplemented(); }
  Result<Names> ListChunks(const Filter& f, int max_items) override {
    return Names{f.BucketName + ":" + std::to_string(f.TimeFrom.Unix()) + ":" +
                 std::to_string(max_items)};
  }
  Result<Names> ListObjects(const std::string&, const std::string&, int64_t, int64_t) override {
    return ErrNotImplemented();
  }
  Result<Names> MergeChunks(const std::string&, const std::string&, const std::string&,
                            const std::string&) override {
    return ErrNotImplemented();
  }
  Status Rm(const std::string&, std::vector<ChunkId>&) override { return ErrNotImplemented(); }
  Status Rmrf(const std::string&, const std::string&) override { return ErrNotImplemented(); }
  Status UploadChunk(ChunkId& id, ReadStream& r) override { return upload(id, r); }
  StoreCapabilities Capabilities() const override { return {}; }
};

std::string Msg(const std::string& json) { return std::to_string(json.size()) + "\n" + json; }
const std::string kList = Msg(R"({"cmd":"L","b":"bk"})");
const std::string kListAnswer = Msg("{\n \"e\": \"\",\n \"c\": [\n  \"bk:0:32000\"\n ]\n}");

// Runs the loop over `input`; returns what it wrote and what it logged.
std::pair<std::string, std::string> Serve(FakeBackend& backend, const std::string& input,
                                          bool fail_writes = false) {
  StringReadStream in(input);
  StringSink sink;
  sink.fail = fail_writes;
  BufferedReader reader(in);
  BufferedWriter writer(sink);
  ::testing::internal::CaptureStderr();
  HandleCommandsWith(backend, reader, writer);
  return {sink.out, ::testing::internal::GetCapturedStderr()};
}

TEST(CommandLoopTest, UploadPassesTheRequestAndExactlyThePayload) {
  FakeBackend backend;
  ChunkId seen;
  std::string payload;
  backend.upload = [&](ChunkId& id, ReadStream& r) {
    seen = id;
    char buf[3];  // small pieces: the reader must stop at the payload's end
    for (;;) {
      Result<size_t> n = r.Read(buf, sizeof buf);
      if (!n.ok()) return n.status();
      if (*n == 0) return Status::OK();
      payload.append(buf, *n);
    }
  };
  auto [out, log] =
      Serve(backend, Msg(R"({"cmd":"U","o":"cam","b":"bk","sn":3,"ts":1705314600,"c":"mp4","s":10,)"
                         R"("chunk":"k"})") +
                         "0123456789" + kList);
  EXPECT_EQ(out, Msg(R"({"e":""})") + kListAnswer);
  EXPECT_EQ(payload, "0123456789");
  EXPECT_EQ(seen.Objid, "cam");
  EXPECT_EQ(seen.BucketName, "bk");
  EXPECT_EQ(seen.StreamNum, 3);
  EXPECT_EQ(seen.Time, Time::FromUnix(1705314600));
  EXPECT_EQ(seen.Codec, "mp4");
  EXPECT_EQ(seen.Size, 10);
  EXPECT_EQ(seen.ChunkName, "k");
  EXPECT_EQ(seen.ProjectId, "");
}

TEST(CommandLoopTest, PayloadLeftUnreadIsSkipped) {
  // A store that fails after reading part of the payload, and one that
  // succeeds without reading it: either way the next request is found.
  for (bool fail : {true, false}) {
    FakeBackend backend;
    backend.upload = [&](ChunkId&, ReadStream& r) {
      char buf[4];
      (void)r.Read(buf, sizeof buf);
      return fail ? IOError("disk full") : Status::OK();
    };
    auto [out, log] =
        Serve(backend, Msg(R"({"cmd":"U","b":"bk","s":9000})") + std::string(9000, 'p') + kList);
    EXPECT_EQ(out, Msg(fail ? R"({"e":"disk full"})" : R"({"e":""})") + kListAnswer);
    if (fail) {
      EXPECT_THAT(log, HasSubstr("handleUpload Failed. Obj: '', Bucket: 'bk'. Error: "
                                 "'disk full', needToDiscard: 8996\n"));
    }
  }
}

TEST(CommandLoopTest, DownloadShorterThanAnnouncedEndsTheLoop) {
  FakeBackend backend;
  backend.download = [](const std::string&) -> Result<Download> {
    Download d;
    d.size = 10;
    d.stream = std::make_unique<ShortStream>("abc");
    return d;
  };
  auto [out, log] = Serve(backend, Msg(R"({"cmd":"D","b":"bk","chunk":"k"})") + kList);
  // The client reads what there is and then sees the connection end, rather
  // than take the next answer for data.
  EXPECT_EQ(out, "");  // nothing flushed on a handler failure
  EXPECT_THAT(log, HasSubstr("handleCommands() faled: download ended after 3 of 10 bytes\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("handleList")));
}

TEST(CommandLoopTest, DownloadStopsAtTheAnnouncedSize) {
  FakeBackend backend;
  backend.download = [](const std::string&) -> Result<Download> {
    Download d;
    d.size = 2;
    d.stream = std::make_unique<ShortStream>("abcdef");  // grew after it was opened
    return d;
  };
  auto [out, log] = Serve(backend, Msg(R"({"cmd":"D","b":"bk","chunk":"k"})") + kList);
  EXPECT_EQ(out, Msg(R"({"e":"","s":2})") + "ab" + kListAnswer);
}

// Some stores stream a download without telling its length (an HTTP answer
// without Content-Length). The answer must still announce the exact length,
// and a failure before anything is sent is an ordinary error answer.
TEST(CommandLoopTest, DownloadOfUnknownLengthIsAnnouncedExactly) {
  std::string big(700 * 1024, '\0');  // more than one copy piece
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  struct Case {
    std::string name;
    std::function<std::unique_ptr<ReadStream>()> stream;
    std::string answer;  // framed JSON and data
  };
  const Case cases[] = {
      {"empty", [] { return std::make_unique<ShortStream>(""); }, Msg(R"({"e":""})")},
      {"small", [] { return std::make_unique<ShortStream>("abc"); },
       Msg(R"({"e":"","s":3})") + "abc"},
      {"big", [&] { return std::make_unique<ShortStream>(big); },
       Msg(R"({"e":"","s":716800})") + big},
      {"broken", [] { return std::make_unique<BrokenStream>(std::string(5000, 'x')); },
       Msg(R"({"e":"connection reset by peer"})")},
  };
  for (const auto& c : cases) {
    FakeBackend backend;
    backend.download = [&](const std::string&) -> Result<Download> {
      Download d;
      d.size = -1;
      d.stream = c.stream();
      return d;
    };
    auto [out, log] = Serve(backend, Msg(R"({"cmd":"D","b":"bk","chunk":"k"})") + kList);
    EXPECT_TRUE(out == c.answer + kListAnswer) << c.name << ": " << out.substr(0, 60);
  }
}

TEST(CommandLoopTest, DownloadOfUnknownLengthWithNowhereToSpoolIsAnError) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old ? old : "";
  ::setenv("TMPDIR", "/nonexistent-vesk-spool", 1);
  FakeBackend backend;
  backend.download = [](const std::string&) -> Result<Download> {
    Download d;
    d.size = -1;
    d.stream = std::make_unique<ShortStream>("abc");
    return d;
  };
  auto [out, log] = Serve(backend, Msg(R"({"cmd":"D","b":"bk","chunk":"k"})") + kList);
  if (old) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_EQ(out, Msg(R"({"e":"spool download: create a file in /nonexistent-vesk-spool: no such )"
                     R"(file or directory"})") +
                     kListAnswer);
}

TEST(CommandLoopTest, WriteFailureEndsTheLoop) {
  FakeBackend backend;
  auto [out, log] = Serve(backend, kList + kList, /*fail_writes=*/true);
  EXPECT_EQ(log.find("handleList"), log.rfind("handleList"));  // only the first request ran
  EXPECT_THAT(log, HasSubstr("handleCommands() faled: write: broken pipe\n"));
}

// The loop over one end of a socket pair, reading with short limits; the
// test plays the client on the other end.
class PacedLoop {
 public:
  explicit PacedLoop(FakeBackend& backend) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    server_ = fds[1];
    ::testing::internal::CaptureStderr();
    done_ = std::async(std::launch::async, [this, &backend] {
      InputLimits limits;
      limits.request = std::chrono::milliseconds(200);
      limits.stall = std::chrono::milliseconds(200);
      TimedFdReader in(server_, limits);
      FdWriter out(server_);
      BufferedReader reader(in);
      BufferedWriter writer(out);
      HandleCommandsWith(backend, reader, writer, &in);
      ::shutdown(server_, SHUT_RDWR);
    });
  }
  ~PacedLoop() {
    ::shutdown(client_, SHUT_RDWR);
    Ended();
    ::close(client_);
    ::close(server_);
  }

  void CloseInput() { ::shutdown(client_, SHUT_WR); }
  void Send(const std::string& data) {
    ASSERT_EQ(::send(client_, data.data(), data.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(data.size()));
  }
  // What the server sent until it closed its end.
  std::string ReadToEnd() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(client_, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
    return out;
  }
  // Exactly n bytes of answers.
  std::string Read(size_t n) {
    std::string out(n, '\0');
    EXPECT_EQ(::recv(client_, out.data(), n, MSG_WAITALL), static_cast<ssize_t>(n));
    return out;
  }
  // Whether the loop has ended (waiting up to ten seconds), and its log.
  bool Ended() {
    if (!log_.empty() || !done_.valid()) return true;
    if (done_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
    done_.get();
    log_ = ::testing::internal::GetCapturedStderr() + " ";
    return true;
  }
  const std::string& log() const { return log_; }

 private:
  int client_ = -1;
  int server_ = -1;
  std::future<void> done_;
  std::string log_;
};

// A request that stops part-way holds its connection only until the
// request limit; the client learns it from the connection's end.
TEST(CommandLoopTest, RequestStalledPartWayIsCut) {
  const struct Case {
    std::string sent;
    std::string log;
  } cases[] = {
      {"1048576\n{", "getRequest failed: read: request not complete 0.2 s after its first byte"},
      {"12", "read: request not complete 0.2 s after its first byte"},
      {Msg(R"({"cmd":"U","b":"bk","chunk":"k","s":10})") + "abc",
       "Error: 'read: no data for 0.2 s in the middle of a payload'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    FakeBackend backend;
    backend.upload = [](ChunkId&, ReadStream& r) { return ReadAll(r).status(); };
    PacedLoop loop(backend);
    loop.Send(c.sent);
    loop.ReadToEnd();  // returns once the server has closed
    ASSERT_TRUE(loop.Ended());
    EXPECT_THAT(loop.log(), HasSubstr(c.log));
  }
}

// Between requests a client may wait as long as it likes; a pipelined
// request already read is held to the limit from then on, and answered.
TEST(CommandLoopTest, IdleClientsKeepTheirConnection) {
  FakeBackend backend;
  PacedLoop loop(backend);
  loop.Send(kList);
  EXPECT_EQ(loop.Read(kListAnswer.size()), kListAnswer);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));  // three limits
  loop.Send(kList + kList);
  EXPECT_EQ(loop.Read(2 * kListAnswer.size()), kListAnswer + kListAnswer);
  loop.CloseInput();  // the client is done: the loop ends quietly
  ASSERT_TRUE(loop.Ended());
  EXPECT_THAT(loop.log(), ::testing::Not(HasSubstr("read:")));
}

}  // namespace
}  // namespace vesk::server
