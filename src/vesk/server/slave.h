#pragma once

#include <cstdint>

#include "vesk/base/status.h"
#include "vesk/server/buffered_io.h"
#include "vesk/server/codec.h"
#include "vesk/storage/iface.h"
#include "vesk/storage/store_options.h"

namespace vesk::server {

// The command loop: reads framed requests from `reader`, runs each against a
// backend made by New() with `store_options` and writes the answers to
// `writer`, one request at a time, until the input ends or a framing,
// protocol or write error occurs. When New() fails the error is logged and
// the process exits with status 1. `pacing`, when given, is told where in a
// request the loop stands, so that input with time limits can apply them. A
// request is held in memory only as far as its bytes have arrived.
void HandleCommands(BufferedReader& reader, BufferedWriter& writer,
                    const StoreOptions& store_options = {}, RequestPacing* pacing = nullptr);

// The same loop over a backend the caller owns (tests, fuzzing).
void HandleCommandsWith(Iface& backend, BufferedReader& reader, BufferedWriter& writer,
                        RequestPacing* pacing = nullptr);

// The payload of one upload: exactly `size` bytes of the loop's input.
// Input that ends before the payload is complete is an error, so a cut-off
// upload is never stored as if it were whole.
class UploadReader final : public ReadStream {
 public:
  UploadReader(BufferedReader& reader, int64_t size) : reader(reader), size(size) {}

  Result<size_t> Read(char* buf, size_t n) override;
  std::optional<int64_t> Length() const override { return size; }

  // Payload bytes not yet read.
  int64_t Remaining() const { return size - didRead; }

  BufferedReader& reader;
  const int64_t size;
  int64_t didRead = 0;
};

// The handlers of "U", "D" and "L". Each writes one answer; an error
// returned is a failure of the connection (writing the answer or copying
// data, or an upload whose payload length is unknown), which ends the
// loop. Store errors, and names no store may take (a NUL byte in them), go
// into the answer instead.
Status handleUpload(Iface& backend, const Request& req, BufferedReader& reader,
                    BufferedWriter& writer);
Status handleDownload(Iface& backend, const Request& req, BufferedWriter& writer);
Status handleList(Iface& backend, const Request& req, BufferedWriter& writer);

}  // namespace vesk::server
