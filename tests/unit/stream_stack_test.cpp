// The stacks built from an input's first bytes: which formats each input is
// read as, the threads its decoders keep busy, the file's bytes counted for
// the progress line, an output written back in the input's formats that
// decodes to the rows given, and the rest given in place only for the
// file's own text.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "codec/gzip_stream.h"
#include "codec/stream_stack.h"
#include "support/fakes.h"
#include "support/gzip_bytes.h"
#include "support/utf16_reference.h"
#include "support/verify_run.h"

namespace colbin {
namespace {

std::vector<std::string> names(const codec::InputStack& stack) {
  std::vector<std::string> found;
  for (const codec::Format* f : stack.formats()) found.emplace_back(f->name);
  return found;
}

struct StackCase {
  const char* what;
  std::string file;
  std::vector<std::string> formats;  // from the file outwards
  unsigned busyThreads;              // on two threads; on one, the reader decodes everything itself
};

void PrintTo(const StackCase& c, std::ostream* os) { *os << c.what; }

const std::string kText = "gene\tc1\tc2\nA\t1\t2\nB\t3\t4\n";

std::string crText() { return testing::replaceAll(kText, "\n", "\r"); }

class Stacks : public ::testing::TestWithParam<StackCase> {};

// Each input gives the text back with LF line ends, as UTF-8; its output
// stack, given that text, writes the input's own bytes back (the rows of CR
// text with LF line ends).
TEST_P(Stacks, ReadsTheTextAndWritesItBackTheSameWay) {
  const StackCase& c = GetParam();
  for (const unsigned threads : {1U, 2U}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    std::uint64_t told = 0;
    codec::InputStack input(
        std::make_shared<testing::MemorySource>(c.file, 7), [&told](std::uint64_t bytes) { told += bytes; }, threads);
    EXPECT_EQ(input.busyThreads(), threads > 1 ? c.busyThreads : 0U);
    bool clean = false;
    EXPECT_EQ(testing::readAll(input, clean), kText);
    EXPECT_TRUE(clean);
    EXPECT_EQ(names(input), c.formats);
    EXPECT_EQ(told, c.file.size()) << "every byte of the file, told once";
    EXPECT_EQ(input.invalidUnits(), 0);

    testing::MemorySink file;
    codec::OutputStack output(input, file);
    EXPECT_FALSE(output.write(kText.data(), kText.size()));
    EXPECT_FALSE(output.finish());
    const bool gzip = !c.formats.empty() && (c.formats.front() == "gzip" || c.formats.front() == "bgzf");
    const bool cr = std::find(c.formats.begin(), c.formats.end(), "cr") != c.formats.end();
    std::string stored = gzip ? testing::gunzipped(c.file, clean) : c.file;
    if (cr) stored = testing::replaceAll(stored, "\r", "\n");  // the text is ASCII: a CR byte is a CR
    bool writtenCleanly = true;
    EXPECT_EQ(gzip ? testing::gunzipped(file.bytes(), writtenCleanly) : file.bytes(), stored);
    EXPECT_TRUE(writtenCleanly);
  }
}

// Once the first line is read, the rest is given in place when the text is
// the file's own bytes (no decoder, LF line ends), the bytes looked at
// ahead included, and what is taken of it is told as reads are; otherwise
// it is not, and the rest reads on as before.
TEST_P(Stacks, GivesItsRestMappedOnlyWhenTheTextIsTheFilesOwnBytes) {
  const StackCase& c = GetParam();
  std::uint64_t told = 0;
  auto file = std::make_shared<testing::MappedMemorySource>(c.file, 0, 7);
  codec::InputStack input(file, [&told](std::uint64_t bytes) { told += bytes; });
  std::string text;
  while (text.find('\n') == std::string::npos) {
    char buffer[5];
    const ReadResult r = input.read(buffer, sizeof buffer);
    ASSERT_FALSE(r.error);
    ASSERT_GT(r.value, 0u);
    text.append(buffer, r.value);
  }
  const std::optional<MappedRest> rest = input.mappedRest(1);
  ASSERT_EQ(rest.has_value(), c.formats.empty());
  if (!rest) {
    bool clean = false;
    EXPECT_EQ(text + testing::readAll(input, clean), kText);
    EXPECT_TRUE(clean);
    return;
  }
  EXPECT_EQ(rest->before, text.size());
  EXPECT_EQ(std::string_view(rest->bytes.data() - rest->before, rest->before), text);
  EXPECT_EQ(text + std::string(rest->bytes), kText);
  const char* const end = rest->bytes.data() + rest->bytes.size();
  rest->input->taken(end - 3);
  rest->input->done(end - 3);
  rest->input->taken(end);
  EXPECT_EQ(told, c.file.size()) << "every byte of the file, told once";
  EXPECT_EQ(file->takenCalls(), (std::vector<std::size_t>{c.file.size() - 3, c.file.size()}));
  EXPECT_EQ(file->doneCalls(), std::vector<std::size_t>{c.file.size() - 3});
  EXPECT_FALSE(rest->input->check(end));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Stacks,
    ::testing::Values(StackCase{"plain", kText, {}, 0}, StackCase{"cr", crText(), {"cr"}, 0},
                      StackCase{"utf16le", testing::referenceEncodeUtf16(kText, true), {"utf-16le"}, 0},
                      StackCase{"utf16be_cr", testing::referenceEncodeUtf16(crText(), false), {"utf-16be", "cr"}, 0},
                      StackCase{"gzip", testing::gzipped(kText), {"gzip"}, 1},
                      // BGZF is decoded on the run's threads: none busy besides them.
                      StackCase{"bgzf", testing::bgzipped(kText), {"bgzf"}, 0},
                      StackCase{"bgzf_utf16be",
                                testing::bgzipped(testing::referenceEncodeUtf16(kText, false), 7),
                                {"bgzf", "utf-16be"},
                                0},
                      StackCase{"gzip_utf16le_cr",
                                testing::gzipped(testing::referenceEncodeUtf16(crText(), true)),
                                {"gzip", "utf-16le", "cr"},
                                1}),
    [](const auto& info) { return std::string(info.param.what); });

// A file that ends or fails within the first bytes looked at ends the same
// way after the bytes before it.
TEST(Stacks, AFileThatStopsWithinItsFirstBytesStopsTheSameWay) {
  struct Case {
    std::string file;
    std::size_t failAfter;
  };
  for (const Case& c : std::vector<Case>{{"", SIZE_MAX}, {"\x1f", SIZE_MAX}, {"\x1f", 1}, {"\xFF\xFE", 1}}) {
    codec::InputStack input(std::make_shared<testing::MemorySource>(c.file, 1, c.failAfter));
    EXPECT_EQ(input.busyThreads(), 0u);
    bool clean = false;
    EXPECT_EQ(testing::readAll(input, clean), c.file.substr(0, std::min(c.file.size(), c.failAfter)));
    EXPECT_EQ(clean, c.failAfter == SIZE_MAX);
  }
}

}  // namespace
}  // namespace colbin
