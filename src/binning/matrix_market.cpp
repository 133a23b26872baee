#include "binning/matrix_market.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "binning/count_parse.h"
#include "binning/int_format.h"
#include "binning/stream_lines.h"

namespace colbin {

namespace {

constexpr std::string_view kBanner = "%%MatrixMarket";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The next whitespace-separated word of `rest`, taken off it; empty at its end.
std::string_view nextWord(std::string_view& rest) {
  std::size_t b = 0;
  while (b < rest.size() && isBlank(rest[b])) ++b;
  std::size_t e = b;
  while (e < rest.size() && !isBlank(rest[e])) ++e;
  const std::string_view word = rest.substr(b, e - b);
  rest.remove_prefix(e);
  return word;
}

std::string lower(std::string_view word) {
  std::string text(word);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string numberText(std::int64_t n) {
  char digits[kMaxInt64Chars];
  return std::string(digits, formatInt64(n, digits));
}

// A row or column number, or a size: digits only, at most 18 of them (no
// overflow); none when the word is not one.
std::optional<std::int64_t> parseIndex(std::string_view word) {
  if (word.empty() || word.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (const char c : word) {
    const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
    if (d > 9) return std::nullopt;
    v = v * 10 + static_cast<std::int64_t>(d);
  }
  return v;
}

// An integer value: an optional sign and digits, read as a count field of a
// text matrix is (beyond the 64-bit range, the bound of its sign).
std::optional<std::int64_t> parseInteger(std::string_view word) {
  std::size_t k = word.empty() || (word[0] != '+' && word[0] != '-') ? 0 : 1;
  if (k == word.size()) return std::nullopt;
  for (; k < word.size(); ++k) {
    if (word[k] < '0' || word[k] > '9') return std::nullopt;
  }
  return parseCount(word.data(), word.size());
}

// A real value that is a whole number within the 64-bit range ("3",
// "3.000e+00"); none otherwise.
std::optional<std::int64_t> parseWholeReal(std::string_view word) {
  if (const std::optional<std::int64_t> integer = parseInteger(word); integer && word.size() <= 18) return integer;
  std::string_view digits = word;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(v)) return std::nullopt;
  if (v != std::floor(v) || std::fabs(v) >= 9.2e18) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

class MatrixMarket final : public SparseMatrix {
 public:
  MatrixMarket(std::string_view banner, std::string_view ahead, ByteSource& text, const MatrixCompanions& companions)
      : banner_(banner), lines_(text, ahead), companions_(companions) {}

  Result<Size> size() override {
    if (std::optional<IoError> err = readBanner()) return fail<Size>(std::move(*err));
    // Comment lines, then the size line.
    for (;;) {
      const std::optional<std::string_view> line = lines_.next();
      if (!line) {
        if (lines_.error()) return Result<Size>{{}, lines_.error()};
        return fail<Size>(IoError{"read", prefix() + "no size line (rows, columns and entries) after the banner"});
      }
      if (line->starts_with('%') || blank(*line)) continue;
      std::string_view rest = *line;
      const std::optional<std::int64_t> rows = parseIndex(nextWord(rest));
      const std::optional<std::int64_t> cols = parseIndex(nextWord(rest));
      const std::optional<std::int64_t> entries = parseIndex(nextWord(rest));
      if (!rows || !cols || !entries || !nextWord(rest).empty()) {
        return fail<Size>(at("the size line is not three numbers (rows, columns, entries): \"" +
                             std::string(line->substr(0, 80)) + "\""));
      }
      size_ = Size{*rows, *cols};
      entries_ = *entries;
      return Result<Size>{size_, std::nullopt};
    }
  }

  Result<std::vector<std::string>> columnNames() override {
    if (!companions_.columns) return {};
    return readNames(*companions_.columns, size_.cols, "cells");
  }

  Result<std::vector<std::string>> rowLabels() override {
    if (!companions_.rows) return {};
    return readNames(*companions_.rows, size_.rows, "genes");
  }

  std::optional<IoError> entries(EntrySink& sink) override {
    // Every entry is read and checked, but only those of a drawn column go
    // to the sink, which adds nothing for the others: most are of columns
    // no bin holds (95 % of them with 1,000 of 20,000 cells drawn).
    drawn_.assign(static_cast<std::size_t>(size_.cols), 0);
    for (const std::int64_t c : sink.drawnColumns()) {
      if (c >= 0 && c < size_.cols) drawn_[static_cast<std::size_t>(c)] = 1;
    }
    std::int64_t seen = 0;
    while (const std::optional<std::string_view> block = lines_.nextLines()) {
      const char* p = block->data();
      const char* const e = p + block->size();
      std::int64_t lines = 0;
      const bool endsInLineFeed = e[-1] == '\n';
      while (p < e) {
        if (const char* next =
                endsInLineFeed ? fastEntry<true>(p, e, seen, sink) : fastEntry<false>(p, e, seen, sink)) {
          p = next;
          ++lines;
          continue;
        }
        // Any other line (a comment, other spacing, a sign, a decimal
        // value, the last line without its line feed) or a failure: read as
        // a line on its own, then the rest of the block again.
        lines_.countLines(lines);
        lines = 0;
        lines_.giveBack(static_cast<std::size_t>(e - p));
        if (std::optional<IoError> err = entry(*lines_.next(), seen, sink)) return err;
        break;
      }
      lines_.countLines(lines);
    }
    if (lines_.error()) return lines_.error();
    if (seen < entries_) {
      return IoError{"read", prefix() + "the size line says " + numberText(entries_) + " entries, the file has " +
                                 numberText(seen)};
    }
    return std::nullopt;
  }

 private:
  // The entry line at `p` (before `e`) as Cell Ranger and most writers
  // write it, "row col value" with single spaces and digits only, told to
  // `sink`: the line's end. Null for any other line, and for an entry that
  // fails: entry() then reads it. With kEndsInLineFeed, the byte before `e`
  // is a line feed, which ends every run of digits: the runs need no bound.
  template <bool kEndsInLineFeed>
  const char* fastEntry(const char* p, const char* const e, std::int64_t& seen, EntrySink& sink) const {
    // A number of 1 to 18 digits followed by a space or a line feed.
    auto digits = [e](const char*& q, std::int64_t& v) {
      const char* const from = q;
      if constexpr (kEndsInLineFeed) {
        std::uint64_t u = 0;  // wraps past 19 digits, which are refused
        while (static_cast<unsigned>(*q - '0') < 10) u = u * 10 + static_cast<unsigned>(*q++ - '0');
        v = static_cast<std::int64_t>(u);
        return q != from && q - from <= 18 && (*q == ' ' || *q == '\n');
      } else {
        v = 0;
        while (q < e && static_cast<unsigned>(*q - '0') < 10 && q - from < 18) v = v * 10 + (*q++ - '0');
        return q != from && q < e && (*q == ' ' || *q == '\n');
      }
    };
    std::int64_t row = 0, col = 0, value = 1;
    const char* q = p;
    if (!digits(q, row) || *q++ != ' ' || !digits(q, col)) return nullptr;
    if (!pattern_ && (*q++ != ' ' || !digits(q, value))) return nullptr;
    if (*q != '\n' || row < 1 || row > size_.rows || col < 1 || col > size_.cols || seen == entries_) return nullptr;
    ++seen;
    if (drawn_[static_cast<std::size_t>(col - 1)] != 0) sink.entry(row - 1, col - 1, value);
    return q + 1;
  }

  // One entry line, read in full, told to `sink`; or its failure.
  std::optional<IoError> entry(std::string_view line, std::int64_t& seen, EntrySink& sink) {
    if (blank(line) || line.starts_with('%')) return std::nullopt;
    std::string_view rest = line;
    const std::string_view rowWord = nextWord(rest);
    const std::string_view colWord = nextWord(rest);
    const std::string_view valueWord = pattern_ ? std::string_view() : nextWord(rest);
    if (colWord.empty() || (!pattern_ && valueWord.empty()) || !nextWord(rest).empty()) {
      return at("an entry is " + std::string(pattern_ ? "2 fields (row, column)" : "3 fields (row, column, value)") +
                ": \"" + std::string(line.substr(0, 80)) + "\"");
    }
    const std::optional<std::int64_t> row = parseIndex(rowWord);
    const std::optional<std::int64_t> col = parseIndex(colWord);
    if (!row || !col) {
      return at("the row and column of an entry are numbers from 1: \"" + std::string(line.substr(0, 80)) + "\"");
    }
    if (*row < 1 || *row > size_.rows || *col < 1 || *col > size_.cols) {
      return at("the entry at row " + numberText(*row) + ", column " + numberText(*col) + " is outside the " +
                numberText(size_.rows) + " x " + numberText(size_.cols) + " matrix of the size line");
    }
    std::int64_t value = 1;
    if (!pattern_) {
      const std::optional<std::int64_t> v = real_ ? parseWholeReal(valueWord) : parseInteger(valueWord);
      if (!v) {
        return at(real_ ? "the value " + std::string(valueWord.substr(0, 40)) +
                              " is not a whole number: colbin sums counts (round them, or write an integer matrix)"
                        : "the value " + std::string(valueWord.substr(0, 40)) + " is not an integer");
      }
      value = *v;
    }
    if (seen == entries_) return at("more entries than the " + numberText(entries_) + " of the size line");
    ++seen;
    if (drawn_[static_cast<std::size_t>(*col - 1)] != 0) sink.entry(*row - 1, *col - 1, value);
    return std::nullopt;
  }

  template <class T>
  static Result<T> fail(IoError err) {
    return Result<T>{{}, std::move(err)};
  }
  static bool blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

  std::string prefix() const { return companions_.matrixName.empty() ? "" : companions_.matrixName + " "; }
  // A failure at the line last read (the banner is line 1).
  IoError at(const std::string& what) const {
    return IoError{"read", prefix() + "line " + numberText(lines_.lineNumber() + 1) + ": " + what};
  }

  // The banner: "%%MatrixMarket matrix coordinate <field> <symmetry>".
  std::optional<IoError> readBanner() {
    std::string_view rest = banner_;
    rest.remove_prefix(kBanner.size());
    const std::string object = lower(nextWord(rest));
    const std::string format = lower(nextWord(rest));
    const std::string field = lower(nextWord(rest));
    const std::string symmetry = lower(nextWord(rest));
    auto unsupported = [this](const std::string& what) {
      return IoError{"read", prefix() + "line 1: " + what +
                                 " is not supported (colbin reads \"%%MatrixMarket matrix coordinate\" "
                                 "integer, real or pattern, general)"};
    };
    if (object != "matrix") return unsupported("a Matrix Market object \"" + object + "\"");
    if (format == "array") return unsupported("an array (dense) Matrix Market matrix");
    if (format != "coordinate") return unsupported("the Matrix Market format \"" + format + "\"");
    if (field == "complex") return unsupported("a complex matrix");
    if (field != "integer" && field != "real" && field != "pattern" && field != "double") {
      return unsupported("the Matrix Market field \"" + field + "\"");
    }
    if (symmetry == "symmetric" || symmetry == "skew-symmetric" || symmetry == "hermitian") {
      return unsupported("a " + symmetry + " matrix");
    }
    if (symmetry != "general") return unsupported("the Matrix Market symmetry \"" + symmetry + "\"");
    pattern_ = field == "pattern";
    real_ = field == "real" || field == "double";
    return std::nullopt;
  }

  std::string banner_;
  StreamLines lines_;  // from the line after the banner: line numbers are 1 more
  const MatrixCompanions& companions_;
  Size size_;
  std::int64_t entries_ = 0;
  std::vector<char> drawn_;  // whether each column (from 0) is drawn into a bin
  bool pattern_ = false;
  bool real_ = false;
};

}  // namespace

bool announcesMatrixMarket(std::string_view firstLine) { return firstLine.starts_with(kBanner); }

std::unique_ptr<SparseMatrix> openMatrixMarket(std::string_view firstLine, std::string_view ahead, ByteSource& text,
                                               const MatrixCompanions& companions) {
  return std::make_unique<MatrixMarket>(firstLine, ahead, text, companions);
}

}  // namespace colbin
