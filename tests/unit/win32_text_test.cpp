// UTF-8 against UTF-16 at the Win32 edge, and the system's error texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32_text.h"

namespace colbin::platform {
namespace {

TEST(Win32Text, ConvertsBetweenUtf8AndUtf16) {
  struct Case {
    std::string utf8;
    std::wstring utf16;
  };
  const Case cases[] = {
      {"", L""},
      {"plain C:\\d\\m.txt", L"plain C:\\d\\m.txt"},
      {"\xE6\x89\x93\xE5\xBC\x80", {0x6253, 0x5F00}},                      // 打开
      {"r\xC3\xA9sum\xC3\xA9", {L'r', 0x00E9, L's', L'u', L'm', 0x00E9}},  // résumé
      {"\xF0\x9D\x84\x9E", {0xD834, 0xDD1E}},                              // U+1D11E, a surrogate pair
      {std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(widen(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(narrow(c.utf16), c.utf8) << c.utf8;
  }
  // What is not valid in one encoding becomes U+FFFD in the other.
  EXPECT_EQ(widen("a\xFF"), (std::wstring{L'a', 0xFFFD}));
  EXPECT_EQ(narrow(std::wstring{L'a', 0xD834}), "a\xEF\xBF\xBD");
}

TEST(Win32Text, ArgumentsLeaveOutTheProgramsName) {
  wchar_t program[] = L"colbin.exe";
  wchar_t seed[] = L"--seed";
  wchar_t dir[] = {0x6570, 0x636E, L' ', 0x00E9, 0};  // 数据 é
  wchar_t* argv[] = {program, seed, dir, nullptr};
  EXPECT_EQ(argumentsFromWide(3, argv), (std::vector<std::string>{"--seed", "\xE6\x95\xB0\xE6\x8D\xAE \xC3\xA9"}));
  EXPECT_TRUE(argumentsFromWide(1, argv).empty());
}

TEST(Win32Text, ErrorDescriptionsEndWithoutTheLineEnd) {
  // Not found, path not found, access denied, sharing violation, not a
  // directory, invalid name.
  for (const unsigned long code : {2ul, 3ul, 5ul, 32ul, 267ul, 123ul}) {
    const std::string text = describeSystemError(code);
    EXPECT_FALSE(text.empty()) << code;
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << code << ": " << text;
    EXPECT_NE(text.back(), ' ') << code;
  }
  // A code the system has no text for is still told by its number.
  EXPECT_EQ(describeSystemError(0x2FFFFFFFul), "error 805306367");
}

}  // namespace
}  // namespace colbin::platform
