// HDF5 count matrices (codec/hdf5_matrix.h: 10x .h5, AnnData .h5ad) as
// sparse matrices of the core (binning/sparse_matrix.h): a row of the
// driver's table of sparse formats, told by the HDF5 signature the input
// starts with and read by its path, only the cells the bins drew.
//
// The HDF5 library is called in a process of its own (platform/
// worker_process.h), which hands the names and the drawn cells' entries
// over a pipe: a damaged file can make the library loop for ever (HDF5
// 1.10 on zeros in a global heap), and its reader that says nothing for
// kHdf5StallMillis is ended, the file's read failure; a crash inside the
// library is that file's failure too. Where the file keeps a list per cell
// in chunks of gzip and shuffle, its one process reads the drawn cells on
// `companions.readers` threads; where it keeps a list per cell otherwise,
// up to `companions.readers` such processes read runs of the drawn cells at
// once. One HDF5 file is read at a time.
#pragma once

#include <memory>
#include <string_view>

#include "binning/sparse_matrix.h"

namespace colbin {

// How long the process reading an HDF5 file may say nothing (while it
// opens the file and reads its names and pointers, or reads one chunk of
// entries) before it is taken to be stuck.
inline constexpr int kHdf5StallMillis = 20000;

// The one argument that starts this program as the reader of an HDF5 file
// for a run (platform::WorkerProcess::start), and what it then does:
// reads the request from standard input, says what it read on standard
// output; its exit status.
inline constexpr std::string_view kHdf5ReaderMode = "--reader-process-of-an-hdf5-file";
int hdf5ReaderMain();

// Whether the decoded first line of an input is that of an HDF5 file: the
// signature "\x89HDF\r\n\x1a\n" makes its first line "\x89HDF" once its
// line end is trimmed, or, behind a user block with no line feed in it
// (h5py's are zeros), that user block and "\x89HDF".
bool announcesHdf5(std::string_view firstLine);

// The matrix of the HDF5 file at `companions.systemPath`, its counts those
// of `companions.layer` (see codec::Hdf5Matrix::open); the decoded stream
// is not read. Any failure, a file that is neither layout among them, is
// the read failure of the input.
std::unique_ptr<SparseMatrix> openHdf5(std::string_view firstLine, std::string_view ahead, ByteSource& text,
                                       const MatrixCompanions& companions);

}  // namespace colbin
