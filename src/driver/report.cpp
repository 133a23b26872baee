/*
 * Turns the account's events into JSON lines: one object when an input finishes, one for the run
 * at its end. render() gathers an input's facts in input_ from InputStarted to InputFinished;
 * notes and failures of the run itself wait in runNotes_ and runFailures_ until RunFinished. The
 * bins' text may instead be made beforehand by makeAhead() and stored by renderMade(). The first
 * failure to create or write the file stays in failed_, after which lines are dropped and
 * putAtName() discards the file. putAtName() belongs after RunFinished, which writes the run's
 * line.
 */
#include "driver/report.h"

#include <utility>

#include "binning/int_format.h"

namespace colbin {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0 when it
// starts with none (a stray continuation byte, an overlong form, a
// surrogate, a code point past U+10FFFF, a sequence cut short).
std::size_t utf8SequenceAt(std::string_view s) {
  // Unsigned, so that bytes from 0x80 up compare as such where char is signed. `s` must not be
  // empty, as its first byte is read unchecked.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // Narrowing the second byte is enough to refuse bad code points without decoding them: ED A0
    // 80 would be the surrogate U+D800, and A0 is above 9F; E0 80 80 would be an overlong form,
    // and 80 is below A0.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size is tested first, so byte(1) is not read past the end of a sequence cut short.
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendHex4(std::string& json, unsigned value) {
  constexpr char kDigits[] = "0123456789abcdef";
  json += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) json += kDigits[(value >> shift) & 0xF];
}

void appendInt(std::string& json, std::int64_t value) {
  char digits[kMaxInt64Chars];
  // Only as many characters as formatInt64 returns are copied, so the buffer needs no terminator.
  json.append(digits, formatInt64(value, digits));
}

// The last character tells whether a comma is due: after '{' the key is the object's first. `json`
// must therefore hold at least the opening brace, and a value must be complete before the next key
// is added.
void appendKey(std::string& json, std::string_view key) {
  if (json.back() != '{') json += ',';
  appendJsonString(json, key);
  json += ':';
}

void appendField(std::string& json, std::string_view key, std::string_view value) {
  appendKey(json, key);
  appendJsonString(json, value);
}

// The key is written even without a value, so a reader finds it in each object; a value that is
// present but empty gives "" and not null.
void appendOptionalField(std::string& json, std::string_view key, const std::optional<std::string>& value) {
  appendKey(json, key);
  if (value) {
    appendJsonString(json, *value);
  } else {
    json += "null";
  }
}

// The list is kept without its brackets, which are added when it is written out; an empty one thus
// becomes [].
void appendList(std::string& list, const std::string& object) {
  if (!list.empty()) list += ',';
  list += object;
}

std::string_view stepName(AccountStep step) {
  switch (step) {
    case AccountStep::Listing:
      return "listing";
    case AccountStep::Creating:
      return "creating";
    case AccountStep::Opening:
      return "opening";
    case AccountStep::Reading:
      return "reading";
    case AccountStep::Writing:
      return "writing";
  }
  return {};
}

std::string failureObject(const event::Failure& e) {
  std::string json = "{";
  appendField(json, "step", stepName(e.step));
  appendField(json, "path", e.path);
  appendField(json, "op", e.error->op);
  appendField(json, "error", e.error->description);
  return json + "}";
}

std::string noteObject(const AccountNote& note) {
  std::string json = "{";
  appendField(json, "kind", note.kind);
  appendField(json, "message", note.text);
  return json + "}";
}

}  // namespace

// Appends `bytes` as a quoted JSON string that stays valid whatever the bytes are, since a path
// need not be UTF-8.
void appendJsonString(std::string& json, std::string_view bytes) {
  json += '"';
  while (!bytes.empty()) {
    const auto c = static_cast<unsigned char>(bytes.front());
    const std::size_t length = utf8SequenceAt(bytes);
    if (length == 0) {
      appendHex4(json, 0xDC00U + c);
    } else if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\t') {
      json += "\\t";
    } else if (c == '\r') {
      json += "\\r";
    } else if (c < 0x20) {
      appendHex4(json, c);
    } else {
      json.append(bytes.substr(0, length));
    }
    bytes.remove_prefix(length == 0 ? 1 : length);
  }
  json += '"';
}

// Creates the file on the first call and does nothing on later ones; opened_ is set before the
// attempt, so a failed creation is not tried again.
void Report::open() {
  if (opened_) return;
  opened_ = true;
  if (auto err = file_.create(path_)) {
    failed_ = err;
    account_.failure(AccountStep::Creating, path_, *err);
  }
}

