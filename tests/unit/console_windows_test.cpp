// The Windows console writer against a recording device: a console receives
// UTF-16 code units, a file or pipe the UTF-8 bytes unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/console_windows.h"

namespace colbin::platform {
namespace {

using namespace std::string_literals;

struct DeviceLog {
  std::vector<std::wstring> wide;  // what each console write took
  std::vector<std::string> bytes;  // what each file write took
  int calls = 0;
};

// Takes at most `limit` units or bytes per call, and fails every call from
// the `failFrom`-th on (counting from 0); `stall` makes it report success
// with nothing taken.
class RecordingDevice final : public ConsoleDevice {
 public:
  RecordingDevice(bool console, DeviceLog& log, std::size_t limit, int failFrom, bool stall)
      : console_(console), log_(log), limit_(limit), failFrom_(failFrom), stall_(stall) {}
  bool isConsole() override { return console_; }
  bool writeWide(const wchar_t* text, std::size_t count, std::size_t& written) override {
    if (!take(count, written)) return false;
    log_.wide.emplace_back(text, written);
    return true;
  }
  bool writeBytes(const char* data, std::size_t size, std::size_t& written) override {
    if (!take(size, written)) return false;
    log_.bytes.emplace_back(data, written);
    return true;
  }
  std::string lastError() override { return "The pipe is being closed."; }

