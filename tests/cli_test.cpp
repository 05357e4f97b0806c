// The command line as a user meets it: usage, errors and their exit status.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, NoArgumentsPrintsTheUsageAndExitsZero) {
  TempDir dir;
  const RunResult r = runBinary({}, dir.path);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "./korvane -i bundle.rd.out -l list.txt [-maxsize MAX_CLUSTER_SIZE (Default:50)] "
            "[-minsize MIN_CLUSTER_SIZE (Default:3)] [-noverlap OVERLAP_SIZE (Default:2) \n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_empty(dir.path));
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

}  // namespace
}  // namespace korvane::e2e
