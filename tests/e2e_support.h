#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/test_support.h"

namespace korvane::e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
  long peakKb = 0;  // the process's peak resident memory (ru_maxrss)
};

// What a run may use: its address space (RLIMIT_AS) in bytes and its wall time
// in seconds (then it is killed by SIGALRM: status -1), 0 for no limit.
struct RunLimits {
  unsigned long long addressSpace = 0;
  unsigned seconds = 0;
};

// The argument vector execv wants for `words`: pointers into the strings, then a
// null; `words` must outlive it.
std::vector<char*> execArguments(std::vector<std::string>& words);

// Runs the korvane binary with `args` in the working directory `cwd`, as the user
// `uid` when one is given (status 126 when that user cannot be taken on). The time
// of the closing "done in" line reads "<time>" (withoutRunTime), so that whole
// runs compare byte for byte.
RunResult runBinary(const std::vector<std::string>& args, const std::filesystem::path& cwd = ".",
                    std::optional<uid_t> uid = std::nullopt);

struct TerminalRun {
  int status = -1;       // exit status; -1 also when no pseudo-terminal could be had
  std::string raw;       // what reached the terminal, as the terminal wrote it
  std::string terminal;  // the same with its CR LF read as LF
  std::string pipe;      // standard output, when it went to a pipe
};

// Runs `program` (its path first) in `dir` with both streams on one pseudo-terminal,
// or with standard output to a pipe when `outToPipe`; standard input is /dev/null.
TerminalRun runProgramOnTerminal(const std::vector<std::string>& program,
                                 const std::filesystem::path& dir, bool outToPipe);

// The same for korvane with `args`.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::filesystem::path& dir,
                          bool outToPipe);

// Writes "<workspace>" for the absolute path of `dir` in the runner script, which
// names its workspace that way, so that the outputs of runs in two folders compare
// equal.
void forgetWorkspacePath(std::map<std::string, std::string>& files,
                         const std::filesystem::path& dir);

// The same for the program `binary`.
RunResult runProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd = ".",
                     std::optional<uid_t> uid = std::nullopt);

// The same under `limits`.
RunResult runLimited(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd, const RunLimits& limits);

// `err` with the time in every line that starts "korvane: done in <time>: " replaced
// by "<time>".
std::string withoutRunTime(std::string err);

// What a run left: every file below `outputs` (relative names, those in `inputs`
// left out, the runner script's workspace path forgotten) and the run's console as
// "<stdout>", "<stderr>" (the closing line's time as "<time>") and "<status>".
using Outcome = std::map<std::string, std::string>;
Outcome snapshotRun(const RunResult& r, const std::filesystem::path& outputs,
                    const std::set<std::string>& inputs = {});

// Runs korvane with `args` in `cwd` and returns snapshotRun of its outputs below
// `outputs` (cwd when empty).
Outcome runAndSnapshot(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       const std::filesystem::path& outputs = {},
                       const std::set<std::string>& inputs = {});

// The option sets every mode of a run is tried with (tests/modes_test.cpp, and the
// ranks of tests/mpi_test.cpp), for the example scene.
struct OptionSet {
  std::string name;
  std::vector<std::string> args;
  int cap = 0;  // the -cap given, 0 for none
  bool coverage = false;
};
const std::vector<OptionSet>& optionSets();

// The rows of whole numbers of a matrix file such as clusters_matrix.txt.
std::vector<std::vector<int>> readIntRows(const std::filesystem::path& file);

// The shipped example scene and the real reconstructions beside the repository.
std::filesystem::path exampleDir();
std::filesystem::path realDataDir();

}  // namespace korvane::e2e
