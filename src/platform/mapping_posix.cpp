// POSIX half of the mapped inputs, and the bus error handler that keeps a
// file shrinking under its mapping from ending the process.
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/mapping.h"

namespace colbin::platform {

namespace {

// The mappings in use, as the bus error handler sees them: one slot for each,
// claimed and given back with lock-free atomics, so that the handler, on
// whichever thread touched a page, reads them without a lock. A slot is
// claimed (`used`) before its range is stored, and its range cleared before
// it is given back; the mapping itself is made before its slot and undone
// after, so a range the handler finds is mapped.
class MappedRanges {
 public:
  int claim(char* base, std::size_t length) {
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    for (int slot = 0; slot < static_cast<int>(kMostMappings); ++slot) {
      Range& r = ranges_[slot];
      bool expected = false;
      if (!r.used.compare_exchange_strong(expected, true, std::memory_order_acquire)) continue;
      r.fault.store(UINTPTR_MAX, std::memory_order_relaxed);
      r.base.store(base, std::memory_order_relaxed);
      r.begin.store(begin, std::memory_order_relaxed);
      r.end.store(begin + length, std::memory_order_release);
      return slot;
    }
    return -1;
  }

  void release(int slot) {
    Range& r = ranges_[slot];
    r.end.store(0, std::memory_order_relaxed);
    r.begin.store(0, std::memory_order_relaxed);
    r.used.store(false, std::memory_order_release);
  }

  // The first page of `slot` laid over with zeros, or UINTPTR_MAX.
  std::uintptr_t fault(int slot) const { return ranges_[slot].fault.load(std::memory_order_acquire); }

  // In the handler: when `address` is in a mapping, notes the fault, then
  // lays zero pages over the mapping from its page to the end; false when it
  // is in none, or the zero pages could not be laid.
  bool zeroFrom(std::uintptr_t address, std::uintptr_t pageSize) {
    for (Range& r : ranges_) {
      const std::uintptr_t end = r.end.load(std::memory_order_acquire);
      const std::uintptr_t begin = r.begin.load(std::memory_order_relaxed);
      if (address < begin || address >= end) continue;
      // The mapping starts on a page: the page is as far into it.
      const std::uintptr_t page = address & ~(pageSize - 1);
      char* const pageStart = r.base.load(std::memory_order_relaxed) + (page - begin);
      // Noted first, so that whoever reads the zeros finds the fault noted.
      std::uintptr_t seen = r.fault.load(std::memory_order_relaxed);
      while (page < seen && !r.fault.compare_exchange_weak(seen, page, std::memory_order_seq_cst)) {
      }
      void* const zeros = ::mmap(pageStart, end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      return zeros != MAP_FAILED;
    }
    return false;
  }

 private:
  static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<char*>::is_always_lock_free);
  struct Range {
    std::atomic<bool> used{false};
    std::atomic<char*> base{nullptr};  // the mapping, as `begin` is its address
    std::atomic<std::uintptr_t> begin{0};
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::uintptr_t> fault{UINTPTR_MAX};
  };
  Range ranges_[kMostMappings];
};

// What a signal handler can reach is the process's: the mappings, the page
// size and the disposition SIGBUS had before, to pass on a fault that is no
// mapped file's.
MappedRanges mappedRanges;
std::uintptr_t pageSize = 4096;
struct sigaction previousBusAction {};

void onBusError(int signal, siginfo_t* info, void* context) {
  // A fault the system raised (not a kill) in a mapped input.
  if (info != nullptr && info->si_code > 0 &&
      mappedRanges.zeroFrom(reinterpret_cast<std::uintptr_t>(info->si_addr), pageSize)) {
    return;
  }
  if ((previousBusAction.sa_flags & SA_SIGINFO) != 0 && previousBusAction.sa_sigaction != nullptr) {
    previousBusAction.sa_sigaction(signal, info, context);
    return;
  }
  if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler != SIG_IGN) {
    previousBusAction.sa_handler(signal);
    return;
  }
  // As if there were no handler: the signal, pending until this returns,
  // then ends the process.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  ::sigaction(SIGBUS, &byDefault, nullptr);
  ::raise(SIGBUS);
}

// Installs the handler, once per process, before the first mapping; false
// when it could not be.
bool busHandlerInstalled() {
  static const bool installed = [] {
    const long size = ::sysconf(_SC_PAGESIZE);
    if (size <= 0) return false;
    pageSize = static_cast<std::uintptr_t>(size);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO;
    return ::sigaction(SIGBUS, &action, &previousBusAction) == 0;
  }();
  return installed;
}

// When the file's contents or size last changed, in nanoseconds: its status
// change time, which a truncation and every write move (as its modification
// time does, but no program can set it back).
std::uint64_t changeOf(const struct stat& st) {
  return static_cast<std::uint64_t>(st.st_ctim.tv_sec) * 1000000000U + static_cast<std::uint64_t>(st.st_ctim.tv_nsec);
}

// Pages are given back this many bytes at a time: few calls, little held.
constexpr std::size_t kReleaseStep = std::size_t{8} << 20;

}  // namespace

