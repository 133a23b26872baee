// The HDF5 matrices, read with the HDF5 C library. Each file is opened read
// only with its objects closed together with it; HDF5's printing of errors is
// switched off on every thread that calls in (the library keeps its error
// state per thread), and a failure's description takes the innermost message
// of the library's error stack.
#include <hdf5.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "binning/thread_start.h"
#include "codec/chunk_filters.h"
#include "codec/hdf5_matrix.h"
#include "codec/sparse_layout.h"

namespace colbin::codec {

namespace {

// The chunk cache of every dataset opened: enough for the chunks around the
// drawn cells, which are read in ascending order (a few chunks of 80,000
// entries, Cell Ranger's; measured, 16 MiB read a 100,000-cell file no
// faster and held 45 MiB more).
constexpr std::size_t kChunkCacheBytes = std::size_t{4} << 20;
constexpr std::size_t kChunkCacheSlots = 12421;  // a prime, as the library advises
// The library's own weight for preempting chunks read in full. At 1 (those
// first) the cache was measured to keep every chunk that was only read in
// part, past its size: hundreds of MiB for the drawn cells of a large file.
constexpr double kChunkCachePreempt = 0.75;

constexpr const char* kOutOfMemory = "out of memory";

void silenceLibrary() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// The innermost message on this thread's error stack, then clears it.
std::string libraryReason() {
  std::string reason;
  H5Ewalk2(
      H5E_DEFAULT, H5E_WALK_UPWARD,
      [](unsigned n, const H5E_error2_t* err, void* data) -> herr_t {
        auto* text = static_cast<std::string*>(data);
        if (n == 0 && err->desc != nullptr) *text = err->desc;
        return 0;
      },
      &reason);
  H5Eclear2(H5E_DEFAULT);
  return reason.empty() ? std::string("the HDF5 library failed") : reason;
}

// An identifier of the library, closed with its own call.
class Handle {
 public:
  Handle() = default;
  Handle(hid_t id, herr_t (*close)(hid_t)) : id_(id), close_(close) {}
  Handle(Handle&& o) noexcept : id_(std::exchange(o.id_, H5I_INVALID_HID)), close_(o.close_) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, H5I_INVALID_HID);
      close_ = o.close_;
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  hid_t get() const { return id_; }
  bool valid() const { return id_ >= 0; }

 private:
  void reset() {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = H5I_INVALID_HID;
  }
  hid_t id_ = H5I_INVALID_HID;
  herr_t (*close_)(hid_t) = nullptr;
};

Handle fileAccess() {
  Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  if (fapl.valid()) {
    H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG);
    // Lock the file against writers where the file system can, and read it
    // anyway where it cannot (network file systems often refuse locks).
    H5Pset_file_locking(fapl.get(), true, true);
  }
  return fapl;
}

IoError failure(std::string description) { return IoError{"read", std::move(description)}; }
IoError libraryFailure(const std::string& what) { return failure(what + ": " + libraryReason()); }

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// Whether `path` (slash-separated, from `loc`) leads to an object: each link
// on the way is looked up in turn, since the library fails rather than say
// no for a path through a missing group.
bool exists(hid_t loc, const std::string& path) {
  std::size_t end = 0;
  while (end != std::string::npos) {
    end = path.find('/', end + 1);
    const std::string prefix = path.substr(0, end);
    if (H5Lexists(loc, prefix.c_str(), H5P_DEFAULT) <= 0 || H5Oexists_by_name(loc, prefix.c_str(), H5P_DEFAULT) <= 0) {
      H5Eclear2(H5E_DEFAULT);
      return false;
    }
  }
  return true;
}

// The type of the object at `path`: H5I_GROUP, H5I_DATASET, or H5I_BADID
// when there is none (or it cannot be opened).
H5I_type_t objectType(hid_t loc, const std::string& path) {
  if (!exists(loc, path)) return H5I_BADID;
  const Handle object(H5Oopen(loc, path.c_str(), H5P_DEFAULT), H5Oclose);
  if (!object.valid()) {
    H5Eclear2(H5E_DEFAULT);
    return H5I_BADID;
  }
  return H5Iget_type(object.get());
}

// The names of the links in the group at `path`, in name order.
std::vector<std::string> children(hid_t loc, const std::string& path) {
  std::vector<std::string> names;
  const Handle group(H5Gopen2(loc, path.c_str(), H5P_DEFAULT), H5Gclose);
  H5G_info_t info;
  if (!group.valid() || H5Gget_info(group.get(), &info) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return names;
  }
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    const ssize_t size = H5Lget_name_by_idx(group.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
    if (size < 0) break;
    std::string name(static_cast<std::size_t>(size) + 1, '\0');
    H5Lget_name_by_idx(group.get(), ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size(), H5P_DEFAULT);
    name.resize(static_cast<std::size_t>(size));
    names.push_back(std::move(name));
  }
  H5Eclear2(H5E_DEFAULT);
  return names;
}

// Fixed-length text of `size` bytes: up to its first NUL, padding spaces
// off the end when the type pads with spaces.
std::string fixedText(const char* bytes, std::size_t size, H5T_str_t pad) {
  std::size_t n = 0;
  while (n < size && bytes[n] != '\0') ++n;
  if (pad == H5T_STR_SPACEPAD) {
    while (n > 0 && bytes[n - 1] == ' ') --n;
  }
  return std::string(bytes, n);
}

