// HDF5 count matrices (codec/hdf5_matrix.h) as sparse matrices of the
// binning core (binning/sparse_matrix.h): a format of the driver's table of
// sparse formats, told by the HDF5 signature the input starts with and read
// by its path, only the cells the bins drew.
#pragma once

#include <memory>
#include <string_view>

#include "binning/sparse_matrix.h"

namespace colbin::codec {

// Whether the decoded first line of an input is that of an HDF5 file: the
// signature "\x89HDF\r\n\x1a\n" makes its first line "\x89HDF" once its
// line end is trimmed.
bool announcesHdf5(std::string_view firstLine);

// The matrix of the HDF5 file at `companions.systemPath`, its counts those
// of `companions.layer` (see Hdf5Matrix::open); the decoded stream is not
// read. Any failure, a file that is neither layout among them, is the read
// failure of the input.
std::unique_ptr<SparseMatrix> openHdf5(std::string_view firstLine, std::string_view ahead, ByteSource& text,
                                       const MatrixCompanions& companions);

}  // namespace colbin::codec
