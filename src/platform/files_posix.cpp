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
#include <utility>

#include "platform/files.h"
#include "platform/temporary_files.h"
#include "platform/temporary_slots.h"

namespace colbin::platform {

namespace {

std::string describe(int code) { return std::strerror(code); }

IoError failure(const char* op, int code) { return IoError{op, describe(code)}; }

FileId idOf(const struct stat& st) {
  return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool existsAsNonDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The temporary files of the outputs in hand, as the interruption handler
// sees them. A signal reaches the process, not an object, so this one piece
// of state is the process's own; its storage exists before any handler can
// run, so the handler allocates nothing and calls only async-signal-safe
// functions (lock-free atomics among them). A path too long for a slot is too
// long for open() as well.
TemporarySlots<char, PATH_MAX, kMostTemporaries> pendingTemporaries;

extern "C" void removeTemporaryAndEnd(int signal) {
  // The files being made are waited for up to a second, a millisecond at a
  // time (nanosleep is async-signal-safe).
  const auto pause = [] {
    const timespec millisecond{0, 1000000};
    ::nanosleep(&millisecond, nullptr);
  };
  pendingTemporaries.endAll([](const char* path) { ::unlink(path); }, pause, 1000);
  // The handler was reset to the default on entry (SA_RESETHAND): the signal
  // raised again ends the process once this returns, with the status it
  // would have had.
  ::raise(signal);
}

// The directory part of `path`, its separator included; empty for a bare name.
std::string directoryOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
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
  DirHandle dir(::opendir(dirPth.c_str()));
  if (dir.get() == nullptr) {
    const int code = errno;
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
  if (::mkdir(dirPth.c_str(), 0777) == 0) return std::nullopt;
  const int code = errno;
  struct stat st {};
  if (code == EEXIST && ::stat(dirPth.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
  return failure("mkdir", code);
}

std::optional<FileStatus> fileStatusOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStatus status{
      idOf(st), std::nullopt, std::nullopt,
      static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000U + static_cast<std::uint64_t>(st.st_mtim.tv_nsec)};
  if (S_ISREG(st.st_mode)) status.regularSize = static_cast<std::uint64_t>(st.st_size);
  // The permission bits are those of a regular file that is itself at
  // `path`, never of a link's target, and never the set-user-ID, set-group-ID
  // or sticky bits, which are not for a new file of this process's to take.
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) == 0 && S_ISREG(entry.st_mode)) {
    status.permissions = static_cast<std::uint32_t>(entry.st_mode & 0777);
  }
  return status;
}

std::optional<StandardStream> standardStreamThatIs(const FileId& id) {
  for (const auto& [fd, stream] :
       {std::pair{STDOUT_FILENO, StandardStream::Output}, std::pair{STDERR_FILENO, StandardStream::Error}}) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && idOf(st) == id) return stream;
  }
  return std::nullopt;
}

