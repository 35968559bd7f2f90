// The command server run the way clients use it: veskcli slave=stdin fed
// through pipes, and veskcli slave=socket over TCP on loopback.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/loopback.h"
#include "testing/process.h"
#include "testing/raw_server.h"
#include "testing/sanitizer.h"
#include "testing/temp_dir.h"
#include "vesk/server/daemon.h"

namespace vesk::testing {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A framed request.
std::string Msg(const std::string& json) { return std::to_string(json.size()) + "\n" + json; }

// The indented list answer for these names, framed.
std::string ListAnswer(const std::vector<std::string>& names) {
  std::string json = "{\n \"e\": \"\"";
  if (!names.empty()) {
    json += ",\n \"c\": [";
    for (size_t i = 0; i < names.size(); ++i) json += (i ? ",\n  \"" : "\n  \"") + names[i] + "\"";
    json += "\n ]";
  }
  json += "\n}";
  return Msg(json);
}

const std::string kOk = Msg(R"({"e":""})");
constexpr int64_t kHour10 = 1705312800;  // 2024-01-15 10:00:00 UTC
const std::string kKey = "cam/01/240115/10/240115103000.mp4";

std::string Upload(const std::string& data, const std::string& bucket = "bk") {
  return Msg(R"({"cmd":"U","o":"cam","b":")" + bucket + R"(","sn":1,"ts":)" +
             std::to_string(kHour10 + 1800) + R"(,"c":"mp4","s":)" + std::to_string(data.size()) +
             "}") +
         data;
}
std::string Download(const std::string& chunk) {
  return Msg(R"({"cmd":"D","b":"bk","chunk":")" + chunk + "\"}");
}
const std::string kListHour =
    Msg(R"({"cmd":"L","o":"cam","b":"bk","sn":1,"tf":)" + std::to_string(kHour10) + R"(,"tt":)" +
        std::to_string(kHour10 + 3599) + "}");
// Only "cmd" and "b": the window from the epoch to the epoch, found empty.
const std::string kListEpoch = Msg(R"({"cmd":"L","b":"bk"})");
const std::string kEmptyList = "12\n{\n \"e\": \"\"\n}";

ProcessResult RunStdin(const std::string& root, const std::string& input) {
  return RunProcess(VeskcliOptions(root, {"slave=stdin"}), input);
}

TEST(CommandServerStdinTest, PipelinedSession) {
  TempDir root;
  std::string data(700 * 1024, '\0');  // more than one 512 KiB download piece
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 253);
  const std::string path = root.Sub("bk/" + kKey);
  const std::string input =
      Upload(data) + Msg(R"({"cmd":"U","b":"bk","chunk":"empty","s":0})") +  // no payload follows
      kListHour + kListEpoch +
      // Wrong types: "sn" is ignored (stream 0, empty), the rest is used.
      Msg(R"({"cmd":"L","o":"cam","b":"bk","sn":"1","tf":)" + std::to_string(kHour10) +
          R"(,"tt":)" + std::to_string(kHour10 + 3599) + "}") +
      Download(kKey) + Download("empty") + Download("missing") +
      // Keys in any case.
      Msg(R"({"CMD":"D","B":"bk","Chunk":")" + kKey + "\"}");
  ProcessResult r = RunStdin(root.path(), input);
  EXPECT_EQ(r.exit_code, 1);  // the loop ends with the input, and so does the tool
  const std::string want_download =
      Msg(R"({"e":"","s":)" + std::to_string(data.size()) + "}") + data;
  EXPECT_EQ(r.out, kOk + kOk + ListAnswer({path}) + kEmptyList + kEmptyList + want_download +
                       kOk +  // an empty object: no "s" and no data
                       Msg(R"({"e":"stat )" + root.Sub("bk/missing") +
                           R"(: no such file or directory"})") +
                       want_download);
  EXPECT_EQ(ReadFile(path), data);
  EXPECT_TRUE(std::filesystem::exists(root.Sub("bk/empty")));
  EXPECT_THAT(r.err, HasSubstr("handleList. Bucket: bk\n"));
}

