#include "app/options.h"

#include <gtest/gtest.h>

#include <vector>

#include "util/error.h"

namespace korvane {
namespace {

CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "korvane");
  return parseInputs(static_cast<int>(args.size()), args.data());
}

TEST(Options, NoArgumentsAsksForUsage) {
  const char* argv[] = {"korvane"};
  EXPECT_EQ(parseInputs(1, argv).action, Action::Usage);
}

TEST(Options, DefaultsAndOutputDirectory) {
  struct Case {
    const char* path;
    const char* outputDir;
  };
  const Case cases[] = {{"data/scene/bundle.rd.out", "data/scene/"},
                        {"/bundle.rd.out", "/"},
                        {"bundle.rd.out", ""},
                        {"scene/", "scene/"}};
  for (const auto& c : cases) {
    const CommandLine cl = parse({"-i", c.path});
    EXPECT_EQ(cl.action, Action::Run);
    EXPECT_EQ(cl.options.read.bundlePath, c.path);
    EXPECT_EQ(cl.options.output.folder, c.outputDir) << c.path;
    EXPECT_EQ(cl.options.read.listPath, "");
    EXPECT_EQ(cl.options.clustering.maxSize, 50);
    EXPECT_EQ(cl.options.clustering.minSize, 3);
    EXPECT_EQ(cl.options.clustering.overlap, 2);
    EXPECT_EQ(cl.options.threads, 0);
    EXPECT_EQ(cl.options.similarity.mode, SimilarityMode::Union);
  }
}

TEST(Options, NumericValuesConvertLikeTheirLeadingDigits) {
  struct Case {
    const char* value;
    int expected;
  };
  const Case cases[] = {{"12abc", 12}, {"  7", 7},  {"+9", 9}, {"2147483647", 2147483647},
                        {"40.9", 40},  {"0012", 12}};
  for (const auto& c : cases) {
    EXPECT_EQ(parse({"-i", "b.out", "-maxsize", c.value}).options.clustering.maxSize, c.expected)
        << c.value;
  }
  const CommandLine cl =
      parse({"-i", "b.out", "-minsize", "4", "-noverlap", "0", "-threads", "3", "-l", "x.txt"});
  EXPECT_EQ(cl.options.clustering.minSize, 4);
  EXPECT_EQ(cl.options.clustering.overlap, 0);
  EXPECT_EQ(cl.options.threads, 3);
  EXPECT_EQ(cl.options.read.listPath, "x.txt");
  EXPECT_EQ(parse({"-i", "b.out", "-similarity", "shared"}).options.similarity.mode,
            SimilarityMode::Shared);
}

TEST(Options, LastPairWins) {
  const CommandLine cl = parse({"-i", "a/x.out", "-l", "one", "-maxsize", "9", "-i", "b/y.out",
                                "-l", "two", "-maxsize", "11"});
  EXPECT_EQ(cl.options.read.bundlePath, "b/y.out");
  EXPECT_EQ(cl.options.output.folder, "b/");
  EXPECT_EQ(cl.options.read.listPath, "two");
  EXPECT_EQ(cl.options.clustering.maxSize, 11);
}

TEST(Options, WordsInValuePositionsAreValues) {
  // "-i" is the value of "-l", and "scene.out" stands where an option word belongs.
  const CommandLine cl = parse({"-l", "-i", "scene.out", "x", "-i", "b.out"});
  EXPECT_EQ(cl.options.read.listPath, "-i");
  EXPECT_EQ(cl.options.read.bundlePath, "b.out");
  ASSERT_EQ(cl.warnings.size(), 1u);
  EXPECT_EQ(cl.warnings[0], "warning: ignoring unknown option 'scene.out' and its value");
}

TEST(Options, UnknownAndCaseMismatchedWordsAreSkippedWithAWarning) {
  const CommandLine cl = parse({"-I", "a.out", "-L", "l.txt", "-i", "b.out", "foo"});
  EXPECT_EQ(cl.options.read.bundlePath, "b.out");
  EXPECT_EQ(cl.options.read.listPath, "");
  ASSERT_EQ(cl.warnings.size(), 3u);
  EXPECT_EQ(cl.warnings[2], "warning: ignoring unknown option 'foo'");
  // Each warning stays one line, whatever bytes the word holds.
  EXPECT_EQ(
      parse({"-i", "b.out", "-x\ny\x7f", "1"}).warnings,
      std::vector<std::string>{"warning: ignoring unknown option '-x\\x0ay\\x7f' and its value"});
}

TEST(Options, HelpAndVersion) {
  EXPECT_EQ(parse({"-h"}).action, Action::Help);
  EXPECT_EQ(parse({"-i", "b.out", "--help"}).action, Action::Help);
  EXPECT_EQ(parse({"--version"}).action, Action::Version);
}

TEST(Options, Errors) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-l", "list.txt"}, "no bundle file given (use -i bundle.rd.out)"},
      {{"foo"}, "no bundle file given (use -i bundle.rd.out)"},
      {{"-i", "b.out", "-maxsize"}, "-maxsize: missing value"},
      {{"-i"}, "-i: missing value"},
      {{"-i", "b.out", "-maxsize", "2147483648"},
       "-maxsize: value '2147483648' is out of range (a signed 32-bit integer)"},
      {{"-i", "b.out", "-noverlap", "-99999999999999999999"},
       "-noverlap: value '-99999999999999999999' is out of range (a signed 32-bit integer)"},
      {{"-i", "b.out", "-maxsize", "abc"},
       "-maxsize: 0 is below 1 (a cluster holds at least 1 camera)"},
      {{"-i", "b.out", "-minsize", "-4"},
       "-minsize: -4 is below 1 (a cluster holds at least 1 camera)"},
      {{"-i", "b.out", "-noverlap", "-1"}, "-noverlap: -1 is below 0 (it counts cameras)"},
      {{"-i", "b.out", "-threads", "0"}, "-threads: 0 is below 1 (at least one thread runs)"},
      {{"-i", "b.out", "-similarity", "Union"},
       "-similarity: unknown value 'Union' (accepted: union, shared)"},
      {{"-i", "b.out", "-similarity", "a\r\nb"},
       "-similarity: unknown value 'a\\x0d\\x0ab' (accepted: union, shared)"},
      {{"-i", "b.out", "-maxsize", "99999999999\n"},
       "-maxsize: value '99999999999\\x0a' is out of range (a signed 32-bit integer)"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(Options, ColmapInputAndOutputFolder) {
  struct Case {
    std::vector<const char*> args;
    const char* colmapDir;
    const char* outputDir;
  };
  const Case cases[] = {
      {{"-colmap", "sparse/0", "-o", "out"}, "sparse/0", "out/"},
      {{"-o", "/tmp/x/", "-colmap", "m"}, "m", "/tmp/x/"},
      // -o wins over the folder of -i in either order.
      {{"-o", "o", "-i", "a/b.out"}, "", "o/"},
      {{"-i", "a/b.out", "-o", "o"}, "", "o/"},
  };
  for (const Case& c : cases) {
    const CommandLine cl = parse(c.args);
    EXPECT_EQ(cl.options.colmapDir, c.colmapDir);
    EXPECT_EQ(cl.options.output.folder, c.outputDir);
  }
}

}  // namespace
}  // namespace korvane
