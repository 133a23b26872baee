// The command line: colbin [--seed S] [--manifest FILE] [--report FILE] [-o DIR] [--shard K/N] [-t N]
// [--progress | --no-progress] [--] DIR, options anywhere before "--", their
// values in getopt's spellings (--seed=S or --seed S, -tN or -t N).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "driver/shard.h"

namespace colbin {

struct Options {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::UsageError;
  std::string dirPth;                    // with Run
  std::optional<std::uint64_t> seed;     // with Run, when --seed was given
  std::optional<std::string> manifest;   // with Run, when --manifest was given
  std::optional<std::string> report;     // with Run, when --report was given
  std::optional<std::string> outputDir;  // with Run, when -o/--output-dir was given
  Shard shard;                           // with Run: the whole listing unless --shard was given
  std::optional<unsigned> threads;       // with Run, when -t/--threads was given: 1 to ParallelRows::kMaxThreads
  std::optional<bool> progress;          // with Run, when --progress (true) or --no-progress (false) was given
  std::string error;                     // with UsageError: what is wrong, in one line
};

// `args` are the arguments after the program's name.
Options parseOptions(const std::vector<std::string>& args);

// The help text (--help), ending with a line feed.
std::string usageText();

// What a usage error prints on standard error: `why` and where to read more,
// two lines, not the whole help.
std::string usageErrorText(const std::string& why);

}  // namespace colbin
