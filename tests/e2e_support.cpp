/*
 * Runs a program in a child process and returns its exit status and console text for tests to
 * compare. Runs take one of two paths: spawn sends both streams to files and reads them after the
 * child ends, while runProgramOnTerminal reads a pseudo-terminal, and a pipe if asked, while the
 * child is running. In both, a child that fails before execv takes over exits with 126 or 127,
 * which a caller sees as an ordinary status. The snapshot functions then join a run's files and
 * console into one map, with the closing time and the workspace path replaced by fixed words so
 * that equal runs give equal maps.
 */
#include "e2e_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "util/output_names.h"

namespace korvane::e2e {

namespace fs = std::filesystem;

// The strings are taken by non-const reference because execv wants pointers to writable
// characters. Adding to the vector or changing a string afterwards can leave the pointers
// dangling, so this comes last, once the words are complete.
std::vector<char*> execArguments(std::vector<std::string>& words) {
  std::vector<char*> pointers;
  for (std::string& w : words) pointers.push_back(w.data());
  pointers.push_back(nullptr);
  return pointers;
}

RunResult runBinary(const std::vector<std::string>& args, const fs::path& cwd,
                    std::optional<uid_t> uid) {
  return runProgram(KORVANE_BINARY, args, cwd, uid);
}

TerminalRun runOnTerminal(const std::vector<std::string>& args, const fs::path& dir,
                          bool outToPipe) {
  std::vector<std::string> program{KORVANE_BINARY};
  program.insert(program.end(), args.begin(), args.end());
  return runProgramOnTerminal(program, dir, outToPipe);
}

TerminalRun runProgramOnTerminal(const std::vector<std::string>& program, const fs::path& dir,
                                 bool outToPipe) {
  TerminalRun run;
  int master = -1, slave = -1, pipeEnds[2] = {-1, -1};
  // An early return leaves the status at -1, which the console test takes as the sign to skip.
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  if (outToPipe && pipe(pipeEnds) != 0) return run;
  std::vector<std::string> argv = program;
  std::vector<char*> cargv = execArguments(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    if (in < 0 || chdir(dir.c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(outToPipe ? pipeEnds[1] : slave, 1);
    dup2(slave, 2);
    close(master);
    if (outToPipe) close(pipeEnds[0]);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  // The parent has to give up its copies of the writing ends. While it held them open, the reads
  // below would not see the end of the output and the loop would wait for ever.
  close(slave);
  if (outToPipe) close(pipeEnds[1]);
  // Both read as they come, so that neither fills up and stalls the run.
  pollfd fds[2] = {{master, POLLIN, 0}, {outToPipe ? pipeEnds[0] : -1, POLLIN, 0}};
  std::string* into[2] = {&run.raw, &run.pipe};
  for (int open = outToPipe ? 2 : 1; open > 0;) {
    if (poll(fds, 2, -1) < 0) break;
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, a hang-up included, since the read is what tells remaining
      // output from the end.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
      // The terminal's end reads EIO once the run has closed its side.
      if (n <= 0) {
        close(fds[k].fd);
        // poll ignores a negative descriptor and reports no events for it, so a finished end drops
        // out while the other goes on.
        fds[k].fd = -1;
        --open;
      } else {
        into[k]->append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const std::string& raw = run.raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The terminal turns each line feed into CR LF, and only that CR is dropped. A CR on its own,
    // as the progress line uses, stays: "a\r\nb\rc" becomes "a\nb\rc".
    if (raw[i] == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') continue;
    run.terminal.push_back(raw[i]);
  }
  return run;
}

namespace {

// Files rather than pipes take the output, so the child cannot stall on a full pipe and the parent
// need not read while it runs.
RunResult spawn(const std::string& binary, const std::vector<std::string>& args,
                const fs::path& cwd, std::optional<uid_t> uid, const RunLimits& limits) {
  TempDir capture;
  const fs::path outPath = capture.path / "out", errPath = capture.path / "err";
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv = execArguments(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    // Opened before the user changes, so that the new user needs no rights in the capture folder;
    // the open descriptors stay usable afterwards.
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    // The order matters: once setuid has given up root, the groups could no longer be changed. The
    // user's number serves as the group's number too.
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
    // Done as the new user, who therefore needs access to this folder.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (limits.addressSpace > 0) {
      // The soft and the hard limit are the same, so an unprivileged run cannot raise its own. The
      // limit, like the alarm below, stays in force across execv.
      const rlimit limit{limits.addressSpace, limits.addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(126);
    }
    if (limits.seconds > 0) alarm(limits.seconds);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child; RUSAGE_CHILDREN would give the largest peak among all
  // children waited for so far.
  wait4(pid, &status, 0, &usage);
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readText(outPath);
  result.err = withoutRunTime(readText(errPath));
  result.peakKb = usage.ru_maxrss;
  return result;
}

}  // namespace

RunResult runProgram(const std::string& binary, const std::vector<std::string>& args,
                     const fs::path& cwd, std::optional<uid_t> uid) {
  return spawn(binary, args, cwd, uid, RunLimits{});
}

RunResult runLimited(const std::string& binary, const std::vector<std::string>& args,
                     const fs::path& cwd, const RunLimits& limits) {
  return spawn(binary, args, cwd, std::nullopt, limits);
}

void forgetWorkspacePath(std::map<std::string, std::string>& files, const fs::path& dir) {
  // canonical resolves symbolic links and throws if the folder does not exist. The closing slash
  // keeps /tmp/a from matching inside /tmp/ab.
  const std::string path = fs::canonical(dir).string() + "/";
  for (const char* name : {kRunnerName, kColmapScriptName}) {
    const auto script = files.find(name);
    if (script == files.end()) continue;
    std::string& text = script->second;
    for (std::size_t at = text.find(path); at != std::string::npos; at = text.find(path, at))
      text.replace(at, path.size(), "<workspace>/");
  }
}

Outcome snapshotRun(const RunResult& r, const fs::path& outputs,
                    const std::set<std::string>& inputs) {
  Outcome files = snapshot(outputs);
  for (const std::string& name : inputs) files.erase(name);
  forgetWorkspacePath(files, outputs);
  files["<stdout>"] = r.out;
  // For a result from spawn the time is already replaced, and a second pass leaves the text as it
  // is.
  files["<stderr>"] = withoutRunTime(r.err);
  files["<status>"] = std::to_string(r.status);
  return files;
}

Outcome runAndSnapshot(const std::vector<std::string>& args, const fs::path& cwd,
                       const fs::path& outputs, const std::set<std::string>& inputs) {
  return snapshotRun(runBinary(args, cwd), outputs.empty() ? cwd : outputs, inputs);
}

// The last two fields repeat what the words in args say, so a changed -cap or -coverage has to be
// changed in both places.
const std::vector<OptionSet>& optionSets() {
  // The cap set is the one that partitioned runs once broke: clusters of 8 under a cap of 6.
  static const std::vector<OptionSet> kSets = {
      {"default", {}},
      {"shared", {"-similarity", "shared"}},
      {"cap", {"-maxsize", "6", "-minsize", "4", "-cap", "6", "-noverlap", "0"}, 6},
      {"coverage", {"-coverage", "0.95"}, 0, true},
      {"cap and coverage",
       {"-maxsize", "6", "-minsize", "4", "-cap", "7", "-coverage", "0.97"},
       7,
       true},
      {"tight sizes", {"-maxsize", "3", "-minsize", "2"}},
  };
  return kSets;
}

// For example, "korvane: done in 0.42 s: x" becomes "korvane: done in <time>: x".
std::string withoutRunTime(std::string err) {
  const std::string head = "korvane: done in ";
  for (std::size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
    if (at > 0 && err[at - 1] != '\n') continue;
    const std::size_t from = at + head.size();
    const std::size_t to = err.find(": ", from);
    // The ": " must come before the line ends; otherwise the replacement would swallow the line
    // feed and part of a later line.
    if (to == std::string::npos || err.find('\n', from) < to) continue;
    err.replace(from, to - from, "<time>");
  }
  return err;
}

fs::path exampleDir() { return fs::path(KORVANE_SOURCE_DIR) / "examples" / "small"; }

fs::path realDataDir() { return fs::path(KORVANE_SOURCE_DIR) / ".." / "shared" / "data"; }

std::vector<std::vector<int>> readIntRows(const fs::path& file) {
  std::vector<std::vector<int>> rows;
  for (const std::string& line : lines(readText(file))) {
    std::istringstream in(line);
    // The row is added before any number is read, so an empty line gives an empty row and row
    // numbers keep matching line numbers. Reading a row stops at the first word that is not a
    // whole number.
    rows.emplace_back();
    for (int v; in >> v;) rows.back().push_back(v);
  }
  return rows;
}

}  // namespace korvane::e2e
