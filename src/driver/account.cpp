/*
 * Turns what happens during a run into events, hands them to a list of renderers in order, and
 * keeps the exit status they add up to. The calls of Account build an event from borrowed views
 * and pointers and pass it to emit, which counts failures before a renderer sees it. TextRenderer
 * words an event into two strings, one per console, and writes them in a second step.
 * DeferredAccount is itself the renderer of an Account of its own: it stores copies of the events,
 * with work made beforehand, until Account::add replays them into the run's account.
 */
#include "driver/account.h"

#include <cstdint>
#include <type_traits>
#include <utility>

#include "binning/bin_table.h"
#include "binning/int_format.h"
#include "binning/matrix_reader.h"
#include "binning/row_tally.h"
#include "driver/list_dir.h"

namespace colbin {

namespace {

// Formats into a stack buffer and appends from there, so the many numbers of a header echo need no
// temporary string each. The append is told where the digits end, so the buffer needs no
// terminator.
void appendInt(std::string& text, std::int64_t value) {
  char digits[kMaxInt64Chars];
  text.append(digits, formatInt64(value, digits));
}

// A visitor for std::visit made of several lambdas: it inherits from them all and brings their
// call operators into one overload set. A lambda for one event type wins over a generic one, which
// takes what is left. A new event type therefore compiles silently wherever a generic lambda is
// present, so check those visitors by hand when adding one.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduces the base classes from the lambdas, whose types cannot be written out, so that
// Overloaded{...} works without template arguments.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string shortLinesText(const event::ShortLines& e) {
  return std::string(e.path) + ": " + std::to_string(e.count) + (e.count == 1 ? " data line had" : " data lines had") +
         " fewer fields than the bins need (first at line " + std::to_string(e.firstLine) +
         "); the missing fields were counted as 0";
}

// The byte position is printed as it comes and is meant to count from 1, while
// Utf16Source::firstInvalidOffset counts from 0: an offset of 2 has to arrive here as 3.
std::string invalidUtf16Text(const event::InvalidUtf16& e) {
  return std::string(e.path) + ": " + std::to_string(e.count) +
         (e.count == 1 ? " invalid UTF-16 code unit was" : " invalid UTF-16 code units were") +
         " read as U+FFFD (first at byte " + std::to_string(e.firstByte) + ")";
}

// The four checks are independent, so one matrix can yield several notes, and they come out in the
// order tested here. An empty result means that there is nothing to say, which
// Account::matrixNotes relies on.
std::vector<AccountNote> matrixNoteTexts(std::string_view path, const MatrixReport& report) {
  std::vector<AccountNote> notes;
  const std::string file(path);
  // The header may be absent from a report, so its presence is tested before its fields are read;
  // the first row's flag counts even without a header.
  if ((report.header && report.header->nul) || report.firstRowNul) {
    notes.push_back(
        {"not_text", file + ": its header or first data line holds NUL bytes: the file does not look like text"});
  }
  const BinShape& shape = report.shape;
  // An undrawable header is left out because it has an event of its own, BinsUndrawable, which
  // fails the input; this note is for bins that were drawn and came out empty.
  if (report.header && !report.header->undrawable && report.header->cols < shape.leastCols()) {
    const HeaderFacts& header = *report.header;
    std::string note = file + ": the header has " + std::to_string(header.cols) +
                       (header.cols == 1 ? " non-empty field" : " non-empty fields") + ", fewer than the " +
                       std::to_string(shape.leastCols()) + " that bins of " + std::to_string(shape.size) +
                       (shape.size == 1 ? " position" : " positions") + " need: every bin is empty and every sum is 0";
    // The hint about commas only extends the note on too few columns. A header with enough columns
    // gets no remark, however many commas it holds.
    if (header.moreCommasThanTabs) {
      note += "; it holds more commas than tabs: the file does not look tab-separated";
    }
    notes.push_back({"few_columns", std::move(note)});
  }
  if (report.header && report.rowsOneFieldMore) {
    std::string lines;
    // The wording follows how many lines were checked. Below RowTally::kRowsToCheck the checked
    // lines are taken to be all the data lines, so 3 gives "each of its 3 data lines has"; at the
    // limit more may follow, so the text says "its first".
    if (report.rowsChecked == 1) {
      lines = "its only data line has";
    } else if (report.rowsChecked < RowTally::kRowsToCheck) {
      lines = "each of its " + std::to_string(report.rowsChecked) + " data lines has";
    } else {
      lines = "each of its first " + std::to_string(report.rowsChecked) + " data lines has";
    }
    notes.push_back({"label_name_missing",
                     file + ": " + lines +
                         " one field more than the header: the header seems to lack the label column's name (as R's "
                         "write.table writes it), so the column names, in the manifest too, are shifted by one; "
                         "write.table(..., col.names = NA) writes that name"});
  }
  // The count covers only fields that the bins draw, within the lines checked, so the text names
  // that number of lines and does not speak for the whole file.
  if (report.decimalFields > 0) {
    const std::string lines = report.rowsCheckedForDecimals == 1
                                  ? "its first data line"
                                  : "its first " + std::to_string(report.rowsCheckedForDecimals) + " data lines";
    notes.push_back(
        {"decimal_numbers", file + ": " + std::to_string(report.decimalFields) +
                                (report.decimalFields == 1 ? " field" : " fields") + " that the bins draw in " + lines +
                                (report.decimalFields == 1 ? " is a decimal number" : " are decimal numbers") +
                                " (such as 2.0 or 1.5), which count as 0: write the counts as integers (pandas: "
                                "df.astype(int); R: storage.mode(m) <- \"integer\" after round())"});
  }
  return notes;
}

}  // namespace

