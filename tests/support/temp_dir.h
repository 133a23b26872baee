// A fresh directory under the system's temporary folder, removed with
// everything in it when the test ends; and whole-file helpers.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

namespace colbin::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    const auto base = std::filesystem::temp_directory_path();
    for (;;) {
      path_ = base / ("colbin-test-" + std::to_string(rd()) + std::to_string(rd()));
      if (std::filesystem::create_directory(path_)) break;
    }
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  // The path as UTF-8 text, the form the tool takes on its command line.
  std::string str() const { return utf8(path_); }
  static std::string utf8(const std::filesystem::path& p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
  }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path fromUtf8(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// Everything under a directory: each entry's kind and bytes (a link's target
// for a link, never followed), so a test can tell that nothing it did not
// expect was created, changed, truncated or removed.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> entries;
  for (auto it = std::filesystem::recursive_directory_iterator(root);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::filesystem::path& p = it->path();
    const std::string name = TempDir::utf8(p.lexically_relative(root));
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(p))) {
      entries[name] = "link to " + TempDir::utf8(std::filesystem::read_symlink(p));
      it.disable_recursion_pending();
    } else if (std::filesystem::is_directory(p)) {
      entries[name] = "directory";
    } else {
      entries[name] = "file " + readFile(p);
    }
  }
  return entries;
}

}  // namespace colbin::testing
