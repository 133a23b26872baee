// The progress line as a person sees it: the built program on a
// pseudo-terminal, reading a file that a FIFO feeds slowly, draws a line
// naming the file on standard error and clears it at the end, while
// standard output holds exactly the account; redirected, standard error
// stays empty unless --progress asks for the line. POSIX only: a
// pseudo-terminal and a FIFO.
#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/verify_run.h"

extern char** environ;

namespace colbin {
namespace {

namespace fs = std::filesystem;
const std::string kProgram = COLBIN_EXE;

std::string slowMatrix() {
  std::string text = "gene";
  for (int c = 1; c < 30; ++c) text += "\tc" + std::to_string(c);
  text += "\n";
  for (int r = 0; r < 400; ++r) {
    text += "g" + std::to_string(r);
    for (int c = 1; c < 30; ++c) text += "\t" + std::to_string((r + c) % 9);
    text += "\n";
  }
  return text;
}

// A FIFO at `path` that a thread feeds with `text`, a piece every tenth of
// a second for about two seconds, and then closes: the reader sees its end.
// Its writer is there from the start (Writer::AtOnce), or comes when
// startFeeding() is called (Writer::Later).
class SlowFifo {
 public:
  enum class Writer { AtOnce, Later };

  SlowFifo(const fs::path& path, std::string text, Writer writer = Writer::AtOnce)
      : path_(path), text_(std::move(text)) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
    if (writer == Writer::AtOnce) {
      // Opened for reading and writing, which does not wait for a reader: the
      // program's reads then wait for the data instead of seeing an end.
      fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      EXPECT_GE(fd_, 0);
      startFeeding();
    }
  }
  ~SlowFifo() {
    if (feeder_.joinable()) feeder_.join();
  }

  void startFeeding() {
    feeder_ = std::thread([this] {
      if (fd_ < 0) {
        // Opened for writing once a reader has it open, within 30 s.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while ((fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (fd_ < 0) return;
        ::fcntl(fd_, F_SETFL, 0);
      }
      constexpr std::size_t kPieces = 20;
      const std::size_t piece = text_.size() / kPieces + 1;
      for (std::size_t at = 0; at < text_.size(); at += piece) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::size_t n = std::min(piece, text_.size() - at);
        for (std::size_t done = 0; done < n;) {
          const ssize_t w = ::write(fd_, text_.data() + at + done, n - done);
          if (w <= 0) return;
          done += static_cast<std::size_t>(w);
        }
      }
      // The last writer gone, the program reads what is left, then the end.
      ::close(fd_);
    });
  }

 private:
  fs::path path_;
  std::string text_;
  int fd_ = -1;
  std::thread feeder_;
};

struct TerminalRun {
  std::string terminal;  // what the program wrote to the pseudo-terminal
  std::string out;
  int status = -1;
};

// The program started with standard error on a new pseudo-terminal and
// standard output to a file. The terminal is `columns` wide, or of no size
// it tells (as a new pseudo-terminal is) when 0. Killed if the test is done
// with it before it ends.
class OnTerminal {
 public:
  explicit OnTerminal(const std::vector<std::string>& args, unsigned short columns = 0) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    if (columns > 0) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = columns;
      EXPECT_EQ(::ioctl(master_, TIOCSWINSZ, &size), 0);
    }
    const std::string slave = ::ptsname(master_);
    outPath_ = capture_.str() + "/out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    posix_spawn_file_actions_addclose(&actions, master_);
    std::vector<std::string> argvText = {kProgram};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
      ADD_FAILURE() << "cannot start " << kProgram;
      pid_ = 0;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // What the program has written to the terminal so far.
  const std::string& terminal() const { return run_.terminal; }

  // Sends the program `signal`.
  void signal(int signal) const {
    if (pid_ > 0) ::kill(pid_, signal);
  }

  // Reads the terminal until `text` is in what was written, for at most
  // `limit`; whether it came.
  bool readUntil(const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (run_.terminal.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline || !readSome()) return false;
    }
    return true;
  }

  // Reads the terminal until the program has gone and closed it (EIO), for
  // at most 60 s (then the program is killed), and collects the run.
  TerminalRun finish() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (master_ >= 0 && std::chrono::steady_clock::now() < deadline && readSome()) {
    }
    if (pid_ > 0) {
      // It has closed the terminal: it ends, unless the time ran out.
      int wstatus = 0;
      pid_t ended = 0;
      while ((ended = ::waitpid(pid_, &wstatus, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ended == 0) {
        ADD_FAILURE() << "the program was still running after 60 s";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &wstatus, 0);
      }
      pid_ = 0;
      if (WIFEXITED(wstatus)) run_.status = WEXITSTATUS(wstatus);
    }
    run_.out = testing::readFile(outPath_);
    return run_;
  }

 private:
  // Waits up to a tenth of a second for text; false once the terminal is
  // closed.
  bool readSome() {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) return true;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;
    run_.terminal.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = 0;
  testing::TempDir capture_;
  std::string outPath_;
  TerminalRun run_;
};

