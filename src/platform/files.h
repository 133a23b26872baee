// Files and directories, the parts that differ between POSIX and Windows.
// Paths are UTF-8 byte strings. Every call that can fail says so with the
// core's IoError: the operation and the system's description.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binning/byte_io.h"
#include "binning/io_error.h"

namespace colbin::platform {

// The separator placed between a directory argument and an entry name, and
// how the system names an open file.
// How an output's temporary files reach the folder they are made in: on
// POSIX an open directory, relative to which every name is taken, so that
// no path grows past what the system takes; on Windows the folder's path
// (its separator included), which the extended-length form lets be long.
#ifdef _WIN32
inline constexpr std::string_view PthSep = "\\";
using NativeFile = void*;  // a HANDLE
inline constexpr NativeFile kNoFile = nullptr;
using NativeFolder = std::string;
inline const NativeFolder kNoFolder;
#else
inline constexpr std::string_view PthSep = "/";
using NativeFile = int;  // a file descriptor
inline constexpr NativeFile kNoFile = -1;
using NativeFolder = int;  // a directory's descriptor
inline constexpr NativeFolder kNoFolder = -1;
#endif

struct DirEntry {
  std::string name;
  bool isDirectory = false;  // the entry itself, links not followed
};

// The directory argument `dirPth` as every file call of the run reaches it,
// worked out once per run. On POSIX it is `dirPth` itself. On Windows it is
// the extended-length form: "\\?\" and the full path of `dirPth` (for a
// share, "\\?\UNC\server\share\..."); an argument already in that form is
// kept as it is. The system then takes every name as it stands, so a listed
// name always reaches the entry that was listed: a reserved device name
// (CON.txt, NUL.txt, aux.txt, COM1.txt) is a file, a name ending in a dot or
// a space is not trimmed into another, a drive alone ("D:") is that drive's
// current directory for the listing and the files alike, and paths may be
// longer than 260 characters. The account still prints `dirPth` as given.
// When the full path cannot be worked out, `dirPth` is used unchanged.
std::string systemDirectory(const std::string& dirPth);

// The path of the entry `name` in `systemDir` (from systemDirectory): the two
// joined with PthSep, which is not doubled after a directory ending in one on
// Windows (where "\\?\" paths are taken literally).
std::string systemPathIn(const std::string& systemDir, const std::string& name);

// Every entry of the directory `dirPth`, in the system's order, without "."
// and "..". Fails whole, with no partial list: the operation is "open",
// "Readdir" (not a directory) or "FindNextFile".
Result<std::vector<DirEntry>> readDirectory(const std::string& dirPth);

// Makes the directory `dirPth` (in its system form, from systemDirectory):
// one level, its parent must exist. A directory already there, links
// followed (another job may have just made it), is no failure. The
// operation is "mkdir"; anything else at that name fails with the system's
// description (a file: "File exists").
std::optional<IoError> makeDirectory(const std::string& dirPth);

// What makes a file itself whatever name reaches it: device and inode on
// POSIX, volume serial number and file index on Windows. Two names with the
// same FileId are one file (hard links, symbolic links, names differing in
// case on a file system that ignores it).
struct FileId {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  bool operator==(const FileId&) const = default;
};

// What the batch needs to know of an existing entry: the identity of the
// file it leads to and, for a regular file that is itself the entry (not a
// link to one), its permission bits alone (0777, where the system has them),
// so that a replacement keeps them, and its size.
struct FileStatus {
  FileId id;
  std::optional<std::uint32_t> permissions;
  std::optional<std::uint64_t> regularSize;  // the size, for a regular file
  // The time of its last modification, in the system's own count (to be
  // compared only): a file read twice is the same file unchanged when its
  // identity, size and this are.
  std::uint64_t modified = 0;
};

// The status of the file `path` leads to, links followed; none when there is
// no such file or it cannot be looked at.
std::optional<FileStatus> fileStatusOf(const std::string& path);

// Whether `path`, as the user typed it, names a device rather than a file
// in a folder, which nothing can be renamed over: on Windows a reserved
// name (NUL, CON, COM1, in any folder) or a path of the device namespace
// ("\\.\..."); never on POSIX, where a device is a file that
// fileStatusOf finds.
bool namesDevice(const std::string& path);

// The identity of the file `path` leads to, links followed; none when there
// is no such file or it cannot be looked at.
inline std::optional<FileId> fileIdOf(const std::string& path) {
  const std::optional<FileStatus> status = fileStatusOf(path);
  if (!status) return std::nullopt;
  return status->id;
}

// The standard stream that is the file `id`, if one is: a file named on the
// command line that is already standard output or error (--manifest
// /dev/stdout, or the file the account is redirected to) must be written
// through that stream, never opened again, which would empty it and write
// at an offset of its own.
enum class StandardStream { Output, Error };
std::optional<StandardStream> standardStreamThatIs(const FileId& id);

// How long a run may wait, over all its files, for other programs (virus
// scanners, search indexers, backup agents) to let go of the files they
// hold without sharing: each file's wait is bounded too, at about two
// seconds, and once the run has spent this a held file fails at once, so
// that a thousand refused outputs cost seconds, not half an hour. Only
// Windows waits so. Shared by the threads of a run.
class HoldWaits {
 public:
  static constexpr std::uint32_t kMostMilliseconds = 5000;