// With 12 fields, 10 of them non-empty, and a first bin holding positions 3 and 7, the echo is "12
// 10", a line feed, then "1 [3 7]" and a line feed. Bins are numbered from 1, and a bin without
// positions prints as "[]".
std::string headerEchoText(const HeaderFacts& facts, const BinTable& bins) {
  std::string echo;
  appendInt(echo, facts.fields);
  echo += ' ';
  appendInt(echo, facts.cols);
  echo += '\n';
  // An undrawable header has its counts echoed, and no bin.
  if (facts.undrawable) return echo;
  for (std::int64_t n = 1; n <= bins.binCount(); ++n) {
    appendInt(echo, n);
    echo += " [";
    const BinPositions& nums = bins.bin(n);
    for (std::size_t i = 0; i < nums.size(); ++i) {
      if (i > 0) echo += ' ';
      appendInt(echo, nums[i]);
    }
    echo += "]\n";
  }
  return echo;
}

std::string binsUndrawableText(const event::BinsUndrawable& e) {
  const BinShape& shape = e.shape;
  // Two fewer than the non-empty fields can be drawn, held at 0 so that a header of 0 or 1 such
  // fields does not give a negative number. For example, 10 fields leave 8, told as "positions 1
  // to 8"; with 0 the range is left out.
  const std::int64_t drawable = e.cols > 2 ? e.cols - 2 : 0;
  // Dividing first tells whether count * size would pass INT64_MAX, since overflow of a signed
  // product is undefined; the product is computed only in the branch where it fits. 3 bins of 4
  // positions need 12. The count must not be zero here.
  const std::string need = shape.size > INT64_MAX / shape.count ? "more than " + std::to_string(INT64_MAX)
                                                                : std::to_string(shape.count * shape.size);
  return "--disjoint: " + std::to_string(shape.count) + (shape.count == 1 ? " bin of " : " bins of ") +
         std::to_string(shape.size) + (shape.size == 1 ? " position needs " : " positions need ") + need +
         " distinct columns, and the header has " + std::to_string(drawable) + " to draw from" +
         (drawable > 0 ? " (positions 1 to " + std::to_string(drawable) + ")" : "") + ": no output is written";
}

