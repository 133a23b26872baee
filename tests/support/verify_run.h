// Checks a whole run from the outside: the account line by line, and every
// output byte recomputed from the input and the bins the account printed.
// The same check serves in-process runs and runs of the built program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/account.h"
#include "support/reference.h"
#include "support/temp_dir.h"

namespace colbin::testing {

struct InputFileBytes {
  std::string name;
  std::string bytes;
};

// The fixture matrices, in name order.
inline std::vector<InputFileBytes> fixtureInputs(const std::filesystem::path& fixtures) {
  std::vector<InputFileBytes> inputs;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    inputs.push_back({TempDir::utf8(entry.path().filename()), readFile(entry.path())});
  }
  std::sort(inputs.begin(), inputs.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return inputs;
}

inline void copyInputs(const std::vector<InputFileBytes>& inputs, const std::filesystem::path& dir) {
  for (const auto& in : inputs) writeFile(dir / fromUtf8(in.name), in.bytes);
}

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Verifies the account of a run over `dirPth` holding exactly `inputs` (none
// of them failing), and the output written for each. Returns the bins each
// input drew, by name.
inline std::vector<HeaderEcho> verifyRun(const std::string& account, const std::string& dirPth,
                                         const std::string& sep, const std::vector<InputFileBytes>& inputs) {
  std::vector<HeaderEcho> echoes;
  std::string list = "[";
  for (std::size_t i = 0; i < inputs.size(); ++i) list += (i ? " " : "") + dirPth + sep + inputs[i].name;
  list += "]\n";
  EXPECT_EQ(account.substr(0, list.size()), list);
  std::size_t pos = list.size();

  auto expectText = [&](const std::string& text) {
    EXPECT_EQ(account.substr(pos, text.size()), text);
    pos += text.size();
  };

  for (const auto& in : inputs) {
    SCOPED_TRACE(in.name);
    const std::string path = dirPth + sep + in.name;
    if (in.name.find(".txt") == std::string::npos) {
      expectText("skipped " + path + ": its name holds no \".txt\", so the output would overwrite it\n");
      continue;
    }
    HeaderEcho echo;
    const bool hasHeader = !referenceTrim(referenceLines(in.bytes)[0]).empty();
    if (hasHeader) {
      EXPECT_TRUE(parseHeaderEcho(account, pos, echo)) << account.substr(pos, 200);
    }
    const ReferenceResult expected = referenceProcess(in.bytes, echo.bins);
    EXPECT_EQ(echo.fields, hasHeader ? expected.headerFields : 0);
    EXPECT_EQ(echo.cols, hasHeader ? expected.cols : 0);
    const std::string outName = replaceAll(in.name, ".txt", ".bin.txt");
    EXPECT_EQ(readFile(fromUtf8(dirPth + sep + outName)), expected.output) << outName;
    if (expected.shortLines > 0) {
      expectText(path + ": " + std::to_string(expected.shortLines) +
                 (expected.shortLines == 1 ? " data line had" : " data lines had") +
                 " fewer fields than the bins need (first at line " + std::to_string(expected.firstShortLine) +
                 "); the missing fields were counted as 0\n");
    }
    echoes.push_back(echo);
  }
  EXPECT_EQ(pos, account.size()) << "unexpected account text: " << account.substr(std::min(pos, account.size()));
  return echoes;
}

}  // namespace colbin::testing