 private:
  bool take(std::size_t offered, std::size_t& written) {
    if (log_.calls++ >= failFrom_) return false;
    written = stall_ ? 0 : std::min(offered, limit_);
    return true;
  }
  bool console_;
  DeviceLog& log_;
  std::size_t limit_;
  int failFrom_;
  bool stall_;
};

// "创建文件错误" and its UTF-16 code units.
const std::string kCreateErrorUtf8 = "\xE5\x88\x9B\xE5\xBB\xBA\xE6\x96\x87\xE4\xBB\xB6\xE9\x94\x99\xE8\xAF\xAF";
const std::wstring kCreateErrorUtf16 = {0x521B, 0x5EFA, 0x6587, 0x4EF6, 0x9519, 0x8BEF};
// U+1D11E, four bytes in UTF-8 and a surrogate pair in UTF-16.
const std::string kClefUtf8 = "\xF0\x9D\x84\x9E";
const std::wstring kClefUtf16 = {0xD834, 0xDD1E};

template <typename S>
S joined(const std::vector<S>& pieces) {
  S all;
  for (const S& p : pieces) all += p;
  return all;
}

TEST(WindowsConsole, DeliversWholeTextThroughEitherPath) {
  struct Case {
    const char* what;
    bool console;
    std::size_t deviceLimit;  // units or bytes the device takes per call
    std::size_t maxUnits;     // units the writer offers per call
    std::string text;
    std::wstring expectedUnits;  // on a console
  };
  const std::string message = kCreateErrorUtf8 + " open C:\\d\\m.bin.txt: x\n";
  const std::wstring messageUnits = kCreateErrorUtf16 + L" open C:\\d\\m.bin.txt: x\n";
  const Case cases[] = {
      {"console, one call", true, SIZE_MAX, WindowsConsole::kMaxUnitsPerWrite, message, messageUnits},
      {"console, device takes 4 units a call", true, 4, WindowsConsole::kMaxUnitsPerWrite, message, messageUnits},
      {"console, offered 5 units a call", true, SIZE_MAX, 5, message, messageUnits},
      {"console, pair at the end of a piece", true, SIZE_MAX, 4, "abc" + kClefUtf8 + "d", L"abc" + kClefUtf16 + L"d"},
      {"console, pairs only", true, SIZE_MAX, 3, kClefUtf8 + kClefUtf8 + kClefUtf8,
       kClefUtf16 + kClefUtf16 + kClefUtf16},
      {"console, invalid UTF-8", true, SIZE_MAX, WindowsConsole::kMaxUnitsPerWrite,
       "a\xFF"
       "b",
       L"a\xFFFD"
       L"b"},
      {"file, one call", false, SIZE_MAX, WindowsConsole::kMaxUnitsPerWrite, message, L""},
      {"file, device takes 4 bytes a call", false, 4, WindowsConsole::kMaxUnitsPerWrite, message, L""},
      {"file, bytes that are not UTF-8", false, 1, WindowsConsole::kMaxUnitsPerWrite, "a\xFF\r\n\x00z"s, L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceLog log;
    WindowsConsole console(std::make_unique<RecordingDevice>(c.console, log, c.deviceLimit, INT_MAX, false),
                           c.maxUnits);
    console.write(c.text);
    if (c.console) {
      EXPECT_TRUE(log.bytes.empty());
      EXPECT_EQ(joined(log.wide), c.expectedUnits);
      for (const std::wstring& piece : log.wide) {
        EXPECT_LE(piece.size(), c.maxUnits);
        // A piece never ends in the first half of a surrogate pair.
        EXPECT_FALSE(piece.back() >= 0xD800 && piece.back() <= 0xDBFF);
      }
    } else {
      EXPECT_TRUE(log.wide.empty());
      EXPECT_EQ(joined(log.bytes), c.text);
    }
  }
}

TEST(WindowsConsole, CreateErrorArrivesAsItsCodeUnitsOrItsBytes) {
  DeviceLog onConsole, onFile;
  WindowsConsole(std::make_unique<RecordingDevice>(true, onConsole, SIZE_MAX, INT_MAX, false)).write(kCreateErrorUtf8);
  WindowsConsole(std::make_unique<RecordingDevice>(false, onFile, SIZE_MAX, INT_MAX, false)).write(kCreateErrorUtf8);
  ASSERT_EQ(onConsole.wide.size(), 1u);
  const std::vector<std::uint16_t> units(onConsole.wide[0].begin(), onConsole.wide[0].end());
  EXPECT_EQ(units, (std::vector<std::uint16_t>{0x521B, 0x5EFA, 0x6587, 0x4EF6, 0x9519, 0x8BEF}));
  ASSERT_EQ(onFile.bytes.size(), 1u);
  EXPECT_EQ(onFile.bytes[0], "\xE5\x88\x9B\xE5\xBB\xBA\xE6\x96\x87\xE4\xBB\xB6\xE9\x94\x99\xE8\xAF\xAF");
}

TEST(WindowsConsole, StopsWhenTheDeviceFailsOrTakesNothing) {
  struct Case {
    const char* what;
    bool console;
    int failFrom;
    bool stall;
    int expectedCalls;
  };
  const Case cases[] = {
      {"console refuses", true, 0, false, 1},
      {"file refuses", false, 0, false, 1},
      {"console fails after a piece", true, 1, false, 2},
      {"file fails after a piece", false, 1, false, 2},
      {"console takes nothing", true, INT_MAX, true, 1},
      {"file takes nothing", false, INT_MAX, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeviceLog log;
    WindowsConsole console(std::make_unique<RecordingDevice>(c.console, log, 2, c.failFrom, c.stall));
    console.write("abcdef");
    EXPECT_EQ(log.calls, c.expectedCalls);
    // The failure is kept for the end of the run, and later text dropped.
    EXPECT_EQ(console.failure(), "The pipe is being closed.");
    console.write("more");
    EXPECT_EQ(log.calls, c.expectedCalls);
  }
}

TEST(WindowsConsole, EmptyTextWritesNothing) {
  for (const bool isConsole : {true, false}) {
    DeviceLog log;
    WindowsConsole console(std::make_unique<RecordingDevice>(isConsole, log, SIZE_MAX, INT_MAX, false));
    console.write("");
    EXPECT_EQ(log.calls, 0) << isConsole;
    EXPECT_EQ(console.failure(), "") << isConsole;
  }
}

}  // namespace
}  // namespace colbin::platform