TEST(CommandServerStdinTest, FailedUploadsKeepTheFraming) {
  TempDir root;
  // The store refuses the bucket; the payload must still be skipped. A
  // negative size announces no payload at all.
  const std::string input = Upload("xxxxxx", "../escape") +
                            Msg(R"({"cmd":"U","o":"cam","b":"bk","s":-3})") + Upload("abc") +
                            kListHour;
  ProcessResult r = RunStdin(root.path(), input);
  ASSERT_EQ(r.exit_code, 1);
  // Two error answers, then the good upload and the list.
  EXPECT_EQ(r.out, Msg(R"({"e":"invalid bucket name '../escape'"})") +
                       Msg(R"({"e":"invalid upload size: -3"})") + kOk +
                       ListAnswer({root.Sub("bk/" + kKey)}));
  EXPECT_EQ(ReadFile(root.Sub("bk/" + kKey)), "abc");
  EXPECT_THAT(r.err, HasSubstr("handleUpload Failed. Obj: 'cam', Bucket: '../escape'. Error: "
                               "'invalid bucket name '../escape'', needToDiscard: 6\n"));
  EXPECT_THAT(r.err, HasSubstr("handleUpload Failed. Obj: 'cam', Bucket: 'bk'. Error: "
                               "'invalid upload size: -3', needToDiscard: 0\n"));
}

TEST(CommandServerStdinTest, FramingErrorsEndTheLoop) {
  struct Case {
    std::string input;  // after one good request
    std::string log;    // a line that the loop logs before it ends
    std::string out;    // answers after the good request's
  };
  const Case cases[] = {
      {"abc\n" + kListEpoch, R"(strconv.Atoi: parsing "abc": invalid syntax)", ""},
      {"\n" + kListEpoch, R"(strconv.Atoi: parsing "": invalid syntax)", ""},
      {"-1\n" + kListEpoch, "Request size is negative: -1", ""},
      {std::string(5000, '1') + "\n" + kListEpoch, "Size is too big: " + std::string(4096, '1'),
       ""},
      {"2000000\n{}", "Request size 2000000 exceeds the limit of 1048576 bytes", ""},
      {"20\n{\"cmd\":", "getRequest failed: unexpected EOF", ""},
      {"10\n", "getRequest failed: EOF", ""},
      {"10", "getRequest failed: EOF", ""},  // a last size line without "\n"
      {Msg(R"({"cmd":"list","b":"bk"})") + kListEpoch, "Incorrect command: list", ""},
      {Msg(R"({"cmd":"l","b":"bk"})") + kListEpoch, "Incorrect command: l", ""},
      {Msg("not json") + kListEpoch, "Incorrect command: \n", ""},
      {Msg(R"({"cmd":7})") + kListEpoch, "Incorrect command: \n", ""},
      // The client goes away in the middle of a payload: the upload fails
      // rather than store a cut-off chunk.
      {Msg(R"({"cmd":"U","b":"bk","chunk":"cut","s":10})") + "abc",
       "Error: 'unexpected EOF', needToDiscard: 7", Msg(R"({"e":"unexpected EOF"})")},
  };
  for (const auto& c : cases) {
    TempDir root;
    ProcessResult r = RunStdin(root.path(), kListEpoch + c.input);
    const std::string where = c.input.substr(0, 40);
    EXPECT_EQ(r.exit_code, 1) << where;
    EXPECT_EQ(r.out, kEmptyList + c.out) << where;
    EXPECT_THAT(r.err, HasSubstr(c.log)) << where;
  }
}

