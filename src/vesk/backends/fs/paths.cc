/*
 * Works on slash-separated paths as plain text, without asking the file system; joining glues the
 * pieces first and cleans afterwards, so a ".." in one piece can cancel an element of an earlier
 * one.
 */
#include "vesk/backends/fs/paths.h"

#include <vector>

namespace vesk::fspath {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> out;
  size_t dotdot = 0;  // leading ".." elements kept in a relative path
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      // Elements are popped down to the kept ".." run and no further: "a/../../b" pops a, keeps
      // one ".." and gives "../b", while the rooted "/../b" drops the ".." and gives "/b".
      if (out.size() > dotdot) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(el);
        ++dotdot;
      }
      continue;
    }
    out.push_back(el);
  }
  std::string res;
  if (rooted) res.push_back('/');
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) res.push_back('/');
    res.append(out[k]);
  }
  if (res.empty()) return ".";
  return res;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined.push_back('/');
    joined.append(e);
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string_view DirPart(std::string_view path) {
  auto pos = path.rfind('/');
  if (pos == std::string_view::npos) return "";
  return path.substr(0, pos);
}

}  // namespace vesk::fspath
