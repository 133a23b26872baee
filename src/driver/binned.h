// What binning an input leaves for its turn to come.
#pragma once

#include <cstdint>
#include <optional>

#include "binning/io_error.h"
#include "platform/files.h"

namespace colbin {

// The output's temporary file, whether it was made, and whether a write to
// it failed.
struct Binned {
  // Why the output cannot be made, when that is known before it is tried.
  std::optional<IoError> refused;
  platform::OutputFile outputfile;
  bool haveOutput = false;
  bool writeFailed = false;
  std::optional<std::int64_t> rows;  // the data rows read, once the input was opened
  // Read ahead of its turn, its output would be rewritten into the
  // earlier output, which waits for the rules asked at its turn: it was
  // left unread, to be read then.
  bool atTurn = false;
};

}  // namespace colbin
