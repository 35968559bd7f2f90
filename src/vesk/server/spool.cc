/*
 * Gives a stream of unannounced length a known one by draining it into a temporary file, taking
 * the end offset as the size and rewinding the same descriptor for reading.
 */
#include "vesk/server/spool.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::server {
namespace {

constexpr size_t kSpoolBuffer = 1 << 16;

// An unnamed file in dir: O_TMPFILE where the file system offers it, else a
// named one removed right away.
Result<int> OpenUnnamed(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string name = dir + "/vesk-download-XXXXXX";
  // mkostemp replaces the X's in place, so name must be writable and afterwards holds the path to
  // unlink.
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("spool download: create a file in " + dir, errno);
  ::unlink(name.c_str());
  return fd;
}

}  // namespace

std::string SpoolDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<std::unique_ptr<FileReadStream>> SpoolToFile(ReadStream& stream, const std::string& dir) {
  VESK_ASSIGN_OR_RETURN(int fd, OpenUnnamed(dir));
  Status st = CopyToFd(stream, fd, kSpoolBuffer, "spool download: " + dir);
  // The file began empty at offset 0, so the offset after the copy is its length.
  const off_t size = st.ok() ? ::lseek(fd, 0, SEEK_CUR) : 0;
  if (st.ok() && (size < 0 || ::lseek(fd, 0, SEEK_SET) != 0)) {
    st = ErrnoStatus("spool download: seek in " + dir, errno);
  }
  // No stream holds fd yet, so a failure must close it here.
  if (!st.ok()) {
    ::close(fd);
    return st;
  }
  return std::make_unique<FileReadStream>(fd, size);
}

}  // namespace vesk::server
