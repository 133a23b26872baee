// colbin's entry point: reads the command line and runs the batch.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "binning/simd/kernels.h"
#include "driver/account.h"
#include "driver/batch.h"
#include "driver/options.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/system.h"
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
  const auto out = colbin::platform::standardOutput();
  const auto err = colbin::platform::standardError();
  auto usageError = [&](const std::string& why) {
    if (!why.empty()) err->write("colbin: " + why + "\n");
    err->write(colbin::usageText());
    return 2;
  };
  switch (options.action) {
    case Options::Action::Help:
      out->write(colbin::usageText());
      return 0;
    case Options::Action::Version:
      out->write(std::string("colbin ") + COLBIN_VERSION + "\n");
      return 0;
    case Options::Action::UsageError:
      return usageError(options.error);
    case Options::Action::Run:
      break;
  }
  // The kernel set is chosen once for the whole run: the best this CPU has,
  // unless COLBIN_KERNELS names one.
  std::string kernelsError;
  colbin::BatchSettings settings;
  settings.kernels = colbin::simd::chooseScanKernels(std::getenv("COLBIN_KERNELS"), kernelsError);
  if (settings.kernels == nullptr) return usageError(kernelsError);
  settings.seed = options.seed;
  settings.threads =
      options.threads.value_or(std::min(colbin::platform::availableProcessors(), colbin::kMaxThreadsOption));
  // The progress line goes to standard error, and only to a person there.
  colbin::platform::SteadyClock steady;
  std::optional<colbin::ProgressLine> progress;
  if (options.progress.value_or(colbin::platform::standardErrorIsTerminal())) {
    progress.emplace(*err, steady);
    settings.progress = &*progress;
  }
  colbin::platform::SystemClock clock;
  colbin::Account account(*out, *err);
  colbin::runBatch(options.dirPth, settings, account, clock);
  return account.status();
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