// Reads the text of an attribute or a dataset of strings of type `type`,
// `count` of them, with `read(memtype, buffer)`.
template <class Read>
std::optional<std::vector<std::string>> readText(hid_t type, std::size_t count, Read&& read) {
  if (H5Tget_class(type) != H5T_STRING) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(count);
  if (H5Tis_variable_str(type) > 0) {
    const Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
    H5Tset_size(mem.get(), H5T_VARIABLE);
    H5Tset_cset(mem.get(), H5Tget_cset(type));
    std::vector<char*> ptrs(count, nullptr);
    if (!read(mem.get(), ptrs.data())) return std::nullopt;
    for (char* p : ptrs) out.emplace_back(p != nullptr ? p : "");
    const hsize_t dims = count;
    const Handle space(H5Screate_simple(1, &dims, nullptr), H5Sclose);
    H5Dvlen_reclaim(mem.get(), space.get(), H5P_DEFAULT, ptrs.data());
    return out;
  }
  const std::size_t size = H5Tget_size(type);
  if (size == 0) return std::nullopt;
  const Handle mem(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(mem.get(), size);
  H5Tset_strpad(mem.get(), H5Tget_strpad(type));
  H5Tset_cset(mem.get(), H5Tget_cset(type));
  std::vector<char> bytes(size * count);
  if (!read(mem.get(), bytes.data())) return std::nullopt;
  const H5T_str_t pad = H5Tget_strpad(type);
  for (std::size_t i = 0; i < count; ++i) out.push_back(fixedText(bytes.data() + i * size, size, pad));
  return out;
}

// The text of the attribute `name` of `object`, when it is one string.
std::optional<std::string> textAttribute(hid_t object, const char* name) {
  if (H5Aexists(object, name) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  const Handle attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
  const Handle type(H5Aget_type(attr.get()), H5Tclose);
  const Handle space(H5Aget_space(attr.get()), H5Sclose);
  if (!attr.valid() || !type.valid() || !space.valid() || H5Sget_simple_extent_npoints(space.get()) != 1) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  auto text = readText(type.get(), 1, [&](hid_t mem, void* buf) { return H5Aread(attr.get(), mem, buf) >= 0; });
  H5Eclear2(H5E_DEFAULT);
  if (!text || text->size() != 1) return std::nullopt;
  return (*text)[0];
}

// The integers of the attribute `name` of `object`.
std::optional<std::vector<std::int64_t>> integerAttribute(hid_t object, const char* name) {
  if (H5Aexists(object, name) <= 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  const Handle attr(H5Aopen(object, name, H5P_DEFAULT), H5Aclose);
  const Handle type(H5Aget_type(attr.get()), H5Tclose);
  const Handle space(H5Aget_space(attr.get()), H5Sclose);
  const hssize_t n = space.valid() ? H5Sget_simple_extent_npoints(space.get()) : -1;
  if (!type.valid() || n < 0 || n > 64 || H5Tget_class(type.get()) != H5T_INTEGER) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  std::vector<std::int64_t> values(static_cast<std::size_t>(n));
  if (H5Aread(attr.get(), H5T_NATIVE_INT64, values.data()) < 0) {
    H5Eclear2(H5E_DEFAULT);
    return std::nullopt;
  }
  return values;
}

// How the values of a dataset are read: as 64-bit integers (signed or not),
// or as floating point of the width they need.
enum class ValueKind { Signed, Unsigned, Double, LongDouble };

// A dataset, opened with its type, its extent and a name to report it by.
struct Dataset {
  std::string name;
  Handle id;
  Handle type;
  std::vector<hsize_t> dims;

  std::int64_t length() const { return dims.empty() ? 0 : static_cast<std::int64_t>(dims[0]); }

  // Reads the block at `start` of `count` (one value per dimension) as
  // `memtype` into `buffer`.
  std::optional<IoError> read(hid_t memtype, const hsize_t* start, const hsize_t* count, void* buffer) const {
    const Handle file(H5Dget_space(id.get()), H5Sclose);
    const int rank = static_cast<int>(dims.size());
    if (!file.valid() || H5Sselect_hyperslab(file.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0) {
      return libraryFailure(name);
    }
    hsize_t total = 1;
    for (int d = 0; d < rank; ++d) total *= count[d];
    const Handle mem(H5Screate_simple(1, &total, nullptr), H5Sclose);
    if (!mem.valid() || H5Dread(id.get(), memtype, mem.get(), file.get(), H5P_DEFAULT, buffer) < 0) {
      return libraryFailure(name);
    }
    return std::nullopt;
  }
};

// Opens the dataset at `path`, with its chunk cache, after making sure the
// library has every filter its chunks were written with.
Result<Dataset> openDataset(hid_t file, const std::string& path) {
  using R = Result<Dataset>;
  const H5I_type_t kind = objectType(file, path);
  if (kind == H5I_BADID) return R::failure("read", "the file holds no " + path);
  if (kind != H5I_DATASET) return R::failure("read", path + " is no dataset");
  const Handle dapl(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose);
  H5Pset_chunk_cache(dapl.get(), kChunkCacheSlots, kChunkCacheBytes, kChunkCachePreempt);
  Dataset ds;
  ds.name = path;
  ds.id = Handle(H5Dopen2(file, path.c_str(), dapl.get()), H5Dclose);
  if (!ds.id.valid()) {
    R r;
    r.error = libraryFailure(path);
    return r;
  }
  const Handle dcpl(H5Dget_create_plist(ds.id.get()), H5Pclose);
  const int filters = dcpl.valid() ? H5Pget_nfilters(dcpl.get()) : 0;
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    std::size_t nvalues = 0;
    std::array<char, 256> filterName{};
    unsigned config = 0;
    const H5Z_filter_t filter = H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, nullptr,
                                               filterName.size(), filterName.data(), &config);
    if (filter < 0) continue;
    if (H5Zfilter_avail(filter) <= 0) {
      H5Eclear2(H5E_DEFAULT);
      const std::string shown = filterName[0] != '\0' ? "'" + std::string(filterName.data()) + "'" : "unnamed";
      return R::failure("read", path + " is compressed with the " + shown + " filter (HDF5 filter " +
                                    std::to_string(filter) +
                                    "), which this HDF5 library lacks: write the file again with gzip compression");
    }
  }
  ds.type = Handle(H5Dget_type(ds.id.get()), H5Tclose);
  const Handle space(H5Dget_space(ds.id.get()), H5Sclose);
  const int rank = space.valid() ? H5Sget_simple_extent_ndims(space.get()) : -1;
  if (!ds.type.valid() || rank < 0) {
    R r;
    r.error = libraryFailure(path);
    return r;
  }
  ds.dims.resize(static_cast<std::size_t>(rank));
  H5Sget_simple_extent_dims(space.get(), ds.dims.data(), nullptr);
  R r;
  r.value = std::move(ds);
  return r;
}

// A one-dimensional dataset of `path`, or its failure.
Result<Dataset> openList(hid_t file, const std::string& path) {
  Result<Dataset> r = openDataset(file, path);
  if (r.ok() && r.value.dims.size() != 1) {
    return Result<Dataset>::failure(
        "read", path + " has " + std::to_string(r.value.dims.size()) + " dimensions where a list has 1");
  }
  return r;
}

// Entries [first, first + count) of an integer list.
Result<std::vector<std::int64_t>> readIntegers(const Dataset& ds, std::int64_t first, std::int64_t count) {
  using R = Result<std::vector<std::int64_t>>;
  if (H5Tget_class(ds.type.get()) != H5T_INTEGER) return R::failure("read", ds.name + " holds no integers");
  R r;
  r.value.resize(static_cast<std::size_t>(count));
  if (count == 0) return r;
  const hsize_t start = static_cast<hsize_t>(first);
  const hsize_t n = static_cast<hsize_t>(count);
  if (auto e = ds.read(H5T_NATIVE_INT64, &start, &n, r.value.data())) r.error = std::move(e);
  return r;
}

// The whole integer list of `path`, when it holds `length` values; `wrong`
// tells what is wrong with it when it holds some other number.
template <class Wrong>
Result<std::vector<std::int64_t>> readIntegerList(hid_t file, const std::string& path, std::int64_t length,
                                                  Wrong&& wrong) {
  using R = Result<std::vector<std::int64_t>>;
  Result<Dataset> ds = openList(file, path);
  if (!ds.ok()) return R{{}, ds.error};
  if (ds.value.length() != length) return R::failure("read", wrong(ds.value.length()));
  return readIntegers(ds.value, 0, length);
}

// The names in the list of strings at `path`, which must name `expected`
// genes or cells (`what`): its length is checked before anything is read.
Result<std::vector<std::string>> readNames(hid_t file, const std::string& path, std::int64_t expected,
                                           std::string_view what) {
  using R = Result<std::vector<std::string>>;
  Result<Dataset> ds = openList(file, path);
  if (!ds.ok()) return R{{}, ds.error};
  if (auto wrong = checkNameCount(ds.value.length(), expected, path, what)) return R::failure("read", *wrong);
  const auto count = static_cast<std::size_t>(ds.value.length());
  auto text = readText(ds.value.type.get(), count, [&](hid_t mem, void* buf) {
    return count == 0 || H5Dread(ds.value.id.get(), mem, H5S_ALL, H5S_ALL, H5P_DEFAULT, buf) >= 0;
  });
  if (!text) {
    if (H5Tget_class(ds.value.type.get()) != H5T_STRING) return R::failure("read", path + " holds no names (text)");
    R r;
    r.error = libraryFailure(path);
    return r;
  }
  return R{std::move(*text), std::nullopt};
}

std::optional<ValueKind> valueKind(hid_t type) {
  switch (H5Tget_class(type)) {
    case H5T_INTEGER:
      if (H5Tget_size(type) > 8) return std::nullopt;
      return H5Tget_sign(type) == H5T_SGN_NONE && H5Tget_size(type) == 8 ? ValueKind::Unsigned : ValueKind::Signed;
    case H5T_FLOAT:
      return H5Tget_size(type) > 8 ? ValueKind::LongDouble : ValueKind::Double;
    default:
      return std::nullopt;
  }
}

// A value as short as it can be written and still read back the same, at
// the width it was stored with.
std::string shownNumber(double v, bool narrow) {
  std::array<char, 64> text{};
  const std::to_chars_result r = narrow ? std::to_chars(text.data(), text.data() + text.size(), static_cast<float>(v))
                                        : std::to_chars(text.data(), text.data() + text.size(), v);
  return std::string(text.data(), r.ptr);
}

std::string shownNumber(long double v) {
  std::array<char, 64> text{};
  std::snprintf(text.data(), text.size(), "%.21Lg", v);
  return text.data();
}

// The values read as whole numbers, a block at a time, through one buffer
// of the dataset's kind.
class ValueReader {
 public:
  ValueReader(const Dataset& ds, ValueKind kind) : ds_(ds), kind_(kind), narrow_(H5Tget_size(ds.type.get()) <= 4) {}

  // Reads the block into `out`: a value that is not a whole number (or an
  // unsigned one past the signed 64-bit integers) is 0 there and marked, and
  // `firstBad` is the place of the first (n when every value is whole).
  std::optional<IoError> read(const hsize_t* start, const hsize_t* count, std::size_t n,
                              std::vector<std::int64_t>& out) {
    out.resize(n);
    firstBad = n;
    switch (kind_) {
      case ValueKind::Signed:
        return ds_.read(H5T_NATIVE_INT64, start, count, out.data());
      case ValueKind::Unsigned:
        return convert(H5T_NATIVE_UINT64, start, count, n, unsigned_, out, [](std::uint64_t v) {
          return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                     : std::nullopt;
        });
      case ValueKind::Double:
        return convert(H5T_NATIVE_DOUBLE, start, count, n, double_, out, [](double v) { return wholeValue(v); });
      case ValueKind::LongDouble:
        return convert(H5T_NATIVE_LDOUBLE, start, count, n, long_, out, [](long double v) {
          const auto d = static_cast<double>(v);
          return static_cast<long double>(d) == v ? wholeValue(d) : std::nullopt;
        });
    }
    return std::nullopt;
  }

  // Whether value i of the last block was whole, and the value as read.
  bool whole(std::size_t i) const { return firstBad == bad_.size() || bad_[i] == 0; }
  std::string text(std::size_t i) const {
    switch (kind_) {
      case ValueKind::Unsigned:
        return std::to_string(unsigned_[i]);
      case ValueKind::Double:
        return shownNumber(double_[i], narrow_);
      case ValueKind::LongDouble:
        return shownNumber(long_[i]);
      case ValueKind::Signed:
        break;
    }
    return {};
  }

  std::size_t firstBad = 0;

 private:
  template <class T, class Whole>
  std::optional<IoError> convert(hid_t memtype, const hsize_t* start, const hsize_t* count, std::size_t n,
                                 std::vector<T>& buffer, std::vector<std::int64_t>& out, Whole&& whole) {
    buffer.resize(n);
    if (auto e = ds_.read(memtype, start, count, buffer.data())) return e;
    classify(buffer, out, whole);
    return std::nullopt;
  }

  template <class T, class Whole>
  void classify(const std::vector<T>& buffer, std::vector<std::int64_t>& out, Whole&& whole) {
    const std::size_t n = buffer.size();
    bad_.assign(n, 0);
    for (std::size_t i = n; i-- > 0;) {
      const std::optional<std::int64_t> v = whole(buffer[i]);
      out[i] = v.value_or(0);
      if (!v) {
        bad_[i] = 1;
        firstBad = i;
      }
    }
  }

 public:
  // As read(), from `n` values of the file's own bytes (little-endian, of
  // `width` bytes, integers signed or not, or IEEE floating point).
  void decode(const unsigned char* bytes, std::size_t n, std::size_t width, bool isFloat, bool isSigned,
              std::vector<std::int64_t>& out) {
    out.resize(n);
    firstBad = n;
    switch (kind_) {
      case ValueKind::Signed:
        for (std::size_t i = 0; i < n; ++i) out[i] = storedInteger(bytes + i * width, width, isSigned);
        return;
      case ValueKind::Unsigned:
        unsigned_.resize(n);
        for (std::size_t i = 0; i < n; ++i) std::memcpy(&unsigned_[i], bytes + i * 8, 8);
        classify(unsigned_, out, [](std::uint64_t v) {
          return v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                     ? std::optional<std::int64_t>(static_cast<std::int64_t>(v))
                     : std::nullopt;
        });
        return;
      case ValueKind::Double:
        double_.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
          if (width == 4) {
            float f = 0;
            std::memcpy(&f, bytes + i * 4, 4);
            double_[i] = f;
          } else {
            std::memcpy(&double_[i], bytes + i * 8, 8);
          }
        }
        classify(double_, out, [](double v) { return wholeValue(v); });
        return;
      case ValueKind::LongDouble:
        break;  // never stored in a list read from its bytes
    }
    static_cast<void>(isFloat);
  }

  // An integer of the file's bytes as a 64-bit one; an unsigned one past
  // the largest is the largest, as the library converts it.
  static std::int64_t storedInteger(const unsigned char* p, std::size_t width, bool isSigned) {
    switch (width) {
      case 1:
        return isSigned ? static_cast<std::int64_t>(static_cast<std::int8_t>(p[0])) : std::int64_t{p[0]};
      case 2: {
        std::uint16_t v = 0;
        std::memcpy(&v, p, 2);
        return isSigned ? static_cast<std::int64_t>(static_cast<std::int16_t>(v)) : std::int64_t{v};
      }
      case 4: {
        std::uint32_t v = 0;
        std::memcpy(&v, p, 4);
        return isSigned ? static_cast<std::int64_t>(static_cast<std::int32_t>(v)) : std::int64_t{v};
      }
      default: {
        std::uint64_t v = 0;
        std::memcpy(&v, p, 8);
        if (isSigned) return static_cast<std::int64_t>(v);
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                   ? std::numeric_limits<std::int64_t>::max()
                   : static_cast<std::int64_t>(v);
      }
    }
  }

 private:
  const Dataset& ds_;
  ValueKind kind_;
  bool narrow_;            // stored in 4 bytes or fewer: shown as a float
  std::vector<char> bad_;  // of the last block: 1 where a value is not whole
  std::vector<std::uint64_t> unsigned_;
  std::vector<double> double_;
  std::vector<long double> long_;
};

// A list whose chunks are read as the file stores them and undone here:
// chunked, one-dimensional, with no filter but shuffle and deflate (gzip),
// of little-endian integers or IEEE floats of 4 or 8 bytes, unwritten
// chunks zeros. igzip inflates such chunks at about twice zlib's speed
// inside the library, and on several threads of the one reading process.
struct RawList {
  const Dataset* ds = nullptr;
  std::int64_t chunkLength = 0;  // the values a chunk holds
  std::size_t width = 0;         // bytes of a value
  bool isFloat = false;
  bool isSigned = false;
  int shuffleAt = -1;  // the filter's place in the pipeline, or -1
  int deflateAt = -1;

  std::size_t chunkBytes() const { return static_cast<std::size_t>(chunkLength) * width; }
  // Whether the filter at `at` was applied to a chunk of this filter mask.
  static bool applied(int at, unsigned mask) { return at >= 0 && (mask & (1U << static_cast<unsigned>(at))) == 0; }
};

// The largest chunk read from its bytes (Cell Ranger's hold 80,000 values).
constexpr std::int64_t kLargestRawChunk = std::int64_t{1} << 23;

// How `ds` is read from its chunks' bytes, or none: the library reads it.
std::optional<RawList> rawList(const Dataset& ds) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (ds.dims.size() != 1) return std::nullopt;
  const Handle dcpl(H5Dget_create_plist(ds.id.get()), H5Pclose);
  RawList list;
  list.ds = &ds;
  hsize_t chunk = 0;
  unsigned options = 0;
  H5D_fill_value_t fill = H5D_FILL_VALUE_ERROR;
  const bool chunked = dcpl.valid() && H5Pget_layout(dcpl.get()) == H5D_CHUNKED &&
                       H5Pget_chunk(dcpl.get(), 1, &chunk) == 1 && H5Pget_chunk_opts(dcpl.get(), &options) >= 0 &&
                       H5Pfill_value_defined(dcpl.get(), &fill) >= 0;
  H5Eclear2(H5E_DEFAULT);
  // Edge chunks stored unfiltered, or a fill value of the writer's own,
  // are the library's to read.
  if (!chunked || chunk == 0 || chunk > static_cast<hsize_t>(kLargestRawChunk) ||
      (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0 || fill == H5D_FILL_VALUE_USER_DEFINED) {
    return std::nullopt;
  }
  list.chunkLength = static_cast<std::int64_t>(chunk);
  const hid_t type = ds.type.get();
  list.width = H5Tget_size(type);
  if (H5Tget_class(type) == H5T_INTEGER) {
    if (H5Tget_order(type) != H5T_ORDER_LE ||
        (list.width != 1 && list.width != 2 && list.width != 4 && list.width != 8))
      return std::nullopt;
    list.isSigned = H5Tget_sign(type) != H5T_SGN_NONE;
  } else if (H5Tget_class(type) == H5T_FLOAT) {
    if (H5Tequal(type, H5T_IEEE_F32LE) <= 0 && H5Tequal(type, H5T_IEEE_F64LE) <= 0) {
      H5Eclear2(H5E_DEFAULT);
      return std::nullopt;
    }
    list.isFloat = true;
  } else {
    return std::nullopt;
  }
  const int filters = H5Pget_nfilters(dcpl.get());
  if (filters < 0 || filters > 2) return std::nullopt;
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    std::array<unsigned, 8> values{};
    std::size_t nvalues = values.size();
    const H5Z_filter_t filter =
        H5Pget_filter2(dcpl.get(), static_cast<unsigned>(i), &flags, &nvalues, values.data(), 0, nullptr, nullptr);
    if (filter == H5Z_FILTER_SHUFFLE && list.shuffleAt < 0 && list.deflateAt < 0) {
      // Its one value is the size of what it shuffles, set when the file
      // was written: the type's.
      if (nvalues >= 1 && values[0] != list.width) return std::nullopt;
      list.shuffleAt = i;
    } else if (filter == H5Z_FILTER_DEFLATE && list.deflateAt < 0) {
      list.deflateAt = i;
    } else {
      H5Eclear2(H5E_DEFAULT);
      return std::nullopt;
    }
  }
  return list;
}

