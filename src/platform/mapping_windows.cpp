// Windows half of the mapped inputs: a read-only view of the whole file.
// While a view of a file is open, Windows refuses to make the file shorter,
// so its bytes stay the file's to the end.
#include "platform/windows_api.h"

#include <cstdint>

#include "platform/mapping.h"

namespace colbin::platform {

namespace {

HANDLE toHandle(void* h) { return static_cast<HANDLE>(h); }

// A file of a share: an I/O error in a mapped page of it would end the
// process, where a read of it fails and says so.
bool onShare(HANDLE h) {
  FILE_REMOTE_PROTOCOL_INFO info{};
  return ::GetFileInformationByHandleEx(h, FileRemoteProtocolInfo, &info, sizeof info) != 0;
}

// Pages are given back this many bytes at a time: few calls, little held.
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;

}  // namespace

std::unique_ptr<FileMapping> FileMapping::map(NativeFile file, std::size_t atLeast) {
  const HANDLE h = toHandle(file);
  LARGE_INTEGER size{};
  LARGE_INTEGER offset{};
  if (file == kNoFile || ::GetFileType(h) != FILE_TYPE_DISK || !::GetFileSizeEx(h, &size) ||
      !::SetFilePointerEx(h, LARGE_INTEGER{}, &offset, FILE_CURRENT)) {
    return nullptr;
  }
  if (offset.QuadPart < 0 || offset.QuadPart >= size.QuadPart) return nullptr;
  const auto bytes = static_cast<std::uint64_t>(size.QuadPart);
  const auto rest = bytes - static_cast<std::uint64_t>(offset.QuadPart);
  if (rest < atLeast || bytes > SIZE_MAX / 2 || onShare(h)) return nullptr;
  const HANDLE section = ::CreateFileMappingW(h, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (section == nullptr) return nullptr;
  void* const view = ::MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
  ::CloseHandle(section);  // the view keeps it
  if (view == nullptr) return nullptr;
  std::unique_ptr<FileMapping> mapping(new FileMapping);
  mapping->file_ = file;
  mapping->base_ = static_cast<const char*>(view);
  mapping->size_ = static_cast<std::size_t>(bytes);
  mapping->offset_ = static_cast<std::size_t>(offset.QuadPart);
  mapping->length_ = static_cast<std::size_t>(bytes);
  mapping->released_ = mapping->base_;
  return mapping;
}

FileMapping::~FileMapping() { ::UnmapViewOfFile(base_); }

MappedRest FileMapping::rest() { return MappedRest{std::string_view(base_ + offset_, size_ - offset_), offset_, this}; }

void FileMapping::taken(const char* /*end*/) {}

void FileMapping::done(const char* done) {
  if (done < released_ + kReleaseStep) return;
  // Unlocking pages that are not locked takes them out of the process's
  // working set; they stay in the system's cache.
  ::VirtualUnlock(const_cast<char*>(released_), static_cast<SIZE_T>(done - released_));
  released_ = done;
}

std::optional<IoError> FileMapping::check(const char* end) const {
  LARGE_INTEGER size{};
  if (::GetFileSizeEx(toHandle(file_), &size) && size.QuadPart >= end - base_) return std::nullopt;
  return IoError{"read", "the file shrank while it was read"};
}

}  // namespace colbin::platform
