#include "driver/hdf5_inputs.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "codec/hdf5_matrix.h"
#include "codec/sparse_layout.h"
#include "platform/worker_process.h"

namespace colbin {

namespace {

using codec::Hdf5Matrix;
using codec::MatrixEntry;
using platform::WorkerProcess;

// What the reading process says: a kind, the payload's length (8 bytes),
// then the payload.
enum class Said : std::uint8_t {
  Failed,   // op, a NUL, the description
  Opened,   // genes, cells (8 bytes each), then each cell name, then each gene ID, each its length (8 bytes) and bytes
  Entries,  // gene, cell, value (8 bytes each) for each entry
  Done,     // nothing: every drawn cell's entries were said
};

// Entries said in one message at most.
constexpr std::size_t kEntriesSaid = std::size_t{1} << 16;

void put64(std::string& to, std::int64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  to.append(b, 8);
}

std::int64_t get64(const char* from) {
  std::int64_t v = 0;
  std::memcpy(&v, from, 8);
  return v;
}

// The reading process's side: whole writes to its pipe.
class Saying {
 public:
  explicit Saying(int fd) : fd_(fd) {}
  bool say(Said kind, const std::string& payload) {
    std::string head(1, static_cast<char>(kind));
    put64(head, static_cast<std::int64_t>(payload.size()));
    return WorkerProcess::put(fd_, head.data(), head.size()) && WorkerProcess::put(fd_, payload.data(), payload.size());
  }

 private:
  int fd_;
};

class SayEntries final : public codec::MatrixEntrySink {
 public:
  explicit SayEntries(Saying& saying) : saying_(saying) {}
  void take(std::span<const MatrixEntry> entries) override {
    for (const MatrixEntry& e : entries) {
      put64(payload_, e.gene);
      put64(payload_, e.cell);
      put64(payload_, e.value);
      if (payload_.size() >= kEntriesSaid * 24) flush();
    }
    flush();
  }

 private:
  void flush() {
    if (payload_.empty()) return;
    if (!saying_.say(Said::Entries, payload_)) WorkerProcess::quit(1);  // the run is gone
    payload_.clear();
  }
  Saying& saying_;
  std::string payload_;
};

// The reading process: opens the file, says its names, takes the drawn
// cells, says their entries.
int readInProcess(const std::string& path, const std::string& layer, int fromRun, int toRun) {
  Saying saying(toRun);
  auto failed = [&](const IoError& err) {
    std::string payload = err.op;
    payload += '\0';
    payload += err.description;
    return saying.say(Said::Failed, payload) ? 0 : 1;
  };
  Result<std::unique_ptr<Hdf5Matrix>> opened = Hdf5Matrix::open(path, layer);
  if (!opened.ok()) return failed(*opened.error);
  const Hdf5Matrix& m = *opened.value;
  {
    std::string payload;
    put64(payload, m.genes());
    put64(payload, m.cells());
    for (const auto* names : {&m.cellNames(), &m.geneIds()}) {
      for (const std::string& name : *names) {
        put64(payload, static_cast<std::int64_t>(name.size()));
        payload += name;
      }
    }
    if (!saying.say(Said::Opened, payload)) return 1;
  }
  std::int64_t count = 0;
  if (!WorkerProcess::take(fromRun, &count, 8) || count < 0 || count > m.cells()) return 1;
  std::vector<std::int64_t> drawn(static_cast<std::size_t>(count));
  if (!WorkerProcess::take(fromRun, drawn.data(), drawn.size() * 8)) return 1;
  SayEntries entries(saying);
  // Entries held at once: one message's worth, so the reader's memory is
  // its chunk caches and names beside that, never a million entries.
  if (std::optional<IoError> err = opened.value->readCells(drawn, entries, kEntriesSaid)) return failed(*err);
  return saying.say(Said::Done, {}) ? 0 : 1;
}

class Hdf5Input final : public SparseMatrix {
 public:
  explicit Hdf5Input(const MatrixCompanions& companions) : companions_(companions) {}