// Every file and directory below dir, relative to it.
std::vector<std::string> Tree(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// An upload whose "s" is no integer has a payload of unknown length: none
// of it may be read as requests (here it holds an upload and a list), so
// the server answers with an error and ends the connection.
TEST(CommandServerStdinTest, UploadSizeThatIsNoIntegerEndsTheConnection) {
  const std::string payload = Upload("pwn") + kListEpoch;
  for (const std::string size :
       {R"("5")", "5.0", "[1]", "true", "null", R"({"n":5})", "1e3", "99999999999999999999"}) {
    SCOPED_TRACE(size);
    TempDir root;
    const std::string request =
        Msg(R"({"cmd":"U","o":"cam","b":"bk","chunk":"x","s":)" + size + "}") + payload;
    ProcessResult r = RunStdin(root.path(), request);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, Msg(R"({"e":"invalid upload size: not an integer"})"));
    EXPECT_THAT(r.err, HasSubstr("handleCommands() faled: upload size is not an integer"));
    EXPECT_THAT(r.err, ::testing::Not(HasSubstr("handleList")));
    EXPECT_THAT(Tree(root.path()), ::testing::IsEmpty());
  }
}

// A NUL byte in a name would cut it short for the file system ("a\u0000b"
// once wrote "b/a"): every command refuses such a name with an error
// answer, an upload's payload is still consumed, and the connection goes on.
TEST(CommandServerStdinTest, NamesWithANulByteAreRefused) {
  const std::string nul = R"(a\u0000b)";
  const std::string refused = R"(: holds a NUL byte"})";
  struct Case {
    std::string request;
    std::string answer;  // without its frame; the list answer is indented
  } cases[] = {
      {Msg(R"({"cmd":"U","b":"bk","chunk":")" + nul + R"(","s":3})") + "pwn",
       R"({"e":"invalid name 'a\\x00b')" + refused},
      {Msg(R"({"cmd":"U","b":")" + nul + R"(","chunk":"a","s":3})") + "pwn",
       R"({"e":"invalid bucket name 'a\\x00b')" + refused},
      {Msg(R"({"cmd":"U","o":")" + nul + R"(","b":"bk","ts":1,"c":"mp4","s":3})") + "pwn",
       R"({"e":"invalid object id 'a\\x00b')" + refused},
      {Msg(R"({"cmd":"U","o":"cam","b":"bk","ts":1,"c":"mp4\u0000/../../a","s":3})") + "pwn",
       R"({"e":"invalid codec 'mp4\\x00/../../a')" + refused},
      {Msg(R"({"cmd":"D","b":"bk","chunk":")" + nul + R"("})"),
       R"({"e":"invalid name 'a\\x00b')" + refused},
      {Msg(R"({"cmd":"D","b":")" + nul + R"(","chunk":"a"})"),
       R"({"e":"invalid bucket name 'a\\x00b')" + refused},
      {Msg(R"({"cmd":"L","o":")" + nul + R"(","b":"bk","tt":100})"),
       "{\n \"e\": \"invalid object id 'a\\\\x00b': holds a NUL byte\"\n}"},
      {Msg(R"({"cmd":"L","o":"cam","b":")" + nul + R"(","tt":100})"),
       "{\n \"e\": \"invalid bucket name 'a\\\\x00b': holds a NUL byte\"\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    TempDir root;
    ProcessResult r = RunStdin(root.path(), c.request + kListEpoch);
    EXPECT_EQ(r.out, Msg(c.answer) + kEmptyList);
    EXPECT_THAT(Tree(root.path()), ::testing::IsEmpty());
  }
}

// An S3 endpoint that streams every object chunked, without Content-Length,
// as some services and proxies do: the store cannot tell the length up front.
class ChunkedS3 {
 public:
  explicit ChunkedS3(std::string data)
      : data_(std::move(data)), server_([this](int fd, const std::atomic<bool>&) { Serve(fd); }) {}
  std::string endpoint() const { return "http://" + server_.authority(); }

