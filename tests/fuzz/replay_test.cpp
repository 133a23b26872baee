// The fuzz targets as ordinary tests: every committed seed input, and every
// input that once made a target fail (tests/fuzz/regressions), run through
// the same checks as under libFuzzer, in every build of the suite.
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "support/temp_dir.h"

namespace colbin {

namespace fuzz {

// Here a failed check becomes an exception the test reports with its input.
void fail(const char* target, const std::string& what) { throw std::runtime_error(std::string(target) + ": " + what); }

}  // namespace fuzz

namespace {

namespace fs = std::filesystem;

struct FuzzTarget {
  const char* name;
  int (*run)(const std::uint8_t*, std::size_t);
};

void PrintTo(const FuzzTarget& t, std::ostream* os) { *os << t.name; }

class FuzzReplay : public ::testing::TestWithParam<FuzzTarget> {
 protected:
  // Runs every file of tests/fuzz/<kind>/<target>; returns how many there were.
  std::size_t replay(const char* kind) const {
    const fs::path dir = testing::fromUtf8(COLBIN_TEST_DATA) / "fuzz" / kind / GetParam().name;
    if (!fs::exists(dir)) return 0;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
    for (const fs::path& file : files) {
      const std::string bytes = testing::readFile(file);
      try {
        GetParam().run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      } catch (const std::exception& e) {
        ADD_FAILURE() << kind << "/" << GetParam().name << "/" << file.filename().string() << ": " << e.what();
      }
    }
    return files.size();
  }
};

// The seeds, and the inputs kept from failures once fixed (a target has a
// regressions folder only once something was found).
TEST_P(FuzzReplay, CommittedInputsPass) {
  EXPECT_GT(replay("corpus"), 0u) << "no seed inputs";
  replay("regressions");
}

#define COLBIN_FUZZ_TARGET(name, function) FuzzTarget{#name, fuzz::function},
const FuzzTarget kTargets[] = {
#include "fuzz/targets.def"
};
#undef COLBIN_FUZZ_TARGET

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace colbin
