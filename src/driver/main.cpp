// colbin's entry point: reads the command line and runs the batch.
#include <csignal>
#include <string>
#include <vector>

#include "driver/batch.h"
#include "driver/options.h"
#include "platform/clock.h"
#include "platform/console.h"

#ifndef COLBIN_VERSION
#define COLBIN_VERSION "unknown"
#endif

namespace {

int runMain(const std::vector<std::string>& args) {
  using colbin::Options;
  const Options options = colbin::parseOptions(args);
  switch (options.action) {
    case Options::Action::Help:
      colbin::platform::standardOutput()->write(colbin::usageText());
      return 0;
    case Options::Action::Version:
      colbin::platform::standardOutput()->write(std::string("colbin ") + COLBIN_VERSION + "\n");
      return 0;
    case Options::Action::UsageError: {
      const auto err = colbin::platform::standardError();
      if (!options.error.empty()) err->write("colbin: " + options.error + "\n");
      err->write(colbin::usageText());
      return 2;
    }
    case Options::Action::Run:
      break;
  }
  colbin::BatchSettings settings;
  settings.seed = options.seed;
  colbin::platform::SystemClock clock;
  const auto console = colbin::platform::standardOutput();
  return colbin::runBatch(options.dirPth, settings, *console, clock);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // The account is a side channel. When its reader goes away (colbin DIR |
  // head), writing it must fail quietly rather than kill the run between
  // the truncation of an output and its rows, before the later inputs.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return runMain(args);
}
