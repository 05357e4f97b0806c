// run-pmvs-clusters.sh on korvane's own outputs, with a stand-in pmvs2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <set>
#include <thread>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Records each call (the words after the option file in args-<option file>),
// checks that the workspace has models/ and the option file, fails on the option
// files named in STANDIN_FAIL and writes the cloud models/<option file>.ply except
// for those named in STANDIN_NOPLY. With STANDIN_PAIR set,
// clusters 0 and 1 wait (up to 10 s) until both run, so that a runner that
// does not run them side by side shows as a peak of 1. With STANDIN_SLEEP set,
// it leaves its process id in pid-<option file> and sleeps that long.
constexpr const char* kStandIn = R"SH(#!/bin/sh
printf '%s|%s\n' "$1" "$2" >>"$STANDIN_DIR/calls"
ws=$1 opt=$2
shift 2
printf '[%s]' "$@" >"$STANDIN_DIR/args-$opt"
set -- "$ws" "$opt"
[ -d "${1}models" ] && [ -f "$1$2" ] || { echo "pmvs2: cannot read $1$2" >&2; exit 9; }
if [ -n "$STANDIN_SLEEP" ]; then
  echo $$ >"$STANDIN_DIR/pid-$2.tmp"
  mv "$STANDIN_DIR/pid-$2.tmp" "$STANDIN_DIR/pid-$2"
  exec sleep "$STANDIN_SLEEP"
fi
mkdir -p "$STANDIN_DIR/running"
: >"$STANDIN_DIR/running/$2"
if [ -n "$STANDIN_PAIR" ]; then
  case $2 in option-cluster0 | option-cluster1)
    i=0
    while [ "$(ls "$STANDIN_DIR/running" | wc -l)" -lt 2 ] && [ $i -lt 200 ]; do
      sleep 0.05
      i=$((i + 1))
    done ;;
  esac
fi
ls "$STANDIN_DIR/running" | wc -l >>"$STANDIN_DIR/peaks"
sleep 0.05
rm "$STANDIN_DIR/running/$2"
case " $STANDIN_FAIL " in *" $2 "*) echo "pmvs2 broke on $2" >&2; exit 3 ;; esac
case " $STANDIN_NOPLY " in *" $2 "*) ;; *) echo ply >"${1}models/$2.ply" ;; esac
echo "pmvs2 reconstructed $2"
)SH";

using Environment = std::vector<std::pair<std::string, std::string>>;

// A command started in its own process group, its output going to files.
struct Started {
  pid_t pid = -1;
  fs::path outPath, errPath;
};

// Starts `command` (a program and its arguments) in `cwd` with `env` added to the
// environment, in a process group of its own (as a shell's foreground job).
Started startCommand(const std::vector<std::string>& command, const fs::path& cwd,
                     const Environment& env, const fs::path& capture) {
  Started started{-1, capture / "out", capture / "err"};
  std::vector<std::string> argv = command;
  std::vector<char*> cargv = execArguments(argv);
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    const fs::path& outPath = started.outPath;
    const fs::path& errPath = started.errPath;
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(127);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  started.pid = pid;
  return started;
}

RunResult finishCommand(const Started& started) {
  int status = 0;
  waitpid(started.pid, &status, 0);
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readText(started.outPath);
  result.err = readText(started.errPath);
  return result;
}

RunResult runCommand(const std::vector<std::string>& command, const fs::path& cwd,
                     const Environment& env) {
  TempDir capture;
  return finishCommand(startCommand(command, cwd, env, capture.path));
}

