#include "driver/hdf5_inputs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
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
  Failed,  // op, a NUL, the description
  // genes, cells, whether the file keeps a list (or a row) per cell,
  // whether it reads the cells on threads of its own (8 bytes each), then,
  // when asked for, each cell name and each gene ID, each its length (8
  // bytes) and bytes
  Opened,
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

// Entries said a message at a time, each once the run has taken the one
// before: the reader waits while the run sums what it said, so that a
// reader and the thread summing its entries are one thread at work, and
// -t N reader processes stay within the run's N threads.
class SayEntries final : public codec::MatrixEntrySink {
 public:
  SayEntries(Saying& saying, int fromRun) : saying_(saying), fromRun_(fromRun) { payload_.reserve(kEntriesSaid * 24); }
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
    char taken = 0;
    if (!WorkerProcess::take(fromRun_, &taken, 1)) WorkerProcess::quit(1);
  }
  Saying& saying_;
  const int fromRun_;
  std::string payload_;
};

// The reading process: opens the file, says its names, takes the drawn
// cells, says their entries.
int readInProcess(const std::string& path, const std::string& layer, bool sayNames, unsigned threads, int fromRun,
                  int toRun) {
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
    put64(payload, m.layout() == codec::Hdf5Layout::AnnDataCsc ? 0 : 1);
    put64(payload, m.readsChunkBytes() ? 1 : 0);
    for (const auto* names : {&m.cellNames(), &m.geneIds()}) {
      if (!sayNames) break;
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
  SayEntries entries(saying, fromRun);
  // Entries held at once: one message's worth, so the reader's memory is
  // its chunks and names beside that, never a million entries.
  if (std::optional<IoError> err = opened.value->readCells(drawn, entries, kEntriesSaid, threads)) return failed(*err);
  return saying.say(Said::Done, {}) ? 0 : 1;
}

// Drawn cells a reader of its own is worth, at least.
constexpr std::size_t kCellsPerReader = 16;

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
    // One HDF5 file at a time, whatever reads it (the batch's turn or a
    // worker reading ahead): its readers take every thread of the run, in
    // one reader process or in up to that many, so the processes alive at
    // once stay within the run's threads, and the memory within one file's.
    if (companions_.oneAtATime != nullptr) turn_ = std::unique_lock<std::mutex>(*companions_.oneAtATime);
    std::string payload;
    if (std::optional<IoError> err = startReader(true)) return Result<Size>{{}, std::move(err)};
    if (std::optional<IoError> err = heardOpened(*workers_[0], payload)) return Result<Size>{{}, std::move(err)};
    Size size{get64(payload.data()), get64(payload.data() + 8)};
    perCell_ = get64(payload.data() + 16) != 0;
    threaded_ = get64(payload.data() + 24) != 0;
    std::size_t at = 32;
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
      return Result<Size>::failure("read", kNonsense);
    }
    size_ = size;
    return Result<Size>{size, std::nullopt};
  }
  Result<std::vector<std::string>> columnNames() override { return {std::move(cells_), std::nullopt}; }
  Result<std::vector<std::string>> rowLabels() override { return {std::move(genes_), std::nullopt}; }

  // A reader that undoes the chunks itself reads every drawn cell on the
  // run's threads. Otherwise the drawn cells are dealt in runs, in order,
  // to readers of their own where the file keeps a list per cell (the time
  // is the decompression of the chunks they lie in); their entries are
  // summed as they come, in any order, which gives the same sums. A failure
  // is the one of the earliest run that failed: the one a single reader
  // would have met first.
  std::optional<IoError> entries(EntrySink& sink) override {
    const std::span<const std::int64_t> drawn = sink.drawnColumns();
    std::size_t readers = 1;
    if (perCell_ && !threaded_) {
      readers = std::clamp<std::size_t>(drawn.size() / kCellsPerReader, 1, std::max(1U, companions_.readers));
    }
    // The others start together, and open the file at once; a reader that
    // does not start or open leaves its runs to those that did.
    for (std::size_t r = 1; r < readers; ++r) {
      if (startReader(false)) break;
    }
    std::string payload;
    for (std::size_t r = 1; r < workers_.size(); ++r) {
      if (heardOpened(*workers_[r], payload) || get64(payload.data()) != size_.rows ||
          get64(payload.data() + 8) != size_.cols) {
        workers_.resize(r);
        break;
      }
    }
    readers = workers_.size();
    std::vector<std::optional<IoError>> failures(readers);
    std::vector<WorkerProcess*> pending;
    for (std::size_t r = 0; r < readers; ++r) {
      const std::span<const std::int64_t> run =
          drawn.subspan(drawn.size() * r / readers, drawn.size() * (r + 1) / readers - drawn.size() * r / readers);
      const auto count = static_cast<std::int64_t>(run.size());
      if (std::optional<IoError> err = workers_[r]->write(&count, 8)) return err;
      if (std::optional<IoError> err = workers_[r]->write(run.data(), run.size() * 8)) return err;
      pending.push_back(workers_[r].get());
    }
    while (!pending.empty()) {
      Result<std::size_t> ready = WorkerProcess::waitAny(pending, kHdf5StallMillis);
      if (!ready.ok()) {
        // Stuck, all of them: the earliest run still read fails.
        for (WorkerProcess* w : pending) failures[indexOf(w)] = ready.error;
        break;
      }
      WorkerProcess* const worker = pending[ready.value];
      const std::size_t r = indexOf(worker);
      Said kind{};
      std::optional<IoError> err = hear(*worker, kind, payload);
      if (!err && kind == Said::Failed) err = failure(payload);
      if (!err && kind == Said::Entries) {
        err = take(payload, sink);
        // Taken: the reader goes on. One that cannot be told has ended,
        // which the next message says.
        const char taken = 0;
        if (!err) static_cast<void>(worker->write(&taken, 1));
      }
      if (!err && kind != Said::Entries && kind != Said::Done && kind != Said::Failed) err = IoError{"read", kNonsense};
      if (err || kind != Said::Entries) {
        failures[r] = std::move(err);
        pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(ready.value));
      }
    }
    // The earliest run's failure, whichever reader told its own first.
    for (std::optional<IoError>& f : failures) {
      if (f) return *std::move(f);
    }
    return std::nullopt;
  }

 private:
  static constexpr const char* kNonsense = "the process reading it said nonsense";

  // Starts a reader, which says what it opened (heardOpened).
  std::optional<IoError> startReader(bool sayNames) {
    Result<std::unique_ptr<WorkerProcess>> started = WorkerProcess::start(std::string(kHdf5ReaderMode));
    if (!started.ok()) return started.error;
    workers_.push_back(std::move(started.value));
    // What to read: the path, the layer, whether to say the names.
    std::string request;
    for (const std::string* text : {&companions_.systemPath, &companions_.layer}) {
      put64(request, static_cast<std::int64_t>(text->size()));
      request += *text;
    }
    put64(request, sayNames ? 1 : 0);
    put64(request, std::max(1U, companions_.readers));
    return workers_.back()->write(request.data(), request.size());
  }
  // What a reader opened (the payload), or its failure.
  static std::optional<IoError> heardOpened(WorkerProcess& worker, std::string& payload) {
    Said kind{};
    if (std::optional<IoError> err = hear(worker, kind, payload)) return err;
    if (kind == Said::Failed) return failure(payload);
    if (kind != Said::Opened || payload.size() < 32) return IoError{"read", kNonsense};
    return std::nullopt;
  }
  std::size_t indexOf(const WorkerProcess* w) const {
    for (std::size_t r = 0; r < workers_.size(); ++r) {
      if (workers_[r].get() == w) return r;
    }
    return 0;
  }
  std::optional<IoError> take(const std::string& payload, EntrySink& sink) const {
    if (payload.size() % 24 != 0) return IoError{"read", kNonsense};
    for (std::size_t at = 0; at < payload.size(); at += 24) {
      const std::int64_t gene = get64(payload.data() + at);
      const std::int64_t cell = get64(payload.data() + at + 8);
      if (gene < 0 || gene >= size_.rows || cell < 0 || cell >= size_.cols) return IoError{"read", kNonsense};
      sink.entry(gene, cell, get64(payload.data() + at + 16));
    }
    return std::nullopt;
  }
  // One message of a reader.
  static std::optional<IoError> hear(WorkerProcess& worker, Said& kind, std::string& payload) {
    char head[9];
    if (std::optional<IoError> err = worker.read(head, sizeof head, kHdf5StallMillis)) return err;
    kind = static_cast<Said>(head[0]);
    const std::int64_t length = get64(head + 1);
    if (length < 0) return IoError{"read", kNonsense};
    payload.resize(static_cast<std::size_t>(length));
    return worker.read(payload.data(), payload.size(), kHdf5StallMillis);
  }
  static IoError failure(const std::string& payload) {
    const std::size_t nul = payload.find('\0');
    if (nul == std::string::npos) return IoError{"read", payload};
    return IoError{payload.substr(0, nul), payload.substr(nul + 1)};
  }

  const MatrixCompanions& companions_;
  std::unique_lock<std::mutex> turn_;                    // of companions_.oneAtATime, held until the readers are gone
  std::vector<std::unique_ptr<WorkerProcess>> workers_;  // the first one told the names
  Size size_;
  bool perCell_ = true;
  bool threaded_ = false;  // the first reader reads every cell on threads of its own
  std::vector<std::string> cells_;
  std::vector<std::string> genes_;
};

}  // namespace