 private:
  void Serve(int fd) {
    for (;;) {
      const std::string head = ReadHttpRequest(fd);
      if (head.empty()) return;
      if (head.find("/missing ") != std::string::npos) {
        const std::string body =
            "<Error><Code>NoSuchKey</Code><Message>The specified key does not "
            "exist.</Message></Error>";
        WriteAll(fd,
                 "HTTP/1.1 404 Not Found\r\nContent-Type: application/xml\r\n"
                 "Content-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
        continue;
      }
      std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < data_.size(); at += 10000) {
        const size_t n = std::min<size_t>(10000, data_.size() - at);
        char size_line[32];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        out += size_line + data_.substr(at, n) + "\r\n";
      }
      out += "0\r\n\r\n";
      if (!WriteAll(fd, out)) return;
    }
  }

  std::string data_;
  RawServer server_;
};

ProcessOptions OnChunkedS3(const ChunkedS3& s3, std::vector<std::string> args) {
  ProcessOptions o = VeskcliOptions("", std::move(args));
  o.env["STORAGE_MEDIA_TYPE"] = "aws.s3";
  o.env["STORAGE_FS_DIR"] = std::nullopt;
  o.env["AWS_ENDPOINT_URL_S3"] = s3.endpoint();
  o.env["STORAGE_MEDIA_S3_ACCESSKEY"] = "testing";
  o.env["STORAGE_MEDIA_S3_SECRETKEY"] = "testing";
  o.env["AWS_PROFILE"] = std::nullopt;
  return o;
}

TEST(CommandServerStdinTest, DownloadWithoutContentLength) {
  std::string data(300 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) % 256);
  ChunkedS3 s3(data);
  const std::string get = Msg(R"({"cmd":"D","b":"bk","chunk":"cam/x.mp4"})");
  ProcessResult r = RunProcess(OnChunkedS3(s3, {"slave=stdin"}),
                               get + Msg(R"({"cmd":"D","b":"bk","chunk":"missing"})") + get);
  const std::string want = Msg(R"({"e":"","s":307207})") + data;
  ASSERT_GT(r.out.size(), 2 * want.size()) << r.out.substr(0, 80) << r.err;
  EXPECT_TRUE(r.out.substr(0, want.size()) == want) << r.out.substr(0, 80);
  EXPECT_TRUE(r.out.substr(r.out.size() - want.size()) == want);
  const std::string missing = r.out.substr(want.size(), r.out.size() - 2 * want.size());
  EXPECT_THAT(missing, HasSubstr(R"({"e":"NoSuchKey: )"));

  // The one-shot copy does not need the length.
  TempDir dir;
  ProcessResult got = RunProcess(OnChunkedS3(
      s3, {"cmd=get", "bucket=bk", "file_from=cam/x.mp4", "file_to=" + dir.Sub("got")}));
  EXPECT_EQ(got.exit_code, 0) << got.out << got.err;
  EXPECT_TRUE(ReadFile(dir.Sub("got")) == data);
}

TEST(CommandServerStdinTest, EmptyInputEndsQuietly) {
  TempDir root;
  ProcessResult r = RunStdin(root.path(), "");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(CommandServerStdinTest, MissingStoreSettingEndsTheProcess) {
  TempDir root;
  ProcessOptions o = VeskcliOptions(root.path(), {"slave=stdin"});
  o.env["STORAGE_MEDIA_TYPE"] = std::nullopt;
  ProcessResult r = RunProcess(o, kListEpoch);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("Environment variable 'STORAGE_MEDIA_TYPE' not set"));
}

