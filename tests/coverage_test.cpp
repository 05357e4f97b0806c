// Runs with a size cap and a coverage target: every output agrees with the
// clusters the summary reports, the cap holds, and a target out of reach ends
// the run normally with the shortfall in the summary.
#include <gtest/gtest.h>

#include <sstream>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Copies the example scene into `dir` and runs korvane there with `extra`.
RunResult runExample(const fs::path& dir, const std::vector<std::string>& extra) {
  for (const char* name : {"bundle.rd.out", "list.txt"})
    fs::copy_file(exampleDir() / name, dir / name);
  std::vector<std::string> args{"-i", "bundle.rd.out", "-l", "list.txt"};
  args.insert(args.end(), extra.begin(), extra.end());
  return runBinary(args, dir);
}

// The label must stand at the very start of a line, and the first such line wins. With no match
// the result is an empty string, so the find in a caller gives npos and the expectation fails with
// the summary printed.
std::string summaryLine(const std::string& summary, const std::string& label) {
  for (const std::string& line : lines(summary)) {
    if (line.rfind(label, 0) == 0) return line;
  }
  return "";
}

TEST(CoverageAndCap, FullCoverageWithinTheCapAndEveryFileAgrees) {
  TempDir dir;
  const RunResult r = runExample(dir.path, {"-maxsize", "8", "-cap", "8", "-coverage", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string summary = readText(dir.path / "clusters_summary.txt");
  // The spaces after the word are part of the label: without them it would also match the
  // "coverage pass" line.
  EXPECT_NE(summaryLine(summary, "coverage   ").find("100.00 %"), std::string::npos) << summary;
  EXPECT_NE(summaryLine(summary, "coverage pass").find("target 100.00 % reached"),
            std::string::npos)
      << summary;
  // Only the start of the line is pinned; what follows the semicolon may vary.
  EXPECT_EQ(summaryLine(summary, "cap").rfind("cap              8 cameras per cluster; ", 0), 0u)
      << summary;

  const auto matrix = readIntRows(dir.path / "clusters_matrix.txt");
  ASSERT_FALSE(matrix.empty());
  // Rows are clusters and columns are cameras, so the first row's length is the number of cameras.
  // The assertion above has to come first, since an empty matrix has no first row.
  const std::size_t n = matrix[0].size();
  std::vector<int> memberships(n, 0);
  for (const auto& row : matrix) {
    // With entries of 0 and 1, a column's sum is the number of clusters that camera belongs to.
    for (std::size_t q = 0; q < n; ++q) memberships[q] += row[q];
  }
  std::size_t added = 0;
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    SCOPED_TRACE("cluster " + std::to_string(i));
    std::vector<int> members;
    for (std::size_t q = 0; q < n; ++q) {
      if (matrix[i][q] != 0) members.push_back(static_cast<int>(q));
    }
    EXPECT_LE(members.size(), 8u);
    // The bundle, the list, the overlap positions and the option file name the same cameras.
    const std::string idx = std::to_string(i);
    const auto bundle = lines(readText(dir.path / ("bundler_cluster" + idx + ".rd.out")));
    ASSERT_GE(bundle.size(), 2u);
    EXPECT_EQ(bundle[1].substr(0, bundle[1].find(' ')), std::to_string(members.size()));
    EXPECT_EQ(lines(readText(dir.path / ("list_cluster" + idx + ".txt"))).size(), members.size());
    std::string shared;
    // This file holds positions within the cluster, not camera numbers. With members 3, 7 and 9,
    // of which 7 and 9 are also in other clusters, the expected text is "1\n2\n".
    for (std::size_t j = 0; j < members.size(); ++j) {
      if (memberships[members[j]] > 1) shared.append(std::to_string(j)).push_back('\n');
    }
    EXPECT_EQ(readText(dir.path / ("overlaps_indices_cluster" + idx + ".txt")), shared);
    std::string timages = "timages " + std::to_string(members.size());
    for (int q : members) timages.append(" ").append(std::to_string(q));
    // Members 3, 7 and 9 give "timages 3 3 7 9", the count first. The line feed in the search
    // makes the match fail if further cameras follow on that line.
    EXPECT_NE(readText(dir.path / ("option-cluster" + idx)).find(timages + "\n"),
              std::string::npos);
  }
  for (int m : memberships) {
    EXPECT_GE(m, 1);
    added += static_cast<std::size_t>(m);
  }
  // Every camera is counted at least once, so a sum above n needs one counted twice: memberships
  // 1, 1 and 2 over three cameras add up to 4.
  EXPECT_GT(added, n) << "no camera belongs to two clusters";
}

TEST(CoverageAndCap, UnreachableTargetEndsNormallyWithTheShortfall) {
  // One camera per cluster and a cap of one: nothing can be added.
  TempDir dir;
  const RunResult r = runExample(dir.path, {"-maxsize", "1", "-minsize", "1", "-noverlap", "0",
                                            "-cap", "1", "-coverage", "0.5"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string summary = readText(dir.path / "clusters_summary.txt");
  // The whole line is compared, so the 215 missing points belong to the example scene and to this
  // target; a change to either changes the number.
  EXPECT_EQ(summaryLine(summary, "coverage pass"),
            "coverage pass    0 cameras added, coverage 0.00 % before, 0.00 % after, target "
            "50.00 % missed by 215 points")
      << summary;
  EXPECT_NE(r.err.find("korvane: coverage pass    0 cameras added"), std::string::npos);
}

TEST(CoverageAndCap, BadValuesEndTheRunWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case gives no -maxsize, so the 50 in its message is the value the run uses by
  // itself.
  const std::vector<Case> cases = {
      {{"-cap", "12"},
       "korvane: -cap: 12 is below -maxsize 50 (the clusters the extraction makes may reach "
       "it)\n"},
      {{"-coverage", "1.01"},
       "korvane: -coverage: 1.01 is outside (0, 1] (it is the share of points to cover)\n"},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh folder, so a matrix file found below could only come from this run.
    TempDir dir;
    const RunResult r = runExample(dir.path, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(dir.path / "clusters_matrix.txt"));
  }
}

}  // namespace
}  // namespace korvane::e2e