int hdf5ReaderMain() {
  WorkerProcess::becomeWorker();
  std::string texts[2];
  for (std::string& text : texts) {
    std::int64_t size = 0;
    if (!WorkerProcess::take(0, &size, 8) || size < 0 || size > (std::int64_t{1} << 20)) return 1;
    text.resize(static_cast<std::size_t>(size));
    if (!WorkerProcess::take(0, text.data(), text.size())) return 1;
  }
  std::int64_t sayNames = 0;
  std::int64_t threads = 0;
  if (!WorkerProcess::take(0, &sayNames, 8) || !WorkerProcess::take(0, &threads, 8) || threads < 1 || threads > 4096) {
    return 1;
  }
  try {
    return readInProcess(texts[0], texts[1], sayNames != 0, static_cast<unsigned>(threads), 0, 1);
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

bool announcesHdf5(std::string_view firstLine) {
  const std::string_view lineOfSignature = codec::kHdf5Signature.substr(0, 4);
  return firstLine.ends_with(lineOfSignature) &&
         codec::isHdf5SignatureOffset(firstLine.size() - lineOfSignature.size());
}

std::unique_ptr<SparseMatrix> openHdf5(std::string_view firstLine, std::string_view ahead, ByteSource& text,
                                       const MatrixCompanions& companions) {
  static_cast<void>(firstLine);
  static_cast<void>(ahead);
  static_cast<void>(text);
  return std::make_unique<Hdf5Input>(companions);
}

}  // namespace colbin