// The server must notice its parent's death: it is started by a short-lived
// middle process, which this test outlives as the orphan's new parent (a
// subreaper), so that the orphan's exit status can be read.
TEST(CommandServerStdinTest, ParentDeathEndsTheServer) {
  TempDir root;
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int in[2], out[2], report[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  // Everything the children need is made before fork.
  ProcessOptions o = VeskcliOptions(root.path(), {"slave=stdin"});
  std::vector<std::string> env = {"STORAGE_MEDIA_TYPE=fs", "STORAGE_FS_DIR=" + root.path()};
  std::vector<char*> argv, envp;
  for (auto& a : o.argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string request = kListEpoch;
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);

  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    const pid_t server = ::fork();
    if (server == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    // Once the server has answered, it has noted its parent: only then may
    // the parent go.
    ssize_t ignored = ::write(in[1], request.data(), request.size());
    char c;
    ignored = ::read(out[0], &c, 1);
    ignored = ::write(report[1], &server, sizeof server);
    (void)ignored;
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(devnull);
  pid_t server = -1;
  ASSERT_EQ(::read(report[0], &server, sizeof server), static_cast<ssize_t>(sizeof server));
  int status = 0;
  ASSERT_EQ(::waitpid(middle, &status, 0), middle);
  const auto gone = Clock::now();

  // Our copy of the input's write end keeps the server's input open.
  pid_t r = 0;
  while ((r = ::waitpid(server, &status, WNOHANG)) == 0 &&
         Clock::now() - gone < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (r == 0) {
    ::kill(server, SIGKILL);
    ::waitpid(server, &status, 0);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  for (int fd : {in[0], in[1], out[0], out[1], report[0]}) ::close(fd);
  ASSERT_EQ(r, server) << "the server outlived its parent";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - gone);
  RecordProperty("exit_after_parent_death_ms", static_cast<int>(took.count()));
}

// A TCP client of the command server.
class Conn {
 public:
  explicit Conn(int port) : fd_(vesk::testing::ConnectLoopback(port)), connected_(fd_ >= 0) {}
  ~Conn() { Close(); }
  bool connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void Send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }
  // Up to n bytes, fewer when the server closes or nothing comes in time.
  std::string Read(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = Clock::now() + timeout;
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[65536];
      ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (r <= 0) break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
  // One framed answer (header and JSON) and `extra` raw bytes after it.
  std::string Answer(size_t extra = 0) {
    std::string header;
    for (;;) {
      std::string c = Read(1);
      if (c.empty()) return header;
      header += c;
      if (c == "\n") break;
    }
    return header + Read(std::stoul(header) + extra);
  }
  // True when the server has closed the connection.
  bool ClosedByServer() { return Read(1, std::chrono::seconds(10)).empty(); }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class CommandServerTcpTest : public ::testing::Test {
 protected:
  // Starts the server with the given port argument and reads the port it
  // listens on from its log.
  void Start(const std::string& port_arg = "port=0") {
    server_ = std::make_unique<Child>(VeskcliOptions(root_.path(), {"slave=socket", port_arg}));
    std::optional<std::string> line = server_->WaitForStderr("Listening 127.0.0.1:");
    ASSERT_TRUE(line) << server_->Stderr();
    port_ = std::stoi(line->substr(line->rfind(':') + 1));
  }

  // Whether a fresh client gets its list answered within a few seconds:
  // the server needs a moment to see closed connections and free their
  // resources.
  bool ServesAgain() {
    std::string answer;
    for (int attempt = 0; attempt < 50 && answer != kEmptyList; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      Conn c(port_);
      c.Send(kListEpoch);
      answer = c.Answer();
    }
    return answer == kEmptyList;
  }

  TempDir root_;
  std::unique_ptr<Child> server_;
  int port_ = 0;
};

TEST_F(CommandServerTcpTest, TwoClientsAtOnce) {
  Start("port=not-a-number");  // counts as 0: the system picks the port
  Conn a(port_);
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(server_->WaitForStderr("Client (1) connected from 127.0.0.1:"));
  std::string big(3 * 1024 * 1024 + 5, 'v');
  a.Send(Upload(big) + kListEpoch);  // pipelined
  EXPECT_EQ(a.Answer(), kOk);
  EXPECT_EQ(a.Answer(), kEmptyList);

  // A second client is served while the first one stays connected.
  Conn b(port_);
  ASSERT_TRUE(b.connected());
  ASSERT_TRUE(server_->WaitForStderr("Client (2) connected from 127.0.0.1:"));
  b.Send(kListHour + Download(kKey));
  EXPECT_EQ(b.Answer(), ListAnswer({root_.Sub("bk/" + kKey)}));
  EXPECT_EQ(b.Answer(big.size()), Msg(R"({"e":"","s":3145733})") + big);
  b.Close();
  ASSERT_TRUE(server_->WaitForStderr(" disconnected"));

  // The first connection still works, and a framing error closes only it.
  a.Send(Download("missing"));
  EXPECT_THAT(a.Answer(), HasSubstr("no such file or directory"));
  a.Send("abc\n");
  EXPECT_TRUE(a.ClosedByServer());
  Conn c(port_);
  c.Send(kListEpoch);
  EXPECT_EQ(c.Answer(), kEmptyList);
  EXPECT_FALSE(server_->Wait(std::chrono::milliseconds(0)));  // still serving
}

// Memory and threads of a process, from /proc/<pid>/status (kB).
struct ProcStatus {
  long hwm_kb = 0;  // peak resident set (VmHWM)
  long rss_kb = 0;  // resident set now (VmRSS)
  long threads = 0;
};

ProcStatus ReadProcStatus(int pid) {
  ProcStatus st;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmHWM:" && in >> value) st.hwm_kb = value;
    if (key == "VmRSS:" && in >> value) st.rss_kb = value;
    if (key == "Threads:" && in >> value) st.threads = value;
  }
  return st;
}

// Bytes that clients sent to the server on `port` and the server has not
// read yet, summed over its established IPv4 connections (/proc/net/tcp).
long UnreadByServer(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the header
  long unread = 0;
  while (std::getline(in, line)) {
    unsigned local_port = 0, state = 0;
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(line.c_str(), " %*d: %*8x:%x %*8x:%*x %x %lx:%lx", &local_port, &state, &tx,
                    &rx) == 4 &&
        static_cast<int>(local_port) == port && state == 1 /* ESTABLISHED */) {
      unread += static_cast<long>(rx);
    }
  }
  return unread;
}

// 200 clients that each announce the largest request, send its first byte
// and stall: the server holds what they sent, not what they announced, and
// no more than its limit of connections (each a thread). Figures come from
// /proc of the real server process.
TEST_F(CommandServerTcpTest, StalledRequestsCostWhatTheySentNotWhatTheyAnnounced) {
  Start();
  {
    Conn warm(port_);
    warm.Send(kListEpoch);
    ASSERT_EQ(warm.Answer(), kEmptyList);
  }
  ASSERT_TRUE(server_->WaitForStderr(" disconnected"));
  const ProcStatus before = ReadProcStatus(server_->pid());

  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 200; ++i) {
    stalled.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(stalled.back()->connected());
    stalled.back()->Send("1048576\n{");
  }
  // Every connection has been accepted (or refused) once the server has
  // logged it, and its bytes taken in once nothing is left unread.
  ASSERT_TRUE(server_->WaitForStderr("Client (" + std::to_string(vesk::server::kMaxClients) +
                                     ") connected"));
  for (int i = 0; i < 300 && UnreadByServer(port_) > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(UnreadByServer(port_), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const ProcStatus after = ReadProcStatus(server_->pid());
  std::printf(
      "server before: VmHWM %ld kB, VmRSS %ld kB, %ld threads; after 200 stalled "
      "requests: VmHWM %ld kB, VmRSS %ld kB, %ld threads\n",
      before.hwm_kb, before.rss_kb, before.threads, after.hwm_kb, after.rss_kb, after.threads);
  RecordProperty("vm_hwm_kb_before", static_cast<int>(before.hwm_kb));
  RecordProperty("vm_hwm_kb_after", static_cast<int>(after.hwm_kb));
  RecordProperty("threads_after", static_cast<int>(after.threads));
  EXPECT_LE(after.threads, before.threads + vesk::server::kMaxClients);
  // 128 connections of 1 MiB announced each would be 128 MiB.
  if (kMemoryBoundsApply) {
    EXPECT_LT(after.hwm_kb - before.hwm_kb, 32 * 1024);
  }
  EXPECT_TRUE(server_->WaitForStderr("refused: 128 clients connected"));

  // Once the stalled clients go, others are served again.
  stalled.clear();
  EXPECT_TRUE(ServesAgain());
}

// An upload of unknown payload length ends only its own connection.
TEST_F(CommandServerTcpTest, UploadSizeThatIsNoIntegerClosesTheConnection) {
  Start();
  Conn a(port_);
  a.Send(Msg(R"({"cmd":"U","b":"bk","chunk":"x","s":"3"})") + kListEpoch);
  EXPECT_EQ(a.Answer(), Msg(R"({"e":"invalid upload size: not an integer"})"));
  EXPECT_TRUE(a.ClosedByServer());
  Conn b(port_);
  b.Send(kListEpoch);
  EXPECT_EQ(b.Answer(), kEmptyList);
}

TEST_F(CommandServerTcpTest, ListenFailureEndsTheProcess) {
  // Hold a port so that the server cannot listen on it.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const int port = ntohs(a.sin_port);
  ProcessResult r =
      RunProcess(VeskcliOptions(root_.path(), {"slave=socket", "port=" + std::to_string(port)}));
  ::close(fd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error listening 'localhost:" + std::to_string(port) + "': "));

  r = RunProcess(VeskcliOptions(root_.path(), {"slave=socket", "port=70000"}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error listening 'localhost:70000': "));
}

TEST_F(CommandServerTcpTest, MissingStoreSettingEndsTheServer) {
  ProcessOptions o = VeskcliOptions(root_.path(), {"slave=socket", "port=0"});
  o.env["STORAGE_MEDIA_TYPE"] = std::nullopt;
  server_ = std::make_unique<Child>(o);
  std::optional<std::string> line = server_->WaitForStderr("Listening 127.0.0.1:");
  ASSERT_TRUE(line);
  Conn a(std::stoi(line->substr(line->rfind(':') + 1)));
  EXPECT_EQ(server_->Wait(), 1);
  EXPECT_THAT(server_->Stderr(), HasSubstr("Environment variable 'STORAGE_MEDIA_TYPE' not set"));
}

// With its descriptors used up the server cannot accept for a while; it
// must wait and go on, not end every other client's session.
TEST_F(CommandServerTcpTest, SurvivesRunningOutOfDescriptors) {
  ProcessOptions o = VeskcliOptions(root_.path(), {});
  std::vector<std::string> cmd = {"/bin/sh", "-c",
                                  "ulimit -n 12 && exec \"$0\" slave=socket port=0", o.argv[0]};
  o.argv = cmd;
  server_ = std::make_unique<Child>(o);
  std::optional<std::string> line = server_->WaitForStderr("Listening 127.0.0.1:");
  ASSERT_TRUE(line) << server_->Stderr();
  port_ = std::stoi(line->substr(line->rfind(':') + 1));
  {
    std::vector<std::unique_ptr<Conn>> many;
    for (int i = 0; i < 16; ++i) many.push_back(std::make_unique<Conn>(port_));
    ASSERT_TRUE(server_->WaitForStderr("Error accepting: accept: too many open files"));
  }
  // Once the descriptors are given back, it serves again.
  EXPECT_TRUE(ServesAgain());
  EXPECT_FALSE(server_->Wait(std::chrono::milliseconds(0)));
}

}  // namespace
}  // namespace vesk::testing