// One chunk of a list: its bytes as stored, then as undone.
struct ChunkJob {
  enum class State { Waiting, Working, Done };
  const RawList* list = nullptr;
  std::int64_t chunk = 0;  // its place in the list
  bool unwritten = false;  // never written: zeros
  std::size_t needed = 0;  // the bytes of it that are read: a prefix, or all
  unsigned mask = 0;       // the filters skipped for it
  std::vector<unsigned char> stored;
  std::vector<unsigned char> shuffled;  // inflated, before the shuffle is undone
  // The chunk undone: chunkBytes() of them, written as far as `needed`.
  std::unique_ptr<unsigned char[]> bytes;
  State state = State::Waiting;
  std::optional<std::string> error;
};

// Makes room for what undoing the filters of `job` writes, on the reading
// thread: the threads that undo them then take no memory of their own
// (which the allocator would keep for each thread).
void makeRoom(ChunkJob& job) {
  const RawList& list = *job.list;
  // Not zeroed: only what the filters write is read.
  job.bytes.reset(new unsigned char[list.chunkBytes()]);
  if (job.unwritten) std::memset(job.bytes.get(), 0, list.chunkBytes());
  if (!job.unwritten && RawList::applied(list.deflateAt, job.mask) && RawList::applied(list.shuffleAt, job.mask) &&
      list.width > 1) {
    job.shuffled.resize(list.chunkBytes());
  }
}

