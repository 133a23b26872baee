// The directory listing: the inputs of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binning/io_error.h"
#include "platform/files.h"

namespace colbin {

struct Input {
  std::string name;                    // the entry's name, as listed
  std::string path;                    // dirPth + PthSep + name, the `listfile`
  std::optional<platform::FileId> id;  // the file it leads to, when there is one
  // The path every file call takes (see platform::systemDirectory): `path`
  // itself on POSIX, the extended-length form on Windows.
  std::string systemPath;
  std::optional<std::uint64_t> regularSize;  // its size at listing time, when it is a regular file
};

// Every entry of `dirPth` that is not itself a directory (a link to a
// directory is listed), sorted by name as bytes, each with the identity (and
// the size, for a regular file) of the file it leads to at listing time. `dirPth` is used unchanged in the
// printed paths; the listing and the identities go through its system form.
Result<std::vector<Input>> ListDir(const std::string& dirPth);

}  // namespace colbin
