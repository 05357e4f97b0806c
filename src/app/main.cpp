#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/options.h"
#include "app/run.h"
#ifdef KORVANE_MPI
#include "app/mpi_run.h"
#endif
#include "util/diagnostics.h"
#include "util/error.h"
#include "util/output_file.h"

namespace {

// korvane runs its own threads and holds OpenBLAS at one (its products must not
// depend on the thread count), but OpenBLAS starts and spins its thread pool as
// soon as it is loaded, before main. It reads its thread count from the
// environment at that moment only, so korvane starts itself once more with that
// count set to 1; a run that cannot do so goes on as it is.
void restartWithoutBlasThreadPool(char** argv) {
  if (std::getenv("OPENBLAS_NUM_THREADS") != nullptr) return;
  if (setenv("OPENBLAS_NUM_THREADS", "1", 1) != 0) return;
  execv("/proc/self/exe", argv);
}

// Standard error is a terminal that standard output does not also write to:
// there, the per-camera lines on standard output would break the updating line.
bool wantsProgressLines() {
  if (!isatty(STDERR_FILENO)) return false;
  struct stat err {
  }, out{};
  if (fstat(STDERR_FILENO, &err) != 0) return false;
  return !isatty(STDOUT_FILENO) || fstat(STDOUT_FILENO, &out) != 0 || out.st_rdev != err.st_rdev;
}

// The command line's warnings, then its usage, help or version text or its run
// (the parts clustered by `runParts` when set), and the line of the error that
// ends it. Returns the exit status.
int runCommandLine(int argc, char** argv, const korvane::PartRunner& runParts) {
  using namespace korvane;
  try {
    const CommandLine commandLine = parseInputs(argc, argv);
    for (const auto& warning : commandLine.warnings) printDiagnostics(std::cerr, warning);
    switch (commandLine.action) {
      case Action::Usage:
        // Kept for compatibility: the old usage line, unclosed bracket and all, and exit 0.
        std::cout << kUsageText << std::endl;
        return 0;
      case Action::Help:
        std::cout << kUsageText << '\n' << helpText() << std::flush;
        return 0;
      case Action::Version:
        std::cout << "korvane " KORVANE_VERSION << std::endl;
        return 0;
      case Action::Run:
        break;
    }
    Options options = commandLine.options;
    options.progressLines = wantsProgressLines();
    runKorvane(options, std::cout, std::cerr, runParts);
    return 0;
  } catch (const Error& e) {
    std::cout.flush();
    printError(std::cerr, e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    printError(std::cerr, "out of memory");
    return 1;
  } catch (const InternalError& e) {
    std::cout.flush();
    printError(std::cerr, "internal error: " + printable(e.what()));
    return 1;
  } catch (const std::exception& e) {
    // A fault of korvane itself or of a library, reported as one. Caught all the
    // same: an exception that no handler takes ends the process without unwinding,
    // leaving the temporaries of the outputs in progress behind.
    std::cout.flush();
    printError(std::cerr, "internal error: " + printable(e.what()));
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  restartWithoutBlasThreadPool(argv);
#ifdef KORVANE_MPI
  if (startedByMpiLauncher()) return runMpiRank(argc, argv, runCommandLine);
#endif
  removeTemporariesOnSignal();
  return runCommandLine(argc, argv, {});
}
