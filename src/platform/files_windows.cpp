// Windows half of the files layer: every call takes UTF-16 paths, so names in
// any script work whatever the code page; files are read and written as
// bytes, nothing added or taken away.
#include "platform/windows_api.h"

#include <algorithm>

#include "platform/files.h"
#include "platform/win32_text.h"

namespace colbin::platform {

namespace {

constexpr std::size_t kMaxIo = 1u << 30;  // bytes per ReadFile or WriteFile, well within a DWORD

HANDLE toHandle(void* h) { return static_cast<HANDLE>(h); }

// Symbolic links and junctions are links, not directories, even when they
// lead to one. Other reparse points that carry the directory attribute (cloud
// placeholders, for one) are directories. A reparse point whose tag is not
// reported (0 is no tag; wine gives it for the links of the host's file
// system) is taken for a link.
bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT || reparseTag == 0);
}

// The search pattern for every entry of `dir`. A drive alone ("C:") stands
// for that drive's current directory, so no separator goes after it.
std::wstring searchPattern(const std::wstring& dir) {
  const wchar_t last = dir.back();
  return dir + (last == L'\\' || last == L'/' || last == L':' ? L"*" : L"\\*");
}

class FindHandle {
 public:
  explicit FindHandle(HANDLE h) : h_(h) {}
  FindHandle(const FindHandle&) = delete;
  FindHandle& operator=(const FindHandle&) = delete;
  ~FindHandle() {
    if (h_ != INVALID_HANDLE_VALUE) ::FindClose(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

IoError failure(const char* op, DWORD code) { return IoError{op, describeSystemError(code)}; }
IoError lastFailure(const char* op) { return failure(op, ::GetLastError()); }

// Volume and file index of an open file: equal for two handles to one file.
std::optional<FileId> idOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

Result<std::vector<DirEntry>> readDirectory(const std::string& dirPth) {
  Result<std::vector<DirEntry>> listing;
  if (dirPth.empty()) {
    // An empty path names no directory (and must not become the pattern
    // "\*", the root of the current drive).
    listing.error = failure("open", ERROR_PATH_NOT_FOUND);
    return listing;
  }
  const std::wstring dir = widen(dirPth);
  WIN32_FIND_DATAW data{};
  FindHandle find(
      ::FindFirstFileExW(searchPattern(dir).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  if (find.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // Something that is not a directory is told apart from a path that
      // cannot be opened at all.
      listing.error = failure("Readdir", ERROR_DIRECTORY);
      return listing;
    }
    if (code == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES) {
      return listing;  // a directory with no entries at all, as a drive's root can be
    }
    listing.error = failure("open", code);
    return listing;
  }
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      const bool isDirectory =
          (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(data.dwFileAttributes, data.dwReserved0);
      listing.value.push_back({narrow(name), isDirectory});
    }
    if (!::FindNextFileW(find.get(), &data)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      listing.error = failure("FindNextFile", code);
      listing.value.clear();
      return listing;
    }
  }
  return listing;
}

std::optional<FileId> fileIdOf(const std::string& path) {
  // Nothing is read or written through this handle, so it asks for no access
  // and is refused by no sharing mode.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  const std::optional<FileId> id = idOf(h);
  ::CloseHandle(h);
  return id;
}

std::optional<IoError> InputFile::open(const std::string& path) {
  close();
  // Others may go on reading, writing or renaming the file while it is read.
  const HANDLE h =
      ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastFailure("open");
  file_ = h;
  return std::nullopt;
}

ReadResult InputFile::read(char* dst, std::size_t capacity) {
  DWORD n = 0;
  if (!::ReadFile(toHandle(file_), dst, static_cast<DWORD>(std::min(capacity, kMaxIo)), &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {};  // the writer has gone: the end
    return ReadResult::failure("read", describeSystemError(code));
  }
  return ReadResult{n, std::nullopt};
}

std::optional<std::uint64_t> InputFile::size() const {
  LARGE_INTEGER bytes{};
  if (file_ == kNoFile || ::GetFileType(toHandle(file_)) != FILE_TYPE_DISK || !::GetFileSizeEx(toHandle(file_), &bytes))
    return std::nullopt;
  return static_cast<std::uint64_t>(bytes.QuadPart);
}

void InputFile::close() {
  if (file_ != kNoFile) ::CloseHandle(toHandle(file_));
  file_ = kNoFile;
}

OutputFile::~OutputFile() { close(); }

std::optional<IoError> OutputFile::open(const std::string& path) {
  close();
  // Opened without truncating: the file may turn out to be an input under
  // another name (a hard or symbolic link), which must be left as it is.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastFailure("open");
  file_ = h;
  return std::nullopt;
}

Result<FileId> OutputFile::id() const {
  const std::optional<FileId> id = idOf(toHandle(file_));
  if (!id) return {FileId{}, lastFailure("open")};
  return {*id, std::nullopt};
}

std::optional<IoError> OutputFile::truncate() {
  // Truncation applies to disk files only: a device named as an output is
  // written as it is.
  if (::GetFileType(toHandle(file_)) != FILE_TYPE_DISK) return std::nullopt;
  LARGE_INTEGER zero{};
  if (!::SetFilePointerEx(toHandle(file_), zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(toHandle(file_))) {
    return lastFailure("open");
  }
  return std::nullopt;
}

std::optional<IoError> OutputFile::write(const char* data, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(toHandle(file_), data, static_cast<DWORD>(std::min(size, kMaxIo)), &n, nullptr)) {
      return lastFailure("write");
    }
    if (n == 0) return failure("write", ERROR_WRITE_FAULT);
    data += n;
    size -= n;
  }
  return std::nullopt;
}

std::optional<IoError> OutputFile::close() {
  if (file_ == kNoFile) return std::nullopt;
  const BOOL ok = ::CloseHandle(toHandle(file_));
  file_ = kNoFile;
  if (!ok) return lastFailure("close");
  return std::nullopt;
}

}  // namespace colbin::platform
