// The Windows file-system fixtures the tests need, so that the tests
// themselves reach Win32 only through here.
#pragma once

#ifdef _WIN32

#include <filesystem>
#include <string>
#include <vector>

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

// `path` in the extended-length form ("\\?\" and its absolute path), through
// which a test makes and reads the names Win32 would otherwise change:
// reserved device names, trailing dots and spaces, paths beyond 260
// characters. Such paths go to the helpers below, straight to the system,
// never through std::filesystem or the C library.
std::wstring extendedPath(const std::filesystem::path& path);

// `dir` (from extendedPath) joined with the UTF-8 `name`, as it stands.
std::wstring extendedChild(const std::wstring& dir, const std::string& name);

// Creates or replaces the file `path` with `bytes`; false on failure.
bool writeFileAt(const std::wstring& path, const std::string& bytes);

// The bytes of the file `path`; "<cannot open>" when it cannot be read, so
// that a comparison shows it.
std::string readFileAt(const std::wstring& path);

// Creates the directory `path`; false on failure.
bool makeDirectoryAt(const std::wstring& path);

// The names in the directory `path`, without "." and "..", in UTF-8.
std::vector<std::string> namesIn(const std::wstring& path);

// Removes the directory `path` and everything in it, as far as it can.
void removeTreeAt(const std::wstring& path);

// The system's description of the sharing violation an exclusive lock causes.
std::string sharingViolationText();

// The system's description of the refusal to replace a file that is held
// open without sharing its deletion.
std::string accessDeniedText();

}  // namespace colbin::testing

#endif
