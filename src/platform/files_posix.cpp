// POSIX half of the files layer.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"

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

std::optional<FileId> fileIdOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return idOf(st);
}

std::optional<IoError> InputFile::open(const std::string& path) {
  close();
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, which may never
    // come, and the batch would stall on it. Reads block again as usual once
    // the flag is cleared; a FIFO without a writer then reads as empty.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure("open", errno);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int code = errno;
    ::close(fd);
    return failure("open", code);
  }
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  file_ = fd;
  return std::nullopt;
}

ReadResult InputFile::read(char* dst, std::size_t capacity) {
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
}

OutputFile::~OutputFile() { close(); }

std::optional<IoError> OutputFile::open(const std::string& path) {
  close();
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failure("open", errno);
  file_ = fd;
  return std::nullopt;
}

Result<FileId> OutputFile::id() const {
  struct stat st {};
  if (::fstat(file_, &st) != 0) return Result<FileId>::failure("open", describe(errno));
  return Result<FileId>{idOf(st), std::nullopt};
}

std::optional<IoError> OutputFile::truncate() {
  // Truncation applies to regular files only, as with O_TRUNC: a device or
  // pipe named as an output is written as it is.
  struct stat st {};
  if (::fstat(file_, &st) != 0) return failure("open", errno);
  if (S_ISREG(st.st_mode) && ::ftruncate(file_, 0) != 0) return failure("open", errno);
  return std::nullopt;
}

std::optional<IoError> OutputFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(file_, data, size);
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

std::optional<IoError> OutputFile::close() {
  if (file_ == kNoFile) return std::nullopt;
  const int rc = ::close(file_);
  file_ = kNoFile;
  if (rc != 0 && errno != EINTR) return failure("close", errno);
  return std::nullopt;
}

}  // namespace colbin::platform
