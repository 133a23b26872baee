// colbin's entry point: reads the command line and runs the batch.
#include <algorithm>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "binning/parallel_rows.h"
#include "binning/simd/kernels.h"
#include "codec/gzip.h"
#include "driver/account.h"
#include "driver/batch.h"
#include "driver/manifest.h"
#include "driver/options.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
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
  if (options.action == Options::Action::UsageError) return usageError(options.error);
  if (options.action == Options::Action::Help) {
    out->write(colbin::usageText());
    return 0;
  }
  // The kernel set is chosen once for the whole run: the best this CPU has,
  // unless COLBIN_KERNELS names one.
  std::string kernelsError;
  colbin::BatchSettings settings;
  settings.kernels = colbin::simd::chooseScanKernels(std::getenv("COLBIN_KERNELS"), kernelsError);
  if (settings.kernels == nullptr) return usageError(kernelsError);
  if (options.action == Options::Action::Version) {
    // What ran, for the log of a job on some machine.
    out->write(std::string("colbin ") + COLBIN_VERSION + "\n" + "kernels: " + settings.kernels->name + "\n" +
               "compression: " + colbin::codec::defaultBackend().name + "\n");
    return 0;
  }
  settings.seed = options.seed;
  colbin::platform::removeTemporaryOnInterrupt();
  settings.threads =
      options.threads.value_or(std::min(colbin::platform::availableProcessors(), colbin::ParallelRows::kMaxThreads));
  // The progress line goes to standard error, and only to a person there.
  colbin::platform::SteadyClock steady;
  std::optional<colbin::ProgressLine> progress;
  if (options.progress.value_or(colbin::platform::standardErrorIsTerminal())) {
    progress.emplace(*err, steady);
    settings.progress = &*progress;
  }
  colbin::platform::SystemClock clock;
  colbin::Account account(*out, *err);

  // The manifest is made before any input is touched: when it cannot be,
  // nothing is listed or written.
  colbin::platform::DirectFile manifestFile;
  std::optional<colbin::Manifest> manifest;
  if (options.manifest) {
    const std::string& path = *options.manifest;
    const colbin::Result<colbin::platform::FileId> id = colbin::createManifestFile(manifestFile, path);
    std::optional<colbin::IoError> failed = id.error;
    if (!failed) {
      manifest.emplace(manifestFile, path, id.value, account);
      failed = manifest->writeHeader();
    }
    if (failed) {
      err->write("colbin: cannot create the manifest " + path + ": " + failed->description + "\n");
      return 2;
    }
    settings.manifest = &*manifest;
  }

  colbin::runBatch(options.dirPth, settings, account, clock);
  if (manifest) {
    // After a failed write, a failed close adds nothing the user must read.
    const std::optional<colbin::IoError> closed = manifestFile.close();
    if (closed && !manifest->failed()) account.failure(colbin::Account::Step::Writing, manifest->path(), *closed);
  }
  return account.status();
}

int runMain(const std::vector<std::string>& args) {
  try {
    return runOptions(args);
  } catch (const std::exception& e) {
    // Running out of memory outside the reading of an input (which is that
    // input's read failure) gets here.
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
