#include "driver/options.h"

#include "binning/parallel_rows.h"

namespace colbin {

namespace {

// A seed is a decimal number from 0 to 2^64 - 1.
std::optional<std::uint64_t> parseSeed(const std::string& text) {
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// A thread count is a decimal number from 1 to ParallelRows::kMaxThreads.
std::optional<unsigned> parseThreads(const std::string& text) {
  if (text.empty() || text.size() > std::to_string(ParallelRows::kMaxThreads).size()) return std::nullopt;
  unsigned v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v < 1 || v > ParallelRows::kMaxThreads) return std::nullopt;
  return v;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> operands;
  bool optionsEnded = false;  // after "--", every argument is an operand
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      operands.push_back(arg);  // "-" alone is an operand, as is ""
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") {
      options.action = Options::Action::Help;
      return options;
    }
    if (arg == "--version") {
      options.action = Options::Action::Version;
      return options;
    }
    if (arg == "--seed" || arg.rfind("--seed=", 0) == 0) {
      std::string value;
      if (arg == "--seed") {
        if (i + 1 == args.size()) {
          options.error = "--seed needs a value";
          return options;
        }
        value = args[++i];
      } else {
        value = arg.substr(7);
      }
      options.seed = parseSeed(value);
      if (!options.seed) {
        options.error = "--seed takes a whole number from 0 to 18446744073709551615, not \"" + value + "\"";
        return options;
      }
      continue;
    }
    if (arg == "--manifest" || arg.rfind("--manifest=", 0) == 0) {
      if (arg == "--manifest") {
        if (i + 1 == args.size()) {
          options.error = "--manifest needs a file";
          return options;
        }
        options.manifest = args[++i];
      } else {
        options.manifest = arg.substr(11);
      }
      continue;
    }
    if (arg == "-t" || arg == "--threads" || arg.rfind("--threads=", 0) == 0) {
      std::string value;
      if (arg == "-t" || arg == "--threads") {
        if (i + 1 == args.size()) {
          options.error = arg + " needs a value";
          return options;
        }
        value = args[++i];
      } else {
        value = arg.substr(10);
      }
      options.threads = parseThreads(value);
      if (!options.threads) {
        options.error = "--threads takes a whole number from 1 to " + std::to_string(ParallelRows::kMaxThreads) +
                        ", not \"" + value + "\"";
        return options;
      }
      continue;
    }
    if (arg == "--progress" || arg == "--no-progress") {
      options.progress = arg == "--progress";
      continue;
    }
    options.error = "unknown option " + arg;
    return options;
  }
  if (operands.empty()) return options;  // no directory: usage
  if (operands.size() > 1) {
    options.error = "one directory only, not \"" + operands[0] + "\" and \"" + operands[1] + "\"";
    return options;
  }
  options.action = Options::Action::Run;
  options.dirPth = operands[0];
  return options;
}

std::string usageText() {
  return std::string("usage: colbin [--seed S] [--manifest FILE] [-t N] [--progress | --no-progress] [--] DIR\n") +
         "\n"
         "For every file in DIR (a tab-separated count matrix: a header of column\n"
         "names, then rows of a label and integer counts), draws 100 bins of 10\n"
         "random column positions and writes the per-row bin sums beside it, the\n"
         "name's \".txt\" replaced by \".bin.txt\". The account of the run, bins\n"
         "included, goes to standard output.\n"
         "\n"
         "  --seed S    draw the bins reproducibly from S (0 to 18446744073709551615):\n"
         "              the same seed gives the same bins for the same file name\n"
         "  --manifest FILE\n"
         "              also write FILE, a tab-separated table with a row for every\n"
         "              position of every bin drawn: file, bin, position, column\n"
         "              name. Inside DIR, a FILE whose name holds \".txt\" would be\n"
         "              read as a matrix by the next run (this run skips it)\n"
         "  -t, --threads N\n"
         "              write rows on N threads (1 to " +
         std::to_string(ParallelRows::kMaxThreads) +
         "; by default, as many as\n"
         "              the processors this process may run on)\n"
         "  --progress, --no-progress\n"
         "              show, or do not show, a progress line on standard error while\n"
         "              a long file is read (by default: when it is a terminal)\n"
         "  --help      show this text\n"
         "  --version   show the version, the kernel set and the compression in use\n"
         "\n"
         "Exit status: 0 when the run reported no failure, 1 when it reported one,\n"
         "2 for a usage error.\n";
}

}  // namespace colbin
