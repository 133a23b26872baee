/*
 * Works out which listed files and subfolders are sparse matrices, pairs each with the files that
 * name its cells and genes, and gives every input its output name. findSparseInputs does the
 * pairing by name alone and keeps the result in the input's `sparse` field, which outputNameOf and
 * companionsOf read later, so it has to run before them. No names file is opened at listing:
 * companionsOf only wraps the paths found in functions that open them when called. What a file's
 * content is gets decided separately, through the formats matrixFormats gives.
 */
#include "driver/sparse_inputs.h"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string_view>

#include "binning/matrix_market.h"
#include "codec/stream_stack.h"
#include "driver/hdf5_inputs.h"
#include "platform/files.h"

namespace colbin {

namespace {

constexpr std::string_view kOutputSuffix = ".bin.txt";

// The one registration of each sparse format an input may be.
constexpr std::array kMatrixFormats{
    SparseFormat{"Matrix Market", announcesMatrixMarket, openMatrixMarket},
    SparseFormat{"HDF5", announcesHdf5, openHdf5},
};

// The stem of a Matrix Market file's name, X of X.mtx or X.mtx.gz; none for
// any other name.
std::optional<std::string> mtxStem(std::string_view name) {
  for (const std::string_view suffix : {std::string_view(".mtx"), std::string_view(".mtx.gz")}) {
    // The strict comparison leaves out a file named just ".mtx", whose stem would be empty.
    if (name.size() > suffix.size() && name.ends_with(suffix))
      return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::nullopt;
}

// The stem of an HDF5 matrix's name, X of X.h5 or X.h5ad; none for any
// other name.
std::optional<std::string> hdf5Stem(std::string_view name) {
  for (const std::string_view suffix : {std::string_view(".h5"), std::string_view(".h5ad")}) {
    if (name.size() > suffix.size() && name.ends_with(suffix))
      return std::string(name.substr(0, name.size() - suffix.size()));
  }
  return std::nullopt;
}

// The first of `candidates` (each plain, then .gz) that `has`; empty when none.
template <class Has>
std::string firstOf(std::initializer_list<std::string> candidates, const Has& has) {
  for (const std::string& name : candidates) {
    // Both forms of one candidate are tried before the next candidate: with features.tsv.gz and
    // genes.tsv present, features.tsv.gz is chosen.
    for (const std::string& file : {name, name + ".gz"}) {
      if (has(file)) return file;
    }
  }
  return "";
}

}  // namespace

void findSparseInputs(const std::string& dirPth, const std::string& systemDir, const std::vector<std::string>& folders,
                      std::vector<Input>& inputs) {
  const std::string sep(platform::PthSep);
  // The Matrix Market files of DIR and their names files.
  std::set<std::string> names;
  for (const Input& input : inputs) names.insert(input.name);
  const auto listed = [&names](const std::string& file) { return names.contains(file); };
  for (Input& input : inputs) {
    // An HDF5 matrix's names are inside it; its output is plain text.
    if (hdf5Stem(input.name)) input.sparse = SparseFiles{};
    const std::optional<std::string> stem = mtxStem(input.name);
    if (!stem) continue;
    SparseFiles files;
    if (stem->ends_with("matrix")) {
      // 6 is the length of "matrix": the stem "GSM1_matrix" gives the prefix "GSM1_", and "matrix"
      // alone an empty one, so that plain barcodes.tsv is looked for.
      const std::string prefix = stem->substr(0, stem->size() - 6);
      files.cellsName = firstOf({prefix + "barcodes.tsv"}, listed);
      files.genesName = firstOf({prefix + "features.tsv", prefix + "genes.tsv"}, listed);
    } else {
      files.cellsName = firstOf({*stem + ".barcodes.tsv"}, listed);
      files.genesName = firstOf({*stem + ".features.tsv", *stem + ".genes.tsv"}, listed);
    }
    // A names file not found leaves both its name and its path empty; companionsOf tests the name
    // to tell.
    if (!files.cellsName.empty()) files.cellsSystemPath = platform::systemPathIn(systemDir, files.cellsName);
    if (!files.genesName.empty()) files.genesSystemPath = platform::systemPathIn(systemDir, files.genesName);
    input.sparse = std::move(files);
  }
  // This pass comes before the 10x folders are added: their names files are recorded by bare name
  // too, and a folder's "barcodes.tsv" would otherwise claim a file of that name in DIR. When
  // X.mtx and X.mtx.gz are both listed they find the same names files, and the later of the two in
  // the list is the one recorded.
  for (const Input& matrix : inputs) {
    if (!matrix.sparse) continue;
    for (Input& input : inputs) {
      if (input.name == matrix.sparse->cellsName || input.name == matrix.sparse->genesName) input.namesOf = matrix.path;
    }
  }

  // The 10x folders among the subfolders.
  bool added = false;
  for (const std::string& folder : folders) {
    const std::string systemFolder = platform::systemPathIn(systemDir, folder);
    const Result<std::vector<platform::DirEntry>> entries = platform::readDirectory(systemFolder);
    // A subfolder that cannot be read is passed over without an error, like one that holds no
    // matrix.
    if (!entries.ok()) continue;
    std::set<std::string> inFolder;
    for (const platform::DirEntry& entry : entries.value) {
      if (!entry.isDirectory) inFolder.insert(entry.name);
    }
    const auto has = [&inFolder](const std::string& file) { return inFolder.contains(file); };
    SparseFiles files;
    files.folder = true;
    files.matrixName = firstOf({"matrix.mtx"}, has);
    files.cellsName = firstOf({"barcodes.tsv"}, has);
    files.genesName = firstOf({"features.tsv", "genes.tsv"}, has);
    // Unlike an .mtx file, which may lack either names file, a folder counts as an input only with
    // all three.
    if (files.matrixName.empty() || files.cellsName.empty() || files.genesName.empty()) continue;
    files.cellsSystemPath = platform::systemPathIn(systemFolder, files.cellsName);
    files.genesSystemPath = platform::systemPathIn(systemFolder, files.genesName);
    Input input;
    input.name = folder;
    input.path = dirPth + sep + folder;
    // The input is named and shown as the folder, but its system path, and the id and size taken
    // below, are those of the matrix file inside.
    input.systemPath = platform::systemPathIn(systemFolder, files.matrixName);
    if (const std::optional<platform::FileStatus> status = platform::fileStatusOf(input.systemPath)) {
      input.id = status->id;
      input.regularSize = status->regularSize;
    }
    input.sparse = std::move(files);
    inputs.push_back(std::move(input));
    added = true;
  }
  // The folders were appended after the files, so the whole list is sorted again to bring them
  // into name order.
  if (added) {
    std::stable_sort(inputs.begin(), inputs.end(), [](const Input& a, const Input& b) { return a.name < b.name; });
  }
}

std::string outputNameOf(const Input& input) {
  // Tested first, so that a folder's name is kept whole: a 10x folder called a.mtx gives
  // a.mtx.bin.txt, not a.bin.txt.
  if (input.sparse && input.sparse->folder) return input.name + std::string(kOutputSuffix);
  if (const std::optional<std::string> stem = mtxStem(input.name)) return *stem + std::string(kOutputSuffix);
  if (const std::optional<std::string> stem = hdf5Stem(input.name)) return *stem + std::string(kOutputSuffix);
  return outputPathFor(input.name);
}

std::string outputPathOf(const Input& input) {
  // The listed path is the folder's path, a separator, then the name.
  const std::string_view folder = std::string_view(input.path).substr(0, input.path.size() - input.name.size());
  // This relies on the path ending with the name: "data/a.mtx" less the 5 characters of "a.mtx"
  // leaves "data/".
  return outputPathFor(folder) + outputNameOf(input);
}

namespace {

NamesFile namesFile(const std::string& name, const std::string& systemPath) {
  // The path is captured by value, since the function may be called after the input it came from
  // is gone.
  return NamesFile{name, [systemPath]() {
                     Result<std::unique_ptr<ByteSource>> opened;
                     auto file = std::make_shared<platform::InputFile>();
                     if (std::optional<IoError> err = file->open(systemPath)) {
                       opened.error = std::move(err);
                       return opened;
                     }
                     opened.value = std::make_unique<codec::InputStack>(std::move(file));
                     return opened;
                   }};
}

}  // namespace

MatrixCompanions companionsOf(const Input& input, const std::string& layer, unsigned readers, std::mutex* oneAtATime) {
  MatrixCompanions companions;
  companions.readers = readers;
  companions.oneAtATime = oneAtATime;
  companions.systemPath = input.systemPath;
  companions.layer = layer;
  // What is set above goes to every input, since a file with any name may turn out to hold a
  // matrix.
  if (!input.sparse) return companions;
  const SparseFiles& files = *input.sparse;
  if (!files.cellsName.empty()) companions.columns = namesFile(files.cellsName, files.cellsSystemPath);
  if (!files.genesName.empty()) companions.rows = namesFile(files.genesName, files.genesSystemPath);
  companions.matrixName = files.matrixName;
  return companions;
}

std::span<const SparseFormat> matrixFormats() { return kMatrixFormats; }

}  // namespace colbin
