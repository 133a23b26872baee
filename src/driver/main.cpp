// colbin's entry point: reads the command line and runs the batch.
#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "binning/parallel_rows.h"
#include "binning/simd/kernels.h"
#include "codec/gzip.h"
#include "codec/gzip_stream.h"
#include "driver/account.h"
#include "driver/batch.h"
#include "driver/hdf5_inputs.h"
#include "driver/input_policy.h"
#include "driver/list_dir.h"
#include "driver/manifest.h"
#include "driver/options.h"
#include "driver/report.h"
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

// A manifest named "*.gz" (in any case) is written gzip-compressed, as zcat
// and gzip expect of that name.
bool namesGzip(const std::string& path) {
  constexpr std::string_view kSuffix = ".gz";
  if (path.size() < kSuffix.size()) return false;
  return std::equal(kSuffix.begin(), kSuffix.end(), path.end() - static_cast<std::ptrdiff_t>(kSuffix.size()),
                    [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); });
}

// The gzip backend and its version, as --version and the report name it.
std::string compression() {
  return std::string(colbin::codec::defaultBackend().name) + " " + colbin::codec::defaultBackend().version;
}

int runOptions(const std::vector<std::string>& args) {
  using colbin::Options;
  const Options options = colbin::parseOptions(args);
  const auto out = colbin::platform::standardOutput();
  const auto err = colbin::platform::standardError();
  if (options.action == Options::Action::UsageError) {
    err->write(colbin::usageErrorText(options.error));
    return 2;
  }
  if (options.action == Options::Action::Help) {
    out->write(colbin::usageText());
    return 0;
  }
  // The kernel set is chosen once for the whole run: the best this CPU has,
  // unless COLBIN_KERNELS names one.
  std::string kernelsError;
  colbin::BatchSettings settings;
  settings.kernels = colbin::simd::chooseScanKernels(std::getenv("COLBIN_KERNELS"), kernelsError);
  if (settings.kernels == nullptr) {
    // The message names the sets this CPU runs; the help has nothing to add.
    err->write("colbin: " + kernelsError + "\n");
    return 2;
  }
  if (options.action == Options::Action::Version) {
    // What ran, for the log of a job on some machine.
    out->write(std::string("colbin ") + COLBIN_VERSION + "\n" + "kernels: " + settings.kernels->name + "\n" +
               "compression: " + compression() + "\n");
    return 0;
  }
  settings.run = options.run;
  colbin::platform::removeTemporaryOnInterrupt();
  colbin::platform::fitAllocatorToLimits();
  settings.threads =
      options.threads.value_or(std::min(colbin::platform::availableProcessors(), colbin::ParallelRows::kMaxThreads));
  // The progress line goes to standard error, and only to a person there.
  colbin::platform::SteadyClock steady;
  std::optional<colbin::ProgressLine> progress;
  if (options.progress.value_or(colbin::platform::standardErrorIsTerminal())) {
    progress.emplace(*err, steady, colbin::platform::standardErrorColumns, colbin::platform::setTerminalLineWidth);
    settings.progress = &*progress;
  }
  colbin::platform::SystemClock clock;
  colbin::Account account(*out, *err);
  using Refused = colbin::event::Refused::What;

  // The report replaces no input, and is not the manifest: checked before
  // anything is made. It is written into a temporary file from the
  // listing on, and put at its name at the end.
  std::optional<colbin::Report> report;
  if (options.report) {
    const std::string& path = *options.report;
    const std::optional<colbin::platform::FileStatus> atStart = colbin::platform::fileStatusOf(path);
    if (options.manifest &&
        (*options.manifest == path || (atStart && colbin::platform::fileIdOf(*options.manifest) == atStart->id))) {
      err->write(colbin::usageErrorText("--report and --manifest name the same file, " + path));
      return 2;
    }
    if (atStart) {
      const colbin::Result<std::vector<colbin::Input>> listed = colbin::ListDir(options.dirPth);
      if (const colbin::Input* input = colbin::InputPolicy::inputThatIs(listed.value, atStart->id)) {
        account.refusedAsInput(Refused::Report, path, input->path);
        return 2;
      }
      settings.report = atStart->id;
    }
    // It is renamed over what is at its name: a directory, or a device
    // such as /dev/stdout (a link to one) or Windows' NUL and CON, is never
    // replaced.
    if (atStart ? !atStart->regularSize : colbin::platform::namesDevice(path)) {
      account.refused(Refused::Report, path, colbin::IoError{"open", "it is not a regular file"});
      return 2;
    }
    report.emplace(path, atStart, colbin::ReportRun{COLBIN_VERSION, settings.kernels->name, compression(), options},
                   account);
    account.addRenderer(*report);
  }

  // The outputs' directory is made (one level) before the manifest, which
  // may lie in it, and before any input is touched.
  if (const std::optional<std::string>& outputDir = options.run.outputDir) {
    if (const auto failed = colbin::platform::makeDirectory(colbin::platform::systemDirectory(*outputDir))) {
      account.refused(Refused::OutputDir, *outputDir, *failed);
      return 2;
    }
    // Jobs that share DIR must not write into it (see parseOptions), under
    // any name for it.
    const std::optional<colbin::platform::FileId> outId =
        colbin::platform::fileIdOf(colbin::platform::systemDirectory(*outputDir));
    if (options.run.shard.count > 1 && outId &&
        outId == colbin::platform::fileIdOf(colbin::platform::systemDirectory(options.dirPth))) {
      err->write(
          colbin::usageErrorText("--shard needs -o DIR, a directory for the outputs other than the inputs' own; " +
                                 *outputDir + " is " + options.dirPth));
      return 2;
    }
  }

  // The manifest is made before any input is touched: when it cannot be, or
  // it is one of the inputs, nothing is written.
  colbin::platform::DirectFile manifestFile;
  std::optional<colbin::ConsoleSink> manifestStream;
  std::optional<colbin::codec::GzipSink> manifestGzip;
  std::optional<colbin::Manifest> manifest;
  if (options.manifest) {
    const std::string& path = *options.manifest;
    // An existing file is compared with the inputs as listed now; a new one
    // is made before the run lists them, which then finds it as the manifest.
    const std::optional<colbin::platform::FileId> existing = colbin::platform::fileIdOf(path);
    const colbin::Result<std::vector<colbin::Input>> listed =
        existing ? colbin::ListDir(options.dirPth) : colbin::Result<std::vector<colbin::Input>>{};
    if (const colbin::Input* input = colbin::InputPolicy::inputThatIs(listed.value, existing)) {
      account.refusedAsInput(Refused::Manifest, path, input->path);
      return 2;
    }
    // A manifest that is standard output or error is written through that
    // stream, where the account's text goes too, never opened again.
    const std::optional<colbin::platform::StandardStream> stream =
        existing ? colbin::platform::standardStreamThatIs(*existing) : std::nullopt;
    if (stream) manifestStream.emplace(stream == colbin::platform::StandardStream::Output ? *out : *err);
    const auto id = stream ? colbin::Result<std::optional<colbin::platform::FileId>>{existing, std::nullopt}
                           : colbin::createManifestFile(manifestFile, path, [&] {
                               // Before anything is listed or made: said, not waited in silence.
                               account.waitingForReader(path);
                             });
    std::optional<colbin::IoError> failed = id.error;
    if (!failed) {
      colbin::ByteSink* sink = stream ? static_cast<colbin::ByteSink*>(&*manifestStream) : &manifestFile;
      if (namesGzip(path)) sink = &manifestGzip.emplace(manifestFile);
      manifest.emplace(*sink, path, id.value, account);
      failed = manifest->writeHeader();
    }
    if (failed) {
      account.refused(Refused::Manifest, path, *failed);
      return 2;
    }
    settings.manifest = &*manifest;
  }

  colbin::runBatch(options.dirPth, settings, account, clock);
  if (manifest) {
    // A gzip manifest is complete once its member is finished. After a
    // failed write, a failed finish or close adds nothing the user must read.
    std::optional<colbin::IoError> closed;
    if (manifestGzip) closed = manifestGzip->finish();
    const std::optional<colbin::IoError> fileClosed = manifestFile.close();
    if (!closed) closed = fileClosed;
    if (closed && !manifest->failed()) account.failure(colbin::Account::Step::Writing, manifest->path(), *closed);
  }
  if (report) {
    // The run's line ends the report, which then goes to its name (a
    // failure there is the run's too).
    account.runFinished(account.status());
    report->putAtName();
  }
  return account.status();
}

