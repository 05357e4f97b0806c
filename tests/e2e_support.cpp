#include "e2e_support.h"

#include <fcntl.h>
#include <grp.h>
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

RunResult runBinary(const std::vector<std::string>& args, const fs::path& cwd,
                    std::optional<uid_t> uid) {
  return runProgram(KORVANE_BINARY, args, cwd, uid);
}

namespace {

RunResult spawn(const std::string& binary, const std::vector<std::string>& args,
                const fs::path& cwd, std::optional<uid_t> uid, const RunLimits& limits) {
  TempDir capture;
  const fs::path outPath = capture.path / "out", errPath = capture.path / "err";
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(126);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    if (limits.addressSpace > 0) {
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
  files["<stderr>"] = withoutRunTime(r.err);
  files["<status>"] = std::to_string(r.status);
  return files;
}

Outcome runAndSnapshot(const std::vector<std::string>& args, const fs::path& cwd,
                       const fs::path& outputs, const std::set<std::string>& inputs) {
  return snapshotRun(runBinary(args, cwd), outputs.empty() ? cwd : outputs, inputs);
}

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

std::string withoutRunTime(std::string err) {
  const std::string head = "korvane: done in ";
  for (std::size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
    if (at > 0 && err[at - 1] != '\n') continue;
    const std::size_t from = at + head.size();
    const std::size_t to = err.find(": ", from);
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
    rows.emplace_back();
    for (int v; in >> v;) rows.back().push_back(v);
  }
  return rows;
}

}  // namespace korvane::e2e
