// The Windows file-system fixtures the tests need, so that the tests
// themselves reach Win32 only through here.
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <string>

namespace colbin::testing {

// Holds `path` open, sharing nothing, for as long as it lives: every other
// open of the file fails with a sharing violation.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::filesystem::path& path);
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;
  ~ExclusiveLock();
  bool held() const { return handle_ != nullptr; }

 private:
  void* handle_ = nullptr;
};

// Makes `link`, an empty directory, a junction to `target`. False where the
// file system cannot hold one.
bool makeJunction(const std::filesystem::path& link, const std::filesystem::path& target);

// Makes `link` a symbolic link to the directory `target`; false where it
// takes a privilege the test does not have, or the system only pretends.
bool makeDirectorySymlink(const std::filesystem::path& link, const std::filesystem::path& target);

// The system's description of the sharing violation an exclusive lock causes.
std::string sharingViolationText();

// The system's description of the refusal to replace a file that is held
// open without sharing its deletion.
std::string accessDeniedText();

}  // namespace colbin::testing

#endif