// Only the first failure is told to the account. An input's line counts on Listed having opened
// the file, as this does not open it.
void Report::write(const std::string& line) {
  if (failed_) return;
  if (auto err = file_.write(line.data(), line.size())) {
    failed_ = err;
    account_.failure(AccountStep::Writing, path_, *err);
  }
}

// The value of "bins" as finished JSON, or an empty string that InputFinished writes as null. With
// a manifest only its name is given; otherwise each bin is an array of its positions, so bins of
// 1, 4 and of 2 give [[1,4],[2]]. header.bins is read only in that last case.
std::string Report::binsJson(const event::HeaderRead& header) const {
  std::string bins;
  if (header.facts.undrawable) return bins;  // none drawn: null
  if (run_.options.manifest) {
    bins.assign(1, '{');
    appendField(bins, "manifest", *run_.options.manifest);
    bins += '}';
    return bins;
  }
  bins.assign(1, '[');
  for (std::int64_t n = 1; n <= header.bins->binCount(); ++n) {
    if (n > 1) bins += ',';
    bins += '[';
    const BinPositions& positions = header.bins->bin(n);
    for (std::size_t i = 0; i < positions.size(); ++i) {
      if (i > 0) bins += ',';
      appendInt(bins, positions[i]);
    }
    bins += ']';
  }
  bins += ']';
  return bins;
}

// Depends on the event and run_ alone, not on input_, so it can run before the input's state is
// ready. Events other than HeaderRead give an empty result.
AccountRenderer::Made Report::makeAhead(const AccountEvent& event) const {
  const auto* header = std::get_if<event::HeaderRead>(&event);
  if (header == nullptr) return {};
  return {binsJson(*header)};
}

// Does what render() does for HeaderRead, with the bins already made; the two must be changed
// together. Another kind of event would make std::get throw, and made[0] must be there.
void Report::renderMade(const AccountEvent& event, Made& made) {
  if (!input_) return;
  input_->header = std::get<event::HeaderRead>(event).facts;
  input_->bins = std::move(made[0]);
}

void Report::render(const AccountEvent& event) {
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, event::Listed>) {
          open();
        } else if constexpr (std::is_same_v<E, event::InputStarted>) {
          // A fresh state, so nothing of an earlier input carries over.
          input_.emplace();
          input_->path = e.path;
          input_->output = e.output;
        } else if constexpr (std::is_same_v<E, event::InputFinished>) {
          if (!input_) return;
          std::string json = "{";
          appendField(json, "type", "input");
          appendField(json, "path", input_->path);
          appendField(json, "output", input_->output);
          // A skip outweighs failures: an input with both is "skipped", and its failures are still
          // listed below.
          appendField(json, "status", input_->skip ? "skipped" : !input_->failures.empty() ? "failed" : "binned");
          appendKey(json, "reason");
          if (input_->skip) {
            json += '{';
            appendField(json, "kind", skipReasonKind(input_->skip->why));
            appendField(json, "message", skipReasonText(*input_->skip));
            json += '}';
          } else {
            json += "null";
          }
          appendKey(json, "rows");
          if (e.rows) {
            appendInt(json, *e.rows);
          } else {
            json += "null";
          }
          appendKey(json, "header");
          if (input_->header) {
            json += '{';
            appendKey(json, "fields");
            appendInt(json, input_->header->fields);
            appendKey(json, "cols");
            appendInt(json, input_->header->cols);
            json += '}';
          } else {
            json += "null";
          }
          appendKey(json, "bins");
          // Already JSON, so it is added as it is; quoting it would turn the arrays into a string.
          json += input_->bins.empty() ? "null" : input_->bins;
          appendKey(json, "notes");
          json += "[" + input_->notes + "]";
          appendKey(json, "failures");
          json += "[" + input_->failures + "]";
          json += "}\n";
          // The input is over before its line is written: a Failure event from here on finds no
          // input_ and is filed under the run.
          input_.reset();
          write(json);
        } else if constexpr (std::is_same_v<E, event::HeaderRead>) {
          if (!input_) return;
          input_->header = e.facts;
          input_->bins = binsJson(e);
        } else if constexpr (std::is_same_v<E, event::Skipped>) {
          if (input_) input_->skip = *e.skip;
        } else if constexpr (std::is_same_v<E, event::Failure>) {
          // A failure on the input or its output is the input's; the
          // others (the listing, the manifest's, the report's) the run's.
          if (input_ && (e.path == input_->path || e.path == input_->output)) {
            appendList(input_->failures, failureObject(e));
          } else {
            appendList(runFailures_, failureObject(e));
          }
        } else if constexpr (std::is_same_v<E, event::BinsUndrawable>) {
          // The input's failure, in the words of the account.
          if (!input_) return;
          std::string json = "{";
          appendField(json, "step", "drawing");
          appendField(json, "path", e.path);
          appendField(json, "op", "draw");
          appendField(json, "error", binsUndrawableText(e));
          appendList(input_->failures, json + "}");
        } else if constexpr (std::is_same_v<E, event::FewerThreads>) {
          for (const AccountNote& note : notesOf(event)) appendList(runNotes_, noteObject(note));
        } else if constexpr (std::is_same_v<E, event::RunFinished>) {
          // The run's notes and failures are written out here, so those that come later do not
          // reach the report.
          writeRun(e.status);
        } else if constexpr (std::is_same_v<E, event::AccountLost>) {
          appendList(runNotes_, noteObject({"account_lost", std::string(e.why)}));
        } else {
          // Event types not named above end up here, a newly added one included: their notes go to
          // the current input, or are dropped when there is none.
          if (!input_) return;
          for (const AccountNote& note : notesOf(event)) appendList(input_->notes, noteObject(note));
        }
      },
      event);
}

