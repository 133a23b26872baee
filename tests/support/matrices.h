// Count matrices made up for a test.
#pragma once

#include <string>

namespace colbin::testing {

// A matrix of `rows` rows and `cols` fields a row (the label included),
// counts from a fixed pattern, so that the sums differ from bin to bin.
inline std::string patternMatrix(int rows, int cols) {
  std::string text = "gene";
  for (int c = 1; c < cols; ++c) text += "\tc" + std::to_string(c);
  text += "\n";
  for (int r = 0; r < rows; ++r) {
    text += "g" + std::to_string(r);
    for (int c = 1; c < cols; ++c) text += "\t" + std::to_string((r * 7 + c * 13) % 50 - 5);
    text += "\n";
  }
  return text;
}

}  // namespace colbin::testing
