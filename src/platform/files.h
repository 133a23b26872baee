// Files and directories, the parts that differ between POSIX and Windows.
// Paths are UTF-8 byte strings. Every call that can fail says so with the
// core's IoError: the operation and the system's description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binning/byte_io.h"
#include "binning/io_error.h"

namespace colbin::platform {

// The separator placed between a directory argument and an entry name, and
// how the system names an open file.
#ifdef _WIN32
inline constexpr std::string_view PthSep = "\\";
using NativeFile = void*;  // a HANDLE
inline constexpr NativeFile kNoFile = nullptr;
#else
inline constexpr std::string_view PthSep = "/";
using NativeFile = int;  // a file descriptor
inline constexpr NativeFile kNoFile = -1;
#endif

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // the entry itself, links not followed
};

// Every entry of the directory `dirPth`, in the system's order, without "."
// and "..". Fails whole, with no partial list: the operation is "open",
// "Readdir" (not a directory) or "FindNextFile".
Result<std::vector<DirEntry>> readDirectory(const std::string& dirPth);

// What makes a file itself whatever name reaches it: device and inode on
// POSIX, volume serial number and file index on Windows. Two names with the
// same FileId are one file (hard links, symbolic links, names differing in
// case on a file system that ignores it).
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// The identity of the file `path` leads to, links followed; none when there
// is no such file or it cannot be looked at.
std::optional<FileId> fileIdOf(const std::string& path);

// An input file opened for reading only: a byte source for the reader.
class InputFile final : public ByteSource {
 public:
  InputFile() = default;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override { close(); }

  std::optional<IoError> open(const std::string& path);
  ReadResult read(char* dst, std::size_t capacity) override;
  // The size of the open file when it is a regular file; none for a pipe, a
  // device or a file that cannot be looked at.
  std::optional<std::uint64_t> size() const;
  // Closes the file if open; a failure to close an input is of no consequence.
  void close();

 private:
  NativeFile file_ = kNoFile;
};

// An output file opened for reading and writing, in binary: a byte sink.
// Opening does not truncate, so that the caller can first make sure the file
// is none of its inputs (through a link) and only then empty it.
class OutputFile final : public ByteSink {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override;

  // Opens `path`, creating it when missing (permission bits 0666 before the
  // umask).
  std::optional<IoError> open(const std::string& path);
  // The identity of the open file.
  Result<FileId> id() const;
  // Empties the file; a device or pipe is left as it is, to be written to.
  std::optional<IoError> truncate();
  std::optional<IoError> write(const char* data, std::size_t size) override;
  // Closes the file, if open.
  std::optional<IoError> close();

 private:
  NativeFile file_ = kNoFile;
};

}  // namespace colbin::platform
