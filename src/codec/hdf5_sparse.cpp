/*
 * Adapts an Hdf5Matrix to the core's SparseMatrix interface. openHdf5 only builds the adapter;
 * size() opens the file by its path and must succeed before names or entries are asked for, since
 * those go through the matrix it stores. entries() then passes each chunk through EntriesOn to the
 * core's sink.
 */
#include "codec/hdf5_sparse.h"

#include <utility>

#include "codec/hdf5_matrix.h"
#include "codec/sparse_layout.h"

namespace colbin::codec {

namespace {

// The drawn cells' entries, handed on as the core's entries.
class EntriesOn final : public MatrixEntrySink {
 public:
  explicit EntriesOn(EntrySink& sink) : sink_(sink) {}
  void take(std::span<const MatrixEntry> entries) override {
    // The entry's place among the drawn cells is dropped here; zeros stored in the file may pass
    // through.
    for (const MatrixEntry& e : entries) sink_.entry(e.gene, e.cell, e.value);
  }

 private:
  EntrySink& sink_;
};

class Hdf5Sparse final : public SparseMatrix {
 public:
  explicit Hdf5Sparse(const MatrixCompanions& companions) : companions_(companions) {}

  Result<Size> size() override {
    Result<std::unique_ptr<Hdf5Matrix>> opened = Hdf5Matrix::open(companions_.systemPath, companions_.layer);
    if (!opened.ok()) return Result<Size>::failure(opened.error->op, opened.error->description);
    matrix_ = std::move(opened.value);
    return Result<Size>{Size{matrix_->genes(), matrix_->cells()}, std::nullopt};
  }
  Result<std::vector<std::string>> columnNames() override {
    return Result<std::vector<std::string>>{matrix_->cellNames(), std::nullopt};
  }
  Result<std::vector<std::string>> rowLabels() override {
    return Result<std::vector<std::string>>{matrix_->geneIds(), std::nullopt};
  }
  std::optional<IoError> entries(EntrySink& sink) override {
    EntriesOn on(sink);
    // Chunk size and thread count keep their defaults, so the calling thread does all the reading.
    return matrix_->readCells(sink.drawnColumns(), on);
  }

 private:
  // Held by reference and read only in size(), so the caller's object must live until then.
  const MatrixCompanions& companions_;
  // Null until size() succeeds.
  std::unique_ptr<Hdf5Matrix> matrix_;
};

}  // namespace

bool announcesHdf5(std::string_view firstLine) { return firstLine == kHdf5Signature.substr(0, 4); }

std::unique_ptr<SparseMatrix> openHdf5(std::string_view firstLine, std::string_view ahead, ByteSource& text,
                                       const MatrixCompanions& companions) {
  static_cast<void>(firstLine);
  static_cast<void>(ahead);
  static_cast<void>(text);
  return std::make_unique<Hdf5Sparse>(companions);
}

}  // namespace colbin::codec