// The reasons that name an output or another file print skip.output and skip.other as given, so
// whoever builds the skip has to fill them in for those reasons.
std::string skipReasonText(const AccountSkip& skip) {
  using Why = AccountSkip::Why;
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new reason. The return after the switch covers a value outside the enumeration.
  switch (skip.why) {
    case Why::IsManifest:
      return "it is this run's manifest";
    case Why::IsReport:
      return "it is this run's report";
    case Why::NoTxt:
      return "its name holds no \".txt\", so the output would overwrite it";
    case Why::NoTxtForOutputDir:
      return "its name holds no \".txt\", which its output's name needs (\".txt\" becomes \".bin.txt\")";
    case Why::OutputIsManifest:
      return "its output " + skip.output + " is this run's manifest, so writing it would overwrite the manifest";
    case Why::OutputIsReport:
      return "its output " + skip.output + " is this run's report, so writing it would overwrite the report";
    case Why::OutputIsInput:
      return "its output " + skip.output + " is the same file, so writing it would overwrite the input";
    case Why::OutputIsUnreadInput:
      return "its output " + skip.output + " is the same file as " + skip.other +
             ", an input not yet read, so writing it would overwrite that input";
    case Why::OutputIsEarlierOutput:
      return "its output " + skip.output + " is the same file as " + skip.other +
             ", an output of this run, so writing it would overwrite that output";
    case Why::NamesOfMatrix:
      return "it holds the names of " + skip.other + ", read with that matrix";
  }
  return {};
}

// Programs read these words, so they should stay fixed even when the sentences of skipReasonText
// are reworded. A new reason needs a case in both functions.
std::string_view skipReasonKind(AccountSkip::Why why) {
  using Why = AccountSkip::Why;
  switch (why) {
    case Why::IsManifest:
      return "is_manifest";
    case Why::IsReport:
      return "is_report";
    case Why::NoTxt:
      return "no_txt";
    case Why::NoTxtForOutputDir:
      return "no_txt_for_output_dir";
    case Why::OutputIsManifest:
      return "output_is_manifest";
    case Why::OutputIsReport:
      return "output_is_report";
    case Why::OutputIsInput:
      return "output_is_input";
    case Why::OutputIsUnreadInput:
      return "output_is_unread_input";
    case Why::OutputIsEarlierOutput:
      return "output_is_earlier_output";
    case Why::NamesOfMatrix:
      return "names_of_matrix";
  }
  return {};
}

// The one place where notes are made: TextRenderer prints them, and Account::matrixNotes uses them
// to decide whether to tell an event. The kinds are views of string literals and so outlive the
// event, while the texts are owned. The lambdas must share one return type, as std::visit
// requires.
std::vector<AccountNote> notesOf(const AccountEvent& event) {
  return std::visit(
      Overloaded{
          [](const event::ShortLines& e) {
            return std::vector<AccountNote>{{"short_lines", shortLinesText(e)}};
          },
          [](const event::InvalidUtf16& e) {
            return std::vector<AccountNote>{{"invalid_utf16", invalidUtf16Text(e)}};
          },
          [](const event::MatrixNotes& e) { return matrixNoteTexts(e.path, *e.report); },
          [](const event::FewerThreads& e) {
            return std::vector<AccountNote>{
                {"fewer_threads", "the system started only " + std::to_string(e.started) + " of the " +
                                      std::to_string(e.asked) +
                                      " threads asked for (a limit on processes or memory, such as ulimit -u or a "
                                      "container's pids.max); running on " +
                                      std::to_string(e.started)}};
          },
          [](const auto&) { return std::vector<AccountNote>{}; },
      },
      event);
}