std::unique_ptr<FileMapping> FileMapping::map(NativeFile file, std::size_t atLeast) {
  struct stat st {};
  if (file == kNoFile || ::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const off_t offset = ::lseek(file, 0, SEEK_CUR);
  if (offset < 0 || offset > st.st_size) return nullptr;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const auto rest = size - static_cast<std::uint64_t>(offset);
  if (rest == 0 || rest < atLeast || size > SIZE_MAX / 2 || !busHandlerInstalled()) return nullptr;
  const auto length = static_cast<std::size_t>((size + pageSize - 1) & ~std::uint64_t{pageSize - 1});
  void* const base = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, file, 0);
  if (base == MAP_FAILED) return nullptr;
  const int slot = mappedRanges.claim(static_cast<char*>(base), length);
  if (slot < 0) {
    ::munmap(base, length);
    return nullptr;
  }
  ::madvise(base, length, MADV_SEQUENTIAL);
  std::unique_ptr<FileMapping> mapping(new FileMapping);
  mapping->file_ = file;
  mapping->base_ = static_cast<const char*>(base);
  mapping->size_ = static_cast<std::size_t>(size);
  mapping->offset_ = static_cast<std::size_t>(offset);
  mapping->length_ = length;
  mapping->released_ = mapping->base_;
  mapping->slot_ = slot;
  mapping->changed_ = changeOf(st);
  return mapping;
}

FileMapping::~FileMapping() {
  mappedRanges.release(slot_);
  ::munmap(const_cast<char*>(base_), length_);
}

MappedRest FileMapping::rest() { return MappedRest{std::string_view(base_ + offset_, size_ - offset_), offset_, this}; }

void FileMapping::taken(const char* /*end*/) {}

void FileMapping::done(const char* done) {
  // The pages wholly before `done`: the mapping starts on a page.
  const auto into = static_cast<std::size_t>(done - base_);
  const char* const upTo = base_ + (into & ~std::size_t{pageSize - 1});
  if (upTo < released_ || static_cast<std::size_t>(upTo - released_) < kReleaseStep) return;
  // The pages stay in the system's cache; should they be touched again,
  // they are mapped anew from there.
  ::madvise(const_cast<char*>(released_), static_cast<std::size_t>(upTo - released_), MADV_DONTNEED);
  released_ = upTo;
}

std::optional<IoError> FileMapping::check(const char* end) const {
  const std::uintptr_t fault = mappedRanges.fault(slot_);
  const bool faulted = fault < reinterpret_cast<std::uintptr_t>(end);
  // Where the file reaches now: short of `end`, or of the page that faulted,
  // it shrank. A page that faulted within it: the file was cut and written
  // again (cp over it) when it has changed since it was mapped, else it
  // could not be read (the system says so for an I/O error under a mapping,
  // on a network file system).
  struct stat st {};
  const std::uint64_t reach =
      faulted ? fault - reinterpret_cast<std::uintptr_t>(base_) + 1 : static_cast<std::uint64_t>(end - base_);
  const bool known = ::fstat(file_, &st) == 0;
  if (known && static_cast<std::uint64_t>(st.st_size) < reach) {
    return IoError{"read", "the file shrank while it was read"};
  }
  if (faulted && known && changeOf(st) != changed_) return IoError{"read", "the file changed while it was read"};
  if (faulted) return IoError{"read", std::strerror(EIO)};
  return std::nullopt;
}

}  // namespace colbin::platform