// Undoes the filters of one chunk, any thread.
void undoFilters(ChunkJob& job) {
  const RawList& list = *job.list;
  if (job.unwritten) return;  // zeros
  const bool deflated = RawList::applied(list.deflateAt, job.mask);
  const bool shuffled = RawList::applied(list.shuffleAt, job.mask) && list.width > 1;
  const std::span<unsigned char> bytes(job.bytes.get(), list.chunkBytes());
  if (deflated) {
    try {
      // Without a shuffle the values needed are the first bytes alone:
      // the rest is left deflated.
      job.error = shuffled ? inflateZlib(job.stored, job.shuffled)
                           : inflateZlib(job.stored, bytes.first(job.needed), job.needed < bytes.size());
    } catch (const std::bad_alloc&) {
      job.error = kOutOfMemory;
    }
    if (!job.error && shuffled) unshuffle(job.shuffled, bytes, list.width);
  } else if (job.stored.size() != list.chunkBytes()) {
    job.error =
        "stored in " + std::to_string(job.stored.size()) + " bytes for a chunk of " + std::to_string(list.chunkBytes());
  } else if (shuffled) {
    unshuffle(job.stored, bytes, list.width);
  } else {
    std::copy(job.stored.begin(), job.stored.end(), bytes.begin());
  }
}

// Threads that undo the filters of the chunks queued, beside the reading
// thread, which undoes a chunk itself when it needs one no thread has
// taken yet: with none started (one thread in all) it undoes each.
class ChunkThreads {
 public:
  explicit ChunkThreads(unsigned threads) {
    for (unsigned t = 1; t < threads; ++t) {
      if (!tryStartThread(threads_, [this] { work(); })) break;
    }
  }
  ~ChunkThreads() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ChunkThreads(const ChunkThreads&) = delete;
  ChunkThreads& operator=(const ChunkThreads&) = delete;

