#include "pmvs/pmvs_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// What `sh` makes of the settings at the top of the script: the values of
// workspace, clusters and rerun, one a line.
std::string settingsAsShellSees(const std::string& script) {
  setenv("KORVANE_RUNNER", script.c_str(), 1);
  FILE* pipe = popen(
      "sh -c 'eval \"$(sed /^me=/q \"$KORVANE_RUNNER\")\"; "
      "printf \"%s\\n%s\\n%s\\n\" \"$workspace\" \"$clusters\" \"$rerun\"'",
      "r");
  std::string text;
  if (pipe == nullptr) return text;
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    text.append(buffer, got);
  pclose(pipe);
  return text;
}

// `text` in single quotes, each ' written as '\''.
std::string singleQuoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs `body` with the current folder set to `dir`, and goes back afterwards.
template <typename Body>
void inFolder(const fs::path& dir, Body body) {
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(before);
}

TEST(PmvsRunner, NamesTheWorkspaceByItsAbsolutePathQuotedForTheShell) {
  TempDir dir;
  // Blanks, both quotes, a dollar and a line feed must all reach the shell as they are.
  const fs::path workspace = dir.path / "it's a \"scene\" $HOME\nx";
  fs::create_directory(workspace);
  const std::string real = fs::canonical(workspace).string() + "/";
  struct Case {
    std::string outputDir;  // as korvane derives it from -i
    fs::path cwd;
  };
  for (const Case& c :
       {Case{workspace.string() + "/", "/"}, Case{"", workspace},
        Case{workspace.filename().string() + "/", dir.path},
        Case{"./" + workspace.filename().string() + "/../" + workspace.filename().string() + "/",
             dir.path}}) {
    SCOPED_TRACE(c.outputDir);
    inFolder(c.cwd, [&] { writePmvsRunner(12, c.outputDir); });
    const std::string script = (workspace / "run-pmvs-clusters.sh").string();
    EXPECT_EQ(settingsAsShellSees(script),
              real + "\n12\n" + singleQuoted(real + "run-pmvs-clusters.sh") + "\n");
    struct stat st {};
    ASSERT_EQ(stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
}

TEST(PmvsRunner, KeepsAPlainPathUnquotedAndStartsWithAShebang) {
  TempDir dir;
  writePmvsRunner(0, dir.prefix());
  const std::string script = (dir.path / "run-pmvs-clusters.sh").string();
  const std::string real = fs::canonical(dir.path).string() + "/";
  EXPECT_EQ(settingsAsShellSees(script), real + "\n0\n" + real + "run-pmvs-clusters.sh\n");
  std::FILE* f = std::fopen(script.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  char head[11] = {};
  EXPECT_EQ(std::fread(head, 1, 10, f), 10u);
  std::fclose(f);
  EXPECT_STREQ(head, "#!/bin/sh\n");
}

TEST(PmvsRunner, AbsoluteWorkspaceResolvesAgainstTheCurrentFolder) {
  TempDir dir;
  fs::create_directory(dir.path / "sub");
  const std::string real = fs::canonical(dir.path).string();
  inFolder(dir.path, [&] {
    EXPECT_EQ(absoluteWorkspace(""), real + "/");
    EXPECT_EQ(absoluteWorkspace("sub/"), real + "/sub/");
    EXPECT_EQ(absoluteWorkspace("sub/../sub/./"), real + "/sub/");
    // A folder that is not there cannot be resolved; it is still made absolute.
    EXPECT_EQ(absoluteWorkspace("gone/x/../"), real + "/gone/");
  });
  EXPECT_EQ(absoluteWorkspace("/"), "/");
}

TEST(PmvsRunner, AFolderThatCannotTakeTheScriptIsAnError) {
  TempDir dir;
  try {
    writePmvsRunner(3, dir.prefix() + "missing/");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("missing/run-pmvs-clusters.sh"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace korvane
