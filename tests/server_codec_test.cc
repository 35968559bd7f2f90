/*
 * Checks both directions of the server's framing: the size line and JSON object a client sends,
 * and the length-prefixed JSON answer that raw data may follow. Text goes through ParseRequestSize
 * and DecodeRequest, answers through EncodeResponse and then FrameMessage. The tables compare
 * exact error texts and exact bytes, so a change of wording or spacing fails here. The reader
 * tests run BufferedReader over strings, and the writer test sends bytes through a socket pair and
 * a pipe while a second thread drains them.
 */
#include <algorithm>
#include <string>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vesk/io/stream.h"
#include "vesk/server/buffered_io.h"
#include "vesk/server/codec.h"

namespace vesk::server {
namespace {

// A sign and leading zeros are accepted, while spaces, underscores and base prefixes are syntax
// errors. Parsing comes first and the range check second: 99999999999999999999 does not fit 64
// bits and fails in the parse, -1 parses and is then refused as negative, and 1048577 is one above
// the inclusive limit of 1048576.
TEST(RequestSizeTest, Lines) {
  struct Case {
    std::string line;
    int64_t want;       // when ok
    std::string error;  // when not
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"41", 41, ""},
      {"+7", 7, ""},
      {"007", 7, ""},
      {"1048576", 1048576, ""},
      {"abc", 0, R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {"", 0, R"(strconv.Atoi: parsing "": invalid syntax)"},
      {" 5", 0, R"(strconv.Atoi: parsing " 5": invalid syntax)"},
      {"5 ", 0, R"(strconv.Atoi: parsing "5 ": invalid syntax)"},
      {"1_000", 0, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"-", 0, R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {"4\t\x01\xff", 0, R"(strconv.Atoi: parsing "4\t\x01\xff": invalid syntax)"},
      {"99999999999999999999", 0,
       R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"-1", 0, "Request size is negative: -1"},
      {"-9223372036854775808", 0, "Request size is negative: -9223372036854775808"},
      {"1048577", 0, "Request size 1048577 exceeds the limit of 1048576 bytes"},
      {"9223372036854775807", 0,
       "Request size 9223372036854775807 exceeds the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    Result<int64_t> got = ParseRequestSize(c.line);
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.line << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.line;
    } else {
      ASSERT_FALSE(got.ok()) << c.line;
      EXPECT_EQ(got.status().message(), c.error);
    }
  }
}

// DecodeRequest returns no error: text that is not one valid object yields a default Request,
// which the rows with {} expect, and a value of the wrong type leaves its own field untouched.
// Keys match without regard to case, by Unicode folding too, so U+017F stands for s and U+212A for
// k.
TEST(RequestDecodeTest, Table) {
  struct Case {
    std::string name;
    std::string json;
    Request want;
  };
  auto req = [](auto fill) {
    Request r;
    fill(r);
    return r;
  };
  const Case cases[] = {
      {"full upload",
       R"({"cmd":"U","o":"cam1","b":"bk","sn":1,"ts":1705314600,"c":"mp4","s":5,"chunk":"k"})",
       req([](Request& r) {
         r.Cmd = "U", r.Obj = "cam1", r.BucketName = "bk", r.StreamNum = 1;
         r.Time = 1705314600, r.Codec = "mp4", r.Size = 5, r.ChunkName = "k";
       })},
      {"list window", R"( { "cmd" : "L" , "tf" : -5 , "tt" : 9223372036854775807 } )",
       req([](Request& r) { r.Cmd = "L", r.TimeFrom = -5, r.TimeTo = INT64_MAX; })},
      {"keys in any case", R"({"CMD":"D","B":"x","Chunk":"y","Sn":3,"TS":4})", req([](Request& r) {
         r.Cmd = "D", r.BucketName = "x", r.ChunkName = "y", r.StreamNum = 3, r.Time = 4;
       })},
      {"unicode folding of keys", "{\"\xc5\xbfn\":2,\"chun\xe2\x84\xaa\":\"z\"}",
       req([](Request& r) { r.StreamNum = 2, r.ChunkName = "z"; })},
      {"escaped key", R"({"\u0063md":"U"})", req([](Request& r) { r.Cmd = "U"; })},
      {"unknown keys of every type are skipped",
       R"({"x":{"cmd":"no","a":[1,{"b":"}"}]},"y":[],"z":null,"cmd":"L","w":true})",
       req([](Request& r) { r.Cmd = "L"; })},
      {"wrong types leave only those fields",
       R"({"cmd":"L","b":"bk","sn":"1","tf":1.5,"tt":1e3,"o":7,"c":true,"s":[5],"chunk":{}})",
       req([](Request& r) { r.Cmd = "L", r.BucketName = "bk", r.size_malformed = true; })},
      // A size that is no integer is marked: an upload's payload length is
      // then unknown.
      {"size as a string", R"({"cmd":"U","s":"5"})",
       req([](Request& r) { r.Cmd = "U", r.size_malformed = true; })},
      {"size with a fraction", R"({"cmd":"U","s":5.0})",
       req([](Request& r) { r.Cmd = "U", r.size_malformed = true; })},
      {"size as true", R"({"cmd":"U","S":true})",
       req([](Request& r) { r.Cmd = "U", r.size_malformed = true; })},
      {"size as null", R"({"cmd":"U","s":null})",
       req([](Request& r) { r.Cmd = "U", r.size_malformed = true; })},
      {"size as an object", R"({"cmd":"U","\u017f":{"s":1}})",
       req([](Request& r) { r.Cmd = "U", r.size_malformed = true; })},
      {"size out of range", R"({"cmd":"U","s":9223372036854775808})",
       req([](Request& r) { r.Cmd = "U", r.size_malformed = true; })},
      {"negative size is an integer", R"({"cmd":"U","s":-3})",
       req([](Request& r) { r.Cmd = "U", r.Size = -3; })},
      {"no integer in another field", R"({"cmd":"U","sn":"1","ss":"x"})",
       req([](Request& r) { r.Cmd = "U"; })},
      {"integer out of range", R"({"cmd":"L","tt":9223372036854775808,"sn":-0})",
       req([](Request& r) { r.Cmd = "L"; })},
      {"null keeps a value", R"({"cmd":"U","cmd":null})", req([](Request& r) { r.Cmd = "U"; })},
      {"later duplicate wins", R"({"cmd":"U","CMD":"D"})", req([](Request& r) { r.Cmd = "D"; })},
      {"wrong-typed duplicate keeps the first", R"({"s":4,"s":"x"})",
       req([](Request& r) { r.Size = 4, r.size_malformed = true; })},
      {"string escapes", R"({"o":"a\"\\\/\b\f\n\r\t\u00e9\ud83c\udfa5"})",
       req([](Request& r) { r.Obj = "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x8e\xa5"; })},
      {"lone surrogates become U+FFFD", R"({"o":"\ud800x\udc00\ud800\u0041"})", req([](Request& r) {
         r.Obj =
             "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
             "A";
       })},
      {"invalid UTF-8 becomes U+FFFD", "{\"o\":\"a\xff\"}",
       req([](Request& r) { r.Obj = "a\xef\xbf\xbd"; })},
      // Nothing at all is decoded from text that is not one valid object.
      {"not JSON", "cmd=U", {}},
      {"empty", "", {}},
      {"trailing garbage", R"({"cmd":"U"}x)", {}},
      {"two objects", R"({"cmd":"U"}{"cmd":"D"})", {}},
      {"truncated", R"({"cmd":"U")", {}},
      {"trailing comma", R"({"cmd":"U",})", {}},
      {"single quotes", R"({'cmd':'U'})", {}},
      {"raw control character", "{\"cmd\":\"U\x01\"}", {}},
      {"bad escape", R"({"cmd":"U\x"})", {}},
      {"leading zero", R"({"cmd":"U","s":01})", {}},
      {"plus sign", R"({"cmd":"U","s":+1})", {}},
      {"array at top", R"([{"cmd":"U"}])", {}},
      {"string at top", R"("U")", {}},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'), {}},
  };
  for (const auto& c : cases) {
    const Request got = DecodeRequest(c.json);
    EXPECT_EQ(got.Cmd, c.want.Cmd) << c.name;
    EXPECT_EQ(got.Obj, c.want.Obj) << c.name;
    EXPECT_EQ(got.BucketName, c.want.BucketName) << c.name;
    EXPECT_EQ(got.StreamNum, c.want.StreamNum) << c.name;
    EXPECT_EQ(got.TimeFrom, c.want.TimeFrom) << c.name;
    EXPECT_EQ(got.TimeTo, c.want.TimeTo) << c.name;
    EXPECT_EQ(got.Time, c.want.Time) << c.name;
    EXPECT_EQ(got.Codec, c.want.Codec) << c.name;
    EXPECT_EQ(got.Size, c.want.Size) << c.name;
    EXPECT_EQ(got.ChunkName, c.want.ChunkName) << c.name;
    // Tells a real size from one that could not be read. {"s":"5"} leaves Size at its default with
    // the flag set, and {"s":4,"s":"x"} keeps 4 but sets the flag as well, so Size alone does not
    // say how long a payload is.
    EXPECT_EQ(got.size_malformed, c.want.size_malformed) << c.name;
  }
}