  void add(ChunkJob& job) {
    if (threads_.empty()) return;  // undone when awaited
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(&job);
    }
    queued_.notify_one();
  }

  // Returns with `job` undone; it is no longer queued. While a thread
  // undoes it, this one undoes the next queued, rather than wait.
  void await(ChunkJob& job) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (job.state != ChunkJob::State::Done) {
      ChunkJob* mine = nullptr;
      if (job.state == ChunkJob::State::Waiting) {
        const auto at = std::find(queue_.begin(), queue_.end(), &job);
        if (at != queue_.end()) queue_.erase(at);
        mine = &job;
      } else if (!queue_.empty()) {
        mine = queue_.front();
        queue_.pop_front();
      }
      if (mine == nullptr) {
        done_.wait(lock);
        continue;
      }
      mine->state = ChunkJob::State::Working;
      lock.unlock();
      undoFilters(*mine);
      lock.lock();
      mine->state = ChunkJob::State::Done;
    }
  }

  std::size_t threads() const { return threads_.size() + 1; }

 private:
  void work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      queued_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      ChunkJob& job = *queue_.front();
      queue_.pop_front();
      job.state = ChunkJob::State::Working;
      lock.unlock();
      undoFilters(job);
      lock.lock();
      job.state = ChunkJob::State::Done;
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable queued_;
  std::condition_variable done_;
  std::deque<ChunkJob*> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// The bytes of chunks read ahead of the one needed at most, as stored and
// undone (a few chunks each thread).
constexpr std::size_t kChunksAheadBytes = std::size_t{12} << 20;

class FileMatrix final : public Hdf5Matrix {
 public:
  Hdf5Layout layout() const override { return layout_; }
  const std::string& dataset() const override { return dataset_; }
  const std::vector<std::string>& geneIds() const override { return geneIds_; }
  const std::vector<std::string>& geneNames() const override { return geneNames_; }
  const std::vector<std::string>& cellNames() const override { return cellNames_; }
  const std::vector<std::string>& layers() const override { return layers_; }

  std::optional<IoError> readCells(std::span<const std::int64_t> drawn, MatrixEntrySink& sink, std::size_t chunkEntries,
                                   unsigned threads) override;
  bool readsChunkBytes() const override { return rawIndices_ && rawValues_; }

  // Reads the layout at `group` (a 10x group, or an .h5ad's matrix).
  std::optional<IoError> openTenX(const std::string& group, bool genomeLayout);
  std::optional<IoError> openAnnData(std::string_view layer);

  Handle file;

 private:
  std::optional<IoError> openCompressed(const std::string& prefix, std::int64_t major, std::int64_t minor);
  std::optional<IoError> openValues(const std::string& path);
  std::optional<IoError> indexName(const std::string& frame, std::string& path);
  std::optional<IoError> readPerCell(std::span<const std::int64_t> drawn, MatrixEntrySink& sink, std::size_t chunk);
  std::optional<IoError> readPerCellFromChunks(std::span<const std::int64_t> drawn, MatrixEntrySink& sink,
                                               std::size_t chunk, unsigned threads);
  std::optional<IoError> readChunk(ChunkJob& job) const;
  std::optional<IoError> readPerGene(std::span<const std::int64_t> drawn, MatrixEntrySink& sink, std::size_t chunk);
  std::optional<IoError> readDense(std::span<const std::int64_t> drawn, MatrixEntrySink& sink, std::size_t chunk);
  IoError notWhole(const std::string& value, std::int64_t gene, std::int64_t cell) const;

  Hdf5Layout layout_ = Hdf5Layout::TenX;
  std::string dataset_;
  std::vector<std::string> geneIds_;
  std::vector<std::string> geneNames_;
  std::vector<std::string> cellNames_;
  std::vector<std::string> layers_;
  std::vector<std::int64_t> indptr_;  // the pointer array of a compressed matrix
  Dataset indices_;
  Dataset values_;
  ValueKind valueKind_ = ValueKind::Signed;
  // Where the lists of a per-cell layout are read from their chunks' bytes.
  std::optional<RawList> rawIndices_;
  std::optional<RawList> rawValues_;
};

std::optional<IoError> FileMatrix::openValues(const std::string& path) {
  Result<Dataset> ds = openDataset(file.get(), path);
  if (!ds.ok()) return ds.error;
  const std::optional<ValueKind> kind = valueKind(ds.value.type.get());
  if (!kind) return failure(path + " holds no numbers (neither integers nor floating point)");
  values_ = std::move(ds.value);
  valueKind_ = *kind;
  return std::nullopt;
}

// The pointers, indices and values of the compressed matrix in the group
// `prefix`, of `major` lists over `minor` positions.
std::optional<IoError> FileMatrix::openCompressed(const std::string& prefix, std::int64_t major, std::int64_t minor) {
  static_cast<void>(minor);
  if (auto e = openValues(prefix + "/data")) return e;
  if (values_.dims.size() != 1)
    return failure(prefix + "/data has " + std::to_string(values_.dims.size()) + " dimensions where a list has 1");
  Result<Dataset> indices = openList(file.get(), prefix + "/indices");
  if (!indices.ok()) return indices.error;
  indices_ = std::move(indices.value);
  if (H5Tget_class(indices_.type.get()) != H5T_INTEGER) return failure(indices_.name + " holds no integers");
  if (indices_.length() != values_.length()) {
    return failure(indices_.name + " holds " + std::to_string(indices_.length()) + " entries, " + values_.name + " " +
                   std::to_string(values_.length()));
  }
  const std::string pointers = prefix + "/indptr";
  Result<std::vector<std::int64_t>> indptr = readIntegerList(file.get(), pointers, major + 1, [&](std::int64_t n) {
    return pointers + " holds " + std::to_string(n) + " pointers where the shape asks for " + std::to_string(major) +
           " + 1";
  });
  if (!indptr.ok()) return indptr.error;
  if (auto wrong = checkPointers(indptr.value, major, values_.length(), prefix + "/indptr")) return failure(*wrong);
  indptr_ = std::move(indptr.value);
  if (layout_ != Hdf5Layout::AnnDataCsc) {
    rawIndices_ = rawList(indices_);
    rawValues_ = rawList(values_);
  }
  return std::nullopt;
}

std::optional<IoError> FileMatrix::openTenX(const std::string& group, bool genomeLayout) {
  layout_ = genomeLayout ? Hdf5Layout::TenXGenome : Hdf5Layout::TenX;
  dataset_ = group;
  Result<std::vector<std::int64_t>> shape = readIntegerList(file.get(), group + "/shape", 2, [&](std::int64_t n) {
    return group + "/shape holds " + std::to_string(n) + " values, not 2";
  });
  if (!shape.ok()) return shape.error;
  if (auto wrong = checkShape(shape.value, group + "/shape")) return failure(*wrong);
  const std::int64_t genes = shape.value[0], cells = shape.value[1];

  Result<std::vector<std::string>> barcodes = readNames(file.get(), group + "/barcodes", cells, "cells");
  if (!barcodes.ok()) return barcodes.error;
  const std::string idPath = group + (genomeLayout ? "/genes" : "/features/id");
  const std::string namePath = group + (genomeLayout ? "/gene_names" : "/features/name");
  Result<std::vector<std::string>> ids = readNames(file.get(), idPath, genes, "genes");
  if (!ids.ok()) return ids.error;
  if (exists(file.get(), namePath)) {
    Result<std::vector<std::string>> names = readNames(file.get(), namePath, genes, "genes");
    if (!names.ok()) return names.error;
    geneNames_ = std::move(names.value);
  }
  cellNames_ = std::move(barcodes.value);
  geneIds_ = std::move(ids.value);
  return openCompressed(group, cells, genes);
}

