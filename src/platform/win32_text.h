// Windows text at the edge of the system: the core's UTF-8 against the UTF-16
// of the wide Win32 calls, and the system's descriptions of errors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace colbin::platform {

// UTF-8 to UTF-16; bytes that are not UTF-8 become U+FFFD.
std::wstring widen(std::string_view utf8);

// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// The system's description of a Win32 error code, as UTF-8, without the line
// end the system puts after it.
std::string describeSystemError(unsigned long code);

// The process's arguments after the program's name, as wmain receives them,
// in UTF-8.
std::vector<std::string> argumentsFromWide(int argc, wchar_t** argv);

}  // namespace colbin::platform
