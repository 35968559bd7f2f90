#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vesk/base/clock.h"
#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"

namespace vesk {

// The key of a chunk: ChunkName when set, else
// "<objid>/<stream %02d>/<YYMMDD>/<HH>/<YYMMDDhhmmss>.<codec>" (UTC).
std::string CreateChunkPath(const ChunkId& chunk);

// "YYMMDDhhmmss" of t in UTC.
std::string UTCTimeToChunkTime(Time t);

// The listing prefix selecting one stream's keys at granularity g around t.
// Never ends with "/".
std::string CreatePrefix(std::string_view objid, int64_t stream_num, Time t, timeGran g);

// As CreatePrefix, but t is always a calendar time: 0001-01-01T00:00:00Z,
// the instant that also stands for "unset", still names its hour, day or
// month. Walks use it: a window starting there must not list the whole
// stream.
std::string CreateWindowPrefix(std::string_view objid, int64_t stream_num, Time t, timeGran g);

// Reads a chunk's start time back from a key or path (only the base name is
// read). Fails with "vidozev: invalid chunk name" when the base name is
// shorter than twelve characters.
Result<Time> ChunkTimeToUTCTime(std::string_view chunk_name);

// The listing prefix for a name mask: the mask cut just before the character
// that precedes its last "/" ("" when there is no such character).
std::string GetPrefixFromMask(std::string_view mask);

// True when from/to (Unix seconds, 0 = open side) strictly enclose
// last_modified. Any 64-bit bounds are valid.
bool CheckFileTime(int64_t from, int64_t to, Time last_modified);

// "tmp/<hours since epoch>/<random>": the folder of a merge's intermediates,
// the hours read from `clock`.
std::string CreateTmpFolder(const Clock& clock = SystemClock());
// "<folder>/<random>".
std::string CreateTmpFile(std::string_view tmp_folder);

}  // namespace vesk