  Result<Size> size() override {
    if (!Hdf5Matrix::available() || !WorkerProcess::available()) {
      // A build without the library: its open says so.
      Result<std::unique_ptr<Hdf5Matrix>> opened = Hdf5Matrix::open(companions_.systemPath, companions_.layer);
      return Result<Size>::failure(opened.ok() ? "read" : opened.error->op,
                                   opened.ok() ? std::string(codec::kNoHdf5) : opened.error->description);
    }
    const std::string path = companions_.systemPath;
    const std::string layer = companions_.layer;
    Result<std::unique_ptr<WorkerProcess>> started = WorkerProcess::start(
        [path, layer](int fromRun, int toRun) { return readInProcess(path, layer, fromRun, toRun); });
    if (!started.ok()) return Result<Size>::failure(started.error->op, started.error->description);
    worker_ = std::move(started.value);
    std::string payload;
    Said kind{};
    if (std::optional<IoError> err = hear(kind, payload)) return Result<Size>::failure(err->op, err->description);
    if (kind == Said::Failed) return Result<Size>{{}, failure(payload)};
    if (kind != Said::Opened || payload.size() < 16)
      return Result<Size>::failure("read", "the process reading it said nonsense");
    Size size{get64(payload.data()), get64(payload.data() + 8)};
    std::size_t at = 16;
    auto names = [&](std::int64_t n, std::vector<std::string>& to) {
      to.reserve(static_cast<std::size_t>(n));
      for (std::int64_t k = 0; k < n; ++k) {
        if (payload.size() - at < 8) return false;
        const auto length = static_cast<std::size_t>(get64(payload.data() + at));
        at += 8;
        if (payload.size() - at < length) return false;
        to.emplace_back(payload, at, length);
        at += length;
      }
      return true;
    };
    if (size.rows < 0 || size.cols < 0 || !names(size.cols, cells_) || !names(size.rows, genes_)) {
      return Result<Size>::failure("read", "the process reading it said nonsense");
    }
    size_ = size;
    return Result<Size>{size, std::nullopt};
  }
  Result<std::vector<std::string>> columnNames() override { return {std::move(cells_), std::nullopt}; }
  Result<std::vector<std::string>> rowLabels() override { return {std::move(genes_), std::nullopt}; }
  std::optional<IoError> entries(EntrySink& sink) override {
    const std::span<const std::int64_t> drawn = sink.drawnColumns();
    const auto count = static_cast<std::int64_t>(drawn.size());
    if (std::optional<IoError> err = worker_->write(&count, 8)) return err;
    if (std::optional<IoError> err = worker_->write(drawn.data(), drawn.size() * 8)) return err;
    for (std::string payload;;) {
      Said kind{};
      if (std::optional<IoError> err = hear(kind, payload)) return err;
      if (kind == Said::Failed) return failure(payload);
      if (kind == Said::Done) return std::nullopt;
      if (kind != Said::Entries || payload.size() % 24 != 0)
        return IoError{"read", "the process reading it said nonsense"};
      for (std::size_t at = 0; at < payload.size(); at += 24) {
        const std::int64_t gene = get64(payload.data() + at);
        const std::int64_t cell = get64(payload.data() + at + 8);
        if (gene < 0 || gene >= size_.rows || cell < 0 || cell >= size_.cols) {
          return IoError{"read", "the process reading it said nonsense"};
        }
        sink.entry(gene, cell, get64(payload.data() + at + 16));
      }
    }
  }

 private:
  // One message of the reading process.
  std::optional<IoError> hear(Said& kind, std::string& payload) {
    char head[9];
    if (std::optional<IoError> err = worker_->read(head, sizeof head, kHdf5StallMillis)) return err;
    kind = static_cast<Said>(head[0]);
    const std::int64_t length = get64(head + 1);
    if (length < 0) return IoError{"read", "the process reading it said nonsense"};
    payload.resize(static_cast<std::size_t>(length));
    return worker_->read(payload.data(), payload.size(), kHdf5StallMillis);
  }
  static IoError failure(const std::string& payload) {
    const std::size_t nul = payload.find('\0');
    if (nul == std::string::npos) return IoError{"read", payload};
    return IoError{payload.substr(0, nul), payload.substr(nul + 1)};
  }

  const MatrixCompanions& companions_;
  std::unique_ptr<WorkerProcess> worker_;
  Size size_;
  std::vector<std::string> cells_;
  std::vector<std::string> genes_;
};

}  // namespace

bool announcesHdf5(std::string_view firstLine) { return firstLine == codec::kHdf5Signature.substr(0, 4); }

std::unique_ptr<SparseMatrix> openHdf5(std::string_view firstLine, std::string_view ahead, ByteSource& text,
                                       const MatrixCompanions& companions) {
  static_cast<void>(firstLine);
  static_cast<void>(ahead);
  static_cast<void>(text);
  return std::make_unique<Hdf5Input>(companions);
}

}  // namespace colbin
