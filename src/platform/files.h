// Files and directories, the parts that differ between POSIX and Windows.
// Paths are UTF-8 byte strings; failures come back as the system's
// description of the error.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace colbin::platform {

// The separator placed between a directory argument and an entry name.
#ifdef _WIN32
inline constexpr std::string_view PthSep = "\\";
#else
inline constexpr std::string_view PthSep = "/";
#endif

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // the entry itself, links not followed
};

struct DirListing {
  bool ok = false;
  std::vector<DirEntry> entries;  // in the system's order, without "." and ".."
  std::string op;                 // on failure: "open", "Readdir" or "FindNextFile"
  std::string description;        // on failure: the system's description
};

// Reads every entry of the directory `dirPth`. Fails whole: no partial list.
DirListing readDirectory(const std::string& dirPth);

// True when `path` exists as a symbolic link, or as a file with more than one
// hard link: a name that may stand for another one.
bool isLinked(const std::string& path);

// True when both paths name the same existing file.
bool sameFile(const std::string& a, const std::string& b);

enum class IoStatus { Ok, End, Failed };

// An input file opened for reading only.
class InputFile {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() { close(); }

  bool open(const std::string& path, std::string& description);
  // Ok with 1 to `capacity` bytes stored, End at the end of the file, or
  // Failed with the description.
  IoStatus read(char* dst, std::size_t capacity, std::size_t& bytes, std::string& description);
  // Closes the file if open; a failure to close an input is of no consequence.
  void close();

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

enum class CreateStatus { Created, SameAsInput, Failed };

// An output file opened for reading and writing, in binary.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Opens `path`, creating it when missing (permission bits 0666 before the
  // umask), and truncates it to length 0 — unless it turns out to be the
  // same file as `inputPath` (a link, hard or symbolic), which is left
  // untouched and closed again.
  CreateStatus create(const std::string& path, const std::string& inputPath, std::string& description);
  // Writes all of the bytes; false with the description on failure.
  bool write(const char* data, std::size_t size, std::string& description);
  // Closes the file; false with the description when closing failed.
  bool close(std::string& description);

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace colbin::platform
