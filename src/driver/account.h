// The account of a run: what happened to every input, as a stream of events
// (the list, each input's start, its header's counts and bins, why it was
// passed over, its failures and notes, its end), and the exit status they
// add up to. A failure told here is a failure counted, by construction.
// The events go to renderers: the text of the account on standard output
// (TextRenderer, where every message's words live), and whoever else wants
// them (the manifest, the report of --report).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "binning/bin_table.h"
#include "binning/console.h"
#include "binning/io_error.h"
#include "binning/matrix_reader.h"

namespace colbin {

struct Input;
class DeferredAccount;

// What was being done when a failure happened; each has its own message.
enum class AccountStep { Listing, Creating, Opening, Reading, Writing };

// Why an input is passed over so that no input, nor the manifest or the
// report, nor an output of the run, is overwritten.
struct AccountSkip {
  enum class Why {
    IsManifest,             // the input is this run's manifest
    IsReport,               // the input is this run's report
    NoTxt,                  // its name holds no ".txt": the output is its own name, beside it
    NoTxtForOutputDir,      // its name holds no ".txt", from which its output's name is made (-o)
    OutputIsManifest,       // the file at its output's name is the manifest
    OutputIsReport,         // the file at its output's name is the report
    OutputIsInput,          // the file at its output's name is the input itself
    OutputIsUnreadInput,    // the file at its output's name is `other`, an input not yet read
    OutputIsEarlierOutput,  // the file at its output's name is `other`, an output of this run
    NamesOfMatrix,          // it holds the cell or gene names of `other`, a Matrix Market file
  };
  Why why;
  std::string output;  // the output's path, for the reasons about the output
  std::string other;   // the unread input's, the earlier output's or the matrix's path
};

// The events of an account. Their views and pointers are valid during the
// call that tells them only; a renderer that keeps one copies what it needs.
namespace event {
struct Listed {
  std::span<const Input> inputs;  // the inputs this run reads, in order
};
struct InputStarted {  // its turn; what follows is about it, up to InputFinished
  std::string_view path;
  std::string_view output;  // its output's path
};
struct HeaderRead {
  std::string_view path;
  HeaderFacts facts;
  std::string_view header;  // the header line the bins were drawn from
  const BinTable* bins;
};
struct Skipped {
  std::string_view path;
  const AccountSkip* skip;
};
struct Failure {
  AccountStep step;
  std::string_view path;  // the input's, its output's, the manifest's or the report's
  const IoError* error;
};
// With --disjoint, the header of `path` has too few columns for the bins
// of `shape` (HeaderFacts::undrawable): a failure of the input.
struct BinsUndrawable {
  std::string_view path;
  BinShape shape;
  std::int64_t cols;  // the header's non-empty fields
};
struct ShortLines {
  std::string_view path;
  std::int64_t count;
  std::int64_t firstLine;
};
struct InvalidUtf16 {
  std::string_view path;
  std::int64_t count;
  std::uint64_t firstByte;
};
struct MatrixNotes {
  std::string_view path;
  const MatrixReport* report;
};
struct FewerThreads {
  unsigned started;
  unsigned asked;
};
struct InputFinished {
  std::string_view path;
  std::optional<std::int64_t> rows;  // the data rows read, when it was read
};
struct RunFinished {
  int status;  // the exit status
};
struct AccountLost {  // the text of the account could not be written in full
  std::string_view why;
};
// What the run makes before any input is touched, and could not make: the
// run ends there, with status 2 (the caller's to return).
struct Refused {
  enum class What { OutputDir, Manifest, Report };
  What what;
  std::string_view path;
  const IoError* error;    // why it could not be made; or null, and:
  std::string_view input;  // the input it is, which writing it would overwrite
};
struct WaitingForReader {  // the manifest is a FIFO that no process reads yet
  std::string_view path;
};
}  // namespace event

using AccountEvent =
    std::variant<event::Listed, event::InputStarted, event::HeaderRead, event::Skipped, event::Failure,
                 event::BinsUndrawable, event::ShortLines, event::InvalidUtf16, event::MatrixNotes, event::FewerThreads,
                 event::InputFinished, event::RunFinished, event::AccountLost, event::Refused, event::WaitingForReader>;

// Who is told the events of an account, in order, on the thread of the run.
class AccountRenderer {
 public:
  using Made = std::vector<std::string>;
  virtual ~AccountRenderer() = default;
  virtual void render(const AccountEvent& event) = 0;
  // For an input read ahead of its turn: the work of render for `event`
  // done beforehand, on the thread that reads it (the text of an echo, the
  // rows of the manifest), so that its turn only writes it (renderMade).
  // None by default: render is told the event at its turn. Called on any
  // thread while render runs on the run's: it reads nothing render
  // changes.
  virtual Made makeAhead(const AccountEvent& /*event*/) const { return {}; }
  // At the input's turn, what makeAhead made for `event`, not empty. The
  // event's values hold; what it points to may not have been kept when
  // every renderer made something ahead (a HeaderRead's header line and
  // bins): the made work stands for them.
  virtual void renderMade(const AccountEvent& event, Made& /*made*/) { render(event); }
};

// One note of the account about an input: what kind it is (a word for
// programs: "short_lines", "invalid_utf16", "not_text", "few_columns",
// "label_name_missing", "decimal_numbers"; of the run: "fewer_threads") and
// its line of text, without the line feed (and the "colbin: " of standard
// error).
struct AccountNote {
  std::string_view kind;
  std::string text;
};

// The account's words. The text renderer writes them; the report quotes
// them.
std::string headerEchoText(const HeaderFacts& facts, const BinTable& bins);
// The --disjoint failure, as the account says it after "PATH: ".
std::string binsUndrawableText(const event::BinsUndrawable& e);
// Why an input is passed over, as the account says it after "skipped PATH: ".
std::string skipReasonText(const AccountSkip& skip);
// A word for programs for the reason: "is_manifest", "output_is_input", ...
std::string_view skipReasonKind(AccountSkip::Why why);
// The notes an event about one input holds (none for the other events).
std::vector<AccountNote> notesOf(const AccountEvent& event);

// The account as text: the list, the header echoes, the failures, the
// skipped inputs and the notes on `out`, as colbin has always written them,
// and what must be seen even when the account is lost on `err`.
class TextRenderer final : public AccountRenderer {
 public:
  TextRenderer(Console& out, Console& err) : out_(out), err_(err) {}
  void render(const AccountEvent& event) override;
  // The text for standard output, then for standard error.
  Made makeAhead(const AccountEvent& event) const override;
  void renderMade(const AccountEvent& event, Made& made) override;

