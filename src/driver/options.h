// The command line: colbin [--seed S] [-t N] [--progress | --no-progress] [--] DIR [ignored ...]
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace colbin {

struct Options {
  enum class Action { Run, Help, Version, UsageError };
  Action action = Action::UsageError;
  std::string dirPth;                 // with Run
  std::optional<std::uint64_t> seed;  // with Run, when --seed was given
  std::string error;                  // with UsageError, when there is more to say than the usage
  std::optional<unsigned> threads;    // with Run, when -t/--threads was given
  std::optional<bool> progress;       // with Run, when --progress (true) or --no-progress (false) was given
};

// The most threads -t takes.
inline constexpr unsigned kMaxThreadsOption = 1024;

// `args` are the arguments after the program's name.
Options parseOptions(const std::vector<std::string>& args);

// The usage text, ending with a line feed.
std::string usageText();

}  // namespace colbin
