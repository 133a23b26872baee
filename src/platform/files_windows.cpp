// Windows half of the files layer: every call takes UTF-16 paths, so names in
// any script work whatever the code page; files are read and written as
// bytes, nothing added or taken away.
#include "platform/windows_api.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/mapping.h"
#include "platform/temporary_files.h"
#include "platform/temporary_slots.h"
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

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";

// The search pattern for every entry of `dir`. A drive alone ("C:") stands
// for that drive's current directory, so no separator goes after it; in an
// extended-length path only a backslash is a separator.
std::wstring searchPattern(const std::wstring& dir) {
  const wchar_t last = dir.back();
  const bool extended = dir.starts_with(kExtendedPrefix);
  return dir + (last == L'\\' || (!extended && (last == L'/' || last == L':')) ? L"*" : L"\\*");
}

// The full path of `path` as GetFullPathNameW makes it from the current
// directory (of the drive named, for "D:" or "D:sub"); none when it cannot.
std::optional<std::wstring> fullPathOf(const std::wstring& path) {
  DWORD size = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  while (size > 0) {
    std::wstring full(size, L'\0');
    const DWORD n = ::GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
    if (n == 0) break;
    if (n < size) {
      full.resize(n);
      return full;
    }
    size = n;  // the current directory changed in between: a larger buffer
  }
  return std::nullopt;
}

