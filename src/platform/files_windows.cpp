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

std::string describeLastError() { return describeSystemError(::GetLastError()); }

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

// Volume and file index of an open file: equal for two handles to one file.
struct FileIdentity {
  DWORD volume = 0;
  DWORD indexHigh = 0;
  DWORD indexLow = 0;
  bool operator==(const FileIdentity&) const = default;
};

bool identityOf(HANDLE h, FileIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return false;
  id = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  return true;
}

// Whether `path` names the file open as `h`. Nothing is read or written
// through the second handle, so it asks for no access and is refused by no
// sharing mode; a path that cannot be opened is not the same file.
bool sameFile(HANDLE h, const std::wstring& path) {
  const HANDLE other = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (other == INVALID_HANDLE_VALUE) return false;
  FileIdentity a, b;
  const bool same = identityOf(h, a) && identityOf(other, b) && a == b;
  ::CloseHandle(other);
  return same;
}

}  // namespace

DirListing readDirectory(const std::string& dirPth) {
  DirListing listing;
  if (dirPth.empty()) {
    // An empty path names no directory (and must not become the pattern
    // "\*", the root of the current drive).
    listing.op = "open";
    listing.description = describeSystemError(ERROR_PATH_NOT_FOUND);
    return listing;
  }
  const std::wstring dir = widen(dirPth);
  WIN32_FIND_DATAW data{};
  FindHandle find(::FindFirstFileExW(searchPattern(dir).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                                     nullptr, 0));
  if (find.get() == INVALID_HANDLE_VALUE) {
    const DWORD code = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      // Something that is not a directory is told apart from a path that
      // cannot be opened at all.
      listing.op = "Readdir";
      listing.description = describeSystemError(ERROR_DIRECTORY);
      return listing;
    }
    if (code == ERROR_FILE_NOT_FOUND && attributes != INVALID_FILE_ATTRIBUTES) {
      listing.ok = true;  // a directory with no entries at all, as a drive's root can be
      return listing;
    }
    listing.op = "open";
    listing.description = describeSystemError(code);
    return listing;
  }
  for (;;) {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") {
      const bool isDirectory =
          (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && !isLink(data.dwFileAttributes, data.dwReserved0);
      listing.entries.push_back({narrow(name), isDirectory});
    }
    if (!::FindNextFileW(find.get(), &data)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      listing.op = "FindNextFile";
      listing.description = describeSystemError(code);
      listing.entries.clear();
      return listing;
    }
  }
  listing.ok = true;
  return listing;
}

bool InputFile::open(const std::string& path, std::string& description) {
  close();
  // Others may go on reading, writing or renaming the file while it is read.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    description = describeLastError();
    return false;
  }
  handle_ = h;
  return true;
}

IoStatus InputFile::read(char* dst, std::size_t capacity, std::size_t& bytes, std::string& description) {
  bytes = 0;
  DWORD n = 0;
  if (!::ReadFile(toHandle(handle_), dst, static_cast<DWORD>(std::min(capacity, kMaxIo)), &n, nullptr)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return IoStatus::End;  // the writer has gone
    description = describeSystemError(code);
    return IoStatus::Failed;
  }
  if (n == 0) return IoStatus::End;
  bytes = n;
  return IoStatus::Ok;
}

void InputFile::close() {
  if (handle_ != nullptr) ::CloseHandle(toHandle(handle_));
  handle_ = nullptr;
}

OutputFile::~OutputFile() {
  std::string ignored;
  close(ignored);
}

CreateStatus OutputFile::create(const std::string& path, const std::string& inputPath, std::string& description) {
  std::string ignored;
  close(ignored);
  // Opened without truncating: the file may turn out to be the input under
  // another name (a hard or symbolic link), which must be left as it is.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    description = describeLastError();
    return CreateStatus::Failed;
  }
  if (sameFile(h, widen(inputPath))) {
    ::CloseHandle(h);
    return CreateStatus::SameAsInput;
  }
  // Truncation applies to disk files only: a device named as an output is
  // written as it is.
  if (::GetFileType(h) == FILE_TYPE_DISK) {
    LARGE_INTEGER zero{};
    if (!::SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !::SetEndOfFile(h)) {
      description = describeLastError();
      ::CloseHandle(h);
      return CreateStatus::Failed;
    }
  }
  handle_ = h;
  return CreateStatus::Created;
}

bool OutputFile::write(const char* data, std::size_t size, std::string& description) {
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(toHandle(handle_), data, static_cast<DWORD>(std::min(size, kMaxIo)), &n, nullptr)) {
      description = describeLastError();
      return false;
    }
    if (n == 0) {
      description = describeSystemError(ERROR_WRITE_FAULT);
      return false;
    }
    data += n;
    size -= n;
  }
  return true;
}

bool OutputFile::close(std::string& description) {
  if (handle_ == nullptr) return true;
  const BOOL ok = ::CloseHandle(toHandle(handle_));
  handle_ = nullptr;
  if (!ok) {
    description = describeLastError();
    return false;
  }
  return true;
}

}  // namespace colbin::platform
