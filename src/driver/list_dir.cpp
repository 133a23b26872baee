/*
 * Lists a directory in byte order of names and resolves each entry that is not a directory to the
 * file it leads to. Subdirectories are set aside by name and go, with the list of files, to
 * findSparseInputs at the end.
 */
#include "driver/list_dir.h"

#include <algorithm>

#include "driver/sparse_inputs.h"

namespace colbin {

Result<std::vector<Input>> ListDir(const std::string& dirPth) {
  Result<std::vector<Input>> files;
  const std::string systemDir = platform::systemDirectory(dirPth);
  Result<std::vector<platform::DirEntry>> dir = platform::readDirectory(systemDir);
  if (!dir.ok()) {
    files.error = std::move(dir.error);
    return files;
  }
  // std::string compares its chars as unsigned bytes: UTF-8 code-point order.
  std::sort(dir.value.begin(), dir.value.end(),
            [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
  std::vector<std::string> folders;
  for (platform::DirEntry& fi : dir.value) {
    if (fi.isDirectory) {
      folders.push_back(std::move(fi.name));
      continue;
    }
    // Both paths are built here because push_back below moves the name out of fi.
    std::string path = dirPth + std::string(platform::PthSep) + fi.name;
    std::string systemPath = platform::systemPathIn(systemDir, fi.name);
    // An entry that leads to no file, such as a dangling link, is still listed, with neither
    // identity nor size.
    const std::optional<platform::FileStatus> status = platform::fileStatusOf(systemPath);
    std::optional<platform::FileId> id;
    std::optional<std::uint64_t> regularSize;
    if (status) {
      id = status->id;
      regularSize = status->regularSize;
    }
    files.value.push_back({std::move(fi.name), std::move(path), id, std::move(systemPath), regularSize, {}, {}});
  }
  findSparseInputs(dirPth, systemDir, folders, files.value);
  return files;
}

}  // namespace colbin
