// File identity through the standard library, the same on every platform:
// paths are UTF-8, which std::filesystem turns into the system's own form.
#include <filesystem>
#include <system_error>

#include "platform/files.h"

namespace colbin::platform {

namespace {

std::filesystem::path pathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

bool isLinked(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p = pathOf(path);
  const fs::file_status st = fs::symlink_status(p, ec);
  if (ec || !fs::exists(st)) return false;
  if (fs::is_symlink(st)) return true;
  return fs::is_regular_file(st) && fs::hard_link_count(p, ec) > 1 && !ec;
}

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(pathOf(a), pathOf(b), ec) && !ec;
}

}  // namespace colbin::platform