TEST(RequestDecodeTest, DeepNestingInsideAValidObjectIsSkipped) {
  // 9000 arrays inside the object make 9001 levels. The cmd key comes after them, so it is found
  // only if the decoder steps over the whole value and resumes at the right bracket.
  const std::string deep = std::string(9000, '[') + std::string(9000, ']');
  EXPECT_EQ(DecodeRequest(R"({"x":)" + deep + R"(,"cmd":"L"})").Cmd, "L");
}

// The prefix counts the bytes of the JSON after escaping: <, & and > each grow to six bytes, so
// "boom <&>" gives 8 + 5 + 18 = 31. The field e is written even when empty, whereas a zero s and
// an empty c are left out.
TEST(ResponseTest, ExactBytes) {
  struct Case {
    Response r;
    bool indented;
    std::string want;
  };
  const Case cases[] = {
      {{}, false, "8\n{\"e\":\"\"}"},
      {{"boom <&>", 0, {}}, false, "31\n{\"e\":\"boom \\u003c\\u0026\\u003e\"}"},
      {{"", 5, {}}, false, "14\n{\"e\":\"\",\"s\":5}"},
      {{"", 0, {"abc", "def"}},
       true,
       "41\n{\n \"e\": \"\",\n \"c\": [\n  \"abc\",\n  \"def\"\n ]\n}"},
      {{}, true, "12\n{\n \"e\": \"\"\n}"},
      {{"no such bucket", 0, {}}, true, "26\n{\n \"e\": \"no such bucket\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FrameMessage(EncodeResponse(c.r, c.indented)), c.want);
  }
  // The example of the protocol's description: 7 lines, 41 bytes.
  const std::string json = EncodeResponse({"", 0, {"abc", "def"}}, true);
  EXPECT_EQ(json.size(), 41u);
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 6);
}