// Only appends to the two strings and touches neither console. That is what lets makeAhead run on
// a reading thread while the run's thread is writing.
void TextRenderer::texts(const AccountEvent& event, std::string& out, std::string& err) {
  std::visit(
      Overloaded{
          [&](const event::Listed& e) {
            // Two inputs "a" and "b" give "[a b]"; an empty list still gives "[]".
            std::string text = "[";
            for (std::size_t i = 0; i < e.inputs.size(); ++i) {
              if (i > 0) text += ' ';
              text += e.inputs[i].path;
            }
            text += "]\n";
            out.append(text);
          },
          [&](const event::HeaderRead& e) { out.append(headerEchoText(e.facts, *e.bins)); },
          [&](const event::BinsUndrawable& e) {
            out.append(std::string(e.path) + ": " + binsUndrawableText(e) + "\n");
          },
          [&](const event::Skipped& e) {
            out.append("skipped " + std::string(e.path) + ": " + skipReasonText(*e.skip) + "\n");
          },
          [&](const event::Failure& e) {
            // Ends with its own line feed, so the cases below add none. For a failed opening it
            // goes to standard error alone.
            const std::string detail = e.error->op + " " + std::string(e.path) + ": " + e.error->description + "\n";
            switch (e.step) {
              case AccountStep::Listing:
                out.append("Error happened in the file listing step!:" + detail);
                return;
              case AccountStep::Creating:
                out.append("创建文件错误 " + detail);
                return;
              // The opening message names the input only, and no line feed
              // follows it: the next text of the account continues its line.
              // The reason (too many open files, a permission) goes to
              // standard error, so the account's text stays as it has always
              // been.
              case AccountStep::Opening:
                out.append("打开" + std::string(e.path) + "错误");
                err.append("colbin: " + detail);
                return;
              case AccountStep::Reading:
                out.append("读取文件错误 " + detail);
                return;
              case AccountStep::Writing:
                out.append("写入文件错误 " + detail);
                return;
            }
          },
          // Said where it is seen even when the account is lost.
          [&](const event::FewerThreads&) {
            // Handled apart from the other notes because the generic lambda at the end would send
            // it to standard output, without the "colbin: " prefix.
            for (const AccountNote& note : notesOf(event)) err.append("colbin: " + note.text + "\n");
          },
          [&](const event::AccountLost& e) {
            err.append("colbin: the account could not be written to standard output: " + std::string(e.why) + "\n");
          },
          [&](const event::Refused& e) {
            using What = event::Refused::What;
            const std::string_view what = e.what == What::OutputDir  ? "output directory"
                                          : e.what == What::Manifest ? "manifest"
                                                                     : "report";
            // A Refused event carries either an error or the input it collides with; a null error
            // pointer selects the second message, and e.input is read only then.
            if (e.error) {
              err.append("colbin: cannot create the " + std::string(what) + " " + std::string(e.path) + ": " +
                         e.error->description + "\n");
            } else {
              err.append("colbin: the " + std::string(what) + " " + std::string(e.path) + " is the input " +
                         std::string(e.input) + ", so writing it would overwrite that input\n");
            }
          },
          [&](const event::WaitingForReader& e) {
            err.append("colbin: waiting for a reader of the manifest " + std::string(e.path) + "\n");
          },
          [&](const event::InputStarted&) {},
          [&](const event::InputFinished&) {},
          [&](const event::RunFinished&) {},
          // The notes, one line each.
          [&](const auto&) {
            for (const AccountNote& note : notesOf(event)) out.append(note.text + "\n");
          },
      },
      event);
}

// The result has two entries even when both texts are empty, so it never counts as "nothing made".
// A deferred event is therefore always finished through renderMade for this renderer, which has no
// need of a kept header line or bins.
AccountRenderer::Made TextRenderer::makeAhead(const AccountEvent& event) const {
  Made made(2);
  texts(event, made[0], made[1]);
  return made;
}

// Works from the made strings alone, because the header line and bins of a deferred HeaderRead may
// have been dropped by now. An empty text causes no write.
void TextRenderer::renderMade(const AccountEvent& /*event*/, Made& made) {
  if (!made[0].empty()) out_.write(made[0]);
  if (!made[1].empty()) err_.write(made[1]);
}

// Goes through the same two steps as a deferred event, so the text is the same whether an input
// was read at its turn or ahead of it.
void TextRenderer::render(const AccountEvent& event) {
  Made made = makeAhead(event);
  renderMade(event, made);
}

// Decides which events make the run fail. It is kept apart from emit because add replays events
// without emit and still has to count them.
void Account::count(const AccountEvent& event) {
  if (std::holds_alternative<event::Failure>(event) || std::holds_alternative<event::BinsUndrawable>(event)) {
    failed_ = true;
  }
  // Of all the skip reasons only this one counts as a failure; the others leave the status as it
  // was.
  if (const auto* skipped = std::get_if<event::Skipped>(&event);
      skipped && skipped->skip->why == Skip::Why::OutputIsEarlierOutput) {
    failed_ = true;
  }
}

// The event and what it points to need to live only until this returns, which is why the callers
// can pass addresses of their own parameters. Renderers must not be added or removed during the
// loop, as that would invalidate its iterators.
void Account::emit(const AccountEvent& event) {
  count(event);
  for (AccountRenderer* renderer : renderers_) renderer->render(event);
}