  // Takes `ms` of the run's waiting: false, taking nothing, once it would
  // go past the most.
  bool take(std::uint32_t ms) {
    std::uint32_t spent = spent_.load(std::memory_order_relaxed);
    do {
      if (ms > kMostMilliseconds - spent) return false;
    } while (!spent_.compare_exchange_weak(spent, spent + ms, std::memory_order_relaxed));
    return true;
  }

 private:
  std::atomic<std::uint32_t> spent_{0};
};

// An input file opened for reading only: a byte source for the reader.
//
// A FIFO is a stream as for `cat`: it is read from its first writer to the
// moment its last writer closes it. Opening it does not wait; its first read
// waits until a writer has come (and as long as none comes), so a FIFO is
// never taken as empty because no writer has opened it yet. While that read
// waits, the `WaitingForWriter` given to open() is told `true` about ten
// times a second, on the thread that reads, and `false` once, when a writer
// has come. An interruption ends the wait as it ends any read.
class FileMapping;

class InputFile final : public ByteSource, private PositionalInput {
 public:
  using WaitingForWriter = std::function<void(bool waiting)>;

  InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile() override;

  // On Windows a file another program holds without sharing is tried
  // again for a moment, within `waits` when given (see HoldWaits).
  std::optional<IoError> open(const std::string& path, WaitingForWriter waiting = {}, HoldWaits* waits = nullptr);
  ReadResult read(char* dst, std::size_t capacity) override;
  // The rest of a regular file, mapped (see FileMapping), when it is at
  // least `atLeast` bytes and the file at most kMostMapped, or larger and
  // its mapping pays (see LargeFiles); until the file is closed. Whatever
  // it gives, the file's reads go on from where they were.
  std::optional<MappedRest> mappedRest(std::size_t atLeast) override;
  // The rest of a regular file not mapped, read by offset (pread on POSIX,
  // ReadFile at an offset on Windows), from where its reads stopped.
  std::optional<PositionalRest> positionalRest() override;
  // The largest file mapped whatever its mapping costs. Mapping saves the
  // copy of a read but costs page faults and page-table work, which differ
  // by machine: on a 2-core AMD EPYC VM (kernel 6.18, the file in 4 KiB
  // pages), files of 40 to 80 MB binned in 0.8 to 0.9 times the time of
  // reading them into buffers, 160 MB in 1.13 times, 400 MB in 1.6 times;
  // on a 15-core one (kernel 7.3, the page cache mapped in 2 MiB pieces) a
  // 400 MB file took 0.72 to 0.83 of the time mapped. A larger file is
  // mapped only where its own bytes, read both ways, say that pays.
  static constexpr std::uint64_t kMostMapped = std::uint64_t{64} << 20;
  // What decides for a file larger than kMostMapped. kWeigh reads two
  // stretches of 256 KiB of its rest through the mapping and two more into
  // a buffer, every cache line of each as a scan would, and maps the file
  // when the faster mapped stretch took no longer than the faster read one
  // (about 0.1 ms, against the 5 ms at least such a file takes to bin).
  // kMap and kRead decide without weighing; kWeighThenRead weighs as kWeigh
  // does and reads whatever the weighing said (a weighing that declines,
  // for tests).
  enum class LargeFiles { kWeigh, kMap, kRead, kWeighThenRead };
  void decideLargeFiles(LargeFiles how) { largeFiles_ = how; }
  // The size of the open file when it is a regular file; none for a pipe, a
  // device or a file that cannot be looked at.
  std::optional<std::uint64_t> size() const;
  // Closes the file if open; a failure to close an input is of no consequence.
  void close();