std::optional<IoError> InputFile::open(const std::string& path, WaitingForWriter waiting) {
  close();
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO waits for a writer inside open(),
    // where nothing can say that it waits. A FIFO keeps the flag until its
    // first read has seen a writer (awaitWriter); anything else reads with
    // blocking reads at once.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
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

std::optional<std::uint64_t> InputFile::size() const {
  struct stat st {};
  if (file_ == kNoFile || ::fstat(file_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

void InputFile::close() {
  if (file_ != kNoFile) ::close(file_);
  file_ = kNoFile;
  awaitingWriter_ = false;
  waiting_ = nullptr;
}

namespace detail {

std::string temporaryPrefix(const std::string& outputPath) {
  return directoryOf(outputPath) + ".colbin-" + std::to_string(::getpid()) + "-";
}

int claimTemporarySlot() { return pendingTemporaries.claim(); }

void releaseTemporarySlot(int& slot) { pendingTemporaries.release(slot); }

std::optional<IoError> refusesReplacement(const std::string& outputPath) {
  // Root may write any file, and so replaces it; a link, a FIFO or a
  // device is replaced whatever its bits, as it is never written through.
  struct stat entry {};
  if (::lstat(outputPath.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return std::nullopt;
  if (::faccessat(AT_FDCWD, outputPath.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    return failure("open", EACCES);
  }
  return std::nullopt;
}

NewTemporary createTemporary(const std::string& tempPth, int slot) {
  // Known to the handler before it exists, so no interruption can leave it;
  // none is made once the handler has started.
  if (!pendingTemporaries.startMaking()) return {kNoFile, false, failure("open", EINTR)};
  const bool held = pendingTemporaries.hold(slot, tempPth);
  int fd = -1;
  int code = EINTR;
  while (held) {
    fd = ::open(tempPth.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    code = errno;
    if (fd >= 0 || code != EINTR) break;
  }
  pendingTemporaries.doneMaking();
  if (fd < 0) return {kNoFile, code == EEXIST, failure("open", code)};
  return {fd, false, std::nullopt};
}

NewTemporary createUnnamedTemporary(const std::string& outputPath) {
#ifdef O_TMPFILE
  // It gets its name through /proc (linkTemporary): without /proc, a named
  // file is made instead.
  static const bool canName = ::access("/proc/self/fd", X_OK) == 0;
  if (!canName) return {};
  const std::string dir = directoryOf(outputPath);
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return {fd, false, std::nullopt};
  const int code = errno;
  // A file system (or kernel) without unnamed files: a named one instead.
  if (code == EOPNOTSUPP || code == EISDIR || code == EINVAL) return {};
  return {kNoFile, false, failure("open", code)};
#else
  (void)outputPath;
  return {};
#endif
}

NewTemporary linkTemporary(NativeFile file, const std::string& tempPth, int slot) {
  if (!pendingTemporaries.startMaking()) return {kNoFile, false, failure("rename", EINTR)};
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  int rc = -1;
  int code = EINTR;
  if (pendingTemporaries.hold(slot, tempPth)) {
    rc = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tempPth.c_str(), AT_SYMLINK_FOLLOW);
    code = errno;
  }
  pendingTemporaries.doneMaking();
  if (rc != 0) return {kNoFile, code == EEXIST, failure("rename", code)};
  return {file, false, std::nullopt};
}

}  // namespace detail

namespace {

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

}  // namespace

std::optional<IoError> OutputFile::write(const char* data, std::size_t size) { return writeAll(file_, data, size); }

std::optional<IoError> OutputFile::finish() {
  if (auto err = giveName()) return err;
  return closeFile(file_);
}

Result<std::optional<FileId>> DirectFile::open(const std::string& path) {
  using Opened = Result<std::optional<FileId>>;
  close();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Opened::failure("open", describe(errno));
  file_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Opened::failure("open", describe(errno));
  return Opened{idOf(st), std::nullopt};
}

std::optional<IoError> DirectFile::write(const char* data, std::size_t size) { return writeAll(file_, data, size); }

std::optional<IoError> DirectFile::close() { return closeFile(file_); }

std::optional<IoError> OutputFile::putInPlace(const std::optional<FileStatus>& existing) {
  if (auto err = finish()) {
    discard();
    return err;
  }
  // The bits of the file replaced; without one, those the creation gave
  // (0666 less the umask), as for any new file. A failure to copy them is
  // of no consequence to the data.
  if (existing && existing->permissions) ::chmod(tempPth_.c_str(), static_cast<mode_t>(*existing->permissions & 0777));
  if (::rename(tempPth_.c_str(), path_.c_str()) != 0) {
    const int code = errno;
    discard();
    return failure("rename", code);
  }
  tempPth_.clear();
  pendingTemporaries.release(slot_);
  return std::nullopt;
}

void OutputFile::discard() {
  // An unnamed file goes with its last descriptor.
  if (file_ != kNoFile) ::close(file_);
  file_ = kNoFile;
  unnamed_ = false;
  if (!tempPth_.empty()) {
    ::unlink(tempPth_.c_str());
    tempPth_.clear();
  }
  pendingTemporaries.release(slot_);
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
