// colbin's entry point: reads the command line and runs the batch.
#include <exception>
#include <string>
#include <vector>

#include "driver/batch.h"
#include "driver/options.h"
#include "platform/clock.h"
#include "platform/console.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#endif

#ifndef COLBIN_VERSION
#define COLBIN_VERSION "unknown"
#endif

namespace {

int runOptions(const std::vector<std::string>& args) {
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
  const int status = colbin::runBatch(options.dirPth, settings, *console, clock);
  // The outputs were all written, but an account that did not arrive in full
  // is a failure too: say so where it can still be read.
  const std::string lost = console->failure();
  if (lost.empty()) return status;
  colbin::platform::standardError()->write("colbin: the account could not be written to standard output: " + lost +
                                            "\n");
  return 1;
}

int runMain(const std::vector<std::string>& args) {
  try {
    return runOptions(args);
  } catch (const std::exception& e) {
    // Only running out of memory gets here (a line longer than memory).
    colbin::platform::standardError()->write(std::string("colbin: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace

#ifdef _WIN32
// Windows hands over the arguments as UTF-16; the narrow argv of main would
// hold them in the code page, losing every character it lacks.
int wmain(int argc, wchar_t** argv) { return runMain(colbin::platform::argumentsFromWide(argc, argv)); }
#else
int main(int argc, char** argv) {
  // The account is a side channel. When its reader goes away (colbin DIR |
  // head), writing it must fail quietly rather than kill the run between
  // the truncation of an output and its rows, before the later inputs.
  colbin::platform::surviveClosedOutput();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return runMain(args);
}
#endif
