// POSIX half of the files layer.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/temporary_files.h"
#include "platform/temporary_slots.h"

namespace colbin::platform {

namespace {

std::string describe(int code) { return std::strerror(code); }

IoError failure(const char* op, int code) { return IoError{op, describe(code)}; }

FileId idOf(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

#ifdef O_PATH
// A directory opened only to reach the names in it: no permission is asked
// of the directory itself beyond what a path through it asks.
constexpr int kReachOnly = O_PATH;
#else
constexpr int kReachOnly = O_RDONLY;
#endif

int openRetried(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A path as the *at calls take it: a directory (`dir`) and the rest of the
// path (`name`) relative to it. A path the system takes whole (shorter than
// PATH_MAX) is the current directory and the path as it stands. A longer one
// (a folder nested deeper than PATH_MAX bytes, which a listing walks into
// all the same) is reached through its directories a piece of fewer than
// PATH_MAX bytes at a time, each opened relative to the one before, as the
// system would resolve them: links followed, ".." the parent of what was
// reached. `error` is why it could not be reached (an errno), else 0.
class AtPath {
 public:
  explicit AtPath(const std::string& path) : name_(path.c_str()) {
    std::size_t at = 0;
    while (path.size() - at >= PATH_MAX) {
      const std::size_t slash = path.rfind('/', at + PATH_MAX - 2);
      if (slash == std::string::npos || slash < at) {
        error_ = ENAMETOOLONG;  // one name longer than any path
        return;
      }
      const std::string piece = path.substr(at, slash + 1 - at);
      const int next = openRetried(dir_, piece.c_str(), kReachOnly | O_DIRECTORY | O_CLOEXEC);
      if (next < 0) {
        error_ = errno;
        return;
      }
      if (dir_ != AT_FDCWD) ::close(dir_);
      dir_ = next;
      at = path.find_first_not_of('/', slash + 1);
      if (at == std::string::npos) at = path.size();
    }
    // The rest after the last piece; nothing (a path ending in "/") is the
    // last directory reached itself.
    if (at > 0) name_ = at < path.size() ? path.c_str() + at : ".";
  }
  AtPath(const AtPath&) = delete;
  AtPath& operator=(const AtPath&) = delete;
  ~AtPath() {
    if (dir_ != AT_FDCWD) ::close(dir_);
  }
  int dir() const { return dir_; }
  const char* name() const { return name_; }
  int error() const { return error_; }

 private:
  int dir_ = AT_FDCWD;
  const char* name_;
  int error_ = 0;
};

// stat() of `path`, links followed (or not: AT_SYMLINK_NOFOLLOW in `flags`),
// for a path of any length; false with errno set when it fails.
bool statOf(const std::string& path, struct stat& st, int flags = 0) {
  const AtPath at(path);
  if (at.error() != 0) {
    errno = at.error();
    return false;
  }
  return ::fstatat(at.dir(), at.name(), &st, flags) == 0;
}

bool existsAsNonDirectory(const std::string& path) {
  struct stat st {};
  return statOf(path, st) && !S_ISDIR(st.st_mode);
}

// The temporary files of the outputs in hand, as the interruption handler
// sees them: each one's name and the descriptor of its folder. A signal
// reaches the process, not an object, so this one piece of state is the
// process's own; its storage exists before any handler can run, so the
// handler allocates nothing and calls only async-signal-safe functions
// (lock-free atomics among them). A temporary name is far shorter than the
// longest name a folder takes.
TemporarySlots<char, NAME_MAX + 1, kMostTemporaries, int> pendingTemporaries;

extern "C" void removeTemporaryAndEnd(int signal) {
  // The files being made are waited for up to a second, a millisecond at a
  // time (nanosleep is async-signal-safe).
  const auto pause = [] {
    const timespec millisecond{0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  };
  pendingTemporaries.endAll([](const char* name, int folder) { ::unlinkat(folder, name, 0); }, pause, 1000);
  clearTerminalLine();
  // The handler was reset to the default on entry (SA_RESETHAND): the signal
  // raised again ends the process once this returns, with the status it
  // would have had.
  ::raise(signal);
}

class DirHandle {
 public:
  explicit DirHandle(DIR* d) : d_(d) {}
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle() {
    if (d_ != nullptr) ::closedir(d_);
  }
  DIR* get() const { return d_; }

 private:
  DIR* d_;
};

}  // namespace

// POSIX takes every name as it stands: the paths are those the account prints.
std::string systemDirectory(const std::string& dirPth) { return dirPth; }

std::string systemPathIn(const std::string& systemDir, const std::string& name) {
  return systemDir + std::string(PthSep) + name;
}

Result<std::vector<DirEntry>> readDirectory(const std::string& dirPth) {
  Result<std::vector<DirEntry>> listing;
  int fd = -1;
  int code = 0;
  {
    const AtPath at(dirPth);
    if (at.error() != 0) {
      listing.error = failure("open", at.error());
      return listing;
    }
    fd = openRetried(at.dir(), at.name(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    code = errno;
  }
  DirHandle dir(fd < 0 ? nullptr : ::fdopendir(fd));
  if (dir.get() == nullptr) {
    if (fd >= 0) {
      code = errno;
      ::close(fd);
    }
    // Naming something that is not a directory is told apart from a path
    // that cannot be opened at all.
    listing.error = failure(code == ENOTDIR && existsAsNonDirectory(dirPth) ? "Readdir" : "open", code);
    return listing;
  }
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        listing.error = failure("FindNextFile", errno);
        listing.value.clear();
      }
      return listing;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool isDirectory = false;
    if (entry->d_type == DT_DIR) {
      isDirectory = true;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) isDirectory = S_ISDIR(st.st_mode);
    }
    listing.value.push_back({name, isDirectory});
  }
}

std::optional<IoError> makeDirectory(const std::string& dirPth) {
  const AtPath at(dirPth);
  if (at.error() != 0) return failure("mkdir", at.error());
  if (::mkdirat(at.dir(), at.name(), 0777) == 0) return std::nullopt;
  const int code = errno;
  struct stat st {};
  if (code == EEXIST && ::fstatat(at.dir(), at.name(), &st, 0) == 0) {
    // Something is there already: fine when it is (or leads to) a directory.
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return failure("mkdir", ENOTDIR);
  }
  return failure("mkdir", code);
}

std::optional<FileStatus> fileStatusOf(const std::string& path) {
  const AtPath at(path);
  struct stat st {};
  if (at.error() != 0 || ::fstatat(at.dir(), at.name(), &st, 0) != 0) return std::nullopt;
  FileStatus status{
      idOf(st), std::nullopt, std::nullopt,
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000U + static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
  if (S_ISREG(st.st_mode)) status.regularSize = static_cast<std::uint64_t>(st.st_size);
  // The permission bits are those of a regular file that is itself at
  // `path`, never of a link's target, and never the set-user-ID, set-group-ID
  // or sticky bits, which are not for a new file of this process's to take.
  struct stat entry {};
  if (::fstatat(at.dir(), at.name(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(entry.st_mode)) {
    status.permissions = static_cast<std::uint32_t>(entry.st_mode & 0777);
  }
  return status;
}

bool namesDevice(const std::string& /*path*/) { return false; }

std::optional<StandardStream> standardStreamThatIs(const FileId& id) {
  for (const auto& [fd, stream] :
       {std::pair{STDOUT_FILENO, StandardStream::Output}, std::pair{STDERR_FILENO, StandardStream::Error}}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && idOf(st) == id) return stream;
  }
  return std::nullopt;
}

std::optional<IoError> InputFile::open(const std::string& path, WaitingForWriter waiting, HoldWaits* /*waits*/) {
  close();
  const AtPath at(path);
  if (at.error() != 0) return failure("open", at.error());
  // Without O_NONBLOCK, opening a FIFO waits for a writer inside open(),
  // where nothing can say that it waits. A FIFO keeps the flag until its
  // first read has seen a writer (awaitWriter); anything else reads with
  // blocking reads at once.
  const int fd = openRetried(at.dir(), at.name(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failure("open", errno);
  struct stat st {};
  const bool fifo = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
  if (!fifo) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      const int code = errno;
      ::close(fd);
      return failure("open", code);
    }
  }
#ifdef POSIX_FADV_SEQUENTIAL
  if (!fifo) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  file_ = fd;
  awaitingWriter_ = fifo;
  waiting_ = fifo ? std::move(waiting) : WaitingForWriter();
  return std::nullopt;
}

std::optional<ReadResult> InputFile::awaitWriter(char* dst, std::size_t capacity) {
  // On the descriptor opened with O_NONBLOCK, a read gives 0 while no writer
  // has the FIFO open, EAGAIN while one has it open with nothing written yet,
  // and the bytes written otherwise. poll() says POLLHUP only once a writer
  // has come and gone since the FIFO was opened here (Linux), so a 0 after it
  // is the end of what that writer wrote, not the wait going on. A system
  // that says POLLHUP at once ends the wait at once: the FIFO reads as empty.
  bool writerSeen = false;
  bool told = false;
  std::optional<ReadResult> result;
  for (;;) {
    const ssize_t n = ::read(file_, dst, capacity);
    if (n > 0) {
      result = ReadResult{static_cast<std::size_t>(n), std::nullopt};
      break;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      result = ReadResult::failure("read", describe(errno));
      break;
    }
    if (n < 0 || writerSeen) {
      // A writer is there with nothing written yet (blocking reads wait for
      // it from here), or it has been and gone: the end.
      if (n == 0) result = ReadResult{0, std::nullopt};
      break;
    }
    if (waiting_) waiting_(true);
    told = true;
    pollfd p{file_, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      result = ReadResult::failure("read", describe(errno));
      break;
    }
    writerSeen = ready > 0;
  }
  awaitingWriter_ = false;
  const int flags = ::fcntl(file_, F_GETFL);
  if (flags < 0 || ::fcntl(file_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    if (!result) result = ReadResult::failure("read", describe(errno));
  }
  if (told && waiting_) waiting_(false);
  waiting_ = nullptr;
  return result;
}

ReadResult InputFile::read(char* dst, std::size_t capacity) {
  if (awaitingWriter_) {
    if (std::optional<ReadResult> first = awaitWriter(dst, capacity)) return std::move(*first);
  }
  for (;;) {
    const ssize_t n = ::read(file_, dst, capacity);
    if (n >= 0) return ReadResult{static_cast<std::size_t>(n), std::nullopt};
    if (errno == EINTR) continue;
    return ReadResult::failure("read", describe(errno));
  }
}

std::optional<std::uint64_t> InputFile::position() const {
  const off_t at = ::lseek(file_, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return static_cast<std::uint64_t>(at);
}

bool InputFile::seekTo(std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return false;
  return ::lseek(file_, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(offset);
}

ReadResult InputFile::readAt(char* dst, std::size_t capacity, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return {};
  for (;;) {
    const ssize_t n = ::pread(file_, dst, capacity, static_cast<off_t>(offset));
    if (n >= 0) return ReadResult{static_cast<std::size_t>(n), std::nullopt};
    if (errno == EINTR) continue;
    return ReadResult::failure("read", describe(errno));
  }
}

std::optional<std::uint64_t> InputFile::size() const {
  struct stat st {};
  if (file_ == kNoFile || ::fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void InputFile::close() {
  mapping_.reset();  // undone before the file closes
  if (file_ != kNoFile) ::close(file_);
  file_ = kNoFile;
  largeWeighed_ = false;
  awaitingWriter_ = false;
  waiting_ = nullptr;
}

namespace detail {

std::string temporaryPrefix() { return ".colbin-" + std::to_string(::getpid()) + "-"; }

std::optional<IoError> openFolder(const std::string& outputPath, NativeFolder& folder, std::string& name) {
  const auto slash = outputPath.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : outputPath.substr(0, slash + 1);
  name = slash == std::string::npos ? outputPath : outputPath.substr(slash + 1);
  const AtPath at(dir);
  if (at.error() != 0) return failure("open", at.error());
  folder = openRetried(at.dir(), at.name(), kReachOnly | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return failure("open", errno);
  return std::nullopt;
}

void closeFolder(NativeFolder& folder) {
  if (folder >= 0) ::close(folder);
  folder = kNoFolder;
}

int claimTemporarySlot() { return pendingTemporaries.claim(); }

bool releaseTemporarySlot(int& slot) { return pendingTemporaries.release(slot); }

std::optional<IoError> refusesReplacement(const NativeFolder& folder, const std::string& name) {
  struct stat entry {};
  if (::fstatat(folder, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
#ifdef STATX_ATTR_APPEND
  // An append-only folder (chattr +a) takes new names but gives none up:
  // what is at the name can never be replaced, and a temporary file made
  // there could never be removed.
  struct statx folderStatus {};
  if (::statx(folder, "", AT_EMPTY_PATH, 0, &folderStatus) == 0 &&
      (folderStatus.stx_attributes_mask & STATX_ATTR_APPEND) != 0 &&
      (folderStatus.stx_attributes & STATX_ATTR_APPEND) != 0) {
    return failure("open", EPERM);
  }
#endif
  // Root may write any file, and so replaces it; a link, a FIFO or a
  // device is replaced whatever its bits, as it is never written through.
  if (!S_ISREG(entry.st_mode)) return std::nullopt;
  if (::faccessat(folder, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    return failure("open", EACCES);
  }
  return std::nullopt;
}

namespace {

// Whether the failure `code` to make a file in a folder comes from the
// folder's permissions (no write or search permission, or a folder made
// immutable), which leave the files already in it as writable as they
// were. A read-only file system (EROFS) is not among them: no file there is
// written, so there is nothing to fall back on.
bool folderRefuses(int code) { return code == EACCES || code == EPERM; }

}  // namespace

NewTemporary createTemporary(const NativeFolder& folder, const std::string& tempName, int slot) {
  // Known to the handler before it exists, so no interruption can leave it;
  // none is made once the handler has started.
  if (!pendingTemporaries.startMaking()) return {kNoFile, false, failure("open", EINTR)};
  const bool held = pendingTemporaries.hold(slot, tempName, folder);
  int fd = -1;
  int code = EINTR;
  while (held) {
    fd = ::openat(folder, tempName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    code = errno;
    if (fd >= 0 || code != EINTR) break;
  }
  pendingTemporaries.doneMaking();
  if (fd < 0) return {kNoFile, code == EEXIST, failure("open", code), folderRefuses(code)};
  return {fd, false, std::nullopt};
}

NewTemporary createUnnamedTemporary(const NativeFolder& folder) {
#ifdef O_TMPFILE
  // It gets its name through /proc (linkTemporary): without /proc, a named
  // file is made instead.
  static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
  if (!canName) return {};
  const int fd = openRetried(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd >= 0) return {fd, false, std::nullopt};
  const int code = errno;
  // A file system (or kernel) without unnamed files: a named one instead.
  if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL) return {};
  return {kNoFile, false, failure("open", code), folderRefuses(code)};
#else
  (void)folder;
  return {};
#endif
}

NewTemporary linkTemporary(NativeFile file, const NativeFolder& folder, const std::string& tempName, int slot) {
  if (!pendingTemporaries.startMaking()) return {kNoFile, false, failure("rename", EINTR)};
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  int rc = -1;
  int code = EINTR;
  if (pendingTemporaries.hold(slot, tempName, folder)) {
    rc = ::linkat(AT_FDCWD, self.c_str(), folder, tempName.c_str(), AT_SYMLINK_FOLLOW);
    code = errno;
  }
  pendingTemporaries.doneMaking();
  if (rc != 0) return {kNoFile, code == EEXIST, failure("rename", code)};
  return {file, false, std::nullopt};
}

NativeFile openForRewrite(const NativeFolder& folder, const std::string& name) {
  // Looked at before it is opened, so that no FIFO or device is ever opened
  // for writing (a tape rewinds on open), and once open, so that it is the
  // file looked at: a link is not followed, and a file with another name
  // (a hard link, which may be an input or lie outside the folder) is not
  // written, as the new file would not have been.
  struct stat before {};
  if (::fstatat(folder, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
      before.st_nlink != 1) {
    return kNoFile;
  }
  const int fd = openRetried(folder, name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return kNoFile;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || idOf(st) != idOf(before)) {
    ::close(fd);
    return kNoFile;
  }
  return fd;
}

}  // namespace detail

namespace {

// Gives the unnamed file `file` the name `name` in `folder`; never replaces
// an entry already there.
bool linkUnnamed(NativeFile file, const NativeFolder& folder, const std::string& name) {
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  return ::linkat(AT_FDCWD, self.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

std::optional<IoError> writeAll(NativeFile file, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(file, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure("write", errno);
    }
    if (n == 0) return failure("write", EIO);
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

std::optional<IoError> closeFile(NativeFile& file) {
  if (file == kNoFile) return std::nullopt;
  const int rc = ::close(file);
  file = kNoFile;
  if (rc != 0 && errno != EINTR) return failure("close", errno);
  return std::nullopt;
}

// Empties the file `file` (an earlier output rewritten in its file); operation
// "write".
std::optional<IoError> emptyFile(NativeFile file) {
  while (::ftruncate(file, 0) != 0) {
    if (errno != EINTR) return failure("write", errno);
  }
  return std::nullopt;
}

}  // namespace

std::optional<IoError> OutputFile::write(const char* data, std::size_t size) {
  // An earlier output rewritten in its file keeps its bytes until new ones come.
  if (rewriting_ && !written_) {
    if (auto err = emptyFile(file_)) return err;
  }
  written_ = true;
  return writeAll(file_, data, size);
}

std::optional<IoError> OutputFile::finish() {
  if (auto err = giveName()) return err;
  return closeFile(file_);
}

Result<std::optional<FileId>> DirectFile::open(const std::string& path, const std::function<void()>& waitingForReader) {
  using Opened = Result<std::optional<FileId>>;
  close();
  const AtPath at(path);
  if (at.error() != 0) return Opened::failure("open", describe(at.error()));
  // Without waiting first: a FIFO that no process reads refuses (ENXIO),
  // and is told before it is waited for.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  int fd = openRetried(at.dir(), at.name(), kFlags | O_NONBLOCK, 0666);
  if (fd < 0 && errno == ENXIO) {
    if (waitingForReader) waitingForReader();
    fd = openRetried(at.dir(), at.name(), kFlags, 0666);
  } else if (fd >= 0) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // writes wait, as for any file
  }
  if (fd < 0) return Opened::failure("open", describe(errno));
  file_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Opened::failure("open", describe(errno));
  return Opened{idOf(st), std::nullopt};
}

std::optional<IoError> DirectFile::write(const char* data, std::size_t size) { return writeAll(file_, data, size); }

std::optional<IoError> DirectFile::close() { return closeFile(file_); }

std::optional<IoError> OutputFile::putAtName(const std::optional<FileStatus>& existing, HoldWaits* /*waits*/) {
  if (rewriting_) {
    // Its bytes are the output's once emptied of the earlier ones, for an
    // output with none.
    std::optional<IoError> err = written_ ? std::optional<IoError>() : emptyFile(file_);
    std::optional<IoError> closed = closeFile(file_);
    release();
    return err ? err : closed;
  }
  // A new output (nothing at its name) still without a name is linked there
  // straight: no temporary name is ever made, so a folder that takes new
  // names but renames and removes none (append-only, chattr +a) gets the
  // output and keeps no temporary file. When that fails (a file came to the
  // name meanwhile), the output is named and renamed as any other.
  if (!existing && unnamed_ && file_ != kNoFile && linkUnnamed(file_, folder_, name_)) {
    unnamed_ = false;
    std::optional<IoError> closed = closeFile(file_);
    release();
    return closed;
  }
  if (auto err = finish()) {
    discard();
    return err;
  }
  // The bits of the file replaced; without one, those the creation gave
  // (0666 less the umask), as for any new file. A failure to copy them is
  // of no consequence to the data.
  if (existing && existing->permissions) {
    ::fchmodat(folder_, tempName_.c_str(), static_cast<mode_t>(*existing->permissions & 0777), 0);
  }
  if (::renameat(folder_, tempName_.c_str(), folder_, name_.c_str()) != 0) {
    const int code = errno;
    discard();
    return failure("rename", code);
  }
  tempName_.clear();
  release();
  return std::nullopt;
}

void OutputFile::discard() {
  // An unnamed file goes with its last descriptor.
  if (file_ != kNoFile) ::close(file_);
  file_ = kNoFile;
  unnamed_ = false;
  if (!tempName_.empty()) {
    ::unlinkat(folder_, tempName_.c_str(), 0);
    tempName_.clear();
  }
  release();
}

void removeTemporaryOnInterrupt() {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // A signal ignored by whoever started colbin (nohup) stays ignored.
    if (::sigaction(signal, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = removeTemporaryAndEnd;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(signal, &action, nullptr);
  }
  // Past a file size limit, a write fails with EFBIG and is reported as such,
  // rather than the signal ending the run with a temporary file left over.
  ::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace colbin::platform
