// A command-server client for throughput runs: uploads every file of a
// directory over one TCP connection, then downloads them all into another
// directory, and prints the time and throughput of each phase. Requests are
// pipelined (one thread sends, the other reads answers), as a client that
// streams chunks would do.
//
// Usage: bench_server_client PORT SRC_DIR DST_DIR [BUCKET]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Ends the whole process from whichever thread calls it, so the helpers below return only on
// success and their callers check nothing.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_server_client: %s\n", what.c_str());
  std::exit(1);
}

// Loops because send may accept only part of the buffer. MSG_NOSIGNAL makes a closed peer show up
// as a failed send, reported through Die, rather than as a SIGPIPE that kills the process
// silently.
void SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) Die("send failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// A minimal buffered reader over the socket.
class SocketReader {
 public:
  explicit SocketReader(int fd) : fd_(fd), buf_(1 << 16) {}
  // Drains what is buffered before receiving more, so bytes that arrived together with an earlier
  // answer are not lost. With n of 0 it returns without touching the socket, so an empty payload
  // cannot block.
  void ReadExactly(char* out, size_t n) {
    while (n > 0) {
      if (pos_ == end_) Fill();
      const size_t k = std::min(n, end_ - pos_);
      std::copy_n(buf_.data() + pos_, k, out);
      pos_ += k;
      out += k;
      n -= k;
    }
  }
  std::string Line() {
    std::string line;
    for (;;) {
      if (pos_ == end_) Fill();
      // Needs no bounds check: Fill either leaves at least one byte in the buffer or ends the
      // process.
      const char c = buf_[pos_++];
      if (c == '\n') return line;
      line.push_back(c);
    }
  }
  // The JSON of one framed answer.
  std::string Answer() {
    // The length line says how many bytes of JSON follow. Reading exactly that many leaves the
    // position on the first payload byte, if the answer has a payload.
    std::string json(std::stoul(Line()), '\0');
    ReadExactly(json.data(), json.size());
    return json;
  }

 private:
  // Overwrites the buffer from its start, so it may be called only when pos_ equals end_.
  void Fill() {
    ssize_t r = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (r <= 0) Die("connection closed by the server");
    pos_ = 0;
    end_ = static_cast<size_t>(r);
  }
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Prefixes the JSON with its byte count in decimal and a newline: {"e":""} becomes 8, a newline,
// then those 8 bytes.
std::string Frame(const std::string& json) { return std::to_string(json.size()) + "\n" + json; }

// Holds the whole file in memory, since the upload request states the payload's size before the
// payload itself.
std::string ReadFileOrDie(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Die("open " + path);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) Die("read " + path);
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

void WriteFileOrDie(const std::string& path, const char* p, size_t n) {
  // O_TRUNC keeps the tail of a longer file left by an earlier run from surviving behind the new
  // data.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die("create " + path);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) Die("write " + path);
    p += w;
    n -= static_cast<size_t>(w);
  }
  ::close(fd);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: bench_server_client PORT SRC_DIR DST_DIR [BUCKET]");
  const int port = std::atoi(argv[1]);
  const std::string src = argv[2], dst = argv[3];
  const std::string bucket = argc > 4 ? argv[4] : "bench";

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(src)) {
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  }
  // Both phases walk this one list, and answers are matched to names purely by position.
  std::sort(names.begin(), names.end());

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Also catches a failed socket call, since connect rejects a descriptor of -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("connect failed");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SocketReader reader(fd);

  // Uploads: the sender reads each file and sends request and payload.
  uint64_t bytes = 0;
  auto t0 = std::chrono::steady_clock::now();
  // Sending on its own thread keeps answers draining meanwhile; one thread doing both could stall
  // once the socket buffers filled in both directions. Only this thread changes bytes, and main
  // reads it after the join.
  std::thread sender([&] {
    for (const auto& name : names) {
      const std::string data = ReadFileOrDie(src + "/" + name);
      const std::string head = Frame(R"({"cmd":"U","b":")" + bucket + R"(","chunk":")" + name +
                                     R"(","s":)" + std::to_string(data.size()) + "}");
      SendAll(fd, head.data(), head.size());
      SendAll(fd, data.data(), data.size());
      bytes += data.size();
    }
  });
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string answer = reader.Answer();
    if (answer != R"({"e":""})") Die("upload failed: " + answer);
  }
  sender.join();
  const double t_up = Seconds(t0);

  // Downloads: the requests go out ahead; each answer's data lands in a file.
  t0 = std::chrono::steady_clock::now();
  // The earlier join is required before this assignment: assigning over a joinable std::thread
  // terminates the program.
  sender = std::thread([&] {
    for (const auto& name : names) {
      const std::string req =
          Frame(R"({"cmd":"D","b":")" + bucket + R"(","chunk":")" + name + "\"}");
      SendAll(fd, req.data(), req.size());
    }
  });
  std::string data;
  for (const auto& name : names) {
    const std::string answer = reader.Answer();
    const size_t at = answer.find("\"s\":");
    if (answer.rfind(R"({"e":"")", 0) != 0) Die("download failed: " + answer);
    // For {"e":"","s":1024}, at is 8, the substring from 12 is 1024} and stoul stops at the brace.
    // Without an "s" field the size is 0 and an empty file is written.
    const size_t size = at == std::string::npos ? 0 : std::stoul(answer.substr(at + 4));
    data.resize(size);
    // The payload must be consumed in full, or the next Answer would take file data for a length
    // line.
    reader.ReadExactly(data.data(), size);
    WriteFileOrDie(dst + "/" + name, data.data(), size);
  }
  sender.join();
  const double t_down = Seconds(t0);
  ::close(fd);

  // The bytes counted while uploading serve for both rates, as the same files come back.
  const double mib = static_cast<double>(bytes) / (1024 * 1024);
  std::printf("files %zu, %.1f MiB\n", names.size(), mib);
  std::printf("upload   %.3fs  %.1f MiB/s\n", t_up, mib / t_up);
  std::printf("download %.3fs  %.1f MiB/s\n", t_down, mib / t_down);
  return 0;
}
