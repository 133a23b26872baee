// A regular file mapped whole and read-only, so that the reader takes its
// bytes where they stand rather than reading copies of them: the input's
// rest mapped (see ByteSource::mappedRest).
//
// A mapped file can shrink under the reader (another process truncates it).
// On POSIX, touching a page past its new end raises SIGBUS; the handler
// installed with the first mapping lays zero pages over the rest of the
// mapping, from that page on, and notes where: the read goes on and ends as
// a read failure (check), never a crash. Bytes past the new end within its
// last page read as zeros without a fault; the file's size, looked at once
// they have been used, says so. On Windows a mapped file cannot be made
// shorter, and only files on the machine's own drives are mapped (an I/O
// error in a mapped page of a share would end the process).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "binning/byte_io.h"
#include "binning/io_error.h"
#include "platform/files.h"

namespace colbin::platform {

// The most files mapped at once in a process: a file beyond them is read.
inline constexpr unsigned kMostMappings = 16;

class FileMapping final : public MappedInput {
 public:
  // Maps the file open as `file` when it is a regular file (on Windows, on
  // a drive of this machine) whose bytes from the file's offset on number at
  // least `atLeast` and one; none when it is not, or cannot be mapped (the
  // address space, kMostMappings in use).
  static std::unique_ptr<FileMapping> map(NativeFile file, std::size_t atLeast);
  ~FileMapping() override;
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;

  // The bytes from the file's offset when it was mapped to its end then,
  // and the bytes before them (from the file's start).
  MappedRest rest();

  void taken(const char* end) override;
  // Gives the pages before `end` back to the system (they stay in its
  // cache), a stretch at a time, so that the process's memory holds only
  // what the reader is at.
  void done(const char* end) override;
  std::optional<IoError> check(const char* end) const override;

 private:
  FileMapping() = default;

  NativeFile file_ = kNoFile;  // not owned
  const char* base_ = nullptr;
  std::size_t size_ = 0;            // of the file when mapped
  std::size_t offset_ = 0;          // the file's offset then
  std::size_t length_ = 0;          // of the mapping, in whole pages
  const char* released_ = nullptr;  // the pages before it are given back
  int slot_ = -1;                   // where the bus error handler knows it from (POSIX)
  std::uint64_t changed_ = 0;       // the file's last change when mapped, in ns (POSIX)
};

}  // namespace colbin::platform
