// Lays out a year of chunks of one camera in a local store, the way uploads
// would: <root>/<bucket>/<objid>/<stream>/<YYMMDD>/<HH>/<YYMMDDhhmmss>.mp4,
// empty files; with DAYS, only the year's first DAYS days.
// Usage: bench_fs_make_tree ROOT BUCKET OBJID STREAMS YEAR STEP_S [DAYS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vesk/base/time.h"
#include "vesk/chunk/keys.h"

int main(int argc, char** argv) {
  if (argc != 7 && argc != 8) {
    std::fprintf(stderr, "usage: %s ROOT BUCKET OBJID STREAMS YEAR STEP_S [DAYS]\n", argv[0]);
    return 2;
  }
  const std::string base = std::string(argv[1]) + "/" + argv[2] + "/";
  const int streams = std::atoi(argv[4]);
  const int64_t from = vesk::FromCivil(std::atoi(argv[5]), 1, 1, 0, 0, 0);
  const int64_t to = argc == 8 ? from + std::atoll(argv[7]) * 86400
                              : vesk::FromCivil(std::atoi(argv[5]) + 1, 1, 1, 0, 0, 0);
  const int64_t step = std::atoll(argv[6]);
  long files = 0;
  std::string last_dir;
  for (int s = 0; s < streams; ++s) {
    for (int64_t t = from; t < to; t += step) {
      vesk::ChunkId c;
      c.Objid = argv[3];
      c.StreamNum = s;
      c.Time = vesk::Time::FromUnix(t);
      c.Codec = "mp4";
      const std::string path = base + vesk::CreateChunkPath(c);
      const std::string dir = path.substr(0, path.rfind('/'));
      if (dir != last_dir) {
        for (size_t i = 1; i <= dir.size(); ++i) {
          if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
        }
        last_dir = dir;
      }
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) {
        std::perror(path.c_str());
        return 1;
      }
      ::close(fd);
      ++files;
    }
  }
  std::printf("%ld files\n", files);
  return 0;
}