// The path of the index of the data frame `frame` (obs or var): the column
// its `_index` attribute names, `_index` when it names none.
std::optional<IoError> FileMatrix::indexName(const std::string& frame, std::string& path) {
  const H5I_type_t kind = objectType(file.get(), frame);
  if (kind == H5I_DATASET) {
    return failure(frame +
                   " is a compound dataset, the layout of anndata before 0.7, which colbin does not read: "
                   "write the file again with a newer anndata");
  }
  if (kind != H5I_GROUP) return failure("the file holds no " + frame);
  const Handle group(H5Gopen2(file.get(), frame.c_str(), H5P_DEFAULT), H5Gclose);
  const std::optional<std::string> column = textAttribute(group.get(), "_index");
  path = frame + "/" + (column && !column->empty() ? *column : std::string("_index"));
  if (objectType(file.get(), path) == H5I_GROUP) {
    const Handle index(H5Gopen2(file.get(), path.c_str(), H5P_DEFAULT), H5Gclose);
    const std::string type = textAttribute(index.get(), "encoding-type").value_or("a group");
    return failure(path + ", the index of " + frame + ", is " + type + ", not a list of names");
  }
  return std::nullopt;
}

std::optional<IoError> FileMatrix::openAnnData(std::string_view layer) {
  if (exists(file.get(), "layers")) {
    for (std::string& name : children(file.get(), "layers")) layers_.push_back(std::move(name));
  }
  if (objectType(file.get(), "raw/X") != H5I_BADID) layers_.emplace_back("raw");
  const auto layerList = [&] {
    return layers_.empty() ? std::string("this file has no layers") : "this file's layers: " + joined(layers_);
  };

  std::string var = "var";
  if (layer.empty()) {
    dataset_ = "X";
  } else if (layer == "raw") {
    dataset_ = "raw/X";
    var = "raw/var";
  } else {
    dataset_ = "layers/" + std::string(layer);
  }
  const H5I_type_t kind = objectType(file.get(), dataset_);
  if (kind == H5I_BADID) {
    if (layer.empty()) return failure("the file holds no X");
    return failure("the file holds no layer " + std::string(layer) + ": " + layerList());
  }

  std::string obsIndex, varIndex;
  if (auto e = indexName("obs", obsIndex)) return e;
  if (auto e = indexName(var, varIndex)) return e;
  std::int64_t shapeCells = 0, shapeGenes = 0;
  if (kind == H5I_DATASET) {
    layout_ = Hdf5Layout::AnnDataDense;
    if (auto e = openValues(dataset_)) return e;
    if (values_.dims.size() != 2) {
      return failure(dataset_ + " has " + std::to_string(values_.dims.size()) + " dimensions where a matrix has 2");
    }
    shapeCells = static_cast<std::int64_t>(values_.dims[0]);
    shapeGenes = static_cast<std::int64_t>(values_.dims[1]);
  } else {
    const Handle group(H5Gopen2(file.get(), dataset_.c_str(), H5P_DEFAULT), H5Gclose);
    const std::optional<std::string> encoding = textAttribute(group.get(), "encoding-type");
    if (!encoding) {
      if (const auto format = textAttribute(group.get(), "h5sparse_format")) {
        return failure(dataset_ + " is an h5sparse group (h5sparse_format '" + *format +
                       "'), the layout of anndata before 0.7, which colbin does not read: write the file again "
                       "with a newer anndata");
      }
      return failure(dataset_ + " is a group without an encoding-type, neither a csr_matrix nor a csc_matrix");
    }
    if (*encoding != "csr_matrix" && *encoding != "csc_matrix") {
      return failure(dataset_ + " has the encoding-type '" + *encoding +
                     "', neither an array nor a csr_matrix or csc_matrix");
    }
    const std::optional<std::vector<std::int64_t>> shape = integerAttribute(group.get(), "shape");
    if (!shape) return failure(dataset_ + " has no shape attribute of two integers");
    if (auto wrong = checkShape(*shape, dataset_ + " shape")) return failure(*wrong);
    shapeCells = (*shape)[0];
    shapeGenes = (*shape)[1];
    layout_ = *encoding == "csr_matrix" ? Hdf5Layout::AnnDataCsr : Hdf5Layout::AnnDataCsc;
  }
  Result<std::vector<std::string>> cells = readNames(file.get(), obsIndex, shapeCells, "cells");
  if (!cells.ok()) return cells.error;
  Result<std::vector<std::string>> genes = readNames(file.get(), varIndex, shapeGenes, "genes");
  if (!genes.ok()) return genes.error;
  cellNames_ = std::move(cells.value);
  geneIds_ = std::move(genes.value);
  if (layout_ == Hdf5Layout::AnnDataCsr) return openCompressed(dataset_, shapeCells, shapeGenes);
  if (layout_ == Hdf5Layout::AnnDataCsc) return openCompressed(dataset_, shapeGenes, shapeCells);
  return std::nullopt;
}

IoError FileMatrix::notWhole(const std::string& value, std::int64_t gene, std::int64_t cell) const {
  std::string list;
  if (layout_ == Hdf5Layout::TenX || layout_ == Hdf5Layout::TenXGenome) {
    list = "a 10x file has no layers";
  } else if (layers_.empty()) {
    list = "this file has no layers";
  } else {
    list = "this file's layers: " + joined(layers_);
  }
  return failure(values_.name + " holds " + value + " (gene " + geneIds_[static_cast<std::size_t>(gene)] + ", cell " +
                 cellNames_[static_cast<std::size_t>(cell)] +
                 "), not a whole number: the counts must be whole numbers; " + list);
}

std::optional<IoError> FileMatrix::readPerCell(std::span<const std::int64_t> drawn, MatrixEntrySink& sink,
                                               std::size_t chunk) {
  ValueReader reader(values_, valueKind_);
  std::vector<std::int64_t> values;
  std::vector<MatrixEntry> entries;
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    const std::int64_t cell = drawn[k];
    const std::int64_t end = indptr_[static_cast<std::size_t>(cell) + 1];
    for (std::int64_t at = indptr_[static_cast<std::size_t>(cell)]; at < end;) {
      const std::int64_t n = std::min(end - at, static_cast<std::int64_t>(chunk));
      Result<std::vector<std::int64_t>> genes = readIntegers(indices_, at, n);
      if (!genes.ok()) return genes.error;
      if (auto wrong = checkIndices(genes.value, this->genes(), at, indices_.name)) return failure(*wrong);
      const hsize_t start = static_cast<hsize_t>(at), count = static_cast<hsize_t>(n);
      if (auto e = reader.read(&start, &count, static_cast<std::size_t>(n), values)) return e;
      if (reader.firstBad < values.size()) {
        return notWhole(reader.text(reader.firstBad), genes.value[reader.firstBad], cell);
      }
      entries.clear();
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != 0) entries.push_back(MatrixEntry{genes.value[i], cell, k, values[i]});
      }
      if (!entries.empty()) sink.take(entries);
      at += n;
    }
  }
  return std::nullopt;
}