// The extended-length form of a full path: "C:\x" becomes "\\?\C:\x", the
// share "\\server\share\x" becomes "\\?\UNC\server\share\x", and a path
// in the device namespace ("\\.\C:\x") its "\\?\" twin.
std::wstring extendedForm(const std::wstring& full) {
  if (full.starts_with(kExtendedPrefix)) return full;
  if (full.starts_with(L"\\\\.\\")) return std::wstring(kExtendedPrefix) + full.substr(4);
  if (full.starts_with(L"\\\\")) return std::wstring(kExtendedPrefix) + L"UNC\\" + full.substr(2);
  return std::wstring(kExtendedPrefix) + full;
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
FileId idFrom(const BY_HANDLE_FILE_INFORMATION& info) {
  return FileId{info.dwVolumeSerialNumber,
                (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileId> idOf(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return std::nullopt;
  return idFrom(info);
}

// The temporary files of the outputs in hand, as the console control handler
// sees them. A control event reaches the process, not an object, so this one
// piece of state is the process's own; its storage exists before the handler
// can run, so the handler allocates nothing. A path too long for a slot is
// not removed on an interruption (it is beyond what most of the system takes).
TemporarySlots<wchar_t, 32768, kMostTemporaries> pendingTemporaries;

BOOL WINAPI removeTemporaryOnControl(DWORD) {
  // A file made to go when its handle closes (see createTemporary) goes by
  // itself as the process ends; removing it here is for the files a file
  // system would not mark, and for the instant a mark is cleared for a
  // rename, which is waited for as a making. The files are open with
  // FILE_SHARE_DELETE: each goes when its last handle closes, as the
  // process ends. FALSE lets the next handler, the system's default, end
  // the process. The files being made are waited for up to a second.
  pendingTemporaries.endAll([](const wchar_t* path, int /*dir*/) { ::DeleteFileW(path); }, [] { ::Sleep(1); }, 1000);
  clearTerminalLine();
  return FALSE;
}

// Marks the file open as `h` (with DELETE access) for deletion, or clears
// the mark: a marked file goes when its last handle closes, whether the
// process closes it or ends without closing it (TerminateProcess, taskkill
// /F, a crash). Unlike FILE_FLAG_DELETE_ON_CLOSE, this mark can be cleared
// on any Windows, but it is set only once the file exists.
bool markForDeletion(HANDLE h, bool deleted) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = deleted ? TRUE : FALSE;
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

// Exchanges the FILE_FLAG_DELETE_ON_CLOSE the file open as `h` was made with
// for a mark that can be cleared (markForDeletion), the one cleared
// (FileDispositionInfoEx, from Windows 10 1709) and the other set at once
// after. None when the first cannot be cleared: the file then goes with its
// handle whatever is done.
std::optional<DeletionMark> clearableMark(HANDLE h) {
  constexpr auto kDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);  // FileDispositionInfoEx
  constexpr DWORD kOnClose = 0x8;  // FILE_DISPOSITION_FLAG_ON_CLOSE: without the flag to delete, a clearing
  DWORD flags = kOnClose;
  if (!::SetFileInformationByHandle(h, kDispositionInfoEx, &flags, sizeof flags)) return std::nullopt;
  return markForDeletion(h, true) ? DeletionMark::Clearable : DeletionMark::None;
}

// A FILE_RENAME_INFO naming `target` and replacing what is there; a hard
// link's FILE_LINK_INFORMATION is laid out as it is.
std::vector<std::byte> nameInformation(const std::wstring& target) {
  const std::size_t nameBytes = target.size() * sizeof(wchar_t);
  std::vector<std::byte> buffer(
      std::max(sizeof(FILE_RENAME_INFO), offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t)));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(nameBytes);
  std::memcpy(info->FileName, target.c_str(), nameBytes + sizeof(wchar_t));
  return buffer;
}

// Renames the file open as `h` (with DELETE access) to `target`, replacing
// a file there as MoveFileExW with MOVEFILE_REPLACE_EXISTING does: a
// directory, a read-only file or a file held open without sharing its
// deletion is not replaced (ERROR_ACCESS_DENIED).
bool renameByHandle(HANDLE h, const std::wstring& target) {
  std::vector<std::byte> info = nameInformation(target);
  return ::SetFileInformationByHandle(h, FileRenameInfo, info.data(), static_cast<DWORD>(info.size())) != 0;
}

// A function of ntdll, which every process has loaded; none if it lacks it.
template <class Function>
Function ntdllFunction(const char* name) {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  const FARPROC found = ntdll == nullptr ? nullptr : ::GetProcAddress(ntdll, name);
  return found == nullptr ? nullptr : reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
}

// The native (NT) form of the full path `path`: "\\?\C:\x" is "\??\C:\x".
std::optional<std::wstring> nativePathOf(const std::wstring& path) {
  if (path.starts_with(kExtendedPrefix)) return L"\\??\\" + path.substr(kExtendedPrefix.size());
  const std::optional<std::wstring> full = fullPathOf(path);
  if (!full) return std::nullopt;
  return nativePathOf(extendedForm(*full));
}

// Gives the file open as `h` the name `target` beside its own, a hard link,
// replacing a file there as renameByHandle does (a directory, a read-only
// file or a file held open without sharing its deletion is not replaced:
// ERROR_ACCESS_DENIED). Win32 has no call for it through a handle, so it is
// ntdll's NtSetInformationFile with FileLinkInformation. The file keeps
// its own name, and with it a FILE_FLAG_DELETE_ON_CLOSE, which takes that
// name alone away as the handle closes.
bool linkByHandle(HANDLE h, const std::wstring& target) {
  using Status = LONG;
  struct IoStatus {
    union {
      Status status;
      void* pointer;
    };
    ULONG_PTR information;
  };
  using SetInformationFile = Status(NTAPI*)(HANDLE, IoStatus*, void*, ULONG, int);
  using ErrorOfStatus = ULONG(NTAPI*)(Status);
  constexpr int kFileLinkInformation = 11;
  static const auto setInformation = ntdllFunction<SetInformationFile>("NtSetInformationFile");
  static const auto errorOf = ntdllFunction<ErrorOfStatus>("RtlNtStatusToDosError");
  if (setInformation == nullptr || errorOf == nullptr) {
    ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
  }
  const std::optional<std::wstring> native = nativePathOf(target);
  if (!native) return false;
  std::vector<std::byte> info = nameInformation(*native);
  IoStatus io{};
  const Status status = setInformation(h, &io, info.data(), static_cast<ULONG>(info.size()), kFileLinkInformation);
  if (status >= 0) return true;
  ::SetLastError(errorOf(status));
  return false;
}

// Whether the file system of the file open as `h` gives a file a second
// name (a hard link). NTFS always does; wine's drives call themselves NTFS
// and do, though their flags do not say so.
bool makesHardLinks(HANDLE h) {
  DWORD flags = 0;
  wchar_t fileSystem[MAX_PATH + 1] = {};
  if (!::GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, &flags, fileSystem, MAX_PATH + 1)) {
    return false;
  }
  return (flags & FILE_SUPPORTS_HARD_LINKS) != 0 || std::wstring_view(fileSystem) == L"NTFS";
}

// Whether `path` names an entry that is listed. A file marked for deletion
// that another program still holds open (a virus scanner) can be neither
// opened nor made again (ERROR_ACCESS_DENIED) until it goes, but is listed
// till then.
bool listed(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  FindHandle find(::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
  return find.get() != INVALID_HANDLE_VALUE;
}

// Whether `code`, from a mark or a rename through a handle, says that the
// file system takes no such thing (a network redirector or another
// vendor's file system may not), rather than that this one failed.
bool refusedByTheFileSystem(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION ||
         code == ERROR_CALL_NOT_IMPLEMENTED;
}

// The directory part of `path`, its separator included; empty for a bare name.
std::string directoryOf(const std::string& path) {
  const auto sep = path.find_last_of("\\/:");
  return sep == std::string::npos ? std::string() : path.substr(0, sep + 1);
}

}  // namespace

// The full path is worked out here, once per run: later changes of the
// current directory do not move the run, and a drive alone ("D:") lists,
// reads and writes one and the same directory. Nothing is appended before
// the system has made it full, so it never trims a name's trailing dots or
// spaces nor takes a name for a device.
std::string systemDirectory(const std::string& dirPth) {
  if (dirPth.empty() || dirPth.starts_with("\\\\?\\")) return dirPth;  // no directory, or already extended
  const std::optional<std::wstring> full = fullPathOf(widen(dirPth));
  if (!full) return dirPth;
  return narrow(extendedForm(*full));
}

std::string systemPathIn(const std::string& systemDir, const std::string& name) {
  if (!systemDir.empty() && systemDir.back() == '\\') return systemDir + name;
  return systemDir + std::string(PthSep) + name;
}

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

std::optional<IoError> makeDirectory(const std::string& dirPth) {
  const std::wstring dir = widen(dirPth);
  if (!::CreateDirectoryW(dir.c_str(), nullptr)) {
    const DWORD code = ::GetLastError();
    if (code != ERROR_ALREADY_EXISTS) return failure("mkdir", code);
  }
  // Made or found, it must be a directory on a disk: a device name (NUL,
  // CON) or a file there takes no outputs.
  const HANDLE h = ::CreateFileW(dir.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return failure("mkdir", ERROR_DIRECTORY);
  BY_HANDLE_FILE_INFORMATION info{};
  const bool directory = ::GetFileInformationByHandle(h, &info) != 0 && ::GetFileType(h) == FILE_TYPE_DISK &&
                         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  ::CloseHandle(h);
  if (directory) return std::nullopt;
  return failure("mkdir", ERROR_DIRECTORY);
}

std::optional<FileStatus> fileStatusOf(const std::string& path) {
  // Nothing is read or written through this handle, so it asks for no access
  // and is refused by no sharing mode.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  const bool known = ::GetFileInformationByHandle(h, &info) != 0;
  const bool disk = ::GetFileType(h) == FILE_TYPE_DISK;
  ::CloseHandle(h);
  if (!known) return std::nullopt;
  // Windows has no permission bits to carry over.
  FileStatus status{
      idFrom(info), std::nullopt, std::nullopt,
      (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) | info.ftLastWriteTime.dwLowDateTime};
  if (disk && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    status.regularSize = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  return status;
}

bool namesDevice(const std::string& path) {
  // Win32 makes a reserved name a path of the device namespace: "NUL" and
  // "C:\x\con" become "\\.\NUL" and "\\.\con".
  const std::wstring wide = widen(path);
  const std::optional<std::wstring> full = fullPathOf(wide);
  if (full && full->starts_with(L"\\\\.\\")) return true;
  // And what opens as no file of a disk (a console, a pipe) is a device too.
  const HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const bool device = ::GetFileType(h) != FILE_TYPE_DISK;
  ::CloseHandle(h);
  return device;
}

// A directory lists no FIFO on Windows: a named pipe is no file of one, so
// no read waits for a writer, and `waiting` is never told.
namespace {

// `attempt` (whose failure is in GetLastError) made again while it fails
// with a code `momentary` says may pass, 1 ms after the first failure and
// twice as long after each next one (at most 250 ms), for about two seconds
// in all, and within the run's `waits` when given. Its last failure stays
// in GetLastError.
template <class Attempt, class Momentary>
bool retriedForAMoment(Attempt attempt, Momentary momentary, HoldWaits* waits) {
  constexpr DWORD kMostWait = 2000, kLongestPause = 250;
  DWORD pause = 1;
  for (DWORD waited = 0;; waited += pause, pause = std::min(pause * 2, kLongestPause)) {
    if (attempt()) return true;
    const DWORD code = ::GetLastError();
    if (waited >= kMostWait || !momentary(code) || (waits != nullptr && !waits->take(pause))) {
      ::SetLastError(code);
      return false;
    }
    ::Sleep(pause);
  }
}

}  // namespace

std::optional<IoError> InputFile::open(const std::string& path, WaitingForWriter /*waiting*/, HoldWaits* waits) {
  close();
  // Others may go on reading, writing or renaming the file while it is read.
  // One that holds it without sharing its reading (a virus scanner) is
  // waited for a moment.
  const std::wstring wide = widen(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  const bool opened = retriedForAMoment(
      [&] {
        h = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
        return h != INVALID_HANDLE_VALUE;
      },
      [](DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }, waits);
  if (!opened) return lastFailure("open");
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

std::optional<std::uint64_t> InputFile::position() const {
  LARGE_INTEGER at{};
  if (file_ == kNoFile || !::SetFilePointerEx(toHandle(file_), LARGE_INTEGER{}, &at, FILE_CURRENT)) return std::nullopt;
  return static_cast<std::uint64_t>(at.QuadPart);
}

bool InputFile::seekTo(std::uint64_t offset) {
  if (file_ == kNoFile || offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  LARGE_INTEGER to{};
  to.QuadPart = static_cast<LONGLONG>(offset);
  return ::SetFilePointerEx(toHandle(file_), to, nullptr, FILE_BEGIN) != 0;
}

// On a handle opened for synchronous reads, a read at an offset given in
// its OVERLAPPED waits for its bytes; threads may read at once. It also
// moves the file's position to the end of what it read (as pread does not).
ReadResult InputFile::readAt(char* dst, std::size_t capacity, std::uint64_t offset) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD n = 0;
  if (!::ReadFile(toHandle(file_), dst, static_cast<DWORD>(std::min(capacity, kMaxIo)), &n, &at)) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_HANDLE_EOF) return {};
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
  mapping_.reset();  // undone before the file closes
  if (file_ != kNoFile) ::CloseHandle(toHandle(file_));
  file_ = kNoFile;
  largeWeighed_ = false;
}

namespace detail {

std::string temporaryPrefix() { return ".colbin-" + std::to_string(::GetCurrentProcessId()) + "-"; }

// The folder is the directory part of the path, which the extended-length
// form lets be as long as the system allows.
std::optional<IoError> openFolder(const std::string& outputPath, NativeFolder& folder, std::string& name) {
  folder = directoryOf(outputPath);
  name = outputPath.substr(folder.size());
  return std::nullopt;
}

void closeFolder(NativeFolder& folder) { folder.clear(); }

int claimTemporarySlot() { return pendingTemporaries.claim(); }

bool releaseTemporarySlot(int& slot) { return pendingTemporaries.release(slot); }

std::optional<IoError> refusesReplacement(const NativeFolder& folder, const std::string& name) {
  // A link is replaced, never written through, whatever its target's
  // attributes; a directory is the rename's to refuse.
  const DWORD attributes = ::GetFileAttributesW(widen(folder + name).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  constexpr DWORD kNotAFile = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
  if ((attributes & FILE_ATTRIBUTE_READONLY) != 0 && (attributes & kNotAFile) == 0) {
    return failure("open", ERROR_ACCESS_DENIED);
  }
  return std::nullopt;
}

NewTemporary createTemporary(const NativeFolder& folder, const std::string& tempName, int slot) {
  const std::wstring wide = widen(folder + tempName);
  // Known to the handler before it exists, so no interruption can leave it;
  // none is made once the handler has started.
  if (!pendingTemporaries.startMaking()) return {kNoFile, false, failure("open", ERROR_OPERATION_ABORTED)};
  HANDLE h = INVALID_HANDLE_VALUE;
  DWORD code = ERROR_OPERATION_ABORTED;
  DeletionMark mark = DeletionMark::None;
  if (pendingTemporaries.hold(slot, wide)) {
    // Shared for deletion, so that the control handler can remove it while
    // it is being written. DELETE access, for the mark, the rename and the
    // link through this handle: another program may open it only sharing
    // its deletion.
    const auto make = [&](DWORD flags) {
      h = ::CreateFileW(wide.c_str(), GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL | flags, nullptr);
      code = ::GetLastError();
    };
    // Made to go when its handle closes, in the call that makes it, so
    // that no end of the process ever leaves it. The flag cannot be
    // cleared on every Windows, and need not be: the complete file is put
    // at the output's name by a second name (linkByHandle).
    make(FILE_FLAG_DELETE_ON_CLOSE);
    if (h != INVALID_HANDLE_VALUE && makesHardLinks(h)) {
      mark = DeletionMark::Lasting;
    } else if (h != INVALID_HANDLE_VALUE || refusedByTheFileSystem(code)) {
      // A file system with no hard links (FAT, exFAT) can only rename it,
      // so it is made again (the first goes as it closes) and marked just
      // after: only the instant between the two, and the one where the
      // mark is cleared for the rename, could leave it. Where the file
      // system refuses even that mark (a network redirector or another
      // vendor's file system may), the file is named only, and a killed
      // process leaves it behind (the interruption handler still removes
      // it on Ctrl-C).
      if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
      make(0);
      if (h != INVALID_HANDLE_VALUE && markForDeletion(h, true)) mark = DeletionMark::Clearable;
    }
  }
  pendingTemporaries.doneMaking();
  if (h == INVALID_HANDLE_VALUE) {
    // A name taken by a file on its way out is taken all the same.
    const bool taken =
        code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS || (code == ERROR_ACCESS_DENIED && listed(wide));
    return {kNoFile, taken, failure("open", code)};
  }
  return {h, false, std::nullopt, false, mark};
}

// Windows makes every temporary file under its name.
NewTemporary createUnnamedTemporary(const NativeFolder&) { return {}; }

NewTemporary linkTemporary(NativeFile, const NativeFolder&, const std::string&, int) {
  return {kNoFile, false, failure("rename", ERROR_NOT_SUPPORTED)};
}

// An output is never rewritten in its file on Windows: a folder that refuses
// new files is the creation's failure.
NativeFile openForRewrite(const NativeFolder&, const std::string&) { return kNoFile; }

}  // namespace detail

namespace {

std::optional<IoError> writeAll(NativeFile file, const char* data, std::size_t size) {
  while (size > 0) {
    DWORD n = 0;
    if (!::WriteFile(toHandle(file), data, static_cast<DWORD>(std::min(size, kMaxIo)), &n, nullptr)) {
      return lastFailure("write");
    }
    if (n == 0) return failure("write", ERROR_WRITE_FAULT);
    data += n;
    size -= n;
  }
  return std::nullopt;
}

std::optional<IoError> closeFile(NativeFile& file) {
  if (file == kNoFile) return std::nullopt;
  const BOOL ok = ::CloseHandle(toHandle(file));
  file = kNoFile;
  if (!ok) return lastFailure("close");
  return std::nullopt;
}

}  // namespace

std::optional<IoError> OutputFile::write(const char* data, std::size_t size) {
  written_ = true;
  return writeAll(file_, data, size);
}

std::optional<IoError> OutputFile::finish() {
  if (file_ != kNoFile && mark_ == DeletionMark::Clearable) {
    // The file is to outlive its handle: its mark is cleared, unless the
    // interruption handler has started, which it then leaves to go.
    if (!pendingTemporaries.startMaking()) return failure("rename", ERROR_OPERATION_ABORTED);
    const bool cleared = markForDeletion(toHandle(file_), false);
    const DWORD code = ::GetLastError();
    pendingTemporaries.doneMaking();
    if (!cleared) return failure("rename", code);
    mark_ = DeletionMark::None;
  }
  return closeFile(file_);
}

std::optional<StandardStream> standardStreamThatIs(const FileId& id) {
  // A console has no file identity, so only a redirected stream can match.
  if (idOf(::GetStdHandle(STD_OUTPUT_HANDLE)) == id) return StandardStream::Output;
  if (idOf(::GetStdHandle(STD_ERROR_HANDLE)) == id) return StandardStream::Error;
  return std::nullopt;
}

Result<std::optional<FileId>> DirectFile::open(const std::string& path,
                                               const std::function<void()>& /*waitingForReader*/) {
  close();
  // A path the user typed keeps its Win32 meaning: NUL discards, CON is
  // the console, a relative path is relative to the current directory, a
  // trailing dot or space is trimmed.
  const HANDLE h = ::CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {std::nullopt, lastFailure("open")};
  file_ = h;
  // A device is no file of the run's.
  if (::GetFileType(h) != FILE_TYPE_DISK) return {std::nullopt, std::nullopt};
  const std::optional<FileId> id = idOf(h);
  if (!id) return {std::nullopt, lastFailure("open")};
  return {id, std::nullopt};
}

std::optional<IoError> DirectFile::write(const char* data, std::size_t size) { return writeAll(file_, data, size); }

std::optional<IoError> DirectFile::close() { return closeFile(file_); }

namespace {

// Whether a rename or removal that failed with `code` may succeed in a
// moment: another process (a virus scanner, a search indexer, a backup
// agent) holds the file open without sharing its deletion, or the file at
// `target` is being deleted. Access to a directory or a read-only file at
// `target` is denied for good.
bool heldForAMoment(DWORD code, const std::wstring& target) {
  if (code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION) return true;
  if (code != ERROR_ACCESS_DENIED) return false;
  const DWORD attributes = ::GetFileAttributesW(target.c_str());
  return attributes == INVALID_FILE_ATTRIBUTES ||
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) == 0;
}

// `attempt` (a rename or a removal, whose failure is in GetLastError) made
// again while it fails on a file held for a moment (see retriedForAMoment).
template <class Attempt>
bool retriedWhileHeld(Attempt attempt, const std::wstring& target, HoldWaits* waits = nullptr) {
  return retriedForAMoment(
      attempt, [&](DWORD code) { return heldForAMoment(code, target); }, waits);
}

// Removes the file `path`, waiting for a moment's holder to let it go.
void removeFile(const std::wstring& path) {
  retriedWhileHeld([&] { return ::DeleteFileW(path.c_str()) != 0; }, path);
}

// One attempt at renaming the file `h`, marked for deletion, over `target`:
// its mark is cleared for the rename alone, and set again when the rename
// fails, so that a process killed while it waits to try again leaves
// nothing. On success `slot` is given back at once. Bracketed as a making,
// so that the interruption handler neither removes the file between the
// two steps nor has it unmarked once the handler has started (the file is
// then left marked, and goes as the process ends: ERROR_OPERATION_ABORTED).
// `unmarked` tells whether the file is left without its mark: renamed, or
// a mark the file system would not set again (then it is named, as in the
// fallback, and must be removed by its name).
bool renameMarked(HANDLE h, const std::wstring& target, int& slot, bool& unmarked) {
  if (!pendingTemporaries.startMaking()) {
    ::SetLastError(ERROR_OPERATION_ABORTED);
    return false;
  }
  bool renamed = false;
  DWORD code = ERROR_SUCCESS;
  if (!markForDeletion(h, false)) {
    code = ::GetLastError();
  } else if (renameByHandle(h, target)) {
    renamed = true;
    unmarked = true;
    pendingTemporaries.release(slot);
  } else {
    code = ::GetLastError();
    unmarked = !markForDeletion(h, true);
  }
  pendingTemporaries.doneMaking();
  ::SetLastError(code);
  return renamed;
}

}  // namespace

std::optional<IoError> OutputFile::putAtName(const std::optional<FileStatus>&, HoldWaits* waits) {
  const std::wstring to = widen(folder_ + name_);
  if (file_ != kNoFile && mark_ == DeletionMark::Lasting) {
    // Given the output's name as a second name, in one step: until then the
    // file goes with its handle, and from then on it is at that name, so no
    // moment of this leaves a temporary file or loses the output. Its
    // temporary name goes as its handle closes.
    if (retriedWhileHeld([&] { return linkByHandle(toHandle(file_), to); }, to, waits)) {
      std::optional<IoError> closed = closeFile(file_);
      mark_ = DeletionMark::None;
      tempName_.clear();
      release();
      return closed;
    }
    const DWORD code = ::GetLastError();
    // A file system that makes no hard link after all (what a network
    // share says of itself may not hold): the flag is exchanged for a mark
    // that can be cleared, as a making, and the file renamed as below.
    std::optional<DeletionMark> exchanged;
    if (refusedByTheFileSystem(code) && pendingTemporaries.startMaking()) {
      exchanged = clearableMark(toHandle(file_));
      pendingTemporaries.doneMaking();
    }
    if (!exchanged) {
      const IoError err = failure("rename", code);
      discard();
      return err;
    }
    mark_ = *exchanged;
  }
  if (file_ != kNoFile && mark_ == DeletionMark::Clearable) {
    // Renamed through its handle while it is open, its mark cleared only
    // for the rename (see renameMarked).
    bool unmarked = false;
    if (retriedWhileHeld([&] { return renameMarked(toHandle(file_), to, slot_, unmarked); }, to, waits)) {
      mark_ = DeletionMark::None;
      tempName_.clear();
      std::optional<IoError> closed = closeFile(file_);
      release();
      return closed;
    }
    const DWORD code = ::GetLastError();
    if (unmarked) mark_ = DeletionMark::None;
    // The fallback for a file system that marks files but renames none
    // through a handle: the file is closed unmarked and renamed by its
    // name, as below.
    if (!refusedByTheFileSystem(code) || (mark_ == DeletionMark::Clearable && finish())) {
      const IoError err = failure("rename", code);
      discard();
      return err;
    }
  }
  if (auto err = finish()) {
    discard();
    return err;
  }
  const std::wstring from = widen(folder_ + tempName_);
  if (!retriedWhileHeld([&] { return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0; }, to,
                        waits)) {
    const IoError err = lastFailure("rename");
    discard();
    return err;
  }
  tempName_.clear();
  release();
  return std::nullopt;
}

void OutputFile::discard() {
  // A file marked for deletion goes as its handle closes; removing it by
  // its name as well could only wait for another program's handle to it.
  const bool marked = file_ != kNoFile && mark_ != DeletionMark::None;
  if (file_ != kNoFile) ::CloseHandle(toHandle(file_));
  file_ = kNoFile;
  mark_ = DeletionMark::None;
  if (!tempName_.empty()) {
    if (!marked) removeFile(widen(folder_ + tempName_));
    tempName_.clear();
  }
  release();
}

void removeTemporaryOnInterrupt() { ::SetConsoleCtrlHandler(removeTemporaryOnControl, TRUE); }

}  // namespace colbin::platform
