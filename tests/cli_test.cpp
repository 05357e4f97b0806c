// The command line as a user meets it: usage, errors and their exit status.
#include <gtest/gtest.h>

#include "app/options.h"
#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, NoArgumentsPrintsTheUsageAndExitsZero) {
  TempDir dir;
  const RunResult r = runBinary({}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "korvane -i bundle.rd.out -l list.txt [-maxsize MAX_CLUSTER_SIZE (Default:50)] "
            "[-minsize MIN_CLUSTER_SIZE (Default:3)] [-noverlap OVERLAP_SIZE (Default:2)]\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(dir.path));
  // Under another name, the usage says the name typed.
  TempDir links;
  fs::create_symlink(fs::absolute(KORVANE_BINARY), links.path / "kv");
  const RunResult renamed = runProgram((links.path / "kv").string(), {}, dir.path);
  EXPECT_EQ(renamed.out.rfind("kv -i bundle.rd.out ", 0), 0u) << renamed.out;
}

TEST(CommandLine, HelpAndVersionPrintAndExitZero) {
  TempDir dir;
  const std::string usage =
      "korvane -i bundle.rd.out -l list.txt [-maxsize MAX_CLUSTER_SIZE (Default:50)] "
      "[-minsize MIN_CLUSTER_SIZE (Default:3)] [-noverlap OVERLAP_SIZE (Default:2)]\n";
  const RunResult help = runBinary({"--help"}, dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  ASSERT_EQ(help.out.substr(0, usage.size()), usage);
  ASSERT_EQ(help.out.back(), '\n');
  // Every row of the option table, whole, each naming its default or when it is needed.
  for (const OptionHelp& row : optionHelp()) {
    EXPECT_EQ(row.help.rfind("  " + row.name + " ", 0), 0u) << row.help;
    EXPECT_NE(help.out.find("\n" + row.help), std::string::npos) << row.name;
    EXPECT_TRUE(row.help.find("default: ") != std::string::npos ||
                row.help.find("required") != std::string::npos ||
                row.help.find("needs -o") != std::string::npos)
        << row.help;
  }
  // The defaults it names are the ones a run takes.
  const Options defaults;
  const std::pair<std::string, std::string> shown[] = {
      {"-maxsize", std::to_string(defaults.clustering.maxSize)},
      {"-minsize", std::to_string(defaults.clustering.minSize)},
      {"-noverlap", std::to_string(defaults.clustering.overlap)},
      {"-level", std::to_string(defaults.pmvs.level)},
      {"-csize", std::to_string(defaults.pmvs.csize)},
      {"-threshold", formatSetting(defaults.pmvs.threshold)},
      {"-wsize", std::to_string(defaults.pmvs.wsize)},
      {"-minImageNum", std::to_string(defaults.pmvs.minImageNum)},
      {"-CPU", std::to_string(defaults.pmvs.cpu)}};
  for (const auto& [name, value] : shown) {
    for (const OptionHelp& row : optionHelp()) {
      if (row.name == name) {
        EXPECT_NE(row.help.find("default: " + value + "\n"), std::string::npos);
      }
    }
  }
  for (const char* line : {"\n  -h, -?, --help ", "\n  -v, -V, --version "})
    EXPECT_NE(help.out.find(line), std::string::npos) << line;
  const RunResult brief = runBinary({"-i", "scene.out", "-h"}, dir.path);
  EXPECT_EQ(brief.status, 0);
  EXPECT_EQ(brief.out, help.out);

  const RunResult version = runBinary({"--version"}, dir.path);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("korvane ") + KORVANE_VERSION + "\n");
  EXPECT_EQ(version.err, "");
  EXPECT_TRUE(fs::is_empty(dir.path));

  // In a value position the words are values: "-h" is the image list here.
  const RunResult value = runBinary({"-l", "-h"}, dir.path);
  EXPECT_EQ(value.status, 1);
  EXPECT_EQ(value.err, "korvane: no bundle file given (use -i bundle.rd.out)\n");
}