std::optional<IoError> FileMatrix::readChunk(ChunkJob& job) const {
  const RawList& list = *job.list;
  const Dataset& ds = *list.ds;
  const auto where = " (chunk " + std::to_string(job.chunk) + ")";
  const hsize_t offset = static_cast<hsize_t>(job.chunk) * static_cast<hsize_t>(list.chunkLength);
  hsize_t size = 0;
  if (H5Dget_chunk_storage_size(ds.id.get(), &offset, &size) < 0) return libraryFailure(ds.name + where);
  if (size == 0) {
    job.unwritten = true;
    makeRoom(job);
    return std::nullopt;
  }
  // Deflate grows what it cannot compress by a few bytes a block: a chunk
  // stored in far more than it holds is damage, not data.
  if (size > list.chunkBytes() + list.chunkBytes() / 8 + 4096) {
    return failure(ds.name + where + ": stored in " + std::to_string(size) + " bytes for a chunk of " +
                   std::to_string(list.chunkBytes()));
  }
  job.stored.resize(static_cast<std::size_t>(size));
  std::uint32_t mask = 0;
  if (H5Dread_chunk(ds.id.get(), H5P_DEFAULT, &offset, &mask, job.stored.data()) < 0) {
    return libraryFailure(ds.name + where);
  }
  job.mask = mask;
  makeRoom(job);
  return std::nullopt;
}

// The drawn cells, each cut into pieces that lie in one chunk of each list
// (and hold at most `chunk` entries); the chunks are read in the order the
// pieces need them, up to kChunksAheadBytes ahead, and undone on `threads`
// threads.
std::optional<IoError> FileMatrix::readPerCellFromChunks(std::span<const std::int64_t> drawn, MatrixEntrySink& sink,
                                                         std::size_t chunk, unsigned threads) {
  const std::array<const RawList*, 2> lists{&*rawIndices_, &*rawValues_};
  // Calls piece(k, cell, at, end) for each piece in order.
  auto eachPiece = [&](auto&& piece) -> std::optional<IoError> {
    for (std::size_t k = 0; k < drawn.size(); ++k) {
      const std::int64_t cell = drawn[k];
      const std::int64_t end = indptr_[static_cast<std::size_t>(cell) + 1];
      for (std::int64_t at = indptr_[static_cast<std::size_t>(cell)]; at < end;) {
        std::int64_t to = std::min(end, at + static_cast<std::int64_t>(chunk));
        for (const RawList* l : lists) to = std::min(to, (at / l->chunkLength + 1) * l->chunkLength);
        if (auto e = piece(k, cell, at, to)) return e;
        at = to;
      }
    }
    return std::nullopt;
  };
  // The chunks in the order the pieces need them, and how far into each
  // they read.
  struct Planned {
    std::size_t list;
    std::int64_t chunk;
    std::int64_t through;  // the values read, from the chunk's start
  };
  std::vector<Planned> plan;
  {
    std::array<std::int64_t, 2> last{-1, -1};
    std::array<std::size_t, 2> at{};  // the plan's entry of each list's chunk
    static_cast<void>(eachPiece([&](std::size_t, std::int64_t, std::int64_t from, std::int64_t to) {
      for (std::size_t l = 0; l < 2; ++l) {
        const std::int64_t c = from / lists[l]->chunkLength;
        if (c != last[l]) {
          at[l] = plan.size();
          plan.push_back(Planned{l, c, 0});
        }
        last[l] = c;
        plan[at[l]].through = to - c * lists[l]->chunkLength;
      }
      return std::optional<IoError>{};
    }));
  }

  // Declared before the threads, which end before these go.
  std::vector<std::unique_ptr<ChunkJob>> jobs(plan.size());
  std::array<std::unique_ptr<ChunkJob>, 2> held;
  ChunkThreads undoing(threads);
  const std::size_t jobBytes = std::max(lists[0]->chunkBytes(), lists[1]->chunkBytes()) * 2;
  const std::size_t ahead =
      undoing.threads() == 1 ? 1 : std::clamp<std::size_t>(kChunksAheadBytes / jobBytes, 2, 4 * undoing.threads());
  std::size_t read = 0;  // the chunks of the plan read so far
  std::size_t next = 0;  // the next one the pieces take
  auto take = [&](std::size_t l) -> std::optional<IoError> {
    for (; read < plan.size() && read < next + ahead; ++read) {
      auto job = std::make_unique<ChunkJob>();
      job->list = lists[plan[read].list];
      job->chunk = plan[read].chunk;
      job->needed = static_cast<std::size_t>(plan[read].through) * job->list->width;
      if (auto e = readChunk(*job)) return e;
      jobs[read] = std::move(job);
      undoing.add(*jobs[read]);
    }
    undoing.await(*jobs[next]);
    held[l] = std::move(jobs[next++]);
    held[l]->stored = {};
    held[l]->shuffled = {};
    if (held[l]->error) {
      return failure(lists[l]->ds->name + " (chunk " + std::to_string(held[l]->chunk) + "): " + *held[l]->error);
    }
    return std::nullopt;
  };

  ValueReader reader(values_, valueKind_);
  std::vector<std::int64_t> genes, values;
  std::vector<MatrixEntry> entries;
  return eachPiece([&](std::size_t k, std::int64_t cell, std::int64_t at, std::int64_t to) -> std::optional<IoError> {
    std::array<const unsigned char*, 2> from{};
    for (std::size_t l = 0; l < 2; ++l) {
      const std::int64_t c = at / lists[l]->chunkLength;
      if (!held[l] || held[l]->chunk != c) {
        if (auto e = take(l)) return e;
      }
      from[l] = held[l]->bytes.get() + static_cast<std::size_t>(at - c * lists[l]->chunkLength) * lists[l]->width;
    }
    const auto n = static_cast<std::size_t>(to - at);
    const RawList& idx = *lists[0];
    genes.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      genes[i] = ValueReader::storedInteger(from[0] + i * idx.width, idx.width, idx.isSigned);
    if (auto wrong = checkIndices(genes, this->genes(), at, indices_.name)) return failure(*wrong);
    reader.decode(from[1], n, lists[1]->width, lists[1]->isFloat, lists[1]->isSigned, values);
    if (reader.firstBad < values.size()) return notWhole(reader.text(reader.firstBad), genes[reader.firstBad], cell);
    entries.clear();
    for (std::size_t i = 0; i < n; ++i) {
      if (values[i] != 0) entries.push_back(MatrixEntry{genes[i], cell, k, values[i]});
    }
    if (!entries.empty()) sink.take(entries);
    return std::nullopt;
  });
}

