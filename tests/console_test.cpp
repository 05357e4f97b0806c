// What a person at a terminal sees: both streams on one pseudo-terminal, with and
// without -quiet and -verbose. Standard output to a file or a pipe is pinned by the
// golden test.
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

TEST(Console, TerminalShowsTheProgressLineUnlessAskedOtherwise) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    bool outToPipe;
    std::vector<std::string> shown, hidden;  // in the terminal's text
  };
  const std::string camera = "Computing similarities for Camera  ";
  const std::string updating = "\x1b[K";
  const Case cases[] = {
      {"plain",
       {},
       false,
       {"Building similarity matrix...\n", "\rkorvane: similarity ", "\rkorvane: writing ",
        "korvane: clusters         2 ", "korvane: done in "},
       {camera}},
      {"verbose",
       {"-verbose"},
       false,
       {camera + "0\n", camera + "23\n", "korvane: done in "},
       {updating}},
      {"parts",
       {"-partition", "10"},
       false,
       {"\rkorvane: parts ", "korvane: parts  "},
       {camera, "Part 0: "}},
      {"verbose parts", {"-verbose", "-partition", "10"}, false, {"Part 0: "}, {updating}},
      {"quiet",
       {"-quiet"},
       false,
       {"korvane: warning: ", "korvane: done in "},
       {camera, updating, "korvane: clusters ", "Loading"}},
      // Standard output elsewhere keeps every line, and the terminal its progress line.
      {"pipe", {}, true, {"\rkorvane: similarity ", "korvane: clusters "}, {camera}},
      {"quiet pipe", {"-quiet"}, true, {"korvane: done in "}, {updating, "korvane: clusters "}},
  };
  TempDir dir;
  for (const char* name : {"bundle.rd.out", "list.txt"})
    fs::copy_file(exampleDir() / name, dir.path / name);
  const RunResult plain = runBinary({"-i", "bundle.rd.out", "-l", "list.txt"}, dir.path);
  ASSERT_EQ(plain.status, 0) << plain.err;
  for (const Case& c : cases) {
    std::vector<std::string> args{"-i", "bundle.rd.out", "-l", "list.txt"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const TerminalRun r = runOnTerminal(args, dir.path, c.outToPipe);
    if (r.status == -1) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_EQ(r.status, 0) << c.name << "\n" << r.terminal;
    for (const std::string& text : c.shown)
      EXPECT_NE(r.terminal.find(text), std::string::npos) << c.name << ": " << text << "\n"
                                                          << r.terminal;
    for (const std::string& text : c.hidden)
      EXPECT_EQ(r.terminal.find(text), std::string::npos) << c.name << ": " << text << "\n"
                                                          << r.terminal;
    if (c.outToPipe) {
      EXPECT_EQ(r.pipe, c.words.empty() ? plain.out : "") << c.name;
    }
    if (c.words.size() == 1 && c.words[0] == "-quiet") {
      // Nothing but the warnings and the closing line, each a line of its own.
      for (const std::string& line : lines(r.terminal))
        EXPECT_TRUE(line.rfind("korvane: warning: ", 0) == 0 ||
                    line.rfind("korvane: done in ", 0) == 0)
            << c.name << ": " << line;
    }
  }
}

}  // namespace
}  // namespace korvane::e2e
