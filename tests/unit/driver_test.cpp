// The command line, output paths and the directory listing.
#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include "platform/windows_api.h"
#include <winioctl.h>

#include <cstring>
#endif

#include "driver/list_dir.h"
#include "driver/options.h"
#include "driver/output_path.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace colbin {
namespace {

TEST(OutputPath, ReplacesEveryExactTxtOverTheWholePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"d/m.txt", "d/m.bin.txt"},
      {"d/m.txt.gz", "d/m.bin.txt.gz"},
      {"d/m.txt.txt", "d/m.bin.txt.bin.txt"},
      {"d.txt/m.txt", "d.bin.txt/m.bin.txt"},
      {"d/m.bin.txt", "d/m.bin.bin.txt"},
      {"d/m.TXT", "d/m.TXT"},
      {"d/m.Txt", "d/m.Txt"},
      {"d/data", "d/data"},
      {"d/.txtx", "d/.bin.txtx"},
      {"d/m..txtt", "d/m..bin.txtt"},
      {"d\\m.txt", "d\\m.bin.txt"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(outputPathFor(in), out) << in;
}

TEST(Options, ParsesTheCommandLine) {
  using A = Options::Action;
  struct Case {
    std::vector<std::string> args;
    A action;
    std::string dir;
    std::optional<std::uint64_t> seed;
  };
  const Case cases[] = {
      {{"d"}, A::Run, "d", std::nullopt},
      {{"d", "ignored", "--seed"}, A::Run, "d", std::nullopt},
      {{""}, A::Run, "", std::nullopt},
      {{"-"}, A::Run, "-", std::nullopt},
      {{"--seed", "42", "d"}, A::Run, "d", 42},
      {{"--seed=18446744073709551615", "d"}, A::Run, "d", UINT64_MAX},
      {{"--", "--seed"}, A::Run, "--seed", std::nullopt},
      {{"--seed", "0", "--", "-x"}, A::Run, "-x", 0},
      {{}, A::UsageError, "", std::nullopt},
      {{"--seed", "1"}, A::UsageError, "", std::nullopt},
      {{"--seed"}, A::UsageError, "", std::nullopt},
      {{"--seed", "-1", "d"}, A::UsageError, "", std::nullopt},
      {{"--seed", "18446744073709551616", "d"}, A::UsageError, "", std::nullopt},
      {{"--seed", "12a", "d"}, A::UsageError, "", std::nullopt},
      {{"-x", "d"}, A::UsageError, "", std::nullopt},
      {{"--help"}, A::Help, "", std::nullopt},
      {{"-h", "d"}, A::Help, "", std::nullopt},
      {{"--version"}, A::Version, "", std::nullopt},
  };
  for (const Case& c : cases) {
    const Options o = parseOptions(c.args);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(o.action, c.action) << shown;
    if (c.action == A::Run) {
      EXPECT_EQ(o.dirPth, c.dir) << shown;
      EXPECT_EQ(o.seed, c.seed) << shown;
    }
  }
  EXPECT_EQ(parseOptions({"-x"}).error, "unknown option -x");
}

class ListDirTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string sep{platform::PthSep};
  void touch(const std::string& name) { testing::writeFile(testing::fromUtf8(dir.str() + sep + name), "x"); }
};

TEST_F(ListDirTest, ListsNonDirectoriesInByteOrder) {
  // In byte order: capitals before small letters, digits one by one.
  std::vector<std::string> names = {".hidden", "B.txt", "a.txt", "has space.txt", "m10.txt", "m2.txt", "z",
                                    "\xE4\xB8\xAD.txt"};
#ifndef _WIN32
  // Names differing in case only are one name on Windows.
  names.insert(names.begin() + 3, "b.txt");
#endif
  for (auto it = names.rbegin(); it != names.rend(); ++it) touch(*it);
  std::filesystem::create_directory(dir.path() / "sub.txt");
  const DirList listed = ListDir(dir.str());
  ASSERT_FALSE(listed.err);
  std::vector<std::string> expected;
  for (const std::string& name : names) expected.push_back(dir.str() + sep + name);
  EXPECT_EQ(listed.files, expected);
}

TEST_F(ListDirTest, KeepsTheArgumentAsGiven) {
  touch("m.txt");
  const DirList listed = ListDir(dir.str() + sep);
  ASSERT_FALSE(listed.err);
  EXPECT_EQ(listed.files, std::vector<std::string>{dir.str() + sep + sep + "m.txt"});
}

