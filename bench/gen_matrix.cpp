// gen_matrix: writes a synthetic count matrix for the benchmarks.
//
//   gen_matrix --rows R --cols C [--seed S] [--crlf] --out PATH
//
// R data lines of a label and C counts each, under a header of C + 1 fields.
// The same options always give the same bytes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "common/synthetic_matrix.h"

namespace {

// Turns the command line into a MatrixShape and streams the matrix it describes into a binary
// file. Options are read left to right, so the first --help, --version or bad argument met ends
// the run before the output file is touched. The generator then hands its text to a callback, and
// one flag remembers whether the writes worked. Exit status 1 means a file error, 2 bad usage.
constexpr const char* kUsage =
    "usage: gen_matrix --rows R --cols C [--seed S] [--crlf] --out PATH\n"
    "       gen_matrix --version\n"
    "\n"
    "Writes a synthetic count matrix: a header \"gene<TAB>cell1...cellC\", then R\n"
    "rows \"GeneN<TAB>counts\" with 70-90 % zeros, small counts 1-5 and a few\n"
    "large ones. The same options give the same bytes.\n";

// Accepts digits only, so signs, spaces and an empty value are refused. The cap of 19 characters
// rules out overflow: 9999999999999999999 is still below 2^64, about 1.8 * 10^19. Leading zeros
// count towards the cap.
std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

int usageError(const std::string& message) {
  std::fprintf(stderr, "gen_matrix: %s\n%s", message.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  colbin_bench::MatrixShape shape;
  bool haveRows = false, haveCols = false;
  std::string out;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("gen_matrix format %d\n", colbin_bench::kSyntheticFormatVersion);
      return 0;
    }
    if (arg == "--crlf") {
      shape.crlf = true;
      continue;
    }
    if (arg != "--rows" && arg != "--cols" && arg != "--seed" && arg != "--out") {
      return usageError("unknown argument " + std::string(arg));
    }
    if (i + 1 == argc) return usageError(std::string(arg) + " needs a value");
    const std::string_view value = argv[++i];
    if (arg == "--out") {
      out = value;
      continue;
    }
    const auto number = parseNumber(value);
    if (!number) return usageError(std::string(arg) + " takes a whole number, not \"" + std::string(value) + "\"");
    if (arg == "--rows") {
      shape.rows = *number;
      haveRows = true;
    } else if (arg == "--cols") {
      shape.cols = *number;
      haveCols = true;
    } else {
      shape.seed = *number;
    }
  }
  if (!haveRows || !haveCols || out.empty()) return usageError("--rows, --cols and --out are required");

  // Binary mode keeps the line ends as generated on platforms that translate them in text mode.
  std::FILE* file = std::fopen(out.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "gen_matrix: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  bool ok = true;
  // The callback returns nothing, so it cannot stop the generator; after a failed write it drops
  // the rest.
  colbin_bench::writeSyntheticMatrix(shape, [&](const char* data, std::size_t size) {
    if (ok && std::fwrite(data, 1, size, file) != size) ok = false;
  });
  // Buffered bytes may be written only now, so a full disk can first show up here.
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "gen_matrix: writing %s failed: %s\n", out.c_str(), std::strerror(errno));
    // Without this a truncated matrix would stay behind under the requested name.
    std::remove(out.c_str());
    return 1;
  }
  return 0;
}
