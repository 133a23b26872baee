// gen_mtx: writes a synthetic Matrix Market count matrix for the benchmarks.
//
//   gen_mtx --genes G --cells C [--permille P] [--seed S] --out PATH
//
// A "%%MatrixMarket matrix coordinate integer general" matrix of G genes
// (rows) x C cells (columns), each entry present with probability P / 1000
// (50: about 5 % non-zero), its count 1 to 5 with now and then a larger one,
// the entries sorted by cell and then gene, as Cell Ranger writes them. The
// same options always give the same bytes.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* kUsage = "usage: gen_mtx --genes G --cells C [--permille P] [--seed S] --out PATH\n";

std::optional<std::uint64_t> parseNumber(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

// splitmix64: small, fast, and the same everywhere.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t genes = 0, cells = 0, permille = 50, seed = 1;
  std::string out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    const std::string_view value = argv[i + 1];
    if (arg == "--out") {
      out = value;
      continue;
    }
    const auto number = parseNumber(value);
    if (!number) {
      std::fprintf(stderr, "gen_mtx: %s takes a whole number\n%s", argv[i], kUsage);
      return 2;
    }
    if (arg == "--genes") {
      genes = *number;
    } else if (arg == "--cells") {
      cells = *number;
    } else if (arg == "--permille") {
      permille = *number;
    } else if (arg == "--seed") {
      seed = *number;
    } else {
      std::fprintf(stderr, "gen_mtx: unknown argument %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  if (genes == 0 || cells == 0 || out.empty() || argc % 2 == 0) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The entries are drawn twice with the same generator: once to count them
  // for the size line, once to write them.
  const std::uint64_t threshold = permille * (UINT64_MAX / 1000);
  auto forEach = [&](auto&& entry) {
    Rng rng{seed};
    for (std::uint64_t c = 1; c <= cells; ++c) {
      for (std::uint64_t g = 1; g <= genes; ++g) {
        const std::uint64_t r = rng.next();
        if (r < threshold) entry(g, c, r);
      }
    }
  };
  std::uint64_t entries = 0;
  forEach([&](std::uint64_t, std::uint64_t, std::uint64_t) { ++entries; });

  std::FILE* file = std::fopen(out.c_str(), "wb");
  if (file == nullptr) {
    std::fprintf(stderr, "gen_mtx: cannot create %s: %s\n", out.c_str(), std::strerror(errno));
    return 1;
  }
  std::fprintf(file, "%%%%MatrixMarket matrix coordinate integer general\n%%metadata_json: {}\n%llu %llu %llu\n",
               static_cast<unsigned long long>(genes), static_cast<unsigned long long>(cells),
               static_cast<unsigned long long>(entries));
  std::vector<char> buffer;
  buffer.reserve(1 << 20);
  bool ok = true;
  forEach([&](std::uint64_t g, std::uint64_t c, std::uint64_t r) {
    const std::uint64_t low = r % 100;
    const std::uint64_t count = low < 90 ? 1 + low % 5 : 6 + (r >> 32) % 200;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%llu %llu %llu\n", static_cast<unsigned long long>(g),
                                static_cast<unsigned long long>(c), static_cast<unsigned long long>(count));
    buffer.insert(buffer.end(), line, line + n);
    if (buffer.size() >= (1 << 20) - 64) {
      ok = ok && std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
      buffer.clear();
    }
  });
  ok = ok && std::fwrite(buffer.data(), 1, buffer.size(), file) == buffer.size();
  if (std::fclose(file) != 0) ok = false;
  if (!ok) {
    std::fprintf(stderr, "gen_mtx: writing %s failed: %s\n", out.c_str(), std::strerror(errno));
    std::remove(out.c_str());
    return 1;
  }
  return 0;
}