int runMain(const std::vector<std::string>& args) {
  try {
    return runOptions(args);
  } catch (const std::bad_alloc&) {
    // Running out of memory outside the reading of an input (which is that
    // input's read failure) gets here.
    colbin::platform::standardError()->write(
        "colbin: out of memory (the system, or a limit such as ulimit -v, refused more); the run stopped here\n");
    return 1;
  } catch (const std::system_error& e) {
    // A resource the system refused outside an input, told in its words.
    colbin::platform::standardError()->write(std::string("colbin: the system refused a resource (") + e.what() +
                                             "); the run stopped here\n");
    return 1;
  } catch (const std::exception& e) {
    colbin::platform::standardError()->write(std::string("colbin: ") + e.what() + "\n");
    return 1;
  }
}

}  // namespace

#ifdef _WIN32
// Windows hands over the arguments as UTF-16; the narrow argv of main would
// hold them in the code page, losing every character it lacks.
int wmain(int argc, wchar_t** argv) {
  colbin::platform::holdStandardStreams();
  return runMain(colbin::platform::argumentsFromWide(argc, argv));
}
#else
int main(int argc, char** argv) {
  // This program started again by a run, to read an HDF5 file for it
  // (driver/hdf5_inputs.h).
  if (argc == 2 && std::string_view(argv[1]) == colbin::kHdf5ReaderMode) return colbin::hdf5ReaderMain();
  // Before any file is opened, so that none takes a closed stream's number.
  colbin::platform::holdStandardStreams();
  // The account is a side channel. When its reader goes away (colbin DIR |
  // head), writing it must fail quietly rather than kill the run between
  // the truncation of an output and its rows, before the later inputs.
  colbin::platform::surviveClosedOutput();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return runMain(args);
}
#endif
