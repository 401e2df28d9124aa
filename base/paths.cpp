/*
 * Normalises path text without touching the disk, except for one existence check through stat.
 */
#include "base/paths.hpp"

#include <sys/stat.h>

#include <algorithm>

namespace qw::base::paths {

std::string slash_form(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string full_path_form(std::string_view path) {
  std::string out = slash_form(path);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool path_exists(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  // A string_view need not end in NUL, which stat requires.
  const std::string text(path);
  struct stat st {};
  // Any failure gives false, including a folder that may not be searched.
  return ::stat(text.c_str(), &st) == 0;
}

}  // namespace qw::base::paths