 private:
  // The first read of a FIFO: waits for a writer, reading into `dst` what it
  // brings; none when reads go on as usual after it, with nothing read yet.
  std::optional<ReadResult> awaitWriter(char* dst, std::size_t capacity);
  // Where its reads stopped, when that can be told.
  std::optional<std::uint64_t> position() const;
  // Makes the next read start at `offset`; false when it cannot.
  bool seekTo(std::uint64_t offset);
  ReadResult readAt(char* dst, std::size_t capacity, std::uint64_t offset) override;
  void taken(std::uint64_t end) override { static_cast<void>(end); }

  // Whether reading `rest` through its mapping costs no more than reading
  // it (LargeFiles::kWeigh); the file's reads go on from where they were
  // (on Windows a read at an offset moves the file's position: it is put
  // back). Also true when it cannot be told, or the position put back.
  bool mappingPays(const MappedRest& rest);
  // The weighing itself; the file's position may have moved.
  bool weighMapping(const MappedRest& rest);

  NativeFile file_ = kNoFile;
  LargeFiles largeFiles_ = LargeFiles::kWeigh;
  bool largeWeighed_ = false;    // a large file's mapping was weighed and not taken
  bool awaitingWriter_ = false;  // a FIFO no writer has been seen at yet
  WaitingForWriter waiting_;
  std::unique_ptr<FileMapping> mapping_;  // once its rest is mapped
};

// An output put at its name whole: its bytes go to a new temporary file in the
// output's directory, which is renamed over the output's name once complete.
// Where the file system allows (Linux), the file has no name until it is
// complete, so no end of the process leaves it behind; it then gets the
// temporary name, and is renamed. Elsewhere it is made under that name, the
// ".colbin-<process id>-<n>.tmp" (a dot first and no ".txt", so a leftover
// one is never taken for a matrix; it never holds the output's own name, so
// it is short whatever that name's length). On Windows that file is made
// to go when its handle closes, however the process ends (TerminateProcess,
// a crash): where the file system makes hard links, it is made so and
// never unmarked, and given the output's name as a second name once
// complete, its temporary name going as its handle closes; elsewhere it is
// marked just after it is made, and the mark is cleared only as it is
// renamed, through its handle (see DeletionMark).
// Whatever was at that name (a file, a link, a FIFO, a device) is replaced,
// never written through; until then it stays as it was, and so it does when
// the output fails. A regular file there that this user may not write is not
// replaced: the creation fails. On POSIX every name is taken relative to the
// output's folder, held open, so a temporary file's path is never too long
// where the output's is.
//
// Rewritten in its file instead (create with Rewrite::WhenFolderRefuses): when
// the folder takes no new file from this user (its permissions), but the
// earlier output at the output's name is a regular file this user may
// write, with no other name and reached through no link, the output is
// written into that file: opened without emptying it, emptied just before
// the first bytes reach it, and, when putAtName comes with none written,
// then. There is no atomic replacement: an interruption or a failed write
// leaves it partial. (POSIX; Windows always fails the creation.)
//
// While a temporary file exists its path is known to the interruption
// handler (see removeTemporaryOnInterrupt), which removes it; the handler
// knows kMostTemporaries of them at once, so a run keeps no more outputs in
// progress than that.
inline constexpr unsigned kMostTemporaries = 16;

// How a temporary file is made to go when its handle closes (Windows).
enum class DeletionMark : unsigned char {
  None,       // not at all: a file system that takes no mark; it is removed by its name
  Clearable,  // marked just after it was made; the mark is cleared for its rename
  Lasting,    // made so, for good; put at its name as a second name (a hard link)
};

class OutputFile final : public ByteSink {
 public:
  // Whether an output whose folder takes no new file may be written into
  // the earlier output at its name, rewritten in its file (see above).
  enum class Rewrite { Never, WhenFolderRefuses };

  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile() override { discard(); }