// Every error is one line on standard error, exit status 1, and no file written.
TEST(CommandLine, ErrorsEndTheRunBeforeAnyOutput) {
  TempDir dir;
  const std::string cam = "1 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n";
  writeText(dir.path / "ok.out", "2 2\n" + cam + cam + "0 0 0 1 2 3 0\n0 0 0 1 2 3 0\n");
  writeText(dir.path / "short.out", "2 2\n" + cam);
  writeText(dir.path / "one.out", "1 5\n");
  writeText(dir.path / "view.out", "2 2\n" + cam + cam + "0 0 0 1 2 3 1 2 0 0 0\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;  // what reached standard output before the error
    std::string err;
  };
  const std::string loading = "Loading Bundler Output File...\n";
  const Case cases[] = {
      {{"-l", "list.txt"}, "", "korvane: no bundle file given (use -i bundle.rd.out)\n"},
      {{"-i", "missing.out"},
       loading,
       "korvane: missing.out: cannot read bundle file: No such file or directory\n"},
      {{"-i", "short.out"},
       loading,
       "korvane: short.out: line 2: camera 1: file ends before its focal length\n"},
      {{"-i", "one.out"},
       loading,
       "korvane: one.out: 1 cameras and 5 points: at least 2 of each are needed\n"},
      {{"-i", "view.out"},
       loading,
       "korvane: view.out: line 4: point 0, view 0: camera index 2 out of range (2 cameras)\n"},
      {{"-i", "ok.out", "-maxsize"}, "", "korvane: -maxsize: missing value\n"},
      {{"-i", "ok.out", "-minsize", "0"},
       "",
       "korvane: -minsize: 0 is below 1 (a cluster holds at least 1 camera)\n"},
      {{"-i", "ok.out", "-noverlap", "99999999999"},
       "",
       "korvane: -noverlap: value '99999999999' is out of range (a signed 32-bit integer)\n"},
      // An unknown word stops the run before the bundle file is even opened.
      {{"-i", "missing.out", "--maxsize", "20", "-nooverlap", "0"},
       "",
       "korvane: unknown option '-nooverlap' (did you mean -noverlap?)\n"},
      {{"-i", "ok.out", "-maxsize=10"},
       "",
       "korvane: unknown option '-maxsize=10' (did you mean '-maxsize 10'?)\n"},
      {{"-i", "ok.out", "-maxsize", "abc"},
       "",
       "korvane: -maxsize: value 'abc' is not a whole number\n"},
      {{"-i", "ok.out", "-minsize", "10", "-maxsize", "5"},
       "",
       "korvane: -minsize: 10 is above the -maxsize of 5\n"},
      {{"-i", "ok.out", "-CPU", "0"},
       "",
       "korvane: -CPU: 0 is below 1 (at least one thread runs)\n"},
  };
  const auto before = snapshot(dir.path);
  for (const auto& c : cases) {
    const RunResult r = runBinary(c.args, dir.path);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, c.out) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(snapshot(dir.path), before) << c.err;
  }
}

// Two runs of the example: the defaults, and every setting of the option files
// changed with the dumps left out. Only the named lines and the dumps differ.
TEST(CommandLine, DumpsAndStereoSettingsChangeOnlyTheirOwnFiles) {
  TempDir dir;
  std::map<std::string, std::string> runs[2];
  const std::vector<std::string> extra[2] = {
      {},
      {"-dumps", "none", "-level", "2", "--csize", "3", "-threshold", "0.65", "-wsize", "9",
       "-minImageNum", "2", "-CPU", "16"}};
  for (int k = 0; k < 2; ++k) {
    const fs::path scene = dir.path / std::to_string(k);
    fs::create_directory(scene);
    fs::copy_file(exampleDir() / "bundle.rd.out", scene / "bundle.rd.out");
    std::vector<std::string> args{"-i", "./bundle.rd.out"};
    args.insert(args.end(), extra[k].begin(), extra[k].end());
    const RunResult r = runBinary(args, scene);
    ASSERT_EQ(r.status, 0) << r.err;
    runs[k] = snapshot(scene);
    forgetWorkspacePath(runs[k], scene);
  }
  // The stereo settings are part of the run stamp, which every file that names it shows.
  const std::string stamps[2] = {lines(runs[0].at("option-cluster0"))[1],
                                 lines(runs[1].at("option-cluster0"))[1]};
  EXPECT_NE(stamps[0], stamps[1]);
  for (auto& [name, text] : runs[1]) {
    const std::string from = stamps[1].substr(14), to = stamps[0].substr(14);
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, from.size(), to);
  }
  for (const char* dump : {"camerasimilaritymatrix.txt", "points.txt", "cameras.txt"}) {
    EXPECT_EQ(runs[0].count(dump), 1u) << dump;
    EXPECT_EQ(runs[1].count(dump), 0u) << dump;
    runs[0].erase(dump);
  }
  ASSERT_EQ(runs[0].size(), runs[1].size());
  int optionFiles = 0;
  for (const auto& [name, text] : runs[0]) {
    ASSERT_EQ(runs[1].count(name), 1u) << name;
    if (!name.starts_with("option-cluster")) {
      EXPECT_EQ(runs[1][name], text) << name;
      continue;
    }
    ++optionFiles;
    std::string expected = text;
    for (const auto& [from, to] : {std::pair{"\nlevel 1\n", "\nlevel 2\n"},
                                   {"\ncsize 2\n", "\ncsize 3\n"},
                                   {"\nthreshold 0.7\n", "\nthreshold 0.65\n"},
                                   {"\nwsize 7\n", "\nwsize 9\n"},
                                   {"\nminImageNum 3\n", "\nminImageNum 2\n"},
                                   {"\nCPU 4\n", "\nCPU 16\n"}}) {
      const std::size_t at = expected.find(from);
      ASSERT_NE(at, std::string::npos) << name << ": " << from;
      expected.replace(at, std::string(from).size(), to);
    }
    EXPECT_EQ(runs[1][name], expected) << name;
  }
  EXPECT_GT(optionFiles, 1);
}

