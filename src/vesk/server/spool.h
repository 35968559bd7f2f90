#pragma once

#include <memory>
#include <string>

#include "vesk/base/status.h"
#include "vesk/io/stream.h"

namespace vesk::server {

// Where downloads of unknown length wait until their length is known:
// $TMPDIR, or /tmp when it is unset or empty.
std::string SpoolDir();

// Copies `stream` to its end into an unnamed file in `dir` and returns that
// file open at its first byte, with its length. The file has no name (or
// loses it at once), so it vanishes when closed, also if the process dies.
// The command protocol announces a download's length before its data; a
// store that streams without announcing one is answered this way, on disk
// rather than in memory since chunks may be large. Errors: the stream's own,
// or the file's prefixed with "spool download".
Result<std::unique_ptr<FileReadStream>> SpoolToFile(ReadStream& stream, const std::string& dir);

}  // namespace vesk::server
