#pragma once

#include <string>

namespace vesk::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes `data` to `path`, making parent directories.
void WriteFile(const std::string& path, const std::string& data);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace vesk::testing
