// The Matrix Market coordinate format as a sparse matrix: a banner
// ("%%MatrixMarket matrix coordinate integer general"), comment lines
// starting with '%', a size line "rows cols entries", then one entry a line,
// "row col value" from 1 ("row col" for a pattern matrix, whose entries count
// 1), in any order. Fields integer, real (every value a whole number) and
// pattern, symmetry general; the banner's words in any case. Blank lines are
// passed over. Rows are genes and columns cells, as 10x writes them.
#pragma once

#include <memory>
#include <string_view>

#include "binning/byte_io.h"
#include "binning/sparse_matrix.h"

namespace colbin {

// Whether `firstLine` is a Matrix Market banner, of any kind (an unsupported
// one fails with its reason when the matrix is read).
bool announcesMatrixMarket(std::string_view firstLine);

// The matrix whose banner is `firstLine` and whose size line and entries are
// in `ahead`, then `text`, its names from `companions`.
std::unique_ptr<SparseMatrix> openMatrixMarket(std::string_view firstLine, std::string_view ahead, ByteSource& text,
                                               const MatrixCompanions& companions);

}  // namespace colbin
