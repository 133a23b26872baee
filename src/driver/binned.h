// What binning an input leaves for its turn to come.
#pragma once

#include "platform/files.h"

namespace colbin {

// The output's temporary file, whether it was made, and whether a write to
// it failed.
struct Binned {
  platform::OutputFile outputfile;
  bool haveOutput = false;
  bool writeFailed = false;
};

}  // namespace colbin
