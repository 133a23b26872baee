// The account's events: an input read ahead of its turn (DeferredAccount)
// tells every renderer what the same input read at its turn would, in the
// same order, whether a renderer made its work ahead or is told the event
// at the turn.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/account.h"
#include "support/fakes.h"

namespace colbin {
namespace {

// Writes down what it is told of the events an input's turn holds; with
// `ahead`, makes its line on the reading thread.
class Recorder final : public AccountRenderer {
 public:
  explicit Recorder(bool ahead) : ahead_(ahead) {}
  void render(const AccountEvent& event) override { lines.push_back(lineOf(event)); }
  Made makeAhead(const AccountEvent& event) const override {
    if (!ahead_) return {};
    return {lineOf(event)};
  }
  void renderMade(const AccountEvent& /*event*/, Made& made) override { lines.push_back(made[0]); }
  std::vector<std::string> lines;

 private:
  static std::string lineOf(const AccountEvent& event) {
    if (const auto* header = std::get_if<event::HeaderRead>(&event)) {
      return "header " + std::string(header->path) + " " + std::string(header->header) + " " +
             std::to_string(header->facts.cols) + " " + std::to_string(header->bins->bin(3).at(1));
    }
    if (const auto* failure = std::get_if<event::Failure>(&event)) {
      return "failure " + std::string(failure->path) + " " + failure->error->description;
    }
    std::string line = "event " + std::to_string(event.index());
    for (const AccountNote& note : notesOf(event)) line += " " + note.text;
    return line;
  }
  bool ahead_;
};

// The events of one input's reading, told to `account`.
void readInput(Account& account) {
  HeaderFacts facts;
  facts.fields = 4;
  facts.cols = 3;
  BinTable bins;
  bins.set(3, {7, 9});
  std::string header = "g\ta\tb";
  account.headerRead("d/a.txt", facts, header, bins);
  header.assign("gone");  // what the events pointed to is gone once told
  bins.clear();
  account.failure(Account::Step::Opening, "d/a.txt", IoError{"open", "No such file"});
  account.shortLines("d/a.txt", 2, 5);
  MatrixReport report;
  report.header = facts;
  account.matrixNotes("d/a.txt", report);
}

TEST(DeferredAccount, TellsAtTheTurnWhatAReadAtTheTurnTells) {
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "made ahead" : "told at the turn");
    testing::CapturedConsole liveOut, liveErr, laterOut, laterErr;
    Recorder liveRecorder(ahead), laterRecorder(ahead);
    Account live(liveOut, liveErr), later(laterOut, laterErr);
    live.addRenderer(liveRecorder);
    later.addRenderer(laterRecorder);

    live.inputStarted("d/a.txt", "d/a.bin.txt");
    readInput(live);
    live.inputFinished("d/a.txt", 3);

    DeferredAccount deferred;
    deferred.makeAheadFor(later.renderers());
    readInput(deferred.account());
    EXPECT_EQ(laterOut.text(), "") << "nothing is told before the turn";
    EXPECT_TRUE(laterRecorder.lines.empty());
    later.inputStarted("d/a.txt", "d/a.bin.txt");
    later.add(deferred);
    later.inputFinished("d/a.txt", 3);

    EXPECT_EQ(laterOut.text(), liveOut.text());
    EXPECT_EQ(laterErr.text(), liveErr.text());
    EXPECT_EQ(laterRecorder.lines, liveRecorder.lines);
    EXPECT_EQ(laterRecorder.lines.at(1), "header d/a.txt g\ta\tb 3 9");
    EXPECT_EQ(later.status(), 1) << "its failure counts";
  }
}

}  // namespace
}  // namespace colbin
