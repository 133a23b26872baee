/*
 * Converts text between UTF-8 and UTF-16 piece by piece, calling the system twice for each: once
 * to measure, once to write into the string grown by that much. A piece that measures as nothing
 * ends the loop, and the text converted so far is returned with no error reported. Error
 * descriptions and arguments both pass through narrow.
 */
#include "platform/win32_text.h"

#include "platform/windows_api.h"

#include <climits>

namespace colbin::platform {

std::wstring widen(std::string_view utf8) {
  std::wstring out;
  // The Win32 calls count in int: convert in pieces that fit, cut at the
  // start of a UTF-8 sequence so no character is split.
  while (!utf8.empty()) {
    std::size_t take = utf8.size();
    if (take > INT_MAX / 2) {
      take = INT_MAX / 2;
      while (take > 0 && (static_cast<unsigned char>(utf8[take]) & 0xC0) == 0x80) --take;
    }
    const int inLen = static_cast<int>(take);
    const int outLen = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inLen, nullptr, 0);
    if (outLen <= 0) break;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(outLen));
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), inLen, out.data() + at, outLen);
    utf8.remove_prefix(take);
  }
  return out;
}

std::string narrow(std::wstring_view utf16) {
  std::string out;
  while (!utf16.empty()) {
    std::size_t take = utf16.size();
    if (take > INT_MAX / 4) {
      // A UTF-16 unit takes at most three UTF-8 bytes, so 536,870,911 units need at most
      // 1,610,612,733 bytes, which an int can count.
      take = INT_MAX / 4;
      if (utf16[take - 1] >= 0xD800 && utf16[take - 1] <= 0xDBFF) --take;  // keep surrogate pairs whole
    }
    const int inLen = static_cast<int>(take);
    const int outLen = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), inLen, nullptr, 0, nullptr, nullptr);
    if (outLen <= 0) break;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(outLen));
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), inLen, out.data() + at, outLen, nullptr, nullptr);
    utf16.remove_prefix(take);
  }
  return out;
}

std::string describeSystemError(unsigned long code) {
  wchar_t* buffer = nullptr;
  // The system allocates the text and stores its address in `buffer`, hence the cast; LocalFree
  // must release it. Inserts such as %1 stay as they are, since no arguments are passed.
  const DWORD length =
      ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  if (length == 0 || buffer == nullptr) return "error " + std::to_string(code);
  std::wstring_view text(buffer, length);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
    text.remove_suffix(1);
  }
  // Copied before LocalFree, because `text` only views the system's buffer.
  std::string description = narrow(text);
  ::LocalFree(buffer);
  // A message of only spaces and line ends is trimmed to nothing: code 5 would then give "error
  // 5".
  if (description.empty()) return "error " + std::to_string(code);
  return description;
}

std::vector<std::string> argumentsFromWide(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  return args;
}

}  // namespace colbin::platform