TEST_F(ListDirTest, EmptyAndDirectoryOnlyDirectoriesGiveNoFiles) {
  DirList listed = ListDir(dir.str());
  EXPECT_FALSE(listed.err);
  EXPECT_TRUE(listed.files.empty());
  std::filesystem::create_directory(dir.path() / "sub");
  listed = ListDir(dir.str());
  EXPECT_FALSE(listed.err);
  EXPECT_TRUE(listed.files.empty());
}

TEST_F(ListDirTest, FailuresNameTheOperationAndPath) {
  touch("plain.txt");
  const std::string missing = dir.str() + sep + "missing";
  DirList listed = ListDir(missing);
  ASSERT_TRUE(listed.err);
  EXPECT_EQ(listed.err->rfind("open " + missing + ": ", 0), 0u) << *listed.err;
  EXPECT_TRUE(listed.files.empty());

  const std::string file = dir.str() + sep + "plain.txt";
  listed = ListDir(file);
  ASSERT_TRUE(listed.err);
  EXPECT_EQ(listed.err->rfind("Readdir " + file + ": ", 0), 0u) << *listed.err;

  listed = ListDir("");
  ASSERT_TRUE(listed.err);
  EXPECT_EQ(listed.err->rfind("open : ", 0), 0u) << *listed.err;
}

#ifndef _WIN32
TEST_F(ListDirTest, SymbolicLinksAreListedNotFollowed) {
  std::filesystem::create_directory(dir.path() / "real");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "link.txt");
  std::filesystem::create_symlink(dir.path() / "nowhere", dir.path() / "broken.txt");
  const DirList listed = ListDir(dir.str());
  ASSERT_FALSE(listed.err);
  EXPECT_EQ(listed.files, (std::vector<std::string>{dir.str() + "/broken.txt", dir.str() + "/link.txt"}));
}
#else
// Makes `link`, an empty directory, a junction to `target`. False where the
// file system cannot hold one.
bool makeJunction(const std::filesystem::path& link, const std::filesystem::path& target) {
  if (!::CreateDirectoryW(link.c_str(), nullptr)) return false;
  const HANDLE h = ::CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // The mount-point layout of REPARSE_DATA_BUFFER: the substitute name
  // (an NT path) and an empty print name, each followed by a NUL.
  const std::wstring substitute = L"\\??\\" + std::filesystem::absolute(target).wstring();
  const auto nameBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  std::vector<char> buffer(8 + 8 + nameBytes + 2 * sizeof(wchar_t), 0);
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  const WORD dataLength = static_cast<WORD>(buffer.size() - 8);
  const WORD header[4] = {0, nameBytes, static_cast<WORD>(nameBytes + sizeof(wchar_t)), 0};
  std::memcpy(buffer.data(), &tag, 4);
  std::memcpy(buffer.data() + 4, &dataLength, 2);
  std::memcpy(buffer.data() + 8, header, sizeof header);
  std::memcpy(buffer.data() + 16, substitute.c_str(), nameBytes);
  DWORD returned = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  ::CloseHandle(h);
  if (!ok) ::RemoveDirectoryW(link.c_str());
  return ok != 0;
}

TEST_F(ListDirTest, JunctionsAndSymbolicLinksAreListedNotFollowed) {
  const std::filesystem::path real = dir.path() / "real";
  std::filesystem::create_directory(real);
  std::vector<std::string> expected;
  if (makeJunction(dir.path() / "junction.txt", real)) expected.push_back(dir.str() + sep + "junction.txt");
  // Symbolic links need the privilege or developer mode; a system may also
  // report success without making one.
  if (::CreateSymbolicLinkW((dir.path() / "link.txt").c_str(), real.c_str(),
                            SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      ::GetFileAttributesW((dir.path() / "link.txt").c_str()) != INVALID_FILE_ATTRIBUTES) {
    expected.push_back(dir.str() + sep + "link.txt");
  }
  if (expected.empty()) GTEST_SKIP() << "this system makes neither junctions nor symbolic links";
  const DirList listed = ListDir(dir.str());
  ASSERT_FALSE(listed.err);
  EXPECT_EQ(listed.files, expected);
}
#endif

}  // namespace
}  // namespace colbin
