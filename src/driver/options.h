// The command line: colbin [--seed S] [--bins N] [--bin-size K] [--disjoint]
// [--manifest FILE] [--report FILE] [-o DIR] [--shard K/N] [-t N]
// [--progress | --no-progress] [--] DIR, options anywhere before "--", their
// values in getopt's spellings (--seed=S or --seed S, -tN or -t N).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/run_options.h"

namespace colbin {

struct Options {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::UsageError;
  std::string dirPth;                   // with Run
  RunOptions run;                       // with Run: what the batch loop is given as it is
  std::optional<std::string> manifest;  // with Run, when --manifest was given
  std::optional<std::string> report;    // with Run, when --report was given
  std::optional<unsigned> threads;      // with Run, when -t/--threads was given: 1 to ParallelRows::kMaxThreads
  std::optional<bool> progress;         // with Run, when --progress (true) or --no-progress (false) was given
  std::string error;                    // with UsageError: what is wrong, in one line
};

// One option of the command line: everything the parser, the help, the
// manual page and the bash completion say about it (the last two are made
// from this table when colbin is built: tools/generate.cpp).
struct OptionSpec {
  // What the bash completion offers for the option's value: nothing (a
  // number it cannot guess), a file, a directory, thread counts; Flag for
  // an option without a value.
  enum class Completion { Flag, None, File, Directory, Threads };
  std::string_view longName;   // without its "--"
  char shortName;              // '\0' when none
  std::string_view valueName;  // in the help and the manual page; empty for a flag
  std::string_view missing;    // what "needs" says when the value is missing: "a value", "a file"
  bool emptyIsMissing;         // an empty value is refused as missing (an empty name names nothing)
  Completion completion;
  // Its description in --help, lines without their indent; empty for a flag
  // described with the option before it ("--progress, --no-progress").
  std::string help;
  // Its entry in the manual page's OPTIONS (roff), the lines after the
  // term, which is made from the names and the value's name; empty as for
  // the help.
  std::string_view manual;
  // Takes the value ("" for a flag) into the parser's state: the usage
  // error when it is refused.
  std::optional<std::string> (*take)(void* parsed, const std::string& value);
};

// Every option, in the order of the help.
const std::vector<OptionSpec>& optionTable();

// `args` are the arguments after the program's name.
Options parseOptions(const std::vector<std::string>& args);

// The help text (--help), ending with a line feed.
std::string usageText();

// What a usage error prints on standard error: `why` and where to read more,
// two lines, not the whole help.
std::string usageErrorText(const std::string& why);

}  // namespace colbin
