// The directory listing: the input paths of a run.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace colbin {

struct DirList {
  std::vector<std::string> files;  // dirPth + PthSep + name, names in byte order
  std::optional<std::string> err;  // on failure: op, path, ": ", description
};

// Every entry of `dirPth` that is not itself a directory (a link to a
// directory is listed), sorted by name as bytes. `dirPth` is used unchanged.
DirList ListDir(const std::string& dirPth);

}  // namespace colbin
