/*
 * Checks how a command line becomes options, warnings or an error. Nearly every test builds a word
 * list, passes it through the parse helper to parseInputs, and inspects the returned CommandLine
 * or the text of the Error thrown. The input files named here are not created, so the tests rely
 * on parsing finishing before the disk is read. Error texts are mostly compared in full, so
 * rewording a message or changing a default or a bound means changing the matching row. The tests
 * share no state and can run in any order.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "util/error.h"

namespace korvane {
namespace {

// Takes the vector by value so that it can put a program name in front, as argv[0] would be. The
// array has no null pointer after its last word, unlike the argv of main, so parseInputs has to
// stop by argc.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "korvane");
  return parseInputs(static_cast<int>(args.size()), args.data());
}

// The word under test follows a complete "-i" pair, so it stands where an option word is expected.
// These spellings are listed one by one because near ones fail: "-version" and "-help" with a
// single dash are unknown words.
TEST(Options, ShortHelpAndVersionWords) {
  const std::pair<const char*, Action> cases[] = {
      {"-?", Action::Help},          {"-h", Action::Help},    {"--h", Action::Help},
      {"-v", Action::Version},       {"-V", Action::Version}, {"--V", Action::Version},
      {"--version", Action::Version}};
  for (const auto& [word, action] : cases)
    EXPECT_EQ(parse({"-i", "b.out", word}).action, action) << word;
}

// The name shown is what follows the last slash of the path, so "./build/kv" gives "kv", and an
// empty path falls back to "korvane".
TEST(Options, UsageNamesTheProgramAsInvoked) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/korvane", "korvane -i "}, {"./build/kv", "kv -i "}, {"", "korvane -i "}};
  for (const auto& [path, start] : cases) {
    const std::string usage = usageText(path);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the usage begins with the expected text.
    EXPECT_EQ(usage.rfind(start, 0), 0u) << usage;
    // The text ends at its closing bracket without a line feed; whoever prints it adds one.
    EXPECT_EQ(usage.back(), ']') << usage;
  }
}

// Usage is the answer to an empty line only in the strict sense: a lone "-quiet" already counts as
// an argument and fails for want of a bundle file.
TEST(Options, NoArgumentsAsksForUsage) {
  const char* argv[] = {"korvane"};
  EXPECT_EQ(parseInputs(1, argv).action, Action::Usage);
}

// The folder is the bundle path cut after its last slash, slash included.
// "data/scene/bundle.rd.out" gives "data/scene/", a path without a slash gives an empty folder,
// and one ending in a slash is kept whole.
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
    // The default stays 0 in the options; it is not replaced by a hardware count during parsing.
    EXPECT_EQ(cl.options.threads, 0);
    EXPECT_EQ(cl.options.similarity.mode, SimilarityMode::Union);
    EXPECT_EQ(cl.options.partition, 0);
  }
}

// Blanks on either side, a plus sign and leading zeros are accepted without a warning. "0012" must
// give 12, which shows that numbers are read as decimal: read as octal it would be 10. 2147483647
// is the largest value a signed 32-bit integer holds, and one more is refused.
TEST(Options, WholeNumbersReadWithBlanksAndASign) {
  const std::pair<const char*, int> cases[] = {{"  7", 7},   {"+9", 9},  {"2147483647", 2147483647},
                                               {"0012", 12}, {"8\n", 8}, {" 6 ", 6}};
  for (const auto& [value, expected] : cases) {
    const CommandLine cl = parse({"-i", "b.out", "-minsize", "1", "-maxsize", value});
    EXPECT_EQ(cl.options.clustering.maxSize, expected) << value;
    EXPECT_TRUE(cl.warnings.empty()) << value;
  }
  const CommandLine cl =
      parse({"-i", "b.out", "-minsize", "4", "-noverlap", "0", "-threads", "3", "-l", "x.txt"});
  EXPECT_EQ(cl.options.clustering.minSize, 4);
  EXPECT_EQ(cl.options.clustering.overlap, 0);
  EXPECT_EQ(cl.options.threads, 3);
  EXPECT_EQ(cl.options.read.listPath, "x.txt");
  EXPECT_EQ(parse({"-i", "b.out", "-similarity", "shared"}).options.similarity.mode,
            SimilarityMode::Shared);
  // 2 is the lowest partition size accepted.
  EXPECT_EQ(parse({"-i", "b.out", "-partition", "2"}).options.partition, 2);
}

// Each value given here differs from that option's default, so a word that was accepted but not
// stored would fail its check.
TEST(Options, DoubleDashWorksForEveryWord) {
  const CommandLine cl =
      parse({"--i",           "a/b.out", "--l",         "l.txt", "--maxsize", "20",
             "--minsize",     "4",       "--noverlap",  "1",     "--threads", "2",
             "--similarity",  "shared",  "--dumps",     "none",  "--level",   "2",
             "--csize",       "3",       "--threshold", "0.5",   "--wsize",   "9",
             "--minImageNum", "4",       "--CPU",       "8"});
  const Options& o = cl.options;
  EXPECT_EQ(o.read.bundlePath, "a/b.out");
  EXPECT_EQ(o.output.folder, "a/");
  EXPECT_EQ(o.read.listPath, "l.txt");
  EXPECT_EQ(o.clustering.maxSize, 20);
  EXPECT_EQ(o.clustering.minSize, 4);
  EXPECT_EQ(o.clustering.overlap, 1);
  EXPECT_EQ(o.threads, 2);
  EXPECT_EQ(o.similarity.mode, SimilarityMode::Shared);
  EXPECT_FALSE(o.output.dumps);
  EXPECT_EQ(o.pmvs.level, 2);
  EXPECT_EQ(o.pmvs.csize, 3);
  EXPECT_EQ(o.pmvs.threshold, 0.5);
  EXPECT_EQ(o.pmvs.wsize, 9);
  EXPECT_EQ(o.pmvs.minImageNum, 4);
  // "-CPU" and "-threads" fill separate fields: this line gives 8 to the first and 2 to the
  // second, and neither may leak into the other.
  EXPECT_EQ(o.pmvs.cpu, 8);
  EXPECT_TRUE(cl.warnings.empty());
  // The same words with one dash, and the defaults without them.
  const CommandLine one = parse({"-i", "b.out", "-dumps", "all", "-threshold", "-0.25"});
  EXPECT_TRUE(one.options.output.dumps);
  // A value may begin with a dash, because the word after "-threshold" is taken as its value
  // whatever it looks like. Negative thresholds are valid down to -1.
  EXPECT_EQ(one.options.pmvs.threshold, -0.25);
  const PmvsOptions defaults = parse({"-i", "b.out"}).options.pmvs;
  EXPECT_EQ(defaults.level, 1);
  EXPECT_EQ(defaults.csize, 2);
  EXPECT_EQ(defaults.threshold, 0.7);
  EXPECT_EQ(defaults.wsize, 7);
  EXPECT_EQ(defaults.minImageNum, 3);
  EXPECT_EQ(defaults.cpu, 4);
  EXPECT_TRUE(parse({"-i", "b.out"}).options.output.dumps);
}

// The folder has to follow the last "-i" as well: after "a/x.out" and then "b/y.out" it is "b/",
// not a leftover "a/".
TEST(Options, LastPairWins) {
  const CommandLine cl = parse({"-i", "a/x.out", "-l", "one", "-maxsize", "9", "-i", "b/y.out",
                                "-l", "two", "-maxsize", "11"});
  EXPECT_EQ(cl.options.read.bundlePath, "b/y.out");
  EXPECT_EQ(cl.options.output.folder, "b/");
  EXPECT_EQ(cl.options.read.listPath, "two");
  EXPECT_EQ(cl.options.clustering.maxSize, 11);
  // Lowering only the maximum to 2 leaves the default minimum of 3 above it, and this is accepted.
  // The two are held against each other when the minimum was set on the line, by "-minsize" or
  // "-dense".
  EXPECT_EQ(parse({"-i", "b.out", "-maxsize", "2"}).options.clustering.minSize, 3);
  // Bounds hold for the last value only.
  EXPECT_EQ(parse({"-i", "b.out", "-maxsize", "0", "-maxsize", "5"}).options.clustering.maxSize, 5);
}

// Sizes in bytes or with a unit of powers of 1024; a budget lifts the default camera
// bound but keeps one given.
TEST(Options, MemorySizes) {
  // The number may have a fraction and the unit may be in lower case: "1.5g" is 1.5 * 2^30,
  // written here as 3 * 2^29 to stay in integers. The plain 4000000000 lies above the signed
  // 32-bit range, so sizes cannot go through the reader for the other whole numbers.
  const struct {
    const char* value;
    std::uint64_t bytes;
  } good[] = {{"8G", 8ull << 30},  {"1500M", 1500ull << 20}, {"1.5g", 3ull << 29},
              {"2GB", 2ull << 30}, {"64k", 64ull << 10},     {"4000000000", 4000000000ull},
              {"1T", 1ull << 40}};
  for (const auto& c : good) {
    const CommandLine cl = parse({"-i", "b.out", "-memory", c.value});
    EXPECT_EQ(cl.options.memory, c.bytes) << c.value;
    // With a budget and no camera bound given, the default of 50 gives way to the largest int, so
    // that memory alone limits a cluster.
    EXPECT_EQ(cl.options.clustering.maxSize, std::numeric_limits<int>::max()) << c.value;
  }
  // Blanks are refused here, though the whole-number options accept them around a value. "0" is
  // refused too, since a stored 0 means that there is no budget.
  for (const char* bad : {"", "G", "8X", "8GG", "-1G", "0", "1.2.3M", " 8G", "8 G"}) {
    EXPECT_THROW(parse({"-i", "b.out", "-memory", bad}), Error) << bad;
  }
  EXPECT_EQ(parse({"-i", "b.out", "-memory", "1G", "-maxsize", "20"}).options.clustering.maxSize,
            20);
  // A cap given without "-maxsize" becomes the camera bound. Left at the largest int, the bound
  // would lie above the cap of 70 and break the rule that a cap is not below the maximum.
  EXPECT_EQ(parse({"-i", "b.out", "-memory", "1G", "-cap", "70"}).options.clustering.maxSize, 70);
  EXPECT_EQ(parse({"-i", "b.out"}).options.memory, 0u);
}

// "-dense N" acts at its place on the line as if several words stood there: shared similarity, and
// N for the partition, the maximum and the minimum size. The overlap keeps its default. Words
// after it override single settings, and it overrides those before it.
TEST(Options, DenseSetsTheWholeSetAndLaterWordsCorrectIt) {
  const Options dense = parse({"-i", "b.out", "-dense", "120"}).options;
  EXPECT_EQ(dense.similarity.mode, SimilarityMode::Shared);
  EXPECT_EQ(dense.partition, 120);
  EXPECT_EQ(dense.clustering.maxSize, 120);
  EXPECT_EQ(dense.clustering.minSize, 120);
  EXPECT_EQ(dense.clustering.overlap, 2);
  const Options later =
      parse({"-i", "b.out", "-dense", "120", "-similarity", "union", "-minsize", "3"}).options;
  EXPECT_EQ(later.similarity.mode, SimilarityMode::Union);
  EXPECT_EQ(later.clustering.minSize, 3);
  EXPECT_EQ(later.partition, 120);
  // An earlier -maxsize is replaced, so it cannot end up below the -minsize it set.
  EXPECT_EQ(parse({"-i", "b.out", "-maxsize", "10", "-dense", "40"}).options.clustering.maxSize,
            40);
  for (const char* bad : {"1", "0", "-5"}) {
    try {
      parse({"-i", "b.out", "-dense", bad});
      // Reached when parse returns normally; without it a missing error would let the test pass.
      ADD_FAILURE() << "no error for -dense " << bad;
    } catch (const Error& e) {
      // The message is fixed only up to "below 2", and must name "-dense", the word the user
      // typed, rather than one of the options it sets.
      EXPECT_EQ(std::string(e.what()).rfind("-dense: " + std::string(bad) + " is below 2", 0), 0u)
          << e.what();
    }
  }
  try {
    // The later "-maxsize" lowers the maximum to 20 and leaves the minimum of 40 that "-dense"
    // set, so the message speaks of a "-minsize" that is not on the line.
    parse({"-i", "b.out", "-dense", "40", "-maxsize", "20"});
    ADD_FAILURE() << "no error for -minsize above -maxsize";
  } catch (const Error& e) {
    // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
    EXPECT_STREQ(e.what(), "-minsize: 40 is above the -maxsize of 20");
  }
}

// Words are paired by position, not by how they look. A forgotten value therefore takes the next
// option word, and the error, if there is one, shows up further along the line.
TEST(Options, WordsInValuePositionsAreValues) {
  // "-i" is the value of "-l", and "-maxsize" that of "-i".
  const CommandLine cl = parse({"-l", "-i", "-i", "-maxsize"});
  EXPECT_EQ(cl.options.read.listPath, "-i");
  EXPECT_EQ(cl.options.read.bundlePath, "-maxsize");
  EXPECT_TRUE(cl.warnings.empty());
}

TEST(Options, HelpAndVersion) {
  // Help and version need no bundle file, so the check for a missing "-i" must not come before
  // them.
  EXPECT_EQ(parse({"-h"}).action, Action::Help);
  EXPECT_EQ(parse({"-i", "b.out", "--help"}).action, Action::Help);
  EXPECT_EQ(parse({"--version"}).action, Action::Version);
  EXPECT_EQ(parse({"--h"}).action, Action::Help);
  // Help comes before anything later on the line is looked at.
  EXPECT_EQ(parse({"-i", "b.out", "-h", "-nosuch"}).action, Action::Help);
}

// The two words stand alone, anywhere an option word may; a word in a value
// position stays a value.
TEST(Options, QuietAndVerboseTakeNoValue) {
  // The maxSize column shows that the pairs stay aligned around a word without a value. If
  // "-quiet" took the next word, "-quiet -i b.out" would lose its "-i" and leave "b.out" as a
  // stray argument.
  struct Case {
    std::vector<const char*> args;
    bool quiet, verbose;
    int maxSize;
  };
  const Case cases[] = {
      {{"-i", "b.out"}, false, false, 50},
      {{"-quiet", "-i", "b.out", "-maxsize", "9"}, true, false, 9},
      {{"-i", "b.out", "--verbose", "-maxsize", "9"}, false, true, 9},
      {{"-i", "b.out", "-maxsize", "9", "-quiet"}, true, false, 9},
      {{"-i", "b.out", "-quiet", "-quiet"}, true, false, 50},
  };
  for (const Case& c : cases) {
    const Options o = parse(c.args).options;
    EXPECT_EQ(o.quiet, c.quiet) << c.args.size();
    EXPECT_EQ(o.verbose, c.verbose) << c.args.size();
    EXPECT_EQ(o.clustering.maxSize, c.maxSize) << c.args.size();
    EXPECT_EQ(o.read.bundlePath, "b.out");
  }
  EXPECT_EQ(parse({"-l", "-quiet", "-i", "b.out"}).options.read.listPath, "-quiet");
  EXPECT_FALSE(parse({"-l", "-quiet", "-i", "b.out"}).options.quiet);
  // Repeating "-quiet" is harmless, but the two words together are refused instead of letting the
  // later one win.
  EXPECT_THROW(parse({"-i", "b.out", "-quiet", "-verbose"}), Error);
  EXPECT_THROW(parse({"-quiet"}), Error);  // still no bundle file
  // The line feed and two blanks tie the match to the start of an option's own row, so a mention
  // inside another option's text does not count. These two words need their own check because
  // optionHelp lists only words that take a value.
  EXPECT_NE(helpText().find("\n  -quiet "), std::string::npos);
  EXPECT_NE(helpText().find("\n  -verbose "), std::string::npos);
}

TEST(Options, CapAndCoverage) {
  const Options plain = parse({"-i", "b.out"}).options;
  // 0 means that no "-cap" was given. It cannot be asked for, since a cap below the maximum size
  // is refused.
  EXPECT_EQ(plain.clustering.cap, 0);
  EXPECT_FALSE(plain.coveragePass);
  const Options set = parse({"-i", "b.out", "-cap", "54", "-coverage", "0.995"}).options;
  EXPECT_EQ(set.clustering.cap, 54);
  EXPECT_TRUE(set.coveragePass);
  EXPECT_EQ(set.coverage.target, 0.995);
  EXPECT_EQ(parse({"-i", "b.out", "-coverage", "1"}).options.coverage.target, 1.0);
  // A cap equal to the maximum is allowed; only a smaller one is an error.
  EXPECT_EQ(parse({"-i", "b.out", "-maxsize", "8", "-cap", "8"}).options.clustering.cap, 8);
  // The range leaves out 0 and includes 1. "nan" needs its own refusal: the usual C and C++ number
  // readers accept it, and as NaN compares false with every bound, a test such as "x <= 0 or x >
  // 1" would let it through.
  const std::pair<const char*, const char*> bad[] = {
      {"0", "-coverage: 0 is outside (0, 1] (it is the share of points to cover)"},
      {"1.5", "-coverage: 1.5 is outside (0, 1] (it is the share of points to cover)"},
      {"-0.2", "-coverage: -0.2 is outside (0, 1] (it is the share of points to cover)"},
      {"abc", "-coverage: value 'abc' is not a number"},
      {"0.9x", "-coverage: value '0.9x' is not a number"},
      {"nan", "-coverage: value 'nan' is not a number"},
  };
  for (const auto& [value, message] : bad) {
    try {
      parse({"-i", "b.out", "-coverage", value});
      ADD_FAILURE() << "no error for " << value;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
}

// Messages name an option with one dash even when it was typed with two, as the "--minsize" and
// "--maxsize" rows show. Control characters in a quoted value appear as \x and two hex digits, so
// a value with line feeds still gives a message of one line.
TEST(Options, Errors) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  };
  // A suggestion appears when the text has a clear numeric meaning that fits: "1e3" gives 1000 and
  // "2.5E3" gives 2500, while "1e10" gets none, being beyond 32 bits. A fraction gets the whole
  // numbers on both sides, so "-1.5" gives -2 and -1, which plain truncation would not.
  const Case cases[] = {
      {{"-l", "list.txt"}, "no bundle file given (use -i bundle.rd.out)"},
      {{"-i", "b.out", "-maxsize", "20", "--minsize", "21"},
       "-minsize: 21 is above the -maxsize of 20"},
      {{"-i", "b.out", "-minsize", "51"}, "-minsize: 51 is above the -maxsize of 50"},
      {{"-i", "b.out", "-maxsize"}, "-maxsize: missing value"},
      {{"-i"}, "-i: missing value"},
      {{"-i", "b.out", "-maxsize", "2147483648"},
       "-maxsize: value '2147483648' is out of range (a signed 32-bit integer)"},
      {{"-i", "b.out", "-noverlap", "-99999999999999999999"},
       "-noverlap: value '-99999999999999999999' is out of range (a signed 32-bit integer)"},
      {{"-i", "b.out", "-maxsize", "abc"}, "-maxsize: value 'abc' is not a whole number"},
      // Read up to its first non-digit, these would run a job nobody asked for.
      {{"-i", "b.out", "-maxsize", "1e3"},
       "-maxsize: value '1e3' is not a whole number (write 1000)"},
      {{"-i", "b.out", "-partition", "2.5E3"},
       "-partition: value '2.5E3' is not a whole number (write 2500)"},
      {{"-i", "b.out", "-maxsize", "40.9"},
       "-maxsize: value '40.9' is not a whole number (write 40 or 41)"},
      {{"-i", "b.out", "-noverlap", "-1.5"},
       "-noverlap: value '-1.5' is not a whole number (write -2 or -1)"},
      {{"-i", "b.out", "-maxsize", "12abc"}, "-maxsize: value '12abc' is not a whole number"},
      {{"-i", "b.out", "-cap", "1e10"}, "-cap: value '1e10' is not a whole number"},
      {{"-i", "b.out", "-CPU", "4\x01"}, "-CPU: value '4\\x01' is not a whole number"},
      {{"-i", "b.out", "-noverlap", ""}, "-noverlap: value '' is not a whole number"},
      {{"-i", "b.out", "-threads", "-"}, "-threads: value '-' is not a whole number"},
      {{"-i", "b.out", "--maxsize"}, "-maxsize: missing value"},
      {{"-i", "b.out", "-level", "9"},
       "-level: 9 is above 8 (level 8 already shrinks the images 256 times)"},
      {{"-i", "b.out", "-level", "-1"}, "-level: -1 is below 0 (the full-size images are level 0)"},
      {{"-i", "b.out", "-csize", "0"}, "-csize: 0 is below 1 (a cell is at least 1 pixel)"},
      {{"-i", "b.out", "-threshold", "1.5"},
       "-threshold: 1.5 is outside -1 to 1 (it bounds a correlation)"},
      {{"-i", "b.out", "-threshold", "0.7x"}, "-threshold: value '0.7x' is not a number"},
      {{"-i", "b.out", "-threshold", "nan"}, "-threshold: value 'nan' is not a number"},
      {{"-i", "b.out", "-wsize", "2"},
       "-wsize: 2 is below 3 (a window needs a centre and its neighbours)"},
      {{"-i", "b.out", "-minImageNum", "1"},
       "-minImageNum: 1 is below 2 (a point needs two images)"},
      {{"-i", "b.out", "-CPU", "0"}, "-CPU: 0 is below 1 (at least one thread runs)"},
      {{"-i", "b.out", "-dumps", "some"}, "-dumps: unknown value 'some' (accepted: all, none)"},

      {{"-i", "b.out", "-minsize", "-4"},
       "-minsize: -4 is below 1 (a cluster holds at least 1 camera)"},
      {{"-i", "b.out", "-noverlap", "-1"}, "-noverlap: -1 is below 0 (it counts cameras)"},
      {{"-i", "b.out", "-threads", "0"}, "-threads: 0 is below 1 (at least one thread runs)"},
      {{"-i", "b.out", "-partition", "1"},
       "-partition: 1 is below 2 (a part holds at least 2 cameras)"},
      {{"-i", "b.out", "-similarity", "Union"},
       "-similarity: unknown value 'Union' (accepted: union, shared)"},
      {{"-i", "b.out", "-similarity", "a\r\nb"},
       "-similarity: unknown value 'a\\x0d\\x0ab' (accepted: union, shared)"},
      {{"-i", "b.out", "-maxsize", "99999999999\n"},
       "-maxsize: value '99999999999\\x0a' is out of range (a signed 32-bit integer)"},
      {{"-i", "b.out", "-cap", "49"},
       "-cap: 49 is below -maxsize 50 (the clusters the extraction makes may reach it)"},
      {{"-i", "b.out", "-cap", "2", "-maxsize", "2"},
       "-cap: 2 is below -minsize 3 (the clusters the extraction makes may reach it)"},
      {{"-i", "b.out", "-cap", "0", "-maxsize", "1", "-minsize", "1"},
       "-cap: 0 is below -maxsize 1 (the clusters the extraction makes may reach it)"},
  };
  // The three cap rows at the end fix the order of the checks. A cap of 2 passes a maximum of 2
  // and then fails against the default minimum of 3. A cap of 0 with both sizes at 1 is below
  // both, and the maximum is the one reported.
  for (const auto& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// Before any other word is looked at, so the user learns of the typo first.
TEST(Options, UnknownWordsAreErrorsNamingTheClosestOption) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  };
  // A word joined to its value by "=" is answered with the two split by a blank, and wrong case or
  // a swapped letter pair still finds its option. "-co" begins both "-colmap" and "-coverage" and
  // gets no suggestion. In the "-zzz" row the unknown word is reported although "abc" is a bad
  // number too. In the last row "-i" is the value of "-l", which leaves "scene.out" where an
  // option word should be.
  const Case cases[] = {
      {{"-i", "b.out", "-nooverlap", "0"}, "unknown option '-nooverlap' (did you mean -noverlap?)"},
      {{"-i", "b.out", "-maxsize=10"},
       "unknown option '-maxsize=10' (did you mean '-maxsize 10'?)"},
      {{"-i", "b.out", "--minsize=4"}, "unknown option '--minsize=4' (did you mean '-minsize 4'?)"},
      {{"-I", "a.out"}, "unknown option '-I' (did you mean -i?)"},
      {{"-i", "b.out", "-cpu", "2"}, "unknown option '-cpu' (did you mean -CPU?)"},
      {{"-i", "b.out", "-minimagenum", "2"},
       "unknown option '-minimagenum' (did you mean -minImageNum?)"},
      {{"-version"}, "unknown option '-version' (did you mean --version?)"},
      {{"-help"}, "unknown option '-help' (did you mean -h?)"},
      {{"-i", "b.out", "---threads", "2"}, "unknown option '---threads' (did you mean -threads?)"},
      {{"-i", "b.out", "-maxisze", "9"}, "unknown option '-maxisze' (did you mean -maxsize?)"},
      {{"-i", "b.out", "-part", "9"}, "unknown option '-part' (did you mean -partition?)"},
      {{"-i", "b.out", "-mem", "4G"}, "unknown option '-mem' (did you mean -memory?)"},
      // Nothing near: no suggestion rather than an unrelated one.
      {{"-x"}, "unknown option '-x'"},
      {{"-i", "b.out", "-x\ny\x7f", "1"}, "unknown option '-x\\x0ay\\x7f'"},
      {{"-zzz", "1", "-maxsize", "abc"}, "unknown option '-zzz'"},
      {{"-i", "b.out", "-co", "1"}, "unknown option '-co'"},
      {{"-i", "b.out", "-lvl", "2"}, "unknown option '-lvl'"},
      // A word without a dash is a value out of place.
      {{"foo"}, "unexpected argument 'foo'"},
      {{"-i", "b.out", "extra-word"}, "unexpected argument 'extra-word'"},
      {{"-l", "-i", "scene.out", "x", "-i", "b.out"}, "unexpected argument 'scene.out'"},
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

// A folder given by "-o" gets a closing slash if it lacks one, so "out" becomes "out/" and
// "/tmp/x/" stays as it is. An empty colmapDir marks a run that reads a bundle file.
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

// The suggestions try every word of the table, each once.
TEST(Options, OptionRowsAreTheSuggestions) {
  std::vector<std::string> table;
  // The list is returned by value, and the loop keeps that temporary alive until it ends.
  for (const OptionHelp& row : optionHelp()) table.push_back(row.name);
  std::vector<std::string> suggested = suggestedOptionWords();
  // The two lists hold the same words in different orders, so both are sorted before comparing.
  // Sorting keeps duplicates, so a word missing from one list or repeated in only one makes them
  // differ. An option added to the table must reach the suggestion order too.
  std::sort(table.begin(), table.end());
  std::sort(suggested.begin(), suggested.end());
  EXPECT_EQ(suggested, table);
}

}  // namespace
}  // namespace korvane
