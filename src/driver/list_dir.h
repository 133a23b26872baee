// The directory listing: the inputs of a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binning/io_error.h"
#include "platform/files.h"

namespace colbin {

// The files a matrix input that is not line text takes besides its own (see
// sparse_inputs.h): the names files found beside a Matrix Market file, or a
// 10x folder's.
struct SparseFiles {
  bool folder = false;     // a 10x folder: the input's systemPath is its matrix file
  std::string matrixName;  // the matrix file's name in the folder (a folder only)
  // The names files, by their names as messages tell them (empty: none)
  // and the paths file calls take.
  std::string cellsName, cellsSystemPath;
  std::string genesName, genesSystemPath;
};

struct Input {
  std::string name;                    // the entry's name, as listed
  std::string path;                    // dirPth + PthSep + name, the `listfile`
  std::optional<platform::FileId> id;  // the file it leads to, when there is one
  // The path every file call takes (see platform::systemDirectory): `path`
  // itself on POSIX, the extended-length form on Windows.
  std::string systemPath;
  std::optional<std::uint64_t> regularSize;  // its size at listing time, when it is a regular file
  // A 10x folder, or a file named as a Matrix Market file (.mtx, .mtx.gz).
  std::optional<SparseFiles> sparse;
  // The listed path of the Matrix Market file this file holds the names of
  // (empty: none): passed over, it is read as that matrix's names.
  std::string namesOf;
};

// Every entry of `dirPth` that is not itself a directory (a link to a
// directory is listed), and every subfolder that is a 10x folder (see
// sparse_inputs.h), sorted by name as bytes, each with the identity (and
// the size, for a regular file) of the file it leads to at listing time. `dirPth` is used unchanged in the
// printed paths; the listing and the identities go through its system form.
Result<std::vector<Input>> ListDir(const std::string& dirPth);

}  // namespace colbin