  // Creates the empty temporary file for the output `path`, or opens the
  // earlier output to rewrite it in its file; operation "open" when it cannot,
  // or when a regular file at `path` may not be written by this user.
  std::optional<IoError> create(const std::string& path, Rewrite rewrite = Rewrite::Never);
  std::optional<IoError> write(const char* data, std::size_t size) override;
  // Whether the output is rewritten into the earlier output's file.
  bool rewriting() const { return rewriting_; }
  // Whether any byte has been written.
  bool written() const { return written_; }
  // Gives the temporary file its name, if it has none, or clears its mark
  // for deletion (operation "rename" when that fails), and closes it
  // (operation "close").
  std::optional<IoError> finish();
  // Gives the temporary file the permission bits of `existing` (the entry at
  // the output's name, if any: those of a regular file there, never a link's
  // target's, and never set-ID or sticky) where the system has them, and renames it over
  // the output's name; operation "rename" when that fails. On failure the
  // temporary file is removed. An output rewritten in its file is emptied if
  // nothing was written to it, and closed.
  std::optional<IoError> putAtName(const std::optional<FileStatus>& existing, HoldWaits* waits = nullptr);
  // Closes and removes the temporary file, if there is one; an output
  // rewritten in its file is closed as it is.
  void discard();

 private:
  // Names the unnamed temporary file, if it is one.
  std::optional<IoError> giveName();
  // Ends the output in hand: the interruption handler's slot given back,
  // and the folder closed (kept open, should the handler hold it, for the
  // handler's removal).
  void release();

  NativeFile file_ = kNoFile;
  NativeFolder folder_ = kNoFolder;  // the output's folder, while there is an output
  std::string name_;                 // the output's name in it
  std::string tempName_;             // the temporary file's name there, while there is one
  int slot_ = -1;                    // where the interruption handler knows it from
  bool unnamed_ = false;             // the file has no name yet
  bool rewriting_ = false;           // the file is the earlier output
  bool written_ = false;
  // How the file goes when its handle closes (Windows; see createTemporary).
  DeletionMark mark_ = DeletionMark::None;
};

// A file written where it stands as the run goes (the bin manifest): made or
// emptied when opened, never through a temporary file, so that what was
// written before an interruption stays.
class DirectFile final : public ByteSink {
 public:
  DirectFile() = default;
  DirectFile(const DirectFile&) = delete;
  DirectFile& operator=(const DirectFile&) = delete;
  ~DirectFile() override { close(); }

  // Creates `path`, or empties it, and gives the identity of the file (none
  // for a Windows device such as NUL). The path is taken as the user typed
  // it, with the system's usual meaning (on Windows: devices, relative
  // paths, trailing dots and spaces as Win32 treats them). A FIFO that no
  // process reads waits for a reader, `waitingForReader` told first (POSIX).
  Result<std::optional<FileId>> open(const std::string& path, const std::function<void()>& waitingForReader = {});
  std::optional<IoError> write(const char* data, std::size_t size) override;
  // Closes the file, if open.
  std::optional<IoError> close();

 private:
  NativeFile file_ = kNoFile;
};

// Installs, once per process, the handlers that remove the temporary file of
// the output in hand when the run is interrupted (SIGINT, SIGTERM, SIGHUP on
// POSIX; console control events on Windows) before the process ends as the
// interruption would have ended it. On POSIX, a file size limit then makes a
// write fail (EFBIG) instead of killing the process.
void removeTemporaryOnInterrupt();

}  // namespace colbin::platform