// Whether process `pid` still runs (a zombie that nobody reaps does not).
bool running(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

// korvane's outputs for the example in a workspace whose path holds blanks and
// both quotes, written by a run from the folder above; the runner is then
// started from another folder with the stand-in first on the PATH.
struct Workspace {
  TempDir dir;
  fs::path workspace = dir.path / "my \"dense\" scene's workspace";
  fs::path elsewhere = dir.path / "elsewhere";
  fs::path standIn = dir.path / "bin";
  std::string script;
  std::string prefix;
  std::size_t clusters = 0;

  Workspace() {
    fs::create_directories(workspace);
    fs::create_directories(elsewhere);
    fs::create_directories(standIn);
    fs::copy_file(exampleDir() / "bundle.rd.out", workspace / "bundle.rd.out");
    fs::copy_file(exampleDir() / "list.txt", workspace / "list.txt");
    const std::string relative = workspace.filename().string() + "/";
    const RunResult r = runBinary(
        {"-i", relative + "bundle.rd.out", "-l", relative + "list.txt", "-maxsize", "5"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    clusters = lines(readText(workspace / "clusters_matrix.txt")).size();
    writeText(standIn / "pmvs2", kStandIn);
    fs::permissions(standIn / "pmvs2", fs::perms::owner_all);
    script = (workspace / "run-pmvs-clusters.sh").string();
    prefix = fs::canonical(workspace).string() + "/";
  }

  Environment environment(Environment env) const {
    env.emplace_back("PATH", standIn.string() + ":" + std::getenv("PATH"));
    env.emplace_back("STANDIN_DIR", dir.path.string());
    return env;
  }

  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> command{script};
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  RunResult run(const std::vector<std::string>& args, Environment env = {}) const {
    return runCommand(command(args), elsewhere, environment(std::move(env)));
  }

  // The option files pmvs2 was called with, each checked for the workspace.
  std::multiset<std::string> calls() const {
    std::multiset<std::string> options;
    for (const std::string& line : lines(readText(dir.path / "calls"))) {
      EXPECT_EQ(line.substr(0, line.find('|')), prefix);
      options.insert(line.substr(line.find('|') + 1));
    }
    return options;
  }

  int peak() const {
    int most = 0;
    for (const std::string& line : lines(readText(dir.path / "peaks")))
      most = std::max(most, std::stoi(line));
    return most;
  }
};

std::multiset<std::string> optionFiles(std::initializer_list<int> clusters) {
  std::multiset<std::string> names;
  for (int i : clusters) names.insert("option-cluster" + std::to_string(i));
  return names;
}

TEST(PmvsRunner, RunsEveryClusterOnceFromAnyFolderWithALogEach) {
  Workspace w;
  ASSERT_EQ(w.clusters, 5u);
  ASSERT_FALSE(fs::exists(w.workspace / "models"));
  const RunResult r = w.run({"-j", "2"}, {{"STANDIN_PAIR", "1"}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(w.calls(), optionFiles({0, 1, 2, 3, 4}));
  // Clusters 0 and 1 ran side by side, and never more than 2 at once.
  EXPECT_EQ(w.peak(), 2);
  for (int i = 0; i < 5; ++i) {
    const std::string name = "option-cluster" + std::to_string(i);
    EXPECT_EQ(readText(w.workspace / "models" / (name + ".log")),
              "pmvs2 reconstructed " + name + "\n");
  }
  const std::vector<std::string> out = lines(r.out);
  ASSERT_EQ(out.size(), 7u) << r.out;
  EXPECT_EQ(out.front(),
            "running pmvs2 on 5 clusters, 2 at a time; logs in " + w.prefix + "models/");
  EXPECT_EQ(out.back(), "pmvs2 done on all 5 clusters");
}

TEST(PmvsRunner, OneAtATimeNeverOverlaps) {
  Workspace w;
  const RunResult r = w.run({"-j", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(w.calls(), optionFiles({0, 1, 2, 3, 4}));
  EXPECT_EQ(w.peak(), 1);
}

TEST(PmvsRunner, AFailedClusterIsNamedAndTheRestStillRuns) {
  Workspace w;
  const RunResult r = w.run({"-j", "3"}, {{"STANDIN_FAIL", "option-cluster1 option-cluster3"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(w.calls(), optionFiles({0, 1, 2, 3, 4}));
  // The rerun command is quoted so that it can be pasted as it is.
  std::string quoted = "'";
  for (char c : w.prefix + "run-pmvs-clusters.sh")
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  EXPECT_EQ(r.err, "run-pmvs-clusters.sh: pmvs2 failed on 2 of 5 clusters: 1 3; rerun them with: " +
                       quoted + " 1 3\n");
  EXPECT_EQ(readText(w.workspace / "models" / "option-cluster3.log"),
            "pmvs2 broke on option-cluster3\n");
  EXPECT_NE(r.out.find("cluster 3: pmvs2 failed with exit status 3"), std::string::npos) << r.out;

  // The clusters named run again on their own, each once.
  fs::remove(w.dir.path / "calls");
  const RunResult again = w.run({"1", "3", "1"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(w.calls(), optionFiles({1, 3}));
  EXPECT_EQ(lines(again.out).back(), "pmvs2 done on all 2 clusters");
}

// pmvs2 exiting 0 without a cloud is a failure; an old cloud never passes for a new
// one; every new cloud gets the run stamp beside it.
TEST(PmvsRunner, ACloudMustBeNewAndGetsTheRunStamp) {
  Workspace w;
  const std::string stamp = lines(readText(w.workspace / "option-cluster0"))[1].substr(14);
  ASSERT_EQ(stamp.size(), 16u);
  fs::create_directories(w.workspace / "models");
  for (const char* old : {"option-cluster2.ply", "option-cluster2.patch", "option-cluster2.stamp"})
    writeText(w.workspace / "models" / old, "from an earlier run\n");
  const RunResult r = w.run({"-j", "2"}, {{"STANDIN_NOPLY", "option-cluster2"}});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.out.find("cluster 2: pmvs2 exited 0 but wrote no cloud " + w.prefix +
                       "models/option-cluster2.ply"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("pmvs2 failed on 1 of 5 clusters: 2; rerun them with: "), std::string::npos)
      << r.err;
  for (const char* old : {"option-cluster2.ply", "option-cluster2.patch", "option-cluster2.stamp"})
    EXPECT_FALSE(fs::exists(w.workspace / "models" / old)) << old;
  for (int i : {0, 1, 3, 4})
    EXPECT_EQ(readText(w.workspace / "models" / ("option-cluster" + std::to_string(i) + ".stamp")),
              stamp + "\n");
}

// pmvs2's words after the option file: PATCH PSET, or $PMVS2_ARGS, or those after --.
TEST(PmvsRunner, ExtraArgumentsReachPmvs2) {
  struct Case {
    std::vector<std::string> args;
    Environment env;
    std::string expected;
  };
  const std::vector<Case> cases{
      {{"0"}, {}, "[PATCH][PSET]"},
      {{"0"}, {{"PMVS2_ARGS", " PATCH  "}}, "[PATCH]"},
      {{"0"}, {{"PMVS2_ARGS", ""}}, "[]"},
      {{"0", "--", "PSET", "it's  two"}, {{"PMVS2_ARGS", "PATCH"}}, "[PSET][it's  two]"},
      {{"-j", "1", "--"}, {}, "[]"},
  };
  Workspace w;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove(w.dir.path / "args-option-cluster0");
    const RunResult r = w.run(c.args, c.env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(readText(w.dir.path / "args-option-cluster0"), c.expected);
  }
  // The rerun hint repeats the words after --.
  const RunResult r = w.run({"1", "--", "PATCH"}, {{"STANDIN_FAIL", "option-cluster1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.ends_with(" 1 -- 'PATCH'\n")) << r.err;
}

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  return cpus;
}

// Cores are those the runner may use (taskset), not the machine's, nor a caller's
// OpenMP setting.
TEST(PmvsRunner, JobsDefaultToTheAllowedCoresOverTheOptionFilesCpu) {
  const std::vector<int> cpus = allowedCpus();
  ASSERT_FALSE(cpus.empty());
  const bool haveTaskset = runCommand({"sh", "-c", "command -v taskset"}, ".", {}).status == 0;
  const int all = static_cast<int>(cpus.size());
  struct Case {
    int allowed;  // CPUs handed to the runner through taskset; 0: this process's
    int cpu;      // the option files' CPU value
    Environment env;
  };
  const std::vector<Case> cases{
      {0, 4, {}}, {0, 1, {}}, {0, 1, {{"OMP_NUM_THREADS", "1"}, {"OMP_THREAD_LIMIT", "1"}}},
      {1, 1, {}}, {2, 1, {}}, {2, 4, {}},
      {4, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.allowed << " CPUs, CPU " << c.cpu);
    if (c.allowed > all || (c.allowed > 0 && !haveTaskset)) continue;
    Workspace w;
    if (c.cpu != 4) {
      // The CPU line of the first option file decides.
      std::string text = readText(w.workspace / "option-cluster0");
      const std::size_t at = text.find("\nCPU 4\n");
      ASSERT_NE(at, std::string::npos);
      text.replace(at, 7, "\nCPU " + std::to_string(c.cpu) + "\n");
      writeText(w.workspace / "option-cluster0", text);
    }
    std::vector<std::string> command = w.command({});
    if (c.allowed > 0) {
      std::string list;
      for (int k = 0; k < c.allowed; ++k) {
        if (k > 0) list += ',';
        list += std::to_string(cpus[k]);
      }
      command.insert(command.begin(), {"taskset", "-c", list});
    }
    const RunResult r = runCommand(command, w.elsewhere, w.environment(c.env));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const int jobs = std::min(5, std::max(1, (c.allowed > 0 ? c.allowed : all) / c.cpu));
    EXPECT_EQ(lines(r.out).front(), "running pmvs2 on 5 clusters, " + std::to_string(jobs) +
                                        " at a time; logs in " + w.prefix + "models/");
  }
}

TEST(PmvsRunner, PMVS2SelectsTheProgram) {
  Workspace w;
  fs::rename(w.standIn / "pmvs2", w.dir.path / "my pmvs2");
  const RunResult r = w.run({"-j", "2"}, {{"PMVS2", (w.dir.path / "my pmvs2").string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(w.calls(), optionFiles({0, 1, 2, 3, 4}));
}

// Ctrl-C reaches the whole process group, a kill only the runner: either way
// the pmvs2 runs stop with it.
TEST(PmvsRunner, StoppingTheRunnerStopsItsPmvs2Runs) {
  struct Case {
    int signal;
    bool wholeGroup;
    int status;
  };
  for (const Case& c :
       {Case{SIGINT, true, 130}, Case{SIGTERM, false, 143}, Case{SIGHUP, false, 129}}) {
    SCOPED_TRACE(c.signal);
    Workspace w;
    TempDir capture;
    const Started started = startCommand(w.command({"-j", "2"}), w.elsewhere,
                                         w.environment({{"STANDIN_SLEEP", "60"}}), capture.path);
    std::vector<pid_t> pids;
    for (int tries = 0; tries < 400 && pids.size() < 2; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
      pids.clear();
      for (const char* name : {"pid-option-cluster0", "pid-option-cluster1"}) {
        if (fs::exists(w.dir.path / name)) pids.push_back(std::stoi(readText(w.dir.path / name)));
      }
    }
    ASSERT_EQ(pids.size(), 2u) << "the first two clusters did not start";
    kill(c.wholeGroup ? -started.pid : started.pid, c.signal);
    const RunResult r = finishCommand(started);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (int tries = 0; tries < 200 && (running(pids[0]) || running(pids[1])); ++tries)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    for (pid_t pid : pids) {
      EXPECT_FALSE(running(pid)) << "pmvs2 " << pid << " still runs";
      kill(pid, SIGKILL);
    }
    EXPECT_EQ(w.calls(), optionFiles({0, 1}));
  }
}

TEST(PmvsRunner, UsageErrorsAndAMissingPmvs2StopBeforeAnyRun) {
  struct Case {
    std::vector<std::string> args;
    std::string pmvs2;
    std::string error;
  };
  for (const Case& c : {
           Case{{"-j", "0"},
                "",
                "run-pmvs-clusters.sh: -j: '0' is not a whole number of 1 or more\n"},
           Case{{"-j", "2x"},
                "",
                "run-pmvs-clusters.sh: -j: '2x' is not a whole number of 1 or more\n"},
           Case{{"5"}, "", "run-pmvs-clusters.sh: no cluster '5' here (clusters 0 to 4)\n"},
           Case{{"1", "-3"}, "", "run-pmvs-clusters.sh: no cluster '-3' here (clusters 0 to 4)\n"},
           Case{{"01"}, "", "run-pmvs-clusters.sh: no cluster '01' here (clusters 0 to 4)\n"},
           Case{{},
                "/nowhere/pmvs2",
                "run-pmvs-clusters.sh: /nowhere/pmvs2: not found (set PMVS2=/path/to/pmvs2)\n"},
       }) {
    SCOPED_TRACE(c.error);
    Workspace w;
    Environment env;
    if (!c.pmvs2.empty()) env.emplace_back("PMVS2", c.pmvs2);
    const RunResult r = w.run(c.args, env);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, c.error);
    EXPECT_FALSE(fs::exists(w.dir.path / "calls"));
    EXPECT_FALSE(fs::exists(w.workspace / "models"));
  }
}

}  // namespace
}  // namespace korvane::e2e