// A run without dumps in the folder of one with them: the old dumps describe other
// clusters and would pass for this run's, so they go, with a line that says so.
TEST(CommandLine, ARunWithoutDumpsRemovesThoseOfAnEarlierRun) {
  TempDir dir;
  fs::copy_file(exampleDir() / "bundle.rd.out", dir.path / "bundle.rd.out");
  const std::vector<std::string> dumps{"camerasimilaritymatrix.txt", "points.txt", "cameras.txt"};
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> earlier;  // dumps there before the run
    std::string line;                  // on standard error, "" for none
  };
  const Case cases[] = {
      {{"-dumps", "none"},
       dumps,
       "korvane: removed 3 dumps (camerasimilaritymatrix.txt, points.txt, cameras.txt), left by "
       "an earlier run\n"},
      {{"-dumps", "none"},
       {"points.txt"},
       "korvane: removed 1 dump (points.txt), left by an earlier run\n"},
      {{"-dumps", "none"}, {}, ""},
      {{}, dumps, ""},  // replaced, not removed
  };
  for (const Case& c : cases) {
    for (const std::string& name : dumps) fs::remove(dir.path / name);
    for (const std::string& name : c.earlier) writeText(dir.path / name, "earlier run\n");
    std::vector<std::string> args{"-i", "bundle.rd.out"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = runBinary(args, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool written = c.args.empty();
    for (const std::string& name : dumps) EXPECT_EQ(fs::exists(dir.path / name), written) << name;
    if (c.line.empty()) {
      EXPECT_EQ(r.err.find("korvane: removed"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
    }
  }
}

// Standard error on a terminal (a pseudo-terminal here), standard output in a
// pipe: each stage gets one line rewritten in place, and standard output is
// byte for byte what it is without a terminal.
TEST(CommandLine, StagesShowOneUpdatingLineOnATerminal) {
  TempDir dir;
  fs::copy_file(exampleDir() / "bundle.rd.out", dir.path / "bundle.rd.out");
  const std::vector<std::string> args{"-i", "bundle.rd.out"};
  const RunResult plain = runBinary(args, dir.path);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find('\r'), std::string::npos);

  const TerminalRun run = runOnTerminal(args, dir.path, /*outToPipe=*/true);
  if (run.status == -1 && run.raw.empty()) GTEST_SKIP() << "no pty";
  ASSERT_EQ(run.status, 0) << run.raw;
  const std::string& terminal = run.raw;
  EXPECT_EQ(run.pipe, plain.out);
  for (const char* stage : {"similarity", "clustering", "writing   "}) {
    const std::string head = std::string("\rkorvane: ") + stage;
    EXPECT_NE(terminal.find(head + "   0%, "), std::string::npos) << stage << terminal;
    const std::size_t last = terminal.rfind(head + " 100%, ");
    ASSERT_NE(last, std::string::npos) << stage << terminal;
    // The terminal turns the line feed that ends the stage into CR LF.
    EXPECT_EQ(terminal.find("\x1b[K\r\n", last), terminal.find("\x1b[K", last)) << stage;
  }
  // After the stages, the same lines as without a terminal.
  std::string rest;
  for (std::size_t at = terminal.rfind("\x1b[K\r\n") + 5; at < terminal.size(); ++at) {
    if (terminal[at] != '\r') rest.push_back(terminal[at]);
  }
  EXPECT_EQ(withoutRunTime(rest), plain.err.substr(plain.err.find("korvane: clusters ")));
}

}  // namespace
}  // namespace korvane::e2e
