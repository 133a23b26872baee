// Damaged HDF5 files through the built program: an .h5ad with stretches of
// its bytes zeroed, some of which make HDF5 1.10 itself loop for ever (zeros
// in the global heap of its names). Each file is read or fails; the run ends,
// the reader of a stuck file stopped as that file's read failure. Its own
// test program, registered with a time limit, so a hang fails the test
// rather than holding the suite.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/hdf5_matrix.h"
#include "platform/files.h"
#include "support/process.h"
#include "support/sanitizers.h"
#include "support/temp_dir.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;

const std::string kProgram = COLBIN_EXE;
const std::string kSep{platform::PthSep};

TEST(Hdf5Damage, ZeroedStretchesFailOrReadAndTheRunEnds) {
  if (!codec::Hdf5Matrix::available()) GTEST_SKIP() << "this build reads no HDF5 files";
  const std::string whole =
      testing::readFile(testing::fromUtf8(COLBIN_TEST_DATA) / "fixtures" / "hdf5" / "csr_int32.h5ad");
  testing::TempDir root;
  const std::string inPth = root.str() + kSep + "in";
  fs::create_directories(testing::fromUtf8(inPth));
  std::vector<std::string> names;
  for (std::size_t at = 0; at + 64 < whole.size(); at += 1499) {
    std::string damaged = whole;
    damaged.replace(at, 64, 64, '\0');
    const std::string digits = std::to_string(at);
    names.push_back("z" + std::string(6 - digits.size(), '0') + digits + ".h5ad");
    testing::writeFile(testing::fromUtf8(inPth + kSep + names.back()), damaged);
  }
  const testing::ProcessResult r =
      testing::runProcess(kProgram, {"--seed", "1", "-t", "8", "-o", root.str() + kSep + "out", inPth});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "");
  // The stretches measured to make the library loop: stopped, each the
  // read failure of its file. (Under AddressSanitizer the library's reads
  // past its own buffers on some of them end the reader first: a read
  // failure too.)
  for (const std::string at : {"002998", "004497", "005996", "059960", "061459", "062958"}) {
    const std::string failure = "读取文件错误 read " + inPth + kSep + "z" + at + ".h5ad: ";
    EXPECT_NE(r.out.find(testing::kAddressSanitizer
                             ? failure
                             : failure + "the HDF5 library made no progress reading it for 20 s and was stopped"),
              std::string::npos)
        << at << "\n"
        << r.out;
  }
  // Every file is listed and either echoes its header or fails.
  for (const std::string& name : names) EXPECT_NE(r.out.find(inPth + kSep + name), std::string::npos) << name;
}

}  // namespace
}  // namespace colbin