std::optional<IoError> FileMatrix::readPerGene(std::span<const std::int64_t> drawn, MatrixEntrySink& sink,
                                               std::size_t chunk) {
  // Each cell's place among the drawn ones, or kNone.
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> place(cellNames_.size(), kNone);
  for (std::size_t k = 0; k < drawn.size(); ++k)
    place[static_cast<std::size_t>(drawn[k])] = static_cast<std::uint32_t>(k);

  ValueReader reader(values_, valueKind_);
  std::vector<std::int64_t> values;
  std::vector<MatrixEntry> entries;
  std::vector<std::size_t> hits;
  const std::int64_t stored = indptr_.back();
  std::size_t gene = 0;  // the list the entry at `at` belongs to
  for (std::int64_t at = 0; at < stored;) {
    const std::int64_t n = std::min(stored - at, static_cast<std::int64_t>(chunk));
    Result<std::vector<std::int64_t>> cells = readIntegers(indices_, at, n);
    if (!cells.ok()) return cells.error;
    if (auto wrong = checkIndices(cells.value, this->cells(), at, indices_.name)) return failure(*wrong);
    hits.clear();
    for (std::size_t i = 0; i < cells.value.size(); ++i) {
      if (place[static_cast<std::size_t>(cells.value[i])] != kNone) hits.push_back(i);
    }
    if (!hits.empty()) {
      const hsize_t start = static_cast<hsize_t>(at), count = static_cast<hsize_t>(n);
      if (auto e = reader.read(&start, &count, static_cast<std::size_t>(n), values)) return e;
      entries.clear();
      for (const std::size_t i : hits) {
        const std::int64_t position = at + static_cast<std::int64_t>(i);
        while (indptr_[gene + 1] <= position) ++gene;
        const std::int64_t cell = cells.value[i];
        // Only the drawn cells' values must be whole, as in the layouts
        // that read those cells alone.
        if (!reader.whole(i)) return notWhole(reader.text(i), static_cast<std::int64_t>(gene), cell);
        if (values[i] != 0) {
          entries.push_back(
              MatrixEntry{static_cast<std::int64_t>(gene), cell, place[static_cast<std::size_t>(cell)], values[i]});
        }
      }
      if (!entries.empty()) sink.take(entries);
    }
    at += n;
  }
  return std::nullopt;
}

std::optional<IoError> FileMatrix::readDense(std::span<const std::int64_t> drawn, MatrixEntrySink& sink,
                                             std::size_t chunk) {
  ValueReader reader(values_, valueKind_);
  std::vector<std::int64_t> values;
  std::vector<MatrixEntry> entries;
  const std::int64_t genes = this->genes();
  for (std::size_t k = 0; k < drawn.size(); ++k) {
    const std::int64_t cell = drawn[k];
    for (std::int64_t gene = 0; gene < genes;) {
      const std::int64_t n = std::min(genes - gene, static_cast<std::int64_t>(chunk));
      const std::array<hsize_t, 2> start{static_cast<hsize_t>(cell), static_cast<hsize_t>(gene)};
      const std::array<hsize_t, 2> count{1, static_cast<hsize_t>(n)};
      if (auto e = reader.read(start.data(), count.data(), static_cast<std::size_t>(n), values)) return e;
      if (reader.firstBad < values.size()) {
        return notWhole(reader.text(reader.firstBad), gene + static_cast<std::int64_t>(reader.firstBad), cell);
      }
      entries.clear();
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] != 0) entries.push_back(MatrixEntry{gene + static_cast<std::int64_t>(i), cell, k, values[i]});
      }
      if (!entries.empty()) sink.take(entries);
      gene += n;
    }
  }
  return std::nullopt;
}

std::optional<IoError> FileMatrix::readCells(std::span<const std::int64_t> drawn, MatrixEntrySink& sink,
                                             std::size_t chunkEntries, unsigned threads) {
  silenceLibrary();
  if (auto wrong = checkDrawn(drawn, cells())) return IoError{"read", *wrong};
  if (drawn.empty()) return std::nullopt;  // no bins: nothing to read
  const std::size_t chunk = std::max<std::size_t>(chunkEntries, 1);
  try {
    switch (layout_) {
      case Hdf5Layout::TenX:
      case Hdf5Layout::TenXGenome:
      case Hdf5Layout::AnnDataCsr:
        if (readsChunkBytes()) return readPerCellFromChunks(drawn, sink, chunk, std::max(threads, 1U));
        return readPerCell(drawn, sink, chunk);
      case Hdf5Layout::AnnDataCsc:
        return readPerGene(drawn, sink, chunk);
      case Hdf5Layout::AnnDataDense:
        return readDense(drawn, sink, chunk);
    }
  } catch (const std::bad_alloc&) {
    return failure(kOutOfMemory);
  } catch (const std::length_error&) {
    return failure(kOutOfMemory);
  }
  return std::nullopt;
}

}  // namespace

bool Hdf5Matrix::available() { return true; }

namespace {

Result<std::unique_ptr<Hdf5Matrix>> openMatrix(const std::string& path, std::string_view layer) {
  using R = Result<std::unique_ptr<Hdf5Matrix>>;
  {
    // The signature at the start, or after a user block.
    std::ifstream in(path, std::ios::binary);
    if (!in) return R::failure("open", std::strerror(errno));
    bool found = false;
    for (std::uint64_t at = 0; !found && in; at = at == 0 ? 512 : at * 2) {
      std::array<char, kHdf5Signature.size()> head{};
      in.seekg(static_cast<std::streamoff>(at));
      in.read(head.data(), head.size());
      found = isHdf5Signature(std::string_view(head.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (!found)
      return R::failure("read", "not an HDF5 file: the HDF5 signature is not at its start, nor after a user block");
  }
  auto matrix = std::make_unique<FileMatrix>();
  const Handle fapl = fileAccess();
  matrix->file = Handle(H5Fopen(path.c_str(), H5F_ACC_RDONLY, fapl.get()), H5Fclose);
  if (!matrix->file.valid()) {
    return R::failure("read", "a damaged or truncated HDF5 file: " + libraryReason());
  }
  const hid_t file = matrix->file.get();

  std::optional<IoError> error;
  const H5I_type_t tenx = objectType(file, "matrix");
  const bool anndata = textAttribute(file, "encoding-type") == "anndata" ||
                       (exists(file, "X") && exists(file, "obs") && exists(file, "var"));
  if (tenx == H5I_GROUP && exists(file, "matrix/indptr") && !anndata) {
    if (!layer.empty()) return R::failure("read", "a 10x file has no layers (asked for " + std::string(layer) + ")");
    error = matrix->openTenX("matrix", false);
  } else if (anndata) {
    error = matrix->openAnnData(layer);
  } else {
    const std::vector<std::string> top = children(file, ".");
    std::vector<std::string> genomes;
    for (const std::string& name : top) {
      if (objectType(file, name) == H5I_GROUP && exists(file, name + "/indptr") && exists(file, name + "/genes")) {
        genomes.push_back(name);
      }
    }
    if (genomes.size() > 1) {
      return R::failure("read", "a 10x file of " + std::to_string(genomes.size()) + " genomes (" + joined(genomes) +
                                    "): colbin reads a file of one genome");
    }
    if (genomes.empty()) {
      return R::failure("read",
                        "neither a 10x matrix (a group matrix, or one per genome, with data, indices, indptr, "
                        "shape and barcodes) nor an AnnData file (X, obs and var); its top level holds " +
                            (top.empty() ? std::string("nothing") : joined(top)));
    }
    if (!layer.empty()) return R::failure("read", "a 10x file has no layers (asked for " + std::string(layer) + ")");
    error = matrix->openTenX(genomes[0], true);
  }
  if (error) return R{nullptr, std::move(error)};
  return R{std::move(matrix), std::nullopt};
}

}  // namespace

Result<std::unique_ptr<Hdf5Matrix>> Hdf5Matrix::open(const std::string& path, std::string_view layer) {
  silenceLibrary();
  // A damaged file may give any extent: a list too long for memory is a
  // failure of that file, as in every other read.
  try {
    return openMatrix(path, layer);
  } catch (const std::bad_alloc&) {
    return Result<std::unique_ptr<Hdf5Matrix>>::failure("read", kOutOfMemory);
  } catch (const std::length_error&) {
    return Result<std::unique_ptr<Hdf5Matrix>>::failure("read", kOutOfMemory);
  }
}

}  // namespace colbin::codec
