#include "driver/options.h"

#include <string_view>

#include "binning/parallel_rows.h"

namespace colbin {

namespace {

// A whole number in decimal from 0 to 2^64 - 1, such as a seed.
std::optional<std::uint64_t> parseWhole(std::string_view text) {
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

// A shard is K/N: two whole numbers, N at least 1 and K from 0 to N - 1.
std::optional<Shard> parseShard(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::optional<std::uint64_t> index = parseWhole(text.substr(0, slash));
  const std::optional<std::uint64_t> count = parseWhole(text.substr(slash + 1));
  if (!index || !count || *index >= *count) return std::nullopt;
  return Shard{*index, *count};
}

// The value of an option that takes one, in the spellings of getopt:
// "--name=VALUE", "--name VALUE", and for a short name "-x VALUE" and
// "-xVALUE". The next argument is the value whatever it holds, as with
// getopt: "-t -1" gives "-1", refused as a count rather than taken as an
// option.
enum class Valued { No, Taken, Missing };

Valued takeValue(const std::vector<std::string>& args, std::size_t& i, std::string_view longName, char shortName,
                 std::string& value) {
  const std::string_view arg = args[i];
  bool attached = false;
  if (arg.size() > 2 && arg.substr(0, 2) == "--" && arg.substr(2, longName.size()) == longName) {
    const std::string_view rest = arg.substr(2 + longName.size());
    if (!rest.empty() && rest[0] != '=') return Valued::No;
    attached = !rest.empty();
    if (attached) value = rest.substr(1);
  } else if (shortName != '\0' && arg.size() >= 2 && arg[0] == '-' && arg[1] == shortName) {
    attached = arg.size() > 2;
    if (attached) value = arg.substr(2);
  } else {
    return Valued::No;
  }
  if (attached) return Valued::Taken;
  if (i + 1 == args.size()) return Valued::Missing;
  value = args[++i];
  return Valued::Taken;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& args) {
  Options options;
  std::vector<std::string> operands;
  bool optionsEnded = false;  // after "--", every argument is an operand
  bool shardGiven = false;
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
    if (arg == "--progress" || arg == "--no-progress") {
      options.progress = arg == "--progress";
      continue;
    }
    std::string value;
    Valued valued = takeValue(args, i, "seed", '\0', value);
    if (valued == Valued::Taken) {
      options.seed = parseWhole(value);
      if (!options.seed) {
        options.error = "--seed takes a whole number from 0 to 18446744073709551615, not \"" + value + "\"";
        return options;
      }
      continue;
    }
    if (valued == Valued::Missing) {
      options.error = "--seed needs a value";
      return options;
    }
    valued = takeValue(args, i, "manifest", '\0', value);
    if (valued == Valued::Taken && !value.empty()) {
      options.manifest = value;
      continue;
    }
    if (valued != Valued::No) {  // no file, or an empty name, which names none
      options.error = "--manifest needs a file";
      return options;
    }
    valued = takeValue(args, i, "report", '\0', value);
    if (valued == Valued::Taken && !value.empty()) {
      options.report = value;
      continue;
    }
    if (valued != Valued::No) {  // no file, or an empty name, which names none
      options.error = "--report needs a file";
      return options;
    }
    valued = takeValue(args, i, "output-dir", 'o', value);
    if (valued == Valued::Taken && !value.empty()) {
      options.outputDir = value;
      continue;
    }
    if (valued != Valued::No) {
      // No directory, or an empty name, which names none.
      options.error = (arg.rfind("--", 0) == 0 ? "--output-dir" : "-o") + std::string(" needs a directory");
      return options;
    }
    valued = takeValue(args, i, "shard", '\0', value);
    if (valued == Valued::Taken) {
      const std::optional<Shard> shard = parseShard(value);
      if (!shard) {
        options.error = "--shard takes K/N, whole numbers with K from 0 to N - 1, not \"" + value + "\"";
        return options;
      }
      options.shard = *shard;
      shardGiven = true;
      continue;
    }
    if (valued == Valued::Missing) {
      options.error = "--shard needs a value";
      return options;
    }
    valued = takeValue(args, i, "threads", 't', value);
    if (valued == Valued::Taken) {
      options.threads = parseThreads(value);
      if (!options.threads) {
        options.error = "--threads takes a whole number from 1 to " + std::to_string(ParallelRows::kMaxThreads) +
                        ", not \"" + value + "\"";
        return options;
      }
      continue;
    }
    if (valued == Valued::Missing) {
      options.error = arg + " needs a value";
      return options;
    }
    options.error = "unknown option " + arg;
    return options;
  }
  if (operands.empty()) {
    options.error = "missing DIR, the directory of matrices to bin";
    return options;
  }
  if (operands.size() > 1) {
    options.error = "one directory only, not \"" + operands[0] + "\" and \"" + operands[1] + "\"";
    return options;
  }
  if (shardGiven && !options.outputDir) {
    // Beside the inputs, the outputs of the jobs that run first become
    // inputs of those that list DIR after them.
    options.error = "--shard needs -o DIR, a directory for the outputs other than the inputs' own";
    return options;
  }
  options.action = Options::Action::Run;
  options.dirPth = operands[0];
  return options;
}

std::string usageErrorText(const std::string& why) {
  return "colbin: " + why + "\nTry 'colbin --help' for more information.\n";
}

std::string usageText() {
  return std::string(
             "usage: colbin [--seed S] [--manifest FILE] [-o DIR] [--shard K/N] [-t N]\n"
             "              [--progress | --no-progress] [--] DIR\n") +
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
         "              name. A FILE ending in \".gz\" is written gzip-compressed.\n"
         "              Inside DIR, a FILE whose name holds \".txt\" would be\n"
         "              read as a matrix by the next run (this run skips it)\n"
         "  --report FILE  also write FILE, a JSON Lines report of the run\n"
         "  -o, --output-dir DIR\n"
         "              write the outputs into DIR (made if missing, one level)\n"
         "              instead of beside their inputs, under the same names;\n"
         "              the inputs' directory is then only read\n"
         "  --shard K/N\n"
         "              bin only the inputs that fall to job K of N (dealt by a\n"
         "              hash of each output name): N jobs with K from 0 to N - 1\n"
         "              share DIR. Needs -o with a directory other than DIR.\n"
         "              With --seed they write what one run would, each a\n"
         "              manifest of its own inputs' rows\n"
         "  -t, --threads N\n"
         "              write rows on N threads (1 to " +
         std::to_string(ParallelRows::kMaxThreads) +
         "; by default, as many as\n"
         "              the processors this process may run on)\n"
         "  --progress, --no-progress\n"
         "              show, or do not show, a progress line on standard error while\n"
         "              a long file is read (by default: when it is a terminal)\n"
         "  -h, --help  show this text\n"
         "  --version   show the version, the kernel set and the compression in use\n"
         "\n"
         "A value follows its option as the next argument or joined to it:\n"
         "--seed=S, --manifest=FILE, --threads=N, -tN, --output-dir=DIR, -oDIR,\n"
         "--shard=K/N. Options may come after DIR;\n"
         "\"--\" ends them, for a DIR whose name starts with \"-\".\n"
         "\n"
         "Environment: COLBIN_KERNELS=NAME scans lines with the kernel set NAME\n"
         "(scalar, sse2, avx2, avx512) instead of the best this CPU runs.\n"
         "\n"
         "Exit status: 0 when the run reported no failure, 1 when it reported one,\n"
         "2 for a usage error.\n";
}

}  // namespace colbin
