// Output folders whose names a shell or a line-oriented reader trips over: the
// printed "next" command runs as printed, and no line korvane prints breaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Records each call as "<workspace>|<option file>" in $CALLS, each ended by a
// record separator (a name may hold a line feed), and writes the cloud, as pmvs2
// would.
constexpr const char* kStandIn =
    "#!/bin/sh\nprintf '%s|%s\\036' \"$1\" \"$2\" >> \"$CALLS\"\necho ply > "
    "\"${1}models/$2.ply\"\n";

TEST(Names, PrintedCommandRunsForFoldersThatNeedQuotingOrEscaping) {
  const std::string names[] = {"-dash out", "tab\there", "new\nline 'single' \"double\" $x"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TempDir dir;
    fs::copy_file(exampleDir() / "bundle.rd.out", dir.path / "bundle.rd.out");
    fs::copy_file(exampleDir() / "list.txt", dir.path / "list.txt");
    const RunResult r =
        runBinary({"-i", "bundle.rd.out", "-l", "list.txt", "-o", name, "-maxsize", "5"}, dir.path);
    ASSERT_EQ(r.status, 0) << r.err;
    // Every line is one of korvane's: a line feed in the name split none.
    const std::vector<std::string> err = lines(r.err);
    for (const std::string& line : err) EXPECT_EQ(line.rfind("korvane: ", 0), 0u) << line;
    const std::string head = "; next, from this folder: ";
    const std::size_t at = err.back().find(head);
    ASSERT_NE(at, std::string::npos) << err.back();
    writeText(dir.path / "next.sh", err.back().substr(at + head.size()) + "\n");

    fs::create_directories(dir.path / "bin");
    writeText(dir.path / "bin" / "pmvs2", kStandIn);
    fs::permissions(dir.path / "bin" / "pmvs2", fs::perms::owner_all);
    const std::string command = "cd '" + dir.path.string() + "' && PATH=\"$PWD/bin:$PATH\" " +
                                "CALLS=\"$PWD/calls\" sh next.sh > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::size_t clusters = lines(readText(dir.path / name / "clusters_matrix.txt")).size();
    ASSERT_GE(clusters, 2u);
    // One call per cluster (several at a time, so in any order), each with the
    // workspace as the script names it.
    std::vector<std::string> calls;
    const std::string recorded = readText(dir.path / "calls");
    for (std::size_t at = 0, end; (end = recorded.find('\036', at)) != std::string::npos;
         at = end + 1)
      calls.push_back(recorded.substr(at, end - at));
    ASSERT_FALSE(calls.empty());
    const std::string workspace = calls[0].substr(0, calls[0].rfind("|option-cluster"));
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < clusters; ++i)
      expected.push_back(workspace + "|option-cluster" + std::to_string(i));
    std::sort(calls.begin(), calls.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(fs::equivalent(dir.path / workspace, dir.path / name)) << workspace;
  }
}

}  // namespace
}  // namespace korvane::e2e
