// The HDF5 matrices of a build without the HDF5 library (Windows): every
// open says this build reads no HDF5 files.
#include "codec/hdf5_matrix.h"

namespace colbin::codec {

bool Hdf5Matrix::available() { return false; }

Result<std::unique_ptr<Hdf5Matrix>> Hdf5Matrix::open(const std::string& path, std::string_view layer) {
  static_cast<void>(path);
  static_cast<void>(layer);
  return Result<std::unique_ptr<Hdf5Matrix>>::failure("open", std::string(kNoHdf5));
}

}  // namespace colbin::codec
