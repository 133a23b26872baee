// Matrix inputs that are not one text file, as a listing finds them, and the
// output names they get.
//
// A 10x folder is a subfolder of DIR holding a matrix (matrix.mtx, else
// matrix.mtx.gz), its cell names (barcodes.tsv, else barcodes.tsv.gz) and its
// gene names (features.tsv, features.tsv.gz, genes.tsv, genes.tsv.gz, the
// first found): it is one input, listed as DIR/NAME, whose output is
// NAME.bin.txt.
//
// A file named X.mtx or X.mtx.gz is listed as it is, and its output is
// X.bin.txt; so is a file named X.h5 or X.h5ad (an HDF5 matrix, which
// takes no names files: its names are inside it). Its names files are looked for beside it, among DIR's files:
// when X ends in "matrix" (matrix.mtx.gz, GSM1_matrix.mtx.gz), the 10x names
// with the same prefix (barcodes.tsv.gz, GSM1_barcodes.tsv.gz, and
// features or genes), else X.barcodes.tsv and X.features.tsv or X.genes.tsv
// (each plain, else .gz). A names file so found is passed over, and read as
// that matrix's names (so a folder given as DIR that is a 10x folder bins its
// matrix as matrix.bin.txt, its names files with it). Either names file may
// be missing: the cells are then numbered, or the genes labelled by number.
//
// The output of a folder or an .mtx file is plain text whatever its matrix
// is stored as. Whether a file is a Matrix Market matrix is told by its
// first line, whatever its name (see binning/sparse_matrix.h); a file named
// otherwise gets its output name as any text matrix does (outputPathFor).
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "binning/sparse_matrix.h"
#include "driver/list_dir.h"
#include "driver/output_path.h"

namespace colbin {

// Adds to `inputs` (the listed files of `dirPth`, whose system form is
// `systemDir`) the 10x folders among `folders`, DIR's subfolders, in name
// order, and marks the Matrix Market files and their names files.
void findSparseInputs(const std::string& dirPth, const std::string& systemDir, const std::vector<std::string>& folders,
                      std::vector<Input>& inputs);

// The output name of `input`: NAME.bin.txt for a 10x folder, X.bin.txt for
// X.mtx, X.mtx.gz, X.h5 and X.h5ad, outputPathFor(name) for any other.
std::string outputNameOf(const Input& input);
// The output path beside it: its folder's path made an output path (as
// outputPathFor does), then its output name.
std::string outputPathOf(const Input& input);

}  // namespace colbin

namespace colbin {

// The names files of `input` (none for an input that has none) as the
// sparse reader opens them: through the same decoders as an input (plain,
// gzip or BGZF), on the reading thread.
// With them, the input's own path, the layer (--layer) and the readers
// at once (the run's threads) a format that reads the file itself takes.
MatrixCompanions companionsOf(const Input& input, const std::string& layer, unsigned readers, std::mutex* oneAtATime);

// Every sparse format an input may be: the core's (Matrix Market) and
// HDF5's 10x .h5 and AnnData .h5ad, told by their first bytes.
std::span<const SparseFormat> matrixFormats();

}  // namespace colbin
