// Where an input's output goes.
#pragma once

#include <string>
#include <string_view>

namespace colbin {

// The input path with every ".txt" (exact case, left to right, without
// overlap, over the whole path) replaced by ".bin.txt".
inline std::string outputPathFor(std::string_view listfile) {
  constexpr std::string_view from = ".txt";
  constexpr std::string_view to = ".bin.txt";
  std::string out;
  out.reserve(listfile.size() + 8);
  for (;;) {
    const auto at = listfile.find(from);
    if (at == std::string_view::npos) break;
    out.append(listfile.substr(0, at));
    out.append(to);
    listfile.remove_prefix(at + from.size());
  }
  out.append(listfile);
  return out;
}

// Where an input's output goes: the path the account prints, and the path
// the file calls take.
struct OutputNames {
  std::string outPath;
  std::string outSystemPath;
};

}  // namespace colbin