// The reader's line rules decide where a size line ends and when it is too
// long, so they are part of the framing.
TEST(BufferedReaderTest, Lines) {
  // Longer than the 4096-byte buffer, so this line has to come out in two pieces, of 4096 and 904
  // bytes.
  const std::string long_line(5000, '7');
  StringReadStream src("12\r\n\n3\r" + std::string("\n") + long_line + "\n9");
  BufferedReader r(src, 4096);
  // Takes one line per call. The Result tells of failures, while the optional inside it is empty
  // at the end of the stream, so running out of input counts as success.
  auto next = [&] {
    auto line = r.ReadLine();
    EXPECT_TRUE(line.ok());
    return std::move(line).value();
  };
  auto l = next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "12");
  EXPECT_FALSE(l->truncated);
  l = next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "");
  l = next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "3");
  l = next();
  ASSERT_TRUE(l);
  // The flag marks a piece cut at the buffer's size. A caller that ignored it would take the rest,
  // returned by the following call, for a line of its own.
  EXPECT_TRUE(l->truncated);
  EXPECT_EQ(l->text, long_line.substr(0, 4096));
  l = next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, long_line.substr(4096));  // the rest of the long line
  l = next();
  ASSERT_TRUE(l);
  EXPECT_EQ(l->text, "9");  // a last line without "\n"
  EXPECT_FALSE(next());
}

TEST(BufferedReaderTest, ReadFullAndDiscard) {
  StringReadStream src("abcdefgh");
  BufferedReader r(src, 4);
  char buf[8];
  ASSERT_TRUE(r.ReadFull(buf, 3).ok());
  EXPECT_EQ(std::string(buf, 3), "abc");
  Status err;
  EXPECT_EQ(r.Discard(2, &err), 2u);
  // After abc and de are consumed, fgh is left: 10 bytes are asked for, 3 are skipped, and the
  // shortfall is told through err.
  EXPECT_EQ(r.Discard(10, &err), 3u);
  EXPECT_EQ(err.message(), "EOF");
  EXPECT_EQ(r.ReadFull(buf, 1).message(), "EOF");

  StringReadStream short_src("ab");
  BufferedReader r2(short_src, 4);
  // An end before the first byte is "EOF", an end after some of them is "unexpected EOF": here 2
  // of the 3 bytes arrive.
  EXPECT_EQ(r2.ReadFull(buf, 3).message(), "unexpected EOF");
}

// An answer followed by a large block of download data arrives in order and
// whole, over a socket and over a pipe (standard output), also when the
// reader takes less at a time than is written.
TEST(BufferedWriterTest, BufferedBytesAndALargeWriteArriveInOrder) {
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 256);
  const std::string json = R"({"e":"","s":1048576})";
  const std::string answer = std::to_string(json.size()) + "\n" + json;
  for (bool socket : {true, false}) {
    int fds[2];
    ASSERT_EQ(socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                     : ::pipe2(fds, O_CLOEXEC),
              0);
    std::string got;
    // Has to read while the main thread writes: 1 MiB is more than a pipe or socket buffer
    // normally holds, so a writer without a reader would block.
    std::thread reader([&] {
      char buf[7000];  // smaller than what is written at once
      for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
    });
    {
      FdWriter sink(fds[1]);
      BufferedWriter w(sink, 4096);
      // The answer fits the 4096-byte buffer and may still be waiting there when the 1 MiB block
      // comes, so it has to go out ahead of the block.
      EXPECT_TRUE(w.Write(answer).ok());
      EXPECT_TRUE(w.Write(big).ok());
      EXPECT_TRUE(w.Write("tail").ok());
      // Must precede the close, because "tail" can still be sitting in the buffer.
      EXPECT_TRUE(w.Flush().ok());
      ::close(fds[1]);
    }
    // Waits for the reader to see the end of the stream, which needs the close above. The string
    // got may be read only after the join, as no lock guards it.
    reader.join();
    ::close(fds[0]);
    EXPECT_TRUE(got == answer + big + "tail") << socket << got.size();
  }
}

}  // namespace
}  // namespace vesk::server
