#pragma once

#include <string_view>
#include <vector>

#include "vesk/base/status.h"
#include "vesk/chunk/chunk.h"

// Checks of the names a client hands to a store. A NUL byte ends a name for
// the operating system and for many libraries, so a name that holds one is
// read as two different names by two layers (a local path "a\0b" is "a" to
// the kernel): such names are refused where they enter (the command server)
// and again by every store's operations, so that a caller that skips the
// first check still cannot reach an object it did not name.
namespace vesk {

// OK, or kInvalidArgument "invalid <what> '<name>': holds a NUL byte", with
// control bytes of the name shown as \xNN.
Status CheckName(std::string_view what, std::string_view name);

// A bucket and, when given, a key, folder or mask inside it.
Status CheckNames(std::string_view bucket, std::string_view name = {});
// The bucket and every part of a chunk's key (object id, codec, key).
Status CheckNames(const ChunkId& chunk);
// The bucket and object id of a listing or deletion.
Status CheckNames(const Filter& f);
// Rm: the bucket and every key named.
Status CheckNames(std::string_view bucket, const std::vector<ChunkId>& chunks);

}  // namespace vesk