// The program run to its end on a terminal, as OnTerminal starts it.
TerminalRun runOnTerminal(const std::vector<std::string>& args, unsigned short columns = 0) {
  return OnTerminal(args, columns).finish();
}

// The pieces drawn between carriage returns: each redraw, then the blank
// that clears the line, which must be the last thing written.
void expectDrawnAndCleared(const std::string& terminal) {
  ASSERT_FALSE(terminal.empty());
  ASSERT_EQ(terminal.front(), '\r');
  ASSERT_EQ(terminal.back(), '\r');
  std::vector<std::string> pieces;
  for (std::size_t at = 1; at < terminal.size();) {
    const std::size_t next = terminal.find('\r', at);
    pieces.push_back(terminal.substr(at, next - at));
    at = next + 1;
  }
  ASSERT_GE(pieces.size(), 2u) << terminal;
  const std::string& blank = pieces.back();
  EXPECT_EQ(blank.find_first_not_of(' '), std::string::npos) << terminal;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    EXPECT_NE(pieces[i].find("slow.txt  "), std::string::npos) << pieces[i];
    EXPECT_NE(pieces[i].find("B/s"), std::string::npos) << pieces[i];
    EXPECT_LE(pieces[i].size(), blank.size());
  }
}

// The columns a terminal gives the characters of these tests' names: ASCII
// one, CJK two.
std::size_t columnsOf(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = 0; at < text.size();) {
    const bool wide = static_cast<unsigned char>(text[at]) >= 0xE0;
    n += wide ? 2 : 1;
    at += wide ? 3 : 1;
  }
  return n;
}

class Progress : public ::testing::Test {
 protected:
  testing::TempDir dir;
  const std::string matrix = slowMatrix();

  void expectAccount(const std::string& out) {
    testing::expectAccount(out, dir.str(), "/", {{"slow.txt", "", true, "", matrix, dir.path() / "slow.bin.txt"}});
  }
};

TEST_F(Progress, DrawnOnATerminalAndClearedAtTheEnd) {
  const SlowFifo fifo(dir.path() / "slow.txt", matrix);
  const TerminalRun r = runOnTerminal({dir.str()});
  EXPECT_EQ(r.status, 0);
  expectAccount(r.out);
  expectDrawnAndCleared(r.terminal);
}

TEST_F(Progress, NoProgressKeepsTheTerminalEmpty) {
  const SlowFifo fifo(dir.path() / "slow.txt", matrix);
  const TerminalRun r = runOnTerminal({"--no-progress", dir.str()});
  EXPECT_EQ(r.status, 0);
  expectAccount(r.out);
  EXPECT_EQ(r.terminal, "");
}

TEST_F(Progress, RedirectedStandardErrorStaysEmptyUnlessAsked) {
  {
    const SlowFifo fifo(dir.path() / "slow.txt", matrix);
    const testing::ProcessResult r = testing::runProcess(kProgram, {dir.str()});
    EXPECT_EQ(r.status, 0);
    expectAccount(r.out);
    EXPECT_EQ(r.err, "");
  }
  fs::remove(dir.path() / "slow.txt");
  fs::remove(dir.path() / "slow.bin.txt");
  const SlowFifo fifo(dir.path() / "slow.txt", matrix);
  const testing::ProcessResult r = testing::runProcess(kProgram, {"--progress", dir.str()});
  EXPECT_EQ(r.status, 0);
  expectAccount(r.out);
  expectDrawnAndCleared(r.err);
}

