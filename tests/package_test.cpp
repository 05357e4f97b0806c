// The Debian package that `cpack -G DEB` makes of this build.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// The standard output of a shell command, and whether it exited 0.
std::pair<std::string, bool> shell(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {text, false};
  char buffer[4096];
  for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    text.append(buffer, got);
  return {text, pclose(pipe) == 0};
}

bool have(const char* program) {
  return shell(std::string("command -v ") + program + " >/dev/null 2>&1").second;
}

// A path as one shell word.
std::string quoted(const fs::path& path) {
  std::string word = "'";
  for (const char c : path.string()) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

TEST(Package, HoldsWhatDebianAsksFor) {
  for (const char* tool : {"cpack", "dpkg-deb", "dpkg-shlibdeps", "readelf"}) {
    if (!have(tool)) GTEST_SKIP() << tool << " is not installed (dpkg-dev, binutils)";
  }
  const fs::path config = fs::path(KORVANE_BINARY).parent_path() / "CPackConfig.cmake";
  ASSERT_TRUE(fs::exists(config)) << config;
  TempDir dir;
  const auto [log, made] =
      shell("cpack -G DEB --config " + quoted(config) + " -B " + quoted(dir.path) + " 2>&1");
  ASSERT_TRUE(made) << log;
  fs::path package;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    if (entry.path().extension() == ".deb") package = entry.path();
  }
  ASSERT_FALSE(package.empty()) << log;

  const std::string fields = shell("dpkg-deb -f " + quoted(package)).first;
  // Depends comes from the libraries the binary links, with their versions.
  EXPECT_NE(fields.find("\nDepends: libarmadillo"), std::string::npos) << fields;
  EXPECT_NE(fields.find("libc6 (>= "), std::string::npos) << fields;
  EXPECT_NE(fields.find("\nMaintainer: The korvane developers <"), std::string::npos) << fields;
  // Debian wants the description in lines of at most 80 columns, checked here even
  // where lintian is missing.
  for (const std::string& line :
       lines(shell("dpkg-deb -f " + quoted(package) + " Description").first))
    EXPECT_LE(line.size(), 80u) << line;

  std::set<std::string> files;
  for (const std::string& line : lines(shell("dpkg-deb -c " + quoted(package)).first)) {
    files.insert(line.substr(line.rfind(' ') + 1));
  }
  for (const char* path :
       {"./usr/bin/korvane", "./usr/share/man/man1/korvane.1.gz",
        "./usr/share/doc/korvane/copyright", "./usr/share/doc/korvane/changelog.gz"}) {
    EXPECT_TRUE(files.count(path)) << path << " is not in the package";
  }
  EXPECT_FALSE(files.count("./usr/share/man/man1/korvane.1")) << "an uncompressed manual page";

  ASSERT_TRUE(shell("dpkg-deb -x " + quoted(package) + " " + quoted(dir.path / "root")).second);
  const std::string sections =
      shell("readelf -S " + quoted(dir.path / "root/usr/bin/korvane")).first;
  EXPECT_NE(sections.find(".text"), std::string::npos);
  EXPECT_EQ(sections.find(".symtab"), std::string::npos) << "the binary is not stripped";
  // Compressed without name or time stamp, so that the package builds the same each time.
  const std::string head =
      shell("head -c 10 " + quoted(dir.path / "root/usr/share/man/man1/korvane.1.gz") +
            " | od -An -tx1")
          .first;
  EXPECT_EQ(head.substr(0, 30), " 1f 8b 08 00 00 00 00 00 02 03") << head;

  if (have("lintian")) {
    const std::string report = shell("lintian " + quoted(package) + " 2>&1").first;
    // Clean: no error and no warning.
    for (const std::string& line : lines(report)) {
      EXPECT_NE(line.rfind("E: ", 0), 0u) << line;
      EXPECT_NE(line.rfind("W: ", 0), 0u) << line;
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
