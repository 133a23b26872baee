// The Windows file-system fixtures the tests need, so that the tests
// themselves reach Win32 only through here.
#pragma once

#ifdef _WIN32

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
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

// What a virus scanner or a search indexer does to a new file: on a thread
// of its own, the first temporary file colbin makes in `dir` (.colbin-*.tmp)
// is opened for reading as soon as it appears, without sharing its deletion,
// and held until it has `size` bytes (its output is complete) and `holdMs`
// milliseconds more. It looks for one for at most 30 seconds.
class TemporaryFileHolder {
 public:
  TemporaryFileHolder(const std::filesystem::path& dir, std::uint64_t size, unsigned holdMs);
  TemporaryFileHolder(const TemporaryFileHolder&) = delete;
  TemporaryFileHolder& operator=(const TemporaryFileHolder&) = delete;
  ~TemporaryFileHolder() { join(); }
  // Waits for the end of the hold; whether a temporary file was held to its
  // full size.
  bool join();

 private:
  void hold(const std::filesystem::path& dir, std::uint64_t size, unsigned holdMs);
  std::thread thread_;
  bool held_ = false;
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