// A FIFO that no writer has opened yet is waited for, and the line says so
// while it waits; once the writer comes, the line is cleared and drawn as
// for any slow file.
TEST_F(Progress, SaysThatAFifoWaitsForItsWriterThenDrawsAsUsual) {
  SlowFifo fifo(dir.path() / "slow.txt", matrix, SlowFifo::Writer::Later);
  OnTerminal run({dir.str()}, 200);
  const std::string waiting = "waiting for a writer: " + dir.str() + "/slow.txt";
  ASSERT_TRUE(run.readUntil(waiting, std::chrono::seconds(30))) << run.terminal();
  fifo.startFeeding();
  const TerminalRun r = run.finish();
  EXPECT_EQ(r.status, 0);
  expectAccount(r.out);
  // The waiting text (drawn once, the width staying), the blank that clears it,
  // then the usual lines and the blank that clears them.
  std::vector<std::string> pieces;
  for (std::size_t at = r.terminal.find('\r'); at < r.terminal.size();) {
    const std::size_t next = r.terminal.find('\r', at + 1);
    pieces.push_back(r.terminal.substr(at + 1, next - at - 1));
    at = next;
  }
  ASSERT_EQ(r.terminal.front(), '\r');
  ASSERT_EQ(r.terminal.back(), '\r');
  std::size_t i = 0;
  while (i < pieces.size() && pieces[i] == waiting) ++i;
  ASSERT_EQ(i, 1u) << r.terminal;
  ASSERT_LT(i, pieces.size()) << r.terminal;
  EXPECT_EQ(pieces[i], std::string(waiting.size(), ' ')) << r.terminal;
  const std::string cleared = '\r' + pieces[i] + '\r';
  const std::string rest = r.terminal.substr(r.terminal.find(cleared) + cleared.size());
  expectDrawnAndCleared(rest);
}

// Ended by SIGTERM while it waits for a writer, the program clears the line
// as it would have: "waiting for a writer" stayed on the terminal.
TEST_F(Progress, AnInterruptionClearsTheLine) {
  SlowFifo fifo(dir.path() / "slow.txt", matrix, SlowFifo::Writer::Later);
  OnTerminal run({dir.str()}, 200);
  const std::string waiting = "waiting for a writer: " + dir.str() + "/slow.txt";
  ASSERT_TRUE(run.readUntil(waiting, std::chrono::seconds(30))) << run.terminal();
  run.signal(SIGTERM);
  const TerminalRun r = run.finish();
  const std::string cleared = "\r" + std::string(waiting.size(), ' ') + "\r";
  ASSERT_GE(r.terminal.size(), cleared.size()) << r.terminal;
  EXPECT_EQ(r.terminal.substr(r.terminal.size() - cleared.size()), cleared) << r.terminal;
}

// A name wider than the terminal is shortened in its middle, so that each
// redraw stays on its line: on a terminal that wraps at its width, a line of
// as many columns or more would leave a line behind at every redraw.
TEST_F(Progress, FitsTheTerminalWidthWhateverTheNameIsLong) {
  const std::string name = "slow-" + std::string(60, 'n') + "-" + [] {
    std::string wide;
    for (int i = 0; i < 20; ++i) wide += "\xE9\x95\xBF";  // 长, two columns
    return wide;
  }() + "-end.txt";
  const struct {
    unsigned short columns;  // 0: the terminal does not say
    std::size_t limit;
  } cases[] = {{80, 79}, {50, 49}, {0, 79}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.columns);
    testing::TempDir folder;
    const SlowFifo fifo(folder.path() / name, matrix);
    const TerminalRun r = runOnTerminal({folder.str()}, c.columns);
    EXPECT_EQ(r.status, 0);
    testing::expectAccount(
        r.out, folder.str(), "/",
        {{name, "", true, "", matrix, folder.path() / testing::replaceAll(name, ".txt", ".bin.txt")}});
    ASSERT_FALSE(r.terminal.empty());
    ASSERT_EQ(r.terminal.front(), '\r');
    ASSERT_EQ(r.terminal.back(), '\r');
    std::vector<std::string> pieces;
    for (std::size_t at = 1; at < r.terminal.size();) {
      const std::size_t next = r.terminal.find('\r', at);
      pieces.push_back(r.terminal.substr(at, next - at));
      at = next + 1;
    }
    ASSERT_GE(pieces.size(), 2u) << r.terminal;
    EXPECT_EQ(pieces.back().find_first_not_of(' '), std::string::npos) << "cleared at the end";
    EXPECT_LE(pieces.back().size(), c.limit);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      EXPECT_LE(columnsOf(pieces[i]), c.limit) << pieces[i];
      // The path as the account lists it, its start and its end.
      EXPECT_EQ(pieces[i].rfind(folder.str().substr(0, 6), 0), 0u) << pieces[i];
      EXPECT_NE(pieces[i].find("...", 6), std::string::npos) << pieces[i];
      EXPECT_NE(pieces[i].find("-end.txt  "), std::string::npos) << pieces[i];
      EXPECT_NE(pieces[i].find("B/s"), std::string::npos) << pieces[i];
    }
  }
}

}  // namespace
}  // namespace colbin

#endif  // _WIN32
