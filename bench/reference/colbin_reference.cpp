// colbin_reference: the straightforward way to write colbin, kept as the
// baseline the benchmarks compare colbin with.
//
//   colbin_reference --seed S DIR
//
// It does what colbin does for a directory of matrices, the way one would
// write it first: std::getline per line, every field split into its own
// std::string, counts parsed with strtoll, sums written with std::ofstream's
// operator<<, and a std::this_thread::sleep_for(1 ns) after each bin. The bins
// come from colbin's own sampler with the same seeds, so for the same seed its
// output files and its account are byte for byte those of colbin.
//
// Not a second implementation to maintain: it handles the batch over one
// directory and the failures a benchmark could meet, nothing more.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "binning/bin_table.h"
#include "binning/rng.h"
#include "binning/seeds.h"

namespace {

constexpr std::int64_t kBins = 100;
constexpr std::int64_t kPerBin = 10;

std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    if (tab == std::string::npos) {
      fields.push_back(line.substr(start));
      return fields;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

void stripLineEnds(std::string& line) {
  const std::size_t first = line.find_first_not_of("\r\n");
  if (first == std::string::npos) {
    line.clear();
    return;
  }
  const std::size_t last = line.find_last_not_of("\r\n");
  line = line.substr(first, last - first + 1);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A count: an optional sign and digits, else 0; out of range saturates. A
// field whose leading digits alone exceed 2^64 - 1 is the bound of its sign
// whatever follows them.
std::int64_t parseCount(const std::string& field) {
  std::size_t i = 0;
  const bool negative = !field.empty() && field[0] == '-';
  if (!field.empty() && (field[0] == '+' || field[0] == '-')) i = 1;
  std::size_t digitsEnd = i;
  while (digitsEnd < field.size() && isDigit(field[digitsEnd])) ++digitsEnd;
  if (digitsEnd == i) return 0;
  if (digitsEnd < field.size()) {
    const std::string digits = field.substr(i, digitsEnd - i);
    errno = 0;
    std::strtoull(digits.c_str(), nullptr, 10);
    if (errno == ERANGE) {
      return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    }
    return 0;
  }
  // strtoll saturates to the bound of the sign on overflow.
  return std::strtoll(field.c_str(), nullptr, 10);
}

std::string outputPathFor(const std::string& path) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = path.find(".txt", from);
    if (at == std::string::npos) break;
    out += path.substr(from, at - from) + ".bin.txt";
    from = at + 4;
  }
  return out + path.substr(from);
}

struct FileReport {
  std::int64_t shortLines = 0;
  std::int64_t firstShortLine = 0;
};

FileReport binFile(std::ifstream& in, std::ofstream& out, colbin::SeedSource& seeds) {
  FileReport report;
  std::vector<std::vector<std::int64_t>> bins(kBins + 1);
  std::int64_t flag = 0;
  std::string line;
  while (std::getline(in, line)) {
    stripLineEnds(line);
    if (!line.empty()) {
      const std::vector<std::string> fields = splitTabs(line);
      if (flag == 0) {
        std::int64_t cols = 0;
        for (const std::string& f : fields) {
          if (!f.empty()) ++cols;
        }
        std::cout << fields.size() << " " << cols << "\n";
        out << fields[0] << '\t';
        for (std::int64_t n = 1; n <= kBins; ++n) {
          out << "bin" << n << '\t';
          bins[static_cast<std::size_t>(n)] = colbin::generateRandomNumber(1, cols - 1, kPerBin, seeds, n);
          std::cout << n << " [";
          for (std::size_t k = 0; k < bins[static_cast<std::size_t>(n)].size(); ++k) {
            if (k > 0) std::cout << " ";
            std::cout << bins[static_cast<std::size_t>(n)][k];
          }
          std::cout << "]\n";
          std::this_thread::sleep_for(std::chrono::nanoseconds(1));
        }
        out << '\n';
      } else {
        bool shortLine = false;
        out << fields[0] << '\t';
        for (std::int64_t n = 1; n <= kBins; ++n) {
          std::uint64_t sum = 0;  // wraps around like a signed 64-bit sum
          for (const std::int64_t index : bins[static_cast<std::size_t>(n)]) {
            if (static_cast<std::size_t>(index) < fields.size()) {
              sum += static_cast<std::uint64_t>(parseCount(fields[static_cast<std::size_t>(index)]));
            } else {
              shortLine = true;
            }
          }
          out << static_cast<std::int64_t>(sum) << '\t';
        }
        out << '\n';
        if (shortLine) {
          if (report.shortLines == 0) report.firstShortLine = flag + 1;
          ++report.shortLines;
        }
      }
    }
    ++flag;
  }
  return report;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc != 4 || std::string(argv[1]) != "--seed") {
    std::cerr << "usage: colbin_reference --seed S DIR\n";
    return 2;
  }
  const std::uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  const std::string dir = argv[3];

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!fs::is_directory(it->symlink_status())) names.push_back(it->path().filename().string());
  }
  if (ec) {
    std::cout << "Error happened in the file listing step!:open " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(names.begin(), names.end());

  std::cout << "[";
  for (std::size_t i = 0; i < names.size(); ++i) std::cout << (i > 0 ? " " : "") << dir << "/" << names[i];
  std::cout << "]\n";

  int status = 0;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const std::string outPath = outputPathFor(path);
    if (outPath == path) {
      std::cout << "skipped " << path << ": its name holds no \".txt\", so the output would overwrite it\n";
      continue;
    }
    std::ofstream out(outPath, std::ios::binary | std::ios::trunc);
    if (!out) {
      std::cout << "创建文件错误 open " << outPath << ": " << std::strerror(errno) << "\n";
      status = 1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::cout << "打开" << path << "错误";
      status = 1;
      continue;
    }
    colbin::FixedSeeds seeds(seed);
    seeds.startFile(name);
    const FileReport report = binFile(in, out, seeds);
    if (report.shortLines > 0) {
      std::cout << path << ": " << report.shortLines << (report.shortLines == 1 ? " data line had" : " data lines had")
                << " fewer fields than the bins need (first at line " << report.firstShortLine
                << "); the missing fields were counted as 0\n";
    }
  }
  return status;
}
