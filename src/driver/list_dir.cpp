#include "driver/list_dir.h"

#include <algorithm>

#include "platform/files.h"

namespace colbin {

DirList ListDir(const std::string& dirPth) {
  DirList result;
  platform::DirListing dir = platform::readDirectory(dirPth);
  if (!dir.ok) {
    result.err = dir.op + " " + dirPth + ": " + dir.description;
    return result;
  }
  // std::string compares its chars as unsigned bytes: UTF-8 code-point order.
  std::sort(dir.entries.begin(), dir.entries.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  for (const platform::DirEntry& fi : dir.entries) {
    if (fi.isDirectory) continue;
    result.files.push_back(dirPth + std::string(platform::PthSep) + fi.name);
  }
  return result;
}

}  // namespace colbin
