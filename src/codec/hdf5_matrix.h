// Count matrices in HDF5 files: Cell Ranger's 10x `.h5` (the `matrix`
// group, or the older one group per genome) and AnnData's `.h5ad`. A file is
// told by its content, never its name: the HDF5 signature, then the groups
// it holds. Opening it reads its names (gene IDs, the rows in file order;
// cell names, the columns) and the pointer array of its entry lists; the
// entries are read later, for the cells the bins drew only where the file
// keeps one entry list per cell (10x, AnnData CSR) or one row per cell
// (AnnData dense `X`), or streamed in bounded chunks where it does not
// (AnnData CSC).
//
// No HDF5 type appears here, so the rest of the program builds without the
// library; a build without it (Windows) has an `open` that says it reads no
// HDF5 files. Every failure is an `IoError` naming the dataset and what is
// wrong with it; HDF5's own printing of errors is silenced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binning/io_error.h"

namespace colbin::codec {

enum class Hdf5Layout {
  TenX,          // Cell Ranger 3 and later: matrix/{data,indices,indptr,shape,barcodes,features/id}
  TenXGenome,    // Cell Ranger 2: GENOME/{data,indices,indptr,shape,barcodes,genes,gene_names}
  AnnDataCsr,    // .h5ad, the chosen matrix a csr_matrix group (cells x genes)
  AnnDataCsc,    // .h5ad, a csc_matrix group
  AnnDataDense,  // .h5ad, a two-dimensional dataset (cells x genes)
};

// One stored value of a drawn cell: its gene (row, from 0), its cell (column
// in the file, from 0), the cell's place in the list of drawn cells, and the
// value, a whole number.
struct MatrixEntry {
  std::int64_t gene;
  std::int64_t cell;
  std::size_t drawn;
  std::int64_t value;
};

// Takes the entries of the drawn cells as they are read: per cell in cell
// order where the file keeps a list per cell, in file order otherwise; the
// entries of a call are valid during the call only. Zeros stored in the
// file may be handed over too.
class MatrixEntrySink {
 public:
  virtual ~MatrixEntrySink() = default;
  virtual void take(std::span<const MatrixEntry> entries) = 0;
};

class Hdf5Matrix {
 public:
  // At most this many entries (or dense values) are read at once.
  static constexpr std::size_t kChunkEntries = std::size_t{1} << 20;

  // Whether this build reads HDF5 files at all.
  static bool available();

  // Opens the matrix at `path` (the name the system takes). `layer` chooses
  // the counts of an .h5ad: empty for `X`, "raw" for `raw/X` (with the gene
  // names of `raw/var`), NAME for `layers/NAME`; a 10x file takes no layer.
  // Fails (op "open" or "read") when the file is no HDF5 file, holds neither
  // layout, or its names, shape or pointers are wrong.
  static Result<std::unique_ptr<Hdf5Matrix>> open(const std::string& path, std::string_view layer = {});

  virtual ~Hdf5Matrix() = default;

  virtual Hdf5Layout layout() const = 0;
  // The matrix read, as the file names it: "matrix", "GRCh38", "X",
  // "layers/counts", "raw/X".
  virtual const std::string& dataset() const = 0;
  std::int64_t genes() const { return static_cast<std::int64_t>(geneIds().size()); }
  std::int64_t cells() const { return static_cast<std::int64_t>(cellNames().size()); }
  // The rows: gene IDs (10x features/id or genes; the var index of an .h5ad).
  virtual const std::vector<std::string>& geneIds() const = 0;
  // The gene symbols of a 10x file (features/name or gene_names); empty for
  // an .h5ad.
  virtual const std::vector<std::string>& geneNames() const = 0;
  // The columns: 10x barcodes, or the obs index of an .h5ad.
  virtual const std::vector<std::string>& cellNames() const = 0;
  // The layers an .h5ad holds, as `layer` names them ("raw" among them when
  // the file has raw/X); empty for a 10x file.
  virtual const std::vector<std::string>& layers() const = 0;

  // Hands `sink` the entries of the cells `drawn` (ascending, distinct,
  // below cells()). Fails naming the dataset on a read failure, an index
  // outside the shape, or the first value of a drawn cell that is not a
  // whole number (then the message lists the file's layers). At most
  // `chunkEntries` entries are handed over at once. Where readsChunkBytes(),
  // the chunks are undone on up to `threads` threads (the calling one
  // among them), and a few chunks are held each thread, beside the pointer
  // array; otherwise on the calling thread alone.
  virtual std::optional<IoError> readCells(std::span<const std::int64_t> drawn, MatrixEntrySink& sink,
                                           std::size_t chunkEntries = kChunkEntries, unsigned threads = 1) = 0;

  // Whether the drawn cells' entries are read from the bytes of the chunks
  // they lie in, inflated here rather than in the library: a layout of a
  // list per cell whose lists are stored in chunks with no filter but
  // deflate and shuffle. One process then reads the file on many threads.
  virtual bool readsChunkBytes() const = 0;
};

// What a build without HDF5 says of an HDF5 file.
inline constexpr std::string_view kNoHdf5 =
    "this build of colbin reads no HDF5 files (10x .h5, AnnData .h5ad); the Linux build does";

}  // namespace colbin::codec
