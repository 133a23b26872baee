/*
 * Holds files open, plants links and reaches awkward paths by calling Win32 directly, so that
 * tests can set up conditions the standard library cannot express. One lock lives on its object;
 * the other is opened by a constructor and handed to a thread, which polls the directory, records
 * whether the expected size was seen and closes the handle. The path helpers work on wide strings:
 * extendedPath gives a root, extendedChild adds names to it, and the functions ending in At take
 * the result unchanged.
 */
#include "support/win32_files.h"

#include "platform/windows_api.h"
// After <windows.h>, which it needs.
#include <winioctl.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/win32_text.h"

namespace colbin::testing {

// Share mode 0 also makes this open fail when another handle is already reading or writing the
// file. INVALID_HANDLE_VALUE is not null, so a failure leaves handle_ null, the one value held()
// and the destructor test.
ExclusiveLock::ExclusiveLock(const std::filesystem::path& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

ExclusiveLock::~ExclusiveLock() {
  if (handle_ != nullptr) ::CloseHandle(static_cast<HANDLE>(handle_));
}

// FILE_SHARE_DELETE is left out, which is what blocks the replacement while reads and writes still
// pass. Once the thread starts, hold() owns the handle and closes it; when the open fails no
// thread exists and join() returns false.
ReplacedFileHolder::ReplacedFileHolder(const std::filesystem::path& dir, const std::filesystem::path& held,
                                       std::uint64_t size, unsigned holdMs) {
  const HANDLE h = ::CreateFileW(held.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return;
  thread_ = std::thread([this, dir, h, size, holdMs] { hold(dir, h, size, holdMs); });
}

// held_ is written by the thread without a lock, so it may be read only after the join. The
// joinable test lets the destructor call this again after a test has.
bool ReplacedFileHolder::join() {
  if (thread_.joinable()) thread_.join();
  return held_;
}

namespace {

// The size of the first .colbin-*.tmp in `dir`, as its directory gives it;
// none while there is none.
std::optional<std::uint64_t> temporarySizeIn(const std::filesystem::path& dir) {
  WIN32_FIND_DATAW found{};
  const HANDLE find = ::FindFirstFileW((dir / L".colbin-*.tmp").c_str(), &found);
  if (find == INVALID_HANDLE_VALUE) return std::nullopt;
  ::FindClose(find);
  // The size comes as two 32-bit halves: high 1 and low 5 give 4294967301. Without the cast the
  // shift would be done in 32 bits.
  return (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
}

}  // namespace

void ReplacedFileHolder::hold(const std::filesystem::path& dir, void* handle, std::uint64_t size, unsigned holdMs) {
  // Both waits share this one deadline, the first for the file to appear and the second for it to
  // grow.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!temporarySizeIn(dir) && std::chrono::steady_clock::now() < deadline) ::Sleep(0);
  std::optional<std::uint64_t> bytes;
  while (std::chrono::steady_clock::now() < deadline && (bytes = temporarySizeIn(dir)) && *bytes < size) ::Sleep(0);
  // An empty optional equals no size, so a timeout before the file appeared, or a file that
  // vanished while growing, gives false. With size 100, a last reading of 100 gives true and 60 or
  // 120 false. The extra hold and the close follow in either case.
  held_ = bytes == size;
  ::Sleep(holdMs);
  ::CloseHandle(static_cast<HANDLE>(handle));
}

std::vector<std::string> temporariesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const std::string& name : namesIn(dir.wstring())) {
    if (name.starts_with(".colbin-")) names.push_back(name);
  }
  return names;
}

std::uint32_t attributesOf(const std::filesystem::path& path) { return ::GetFileAttributesW(path.c_str()); }

bool makeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  // Opening a directory takes FILE_FLAG_BACKUP_SEMANTICS; the other flag opens the directory entry
  // itself rather than anything it leads to.
  const HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The mount-point layout of REPARSE_DATA_BUFFER: the substitute name
  // (an NT path) and an empty print name, each followed by a NUL.
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const auto nameBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  // Eight bytes of tag, length and reserved field, eight of name offsets and lengths, then the
  // names. For the target C:\t the substitute name has 8 characters, 16 bytes, so the buffer is 36
  // bytes and dataLength, which leaves out the first eight, is 28.
  std::vector<char> buffer(8 + 8 + nameBytes + 2 * sizeof(wchar_t), 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD dataLength = static_cast<WORD>(buffer.size() - 8);
  // Substitute offset and length, then print offset and length, in bytes from the start of the
  // names. The print name starts after the substitute's NUL, at 18 in the example above.
  const WORD header[4] = {0, nameBytes, static_cast<WORD>(nameBytes + sizeof(wchar_t)), 0};
  std::memcpy(buffer.data(), &tag, 4);
  std::memcpy(buffer.data() + 4, &dataLength, 2);
  std::memcpy(buffer.data() + 8, header, sizeof header);
  std::memcpy(buffer.data() + 16, substitute.c_str(), nameBytes);
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  // The handle shares nothing, so it has to be closed before the directory can be removed.
  if (!ok) ::RemoveDirectoryW(link.c_str());
  return ok != 0;
}

bool makeDirectorySymlink(const std::filesystem::path& link, const std::filesystem::path& target) {
  // Symbolic links need the privilege or developer mode; a system may also
  // report success without making one.
  return ::CreateSymbolicLinkW(link.c_str(), target.c_str(),
                               SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
         ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The prefix turns off Win32's own path parsing, so a relative path must be made absolute first.
// Names that this step could alter, such as one ending in a dot, are added afterwards with
// extendedChild.
std::wstring extendedPath(const std::filesystem::path& path) {
  return L"\\\\?\\" + std::filesystem::absolute(path).wstring();
}

std::wstring extendedChild(const std::wstring& dir, const std::string& name) {
  return dir + L"\\" + platform::widen(name);
}

bool writeFileAt(const std::wstring& path, const std::string& bytes) {
  const HANDLE h =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  ::CloseHandle(h);
  // Comparing with the full size makes a short write count as a failure.
  return ok && written == bytes.size();
}

std::string readFileAt(const std::wstring& path) {
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return "<cannot open>";
  std::string bytes;
  char buffer[65536];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  ::CloseHandle(h);
  return bytes;
}

bool makeDirectoryAt(const std::wstring& path) { return ::CreateDirectoryW(path.c_str(), nullptr) != 0; }

// A directory that cannot be opened gives the same empty list as one without entries. Names come
// in the order the file system returns them, unsorted.
std::vector<std::string> namesIn(const std::wstring& path) {
  std::vector<std::string> names;
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return names;
  do {
    const std::wstring_view name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(platform::narrow(name));
  } while (::FindNextFileW(find, &data));
  ::FindClose(find);
  return names;
}

void removeTreeAt(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  const HANDLE find = ::FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring child = path + L"\\" + name;
      // A junction or directory link carries both attributes; descending into it would delete the
      // contents of its target.
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        removeTreeAt(child);
      } else {
        ::DeleteFileW(child.c_str());
      }
    } while (::FindNextFileW(find, &data));
    ::FindClose(find);
  }
  ::RemoveDirectoryW(path.c_str());
}

std::string sharingViolationText() { return platform::describeSystemError(ERROR_SHARING_VIOLATION); }

std::string accessDeniedText() { return platform::describeSystemError(ERROR_ACCESS_DENIED); }

}  // namespace colbin::testing
