// DownloadChunk of the cloud stores tells a length the answer does not give
// as -1, never as 0 or a guess; with Content-Length it is that length.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/map_env.h"
#include "testing/raw_server.h"
#include "vesk/backends/minio/minio_impl.h"
#include "vesk/backends/oss/oss_impl.h"
#include "vesk/backends/s3/s3_impl.h"

namespace vesk {
namespace {

using testing::MapEnv;

// Answers every GET with `data`, chunked or with its length.
class ObjectServer {
 public:
  // The handler reads data_ and chunked_ through this, so server_ is declared after them: members
  // are built in declaration order, and both are ready before a connection can be served.
  ObjectServer(std::string data, bool chunked)
      : data_(std::move(data)),
        chunked_(chunked),
        server_([this](int fd, const std::atomic<bool>&) { Serve(fd); }) {}
  std::string authority() const { return server_.authority(); }

 private:
  void Serve(int fd) {
    // A client may send several requests over one connection; the loop answers them in turn until
    // the read gives an empty request.
    while (!testing::ReadHttpRequest(fd).empty()) {
      std::string out = "HTTP/1.1 200 OK\r\nx-amz-request-id: r\r\n";
      if (chunked_) {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        // The 25000 test bytes go out as 25 pieces of 1000. A piece is led by its size in hex,
        // here 3e8, and the zero-size piece after the loop ends the body.
        for (size_t at = 0; at < data_.size(); at += 1000) {
          const std::string piece = data_.substr(at, 1000);
          out += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
        }
        out += "0\r\n\r\n";
      } else {
        out += "Content-Length: " + std::to_string(data_.size()) + "\r\n\r\n" + data_;
      }
      if (!testing::WriteAll(fd, out)) return;
    }
  }

  const std::string data_;
  const bool chunked_;
  testing::RawServer server_;
};

std::unique_ptr<Iface> Make(const std::string& store, const std::string& authority) {
  const std::string url = "http://" + authority;
  if (store == "s3") {
    // The S3 and OSS stores take a URL with its scheme, the MinIO one a bare host and port. A
    // constructor that fails yields nullptr, which the test asserts against.
    auto s = newS3Impl(MapEnv({{"AWS_ENDPOINT_URL_S3", url},
                               {"AWS_ACCESS_KEY_ID", "k"},
                               {"AWS_SECRET_ACCESS_KEY", "s"}}));
    return s.ok() ? std::move(*s) : nullptr;
  }
  if (store == "minio") {
    auto m = newMinioImpl(MapEnv({{"MINIO_ENDPOINT", authority}}));
    return m.ok() ? std::move(*m) : nullptr;
  }
  auto o = newOSSImpl(MapEnv({{"OSS_ENDPOINT", url}}));
  return o.ok() ? std::move(*o) : nullptr;
}

TEST(DownloadLength, UnknownIsMinusOneKnownIsTheContentLength) {
  const std::string data(25000, 'v');
  for (bool chunked : {true, false}) {
    ObjectServer server(data, chunked);
    for (const char* store : {"s3", "minio", "oss"}) {
      std::unique_ptr<Iface> s = Make(store, server.authority());
      ASSERT_NE(s, nullptr) << store;
      Result<Download> d = s->DownloadChunk("bkt", "cam/01/240305/07/240305070809.mp4");
      ASSERT_TRUE(d.ok()) << store << ": " << d.status().message();
      // The cast keeps the comparison signed: -1 for the chunked answer, 25000 for the other.
      EXPECT_EQ(d->size, chunked ? -1 : static_cast<int64_t>(data.size()))
          << store << (chunked ? " chunked" : "");
      // An unknown length must not shorten the stream, so the body is read to its end and compared
      // in both modes.
      Result<std::string> got = ReadAll(*d->stream);
      ASSERT_TRUE(got.ok()) << store;
      EXPECT_EQ(*got, data) << store;
    }
  }
}

}  // namespace
}  // namespace vesk