void Account::list(const std::vector<Input>& inputfiles) { emit(event::Listed{inputfiles}); }

void Account::inputStarted(std::string_view path, std::string_view output) { emit(event::InputStarted{path, output}); }

void Account::headerRead(std::string_view path, const HeaderFacts& facts, std::string_view header,
                         const BinTable& bins) {
  emit(event::HeaderRead{path, facts, header, &bins});
}

void Account::inputFinished(std::string_view path, std::optional<std::int64_t> rows) {
  emit(event::InputFinished{path, rows});
}

void Account::runFinished(int status) { emit(event::RunFinished{status}); }

// The address of the error marks this form of refusal, and the input stays empty; refusedAsInput
// does the reverse. Neither sets failed_, so status() does not reflect a refusal.
void Account::refused(event::Refused::What what, std::string_view path, const IoError& error) {
  emit(event::Refused{what, path, &error, {}});
}

void Account::refusedAsInput(event::Refused::What what, std::string_view path, std::string_view input) {
  emit(event::Refused{what, path, nullptr, input});
}

void Account::waitingForReader(std::string_view path) { emit(event::WaitingForReader{path}); }

void Account::failure(Step step, std::string_view path, const IoError& error) {
  emit(event::Failure{step, path, &error});
}

void Account::binsUndrawable(std::string_view path, const BinShape& shape, std::int64_t cols) {
  emit(event::BinsUndrawable{path, shape, cols});
}

void Account::skipped(std::string_view path, const Skip& skip) { emit(event::Skipped{path, &skip}); }

// Unlike matrixNotes, this does not filter: a count of 0 would still be told as a note, so call it
// only when there were short lines. The same holds for invalidUtf16.
void Account::shortLines(std::string_view path, std::int64_t count, std::int64_t firstLine) {
  emit(event::ShortLines{path, count, firstLine});
}

void Account::fewerThreads(unsigned started, unsigned asked) { emit(event::FewerThreads{started, asked}); }

void Account::invalidUtf16(std::string_view path, std::int64_t count, std::uint64_t firstByte) {
  emit(event::InvalidUtf16{path, count, firstByte});
}

void Account::matrixNotes(std::string_view path, const MatrixReport& report) {
  // Only a report with something to say is an event.
  if (notesOf(event::MatrixNotes{path, &report}).empty()) return;
  emit(event::MatrixNotes{path, &report});
}

// An account built on a renderer alone has no console, so only its counted failures matter here.
int Account::status() {
  // The outputs may all be written, but an account that did not arrive in
  // full is a failure too: say so where it can still be read.
  const std::string lost = out_ ? out_->failure() : std::string();
  if (!lost.empty()) {
    // The flag keeps the message to one even if the status is asked for again, while the result
    // stays 1 each time. The event views the local string, which outlives the call.
    if (!lossReported_) emit(event::AccountLost{lost});
    lossReported_ = true;
    return 1;
  }
  return failed_ ? 1 : 0;
}

// An event kept with copies of the strings and the values it points to, so
// that it can be told again, the same, once the thread that made it has
// gone on.
struct DeferredAccount::Kept {
  // Storage for the event's views. Each kind of event uses only the members it needs, and the
  // others stay at their defaults.
  std::string path;
  std::string other;  // the output's path, or the header line
  IoError error;
  AccountSkip skip{};
  MatrixReport report;
  std::unique_ptr<BinTable> bins;
  // Starts as a copy that still points to the teller's data; the constructor's body then redirects
  // its views and pointers to the members above. An event type that gains a view or pointer needs
  // a matching line there, or it would dangle once the teller's data is gone.
  AccountEvent event;
  // What renderers made ahead for it, by renderer.
  std::vector<std::pair<const AccountRenderer*, AccountRenderer::Made>> made;

