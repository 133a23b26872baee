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

DirListing readDirectory(const std::string& dirPth) {
  DirListing listing;
  DirHandle dir(::opendir(dirPth.c_str()));
  if (dir.get() == nullptr) {
    const int code = errno;
    // Naming something that is not a directory is told apart from a path
    // that cannot be opened at all.
    listing.op = (code == ENOTDIR && existsAsNonDirectory(dirPth)) ? "Readdir" : "open";
    listing.description = describe(code);
    return listing;
  }
  const int dfd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        listing.op = "FindNextFile";
        listing.description = describe(errno);
        listing.entries.clear();
        return listing;
      }
      break;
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
    listing.entries.push_back({name, isDirectory});
  }
  listing.ok = true;
  return listing;
}

bool InputFile::open(const std::string& path, std::string& description) {
  close();
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO waits for a writer, which may never
    // come, and the batch would stall on it. Reads block again as usual once
    // the flag is cleared; a FIFO without a writer then reads as empty.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    description = describe(errno);
    return false;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    description = describe(errno);
    ::close(fd);
    return false;
  }
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  fd_ = fd;
  return true;
}

IoStatus InputFile::read(char* dst, std::size_t capacity, std::size_t& bytes, std::string& description) {
  bytes = 0;
  for (;;) {
    const ssize_t n = ::read(fd_, dst, capacity);
    if (n > 0) {
      bytes = static_cast<std::size_t>(n);
      return IoStatus::Ok;
    }
    if (n == 0) return IoStatus::End;
    if (errno == EINTR) continue;
    description = describe(errno);
    return IoStatus::Failed;
  }
}

void InputFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

OutputFile::~OutputFile() {
  std::string ignored;
  close(ignored);
}

CreateStatus OutputFile::create(const std::string& path, const std::string& inputPath, std::string& description) {
  std::string ignored;
  close(ignored);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    description = describe(errno);
    return CreateStatus::Failed;
  }
  struct stat out {}, in {};
  if (::fstat(fd, &out) != 0) {
    description = describe(errno);
    ::close(fd);
    return CreateStatus::Failed;
  }
  if (::stat(inputPath.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
    ::close(fd);
    return CreateStatus::SameAsInput;
  }
  // Truncation applies to regular files only, as with O_TRUNC: a device or
  // pipe named as an output is written as it is.
  if (S_ISREG(out.st_mode) && ::ftruncate(fd, 0) != 0) {
    description = describe(errno);
    ::close(fd);
    return CreateStatus::Failed;
  }
  fd_ = fd;
  return CreateStatus::Created;
}

bool OutputFile::write(const char* data, std::size_t size, std::string& description) {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      description = describe(errno);
      return false;
    }
    if (n == 0) {
      description = describe(EIO);
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool OutputFile::close(std::string& description) {
  if (fd_ < 0) return true;
  const int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && errno != EINTR) {
    description = describe(errno);
    return false;
  }
  return true;
}

}  // namespace colbin::platform
