// The account of a run: every message colbin prints and the exit status they
// add up to. A failure printed here is a failure counted, by construction;
// the texts of the messages live here and nowhere else.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "binning/console.h"
#include "binning/io_error.h"

namespace colbin {

struct Input;
struct MatrixReport;
class DeferredAccount;

class Account {
 public:
  // What was being done when a failure happened; each has its own message.
  enum class Step { Listing, Creating, Opening, Reading, Writing };

  // `out` carries the account itself; `err` what must be seen even when the
  // account is lost.
  Account(Console& out, Console& err) : out_(out), err_(err) {}

  // The list of inputs: "[", the paths separated by spaces, "]".
  void list(const std::vector<Input>& inputfiles);
  // The header's counts and bins, as the reader formed them.
  Console& echo() { return out_; }

  // A failure of `step` on `path`, counted towards the exit status. An
  // input that cannot be opened also has its reason told on `err`.
  void failure(Step step, std::string_view path, const IoError& error);
  // With --disjoint, a header too short for the report's bins, each
  // position in one of them only (HeaderFacts::undrawable): the input
  // fails, and no output of it is written.
  void binsUndrawable(std::string_view path, const MatrixReport& report);
  // Why an input is passed over so that no input, nor the manifest, nor an
  // output of the run, is overwritten.
  struct Skip {
    enum class Why {
      IsManifest,             // the input is this run's manifest
      NoTxt,                  // its name holds no ".txt": the output is its own name, beside it
      NoTxtForOutputDir,      // its name holds no ".txt", from which its output's name is made (-o)
      OutputIsManifest,       // the file at its output's name is the manifest
      OutputIsInput,          // the file at its output's name is the input itself
      OutputIsUnreadInput,    // the file at its output's name is `other`, an input not yet read
      OutputIsEarlierOutput,  // the file at its output's name is `other`, an output of this run
      NamesOfMatrix,          // it holds the cell or gene names of `other`, a Matrix Market file
    };
    Why why;
    std::string output;  // the output's path, for the reasons about the output
    std::string other;   // the unread input's or the earlier output's path
  };
  // An input passed over, and why. Not a failure, but when it would replace
  // an output of this run: one input's output is then lost.
  void skipped(std::string_view path, const Skip& skip);
  // Data lines shorter than the bins need; not a failure.
  void shortLines(std::string_view path, std::int64_t count, std::int64_t firstLine);
  // The run works on `started` threads, fewer than the `asked` of -t (or
  // the processors), because the system refused the others. Said once, on
  // `err`; not a failure.
  void fewerThreads(unsigned started, unsigned asked);
  // UTF-16 code units that were not text (an unpaired surrogate, an odd last
  // byte), read as U+FFFD; `firstByte` counts from 1 at the file's first byte.
  // Not a failure.
  void invalidUtf16(std::string_view path, std::int64_t count, std::uint64_t firstByte);
  // What makes the matrix read suspicious, from what its reading found: a
  // NUL byte in the header or the first data line (not text), a header too
  // short to fill a bin (every sum 0), perhaps because the file is not
  // tab-separated, data lines that each have one field more than the
  // header (a header without the label column's name), and drawn fields
  // written as decimal numbers (a matrix of floats), which count as 0. Not
  // a failure.
  void matrixNotes(std::string_view path, const MatrixReport& report);

  // The exit status: 0 when nothing failed, 1 when something did, the account
  // itself included (its loss is reported on `err`).
  int status();

  // Adds the account of an input worked on ahead of its turn: its text, in
  // the order it was written, and its failures. `manifestRows` writes the
  // input's manifest rows where they were drawn among that text.
  void add(const DeferredAccount& deferred, const std::function<void(const std::string&)>& manifestRows);

 private:
  Console& out_;
  Console& err_;
  bool failed_ = false;
  bool lossReported_ = false;
};

}  // namespace colbin

namespace colbin {

// The account of one input worked on ahead of its turn, while the inputs
// before it are still being read: what it says is kept, in order, and goes
// to the run's account (Account::add) when the input's turn comes, so the
// account reads as if the inputs had been taken one at a time.
class DeferredAccount {
 public:
  DeferredAccount() : out_(*this, Where::Out), err_(*this, Where::Err), account_(out_, err_) {}
  DeferredAccount(const DeferredAccount&) = delete;
  DeferredAccount& operator=(const DeferredAccount&) = delete;

  Account& account() { return account_; }
  // The input's manifest rows, kept in their place among its text.
  void manifestRows(std::string rows) { pieces_.push_back({Where::Manifest, std::move(rows)}); }

 private:
  friend class Account;
  enum class Where { Out, Err, Manifest };
  struct Piece {
    Where where;
    std::string text;
  };
  class Keeper final : public Console {
   public:
    Keeper(DeferredAccount& owner, Where where) : owner_(owner), where_(where) {}
    void write(std::string_view text) override { owner_.pieces_.push_back({where_, std::string(text)}); }

   private:
    DeferredAccount& owner_;
    Where where_;
  };

  std::vector<Piece> pieces_;
  Keeper out_;
  Keeper err_;
  Account account_;
};

}  // namespace colbin