 private:
  // Appends the texts of `event` for standard output and standard error.
  static void texts(const AccountEvent& event, std::string& out, std::string& err);

  Console& out_;
  Console& err_;
};

class Account {
 public:
  using Step = AccountStep;
  using Skip = AccountSkip;

  // `out` carries the account's text; `err` what must be seen even when the
  // account is lost.
  Account(Console& out, Console& err) : out_(&out), text_(std::make_unique<TextRenderer>(out, err)) {
    renderers_.push_back(text_.get());
  }
  // An account that tells its events to `renderer` alone.
  explicit Account(AccountRenderer& renderer) : renderers_{&renderer} {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // Tells `renderer` the events from now on, after the renderers before it,
  // until removeRenderer.
  void addRenderer(AccountRenderer& renderer) { renderers_.push_back(&renderer); }
  void removeRenderer(const AccountRenderer& renderer) { std::erase(renderers_, &renderer); }
  // The renderers, in order, for DeferredAccount::makeAheadFor.
  const std::vector<AccountRenderer*>& renderers() const { return renderers_; }

  // The list of inputs: "[", the paths separated by spaces, "]".
  void list(const std::vector<Input>& inputfiles);
  // The turn of the input `path`, whose output is `output`, starts.
  void inputStarted(std::string_view path, std::string_view output);
  // The header's counts and bins, as the reader drew them from `header`.
  void headerRead(std::string_view path, const HeaderFacts& facts, std::string_view header, const BinTable& bins);
  // The turn of the input `path` ends; `rows`: the data rows it read, when
  // it was read.
  void inputFinished(std::string_view path, std::optional<std::int64_t> rows);
  // The run ends with the exit status `status`.
  void runFinished(int status);
  // The run cannot start: `what` at `path` could not be made (`error`), or
  // it is the input `input`. Told on `err`; the status is the caller's (2).
  void refused(event::Refused::What what, std::string_view path, const IoError& error);
  void refusedAsInput(event::Refused::What what, std::string_view path, std::string_view input);
  // The manifest `path` waits for a reader, before anything else is done.
  void waitingForReader(std::string_view path);

  // A failure of `step` on `path`, counted towards the exit status. An
  // input that cannot be opened also has its reason told on `err`.
  void failure(Step step, std::string_view path, const IoError& error);
  // With --disjoint, a header too short for the bins of `shape`, each
  // position in one of them only (HeaderFacts::undrawable; `cols` its
  // non-empty fields): the input fails, and no output of it is written.
  void binsUndrawable(std::string_view path, const BinShape& shape, std::int64_t cols);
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

  // Adds the account of an input worked on ahead of its turn: its events,
  // in the order they happened, and its failures.
  void add(const DeferredAccount& deferred);

 private:
  void emit(const AccountEvent& event);
  // The failures `event` counts.
  void count(const AccountEvent& event);

  Console* out_ = nullptr;  // the text's, whose loss fails the run
  std::unique_ptr<TextRenderer> text_;
  std::vector<AccountRenderer*> renderers_;
  bool failed_ = false;
  bool lossReported_ = false;
};

// The account of one input worked on ahead of its turn, while the inputs
// before it are still being read: its events are kept, in order, and go to
// the run's account (Account::add) when the input's turn comes, so the
// account reads as if the inputs had been taken one at a time.
class DeferredAccount final : private AccountRenderer {
 public:
  DeferredAccount();
  DeferredAccount(const DeferredAccount&) = delete;
  DeferredAccount& operator=(const DeferredAccount&) = delete;
  ~DeferredAccount() override;

  Account& account() { return account_; }
  // Has `renderers` (a run's, as Account::renderers gave them, which stay
  // while this account lives, and the renderers of the account it is
  // added to) make ahead what they can for each event from now on
  // (AccountRenderer::makeAhead).
  void makeAheadFor(std::vector<AccountRenderer*> renderers) { makeAheadFor_ = std::move(renderers); }

 private:
  friend class Account;
  // An event with a copy of all it points to.
  struct Kept;
  void render(const AccountEvent& event) override;

  std::vector<std::unique_ptr<Kept>> events_;
  std::vector<AccountRenderer*> makeAheadFor_;
  Account account_;
};

}  // namespace colbin
