// Notes on matrices that bin to misleading results, through the built
// program: files that are not tab-separated, a header without the label
// column's name (R's write.table by default), binary files. Each note comes
// after the file's rows, word for word, the same at -t 1 and -t 4 (small
// files read ahead, a large one on every thread), and changes neither the
// outputs nor the exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "support/gzip_bytes.h"
#include "support/matrices.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
const std::string kProgram = COLBIN_EXE;

// A matrix as R writes it with write.table(m, sep = "\t"): quoted names, and
// a header of the column names alone; with write.table(..., col.names = NA)
// the header starts with an empty quoted name for the label column.
std::string rExport(int rows, int columns, bool cornerCell) {
  std::string text = cornerCell ? "\"\"\t" : "";
  for (int c = 1; c <= columns; ++c) text += (c > 1 ? "\t\"cell" : "\"cell") + std::to_string(c) + "\"";
  text += "\n";
  for (int r = 1; r <= rows; ++r) {
    text += "\"gene" + std::to_string(r) + "\"";
    for (int c = 1; c <= columns; ++c) text += "\t" + std::to_string((r * 7 + c * 3) % 11);
    text += "\n";
  }
  return text;
}

// `matrix` with a tab at the end of every data line, the header as it was.
std::string trailingTabs(const std::string& matrix) {
  const std::size_t headerEnd = matrix.find('\n') + 1;
  return matrix.substr(0, headerEnd) + testing::replaceAll(matrix.substr(headerEnd), "\n", "\t\n");
}

struct NoteCase {
  std::string name;
  std::string bytes;
  std::string notes;  // the lines after its rows, with "PATH" for its path
  bool plainOutput = true;
};

std::vector<NoteCase> noteCases() {
  const std::string fewCols =
      ": the header has 1 non-empty field, fewer than the 12 that bins of 10 positions need: every bin is empty and "
      "every sum is 0";
  const std::string shifted =
      " one field more than the header: the header seems to lack the label column's name (as R's write.table "
      "writes it), so the column names, in the manifest too, are shifted by one; write.table(..., col.names = NA) "
      "writes that name\n";
  const std::string oneDecimal =
      "PATH: 1 field that the bins draw in its first data line is a decimal number (such as 2.0 or 1.5), which "
      "count as 0: write the counts as integers (pandas: df.astype(int); R: storage.mode(m) <- \"integer\" after "
      "round())\n";
  // What R's saveRDS writes: gzip over the serialization, "X" on a line of
  // its own, then binary with NUL bytes.
  const std::string rds = testing::gzipped("X\n\0\0\0\3\0\4\2\0\0\3\5\0\0\0\0\5UTF-8\0\0\2\x0e\0\0\0\3"s);
  return {
      {"a_comma_separated.txt", "gene,c1,c2,c3\ng1,1,2,3\ng2,4,5,6\n",
       "PATH" + fewCols + "; it holds more commas than tabs: the file does not look tab-separated\n"},
      // Beyond a small file, so that it is read on every thread.
      {"c_r_default.txt", rExport(2500, 200, false), "PATH: each of its first 1000 data lines has" + shifted},
      {"d_r_default_few_rows.txt", rExport(3, 14, false), "PATH: each of its 3 data lines has" + shifted},
      {"e_r_col_names_na.txt", rExport(3, 14, true), ""},
      {"f_saved.txt.rds", rds,
       "PATH: its header or first data line holds NUL bytes: the file does not look like text\nPATH" + fewCols + "\n",
       false},
      {"g_nul_header.txt",
       "\x7f"
       "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\t\x03\0>\0\x01\0\0\0\n1\t2\n"s,
       "PATH: its header or first data line holds NUL bytes: the file does not look like text\nPATH: the header has 2 "
       "non-empty fields, fewer than the 12 that bins of 10 positions need: every bin is empty and every sum is 0\n"},
      {"h_tab_separated.txt", "gene\t" + rExport(3, 14, false), ""},
      // A data line that ends in a tab has an empty last field, which shifts
      // no name: no note.
      {"i_trailing_tabs.txt", trailingTabs(testing::patternMatrix(4, 14)), ""},
      // Counts written as floats (pandas, AnnData): every drawn field of the
      // first 10 data lines (positions 1 to 12) is one, counted as 0.
      {"j_floats.txt", testing::replaceAll(testing::patternMatrix(30, 14), "\t", ".0\t"),
       "PATH: 120 fields that the bins draw in its first 10 data lines are decimal numbers (such as 2.0 or 1.5), "
       "which count as 0: write the counts as integers (pandas: df.astype(int); R: storage.mode(m) <- \"integer\" "
       "after round())\n"},
      {"k_one_decimal.txt", testing::patternMatrix(0, 14) + "g0\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t2.5\t7\n",
       oneDecimal},
      // An exponent alone makes a decimal number too; a point or an 'e' in
      // the label makes none.
      {"l_one_exponent.txt", testing::patternMatrix(0, 14) + "g0\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t3e2\t7\n",
       oneDecimal},
      {"m_upper_exponent_first.txt", testing::patternMatrix(0, 14) + "g0\t3E2\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t7\n",
       oneDecimal},
      {"n_label_with_a_point.txt", testing::patternMatrix(0, 14) + "Gene.1e5\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t1\t2\t7\n",
       ""},
  };
}

TEST(Notes, FollowTheRowsOfSuspiciousMatricesAlikeOnEveryThreadCount) {
  const std::vector<NoteCase> cases = noteCases();
  const std::string sep(platform::PthSep);
  std::string firstAccount;
  std::vector<std::string> firstOutputs;
  for (const char* threads : {"1", "4"}) {
    SCOPED_TRACE(::testing::Message() << "-t " << threads);
    testing::TempDir dir;
    fs::create_directory(dir.path() / "d");
    for (const NoteCase& c : cases) testing::writeFile(dir.path() / "d" / c.name, c.bytes);
    const testing::ProcessResult r =
        testing::runProcess(kProgram, {"--seed", "3", "-t", threads, "d"}, {dir.str(), {}, false});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");

    // The notes word for word, each after its file's echo and nothing else.
    std::vector<testing::ListedInput> listed;
    std::vector<std::string> outputs;
    for (const NoteCase& c : cases) {
      SCOPED_TRACE(c.name);
      const std::string path = "d" + sep + c.name;
      const fs::path output = dir.path() / "d" / testing::replaceAll(c.name, ".txt", ".bin.txt");
      listed.push_back(
          {c.name, "", true, testing::replaceAll(c.notes, "PATH", path), c.bytes, c.plainOutput ? output : fs::path()});
      // The reference works the same notes out from the bytes.
      EXPECT_EQ(testing::matrixNotes(path, c.bytes), listed.back().after);
      outputs.push_back(testing::readFile(output));
    }
    testing::expectAccount(r.out, "d", sep, listed);

    // Byte for byte the same account and outputs on every thread count.
    if (firstOutputs.empty()) {
      firstAccount = r.out;
      firstOutputs = outputs;
    } else {
      EXPECT_EQ(r.out, firstAccount);
      EXPECT_EQ(outputs, firstOutputs);
    }
  }
}

}  // namespace
}  // namespace colbin