void Report::writeRun(int status) {
  // For a run that ends without a Listed event, which would have created the file.
  open();
  std::string json = "{";
  appendField(json, "type", "run");
  appendField(json, "version", run_.version);
  const Options& options = run_.options;
  appendKey(json, "options");
  json += '{';
  appendField(json, "dir", options.dirPth);
  appendOptionalField(json, "output_dir", options.run.outputDir);
  appendOptionalField(json, "manifest", options.manifest);
  appendOptionalField(json, "report", options.report);
  // The shape of the bins, given or by default.
  appendKey(json, "bins");
  appendInt(json, options.run.shape.count);
  appendKey(json, "bin_size");
  appendInt(json, options.run.shape.size);
  appendKey(json, "disjoint");
  json += options.run.shape.disjoint ? "true" : "false";
  appendKey(json, "shard");
  // Index and count, as in [2,3] for the second of three; a count of 1 is no division and gives
  // null.
  if (options.run.shard.count > 1) {
    json += '[' + std::to_string(options.run.shard.index) + ',' + std::to_string(options.run.shard.count) + ']';
  } else {
    json += "null";
  }
  appendKey(json, "threads");
  // What was asked for on the command line, not the number used; null when the option was not
  // given.
  json += options.threads ? std::to_string(*options.threads) : "null";
  appendKey(json, "progress");
  json += !options.progress ? "null" : *options.progress ? "true" : "false";
  json += '}';
  // The seed of the bins; none: they were drawn from the clock.
  appendKey(json, "seed");
  json += options.run.seed ? std::to_string(*options.run.seed) : "null";
  appendField(json, "kernels", run_.kernels);
  appendField(json, "compression", run_.compression);
  appendKey(json, "notes");
  json += "[" + runNotes_ + "]";
  appendKey(json, "failures");
  json += "[" + runFailures_ + "]";
  appendKey(json, "exit_status");
  appendInt(json, status);
  json += "}\n";
  write(json);
}

// Gives the finished report its name, or discards it when it is incomplete or the name no longer
// holds what it held at the start.
void Report::putAtName() {
  if (failed_) {
    file_.discard();  // told when it failed
    return;
  }
  // Only what was at the name when the run started is replaced: a file
  // put there since is no report of this run's.
  const std::optional<platform::FileStatus> now = platform::fileStatusOf(path_);
  // The first test catches a file that appeared or vanished. Past it both are present or both
  // absent, so checking `now` alone makes reading atStart_->id valid.
  if (now.has_value() != atStart_.has_value() || (now && now->id != atStart_->id)) {
    file_.discard();
    account_.failure(AccountStep::Writing, path_,
                     IoError{"rename",
                             "a file was put at its name during the run (an output of the run?), which "
                             "the report would overwrite"});
    return;
  }
  // The report's lines are already written, so a failure here is told through the account.
  if (auto err = file_.putAtName(now)) account_.failure(AccountStep::Writing, path_, *err);
}

}  // namespace colbin
