#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/options.h"
#include "app/run.h"
#ifdef KORVANE_MPI
#include "app/mpi_run.h"
#endif
#include "util/diagnostics.h"
#include "util/error.h"
#include "util/memory.h"
#include "util/output_file.h"

namespace {

// korvane runs its own threads and holds OpenBLAS at one (its products must not
// depend on the thread count), but OpenBLAS starts its thread pool as soon as it
// is loaded, reading the count from the environment then. Each pool thread maps a
// 128 MB buffer and retries for ever when that fails, so under an address-space
// limit the pool alone hangs the run (or cannot start and stops it before main).
// The executable's pre-initialisers run before any library's, but the C library
// resets the environment after them: korvane starts itself once more, at once,
// with the count set to 1. A run that cannot do so goes on as it is.
void restartWithoutBlasThreadPool(int, char** argv, char** envp) {
  static char setting[] = "OPENBLAS_NUM_THREADS=1";
  static char* environment[4096];
  const std::size_t keyLength = sizeof "OPENBLAS_NUM_THREADS=" - 1;
  std::size_t n = 0;
  for (char** e = envp; *e != nullptr; ++e) {
    if (std::strncmp(*e, setting, keyLength) == 0) {
      if (std::strcmp(*e, setting) == 0) return;
      continue;
    }
    if (n + 2 >= sizeof environment / sizeof environment[0]) return;
    environment[n++] = *e;
  }
  environment[n++] = setting;
  environment[n] = nullptr;
  // By its own path, not /proc/self/exe, so that the process keeps its name.
  static char self[4096];
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) return;
  self[length] = '\0';
  execve(self, argv, environment);
}
__attribute__((section(".preinit_array"),
               used)) void (*const kBlasPoolSetting)(int, char**,
                                                     char**) = restartWithoutBlasThreadPool;

// Where the console lines go, from -quiet, -verbose and the two streams. On a
// terminal the lines per camera give way to the updating line on standard error
// (they would bury the warnings and the summary); standard output that goes to a
// file or a pipe keeps every line, as scripts read it.
void chooseConsole(korvane::Options& options) {
  const bool outTerminal = isatty(STDOUT_FILENO) != 0;
  struct stat err {
  }, out{};
  bool errTerminal = isatty(STDERR_FILENO) != 0 && fstat(STDERR_FILENO, &err) == 0;
  bool sameTerminal =
      outTerminal && errTerminal && fstat(STDOUT_FILENO, &out) == 0 && out.st_rdev == err.st_rdev;
  bool linesGiveWay = outTerminal;
#ifdef KORVANE_MPI
  if (korvane::startedByMpiLauncher()) {
    // mpirun hands its ranks a pseudo-terminal as standard output whatever its own
    // goes to: a rank keeps every line.
    linesGiveWay = false;
    // Its standard error is a pipe to mpirun; where mpirun's own goes decides.
    if (!errTerminal) {
      const auto launcherErr = korvane::launcherTerminal(STDERR_FILENO);
      const auto launcherOut = korvane::launcherTerminal(STDOUT_FILENO);
      errTerminal = launcherErr.has_value();
      sameTerminal = errTerminal && launcherOut == launcherErr;
    }
  }
#endif
  options.unitLines = !options.quiet && (options.verbose || !linesGiveWay);
  // The updating line is rewritten in place: no other line may reach its terminal meanwhile.
  options.progressLines = !options.quiet && errTerminal && !(sameTerminal && options.unitLines);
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
        std::cout << usageText(argc > 0 ? argv[0] : "") << std::endl;
        return 0;
      case Action::Help:
        std::cout << usageText(argc > 0 ? argv[0] : "") << '\n' << helpText() << std::flush;
        return 0;
      case Action::Version:
        std::cout << "korvane " KORVANE_VERSION << std::endl;
        return 0;
      case Action::Run:
        break;
    }
    Options options = commandLine.options;
    chooseConsole(options);
    std::ostream silent(nullptr);
    runKorvane(options, options.quiet ? silent : std::cout, std::cerr, runParts);
    return 0;
  } catch (const Error& e) {
    std::cout.flush();
    printError(std::cerr, e.what());
    return 1;
  } catch (const std::bad_alloc&) {
    std::cout.flush();
    printError(std::cerr, outOfMemoryMessage());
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
  // Under an address-space limit the C library's arenas, one per thread with 64 MB
  // mapped each, would take the room the run needs: two are enough.
  if (std::isfinite(addressSpaceLeft())) mallopt(M_ARENA_MAX, 2);
  leaveRunInputToExit();
#ifdef KORVANE_MPI
  if (startedByMpiLauncher()) return runMpiRank(argc, argv, runCommandLine);
#endif
  removeTemporariesOnSignal();
  return runCommandLine(argc, argv, {});
}
