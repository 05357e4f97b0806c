/*
 * Checks the progress texts against exact strings, the work shares against hand-worked numbers,
 * and the display against what it writes to a string stream. The formatters and share functions
 * are called directly, without threads. Only the last test starts the drawing thread, and it reads
 * each stream after the display is destroyed, so that no draw can still be under way.
 */
#include "app/run_progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace korvane {
namespace {

TEST(Progress, DurationsForPeople) {
  struct Case {
    double seconds;
    const char* text;
  };
  // 59.94 and 59.96, like 3599.4 and 3600, lie on either side of a change of unit; a negative time
  // is shown as zero.
  const Case cases[] = {{0.0, "0.0 s"},          {-0.1, "0.0 s"},        {12.44, "12.4 s"},
                        {59.94, "59.9 s"},       {59.96, "1 min 00 s"},  {245.0, "4 min 05 s"},
                        {3599.4, "59 min 59 s"}, {3600.0, "1 h 00 min"}, {7620.0, "2 h 07 min"}};
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.seconds), c.text) << c.seconds;
}

TEST(Progress, LineShowsShareElapsedAndWhatIsLeft) {
  struct Case {
    std::uint64_t done, total;
    double elapsed;
    const char* line;
  };
  // 199 of 200 is 99.5%, rounded down to 99, with 60 * 0.005 / 0.995 = 0.3 s left. A total of 0
  // counts as finished and so gets no estimate.
  const Case cases[] = {
      {0, 200, 1.0, "korvane: similarity   0%, 1.0 s elapsed"},
      {50, 200, 3.0, "korvane: similarity  25%, 3.0 s elapsed, about 9.0 s left"},
      {199, 200, 60.0, "korvane: similarity  99%, 1 min 00 s elapsed, about 0.3 s left"},
      {200, 200, 7.5, "korvane: similarity 100%, 7.5 s elapsed"},
      {0, 0, 0.2, "korvane: similarity 100%, 0.2 s elapsed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatProgressLine("similarity", c.done, c.total, c.elapsed), c.line);
  }
}

TEST(Progress, DoneLineNamesTheFolderAndTheNextCommand) {
  EXPECT_EQ(formatDoneLine(12, "dense/pmvs/", 3.25),
            "done in 3.2 s: 12 clusters in dense/pmvs/; next, from this folder: sh "
            "dense/pmvs/run-pmvs-clusters.sh");
  EXPECT_EQ(formatDoneLine(1, "", 0.5),
            "done in 0.5 s: 1 cluster in the current folder; next, from this folder: sh "
            "run-pmvs-clusters.sh");
  // The space in the folder makes the path in the command need quotes, while the folder named
  // earlier in the line stays unquoted.
  EXPECT_EQ(formatDoneLine(3, "my scene/", 61),
            "done in 1 min 01 s: 3 clusters in my scene/; next, from this folder: sh 'my "
            "scene/run-pmvs-clusters.sh'");
}

// The parts stage counts inside the parts: a part's first clusters, taken from all
// its cameras, cost the most, and a large part outweighs many small ones.
TEST(Progress, PartsCountTheirWorkInsideByItsCost) {
  struct Case {
    SimilarityMode mode;
    std::uint64_t similarityDone, similarityTotal, placed, cameras;
    double share;
  };
  const SimilarityMode shared = SimilarityMode::Shared, unionMode = SimilarityMode::Union;
  // 300 placed of 100 is held at the total and gives 1. In the union mode half the cameras placed
  // gives 0.8 + 0.2 * 0.875 = 0.975.
  const Case cases[] = {
      {shared, 0, 0, 0, 0, 0.0},           {shared, 5, 10, 0, 100, 0.2},
      {shared, 10, 10, 0, 100, 0.4},       {shared, 10, 10, 50, 100, 0.925},
      {shared, 10, 10, 100, 100, 1.0},     {shared, 10, 10, 300, 100, 1.0},
      {unionMode, 5, 10, 0, 100, 0.4},     {unionMode, 10, 10, 0, 100, 0.8},
      {unionMode, 10, 10, 50, 100, 0.975}, {unionMode, 1, 1, 10, 10, 1.0},
  };
  for (const Case& c : cases) {
    PartCounters counters;
    startCounting(&counters.similarity, c.similarityTotal);
    count(&counters.similarity, c.similarityDone);
    startCounting(&counters.extraction, c.cameras);
    count(&counters.extraction, c.placed);
    EXPECT_DOUBLE_EQ(partShareDone(counters, c.mode), c.share) << c.placed << " of " << c.cameras;
  }

  Partition partition;
  // Only the sizes matter here: the weights are 20^3 = 8000 and twice 10^3 = 1000, so 10000 in
  // all.
  partition.parts = {std::vector<int>(20), std::vector<int>(10), std::vector<int>(10)};
  PartsProgress progress(partition, shared);
  EXPECT_EQ(progress.shareDone(), 0.0);
  // The two small parts finished (elsewhere: their counters never moved).
  progress.finished[1] = true;
  progress.finished[2] = true;
  EXPECT_DOUBLE_EQ(progress.shareDone(), 2000.0 / 10000.0);
  startCounting(&progress.counters[0].similarity, 1);
  count(&progress.counters[0].similarity, 1);
  // Part 0 has its similarity done and its extraction not yet counted, so it adds 0.4 of its 8000:
  // 5200 of 10000 in all.
  EXPECT_DOUBLE_EQ(progress.shareDone(), (0.4 * 8000.0 + 2000.0) / 10000.0);
  progress.finished[0] = true;
  EXPECT_DOUBLE_EQ(progress.shareDone(), 1.0);
}

TEST(Progress, DisplayDrawsEachStageOnOneLineOnlyWhenEnabled) {
  std::ostringstream err;
  StageCounter counter;
  counter.total = 4;
  {
    ProgressDisplay display(err, true);
    display.begin("writing", counter);
    counter.done = 4;
    display.end();
  }
  const std::string text = err.str();
  EXPECT_EQ(text.rfind("\rkorvane: writing      0%, ", 0), 0u) << text;
  EXPECT_NE(text.find("\rkorvane: writing    100%, "), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - 4), "\x1b[K\n");
  // The destructor runs after end, finds no stage open and so adds no second line feed.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);

  // A stage cut short still ends its line; a disabled display writes nothing.
  std::ostringstream cut, off;
  {
    ProgressDisplay display(cut, true);
    display.begin("clustering", counter);
  }
  EXPECT_EQ(cut.str().back(), '\n');
  {
    ProgressDisplay display(off, false);
    display.begin("clustering", counter);
    display.end();
  }
  EXPECT_EQ(off.str(), "");
}

}  // namespace
}  // namespace korvane
