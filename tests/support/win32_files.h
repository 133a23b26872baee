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

// What a virus scanner, a search indexer or a backup agent does to a file
// about to be replaced: the file `held` (the earlier output at the name
// colbin renames its temporary file to) is opened for reading without
// sharing its deletion, and held until the first temporary file colbin
// makes in `dir` (.colbin-*.tmp) has `size` bytes (its output is complete)
// and `holdMs` milliseconds more, on a thread of its own. It is opened
// here, before colbin starts, rather than once the temporary file appears:
// a thread that looks for that file can find it only after the rename when
// the machine is busy, and then held nothing. The temporary file itself
// cannot be held so: colbin has it open for its deletion from the start, so
// an open that does not share deletion fails. The size is read from the
// directory (as wine gives it, at once). It looks for the temporary file
// for at most 30 seconds.
class ReplacedFileHolder {
 public:
  ReplacedFileHolder(const std::filesystem::path& dir, const std::filesystem::path& held, std::uint64_t size,
                     unsigned holdMs);
  ReplacedFileHolder(const ReplacedFileHolder&) = delete;
  ReplacedFileHolder& operator=(const ReplacedFileHolder&) = delete;
  ~ReplacedFileHolder() { join(); }
  // Waits for the end of the hold; whether `held` was held until the
  // temporary file reached its full size.
  bool join();

 private:
  void hold(const std::filesystem::path& dir, void* handle, std::uint64_t size, unsigned holdMs);
  std::thread thread_;
  bool held_ = false;
};

// The names of colbin's temporary files (.colbin-*) in `dir`.
std::vector<std::string> temporariesIn(const std::filesystem::path& dir);

// The attributes of the file `path` (FILE_ATTRIBUTE_*); 0xFFFFFFFF when
// there is none.
std::uint32_t attributesOf(const std::filesystem::path& path);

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