  // `whole`: with the header line and the bins, which a renderer that made
  // nothing ahead needs (the others are told only the event's values).
  Kept(const AccountEvent& told, bool whole) : event(told) {
    // Shared by the events kept without their bins, so that e.bins is never null. Initialisation
    // of a local static is thread-safe, which matters as inputs may be read on several threads.
    static const BinTable kNoBins;
    std::visit(Overloaded{
                   [&](event::InputStarted& e) {
                     // assign returns the string itself, so the view is pointed at the kept copy
                     // in the same step.
                     e.path = path.assign(e.path);
                     e.output = other.assign(e.output);
                   },
                   [&](event::HeaderRead& e) {
                     e.path = path.assign(e.path);
                     if (whole) {
                       e.header = other.assign(e.header);
                       // The table is copied because the event only borrows it from the teller,
                       // whose table may be gone by the input's turn.
                       bins = std::make_unique<BinTable>(*e.bins);
                       e.bins = bins.get();
                     } else {
                       e.header = {};
                       e.bins = &kNoBins;
                     }
                   },
                   [&](event::Skipped& e) {
                     e.path = path.assign(e.path);
                     // The value is copied before the pointer is moved to the copy; in the other
                     // order the copy would read from itself. The same goes for the error and the
                     // report below.
                     skip = *e.skip;
                     e.skip = &skip;
                   },
                   [&](event::Failure& e) {
                     e.path = path.assign(e.path);
                     error = *e.error;
                     e.error = &error;
                   },
                   [&](event::MatrixNotes& e) {
                     e.path = path.assign(e.path);
                     report = *e.report;
                     e.report = &report;
                   },
                   [&](event::BinsUndrawable& e) { e.path = path.assign(e.path); },
                   [&](event::ShortLines& e) { e.path = path.assign(e.path); },
                   [&](event::InvalidUtf16& e) { e.path = path.assign(e.path); },
                   [&](event::InputFinished& e) { e.path = path.assign(e.path); },
                   [&](event::AccountLost& e) { e.why = other.assign(e.why); },
                   // The run's refusals come before any input is read.
                   // The list is the run's own.
                   [&](auto&) {},
               },
               event);
  }
  // A copy's event would still point into the object it was copied from. With no move either, a
  // Kept stays at one address, which is why events_ holds them by unique_ptr.
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
};

// Makes this object the only renderer of its own account, so that whatever is told through
// account() comes back to render. The account stores just a pointer to it.
DeferredAccount::DeferredAccount() : account_(static_cast<AccountRenderer&>(*this)) {}

DeferredAccount::~DeferredAccount() = default;

// Runs on the thread that tells the event, while the borrowed data is still valid, so makeAhead
// sees the full header line and bins even when they are not kept afterwards.
void DeferredAccount::render(const AccountEvent& event) {
  std::vector<std::pair<const AccountRenderer*, AccountRenderer::Made>> made;
  for (const AccountRenderer* renderer : makeAheadFor_) {
    AccountRenderer::Made ahead = renderer->makeAhead(event);
    // An empty result is not recorded, which tells add to call render instead. With two renderers
    // and one result, 1 < 2, so the event is kept whole; with no renderers the sizes are equal,
    // hence the separate test for an empty list.
    if (!ahead.empty()) made.emplace_back(renderer, std::move(ahead));
  }
  // Copies of a header line and its bins (a hundred allocations) only when
  // some renderer is to be told them at the input's turn.
  const bool whole = makeAheadFor_.empty() || made.size() < makeAheadFor_.size();
  auto kept = std::make_unique<Kept>(event, whole);
  kept->made = std::move(made);
  events_.push_back(std::move(kept));
}

// The deferred events are not removed, so adding the same account twice would tell and count them
// twice. The renderers here should include those that made work ahead: one that did not may be
// given a HeaderRead without its header line and bins.
void Account::add(const DeferredAccount& deferred) {
  for (const std::unique_ptr<DeferredAccount::Kept>& kept : deferred.events_) {
    // Counted again in this account, because the failures noted by the deferred account's own
    // Account are not carried over.
    count(kept->event);
    for (AccountRenderer* renderer : renderers_) {
      // Work made ahead is matched by the renderer's address, so a renderer must be the same
      // object in both accounts to get its own work back.
      const auto made =
          std::find_if(kept->made.begin(), kept->made.end(), [renderer](const auto& m) { return m.first == renderer; });
      if (made == kept->made.end()) {
        renderer->render(kept->event);
      } else {
        renderer->renderMade(kept->event, made->second);
      }
    }
  }
}

}  // namespace colbin
