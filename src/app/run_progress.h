#pragma once

// What a person watching the run sees on standard error: while a stage runs on a
// terminal, one line that is rewritten in place; at the end, where the files are
// and what to run next.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "clustering/partition.h"
#include "util/memory.h"
#include "util/output_names.h"
#include "util/progress.h"

namespace korvane {

// A duration for people: "12.4 s" below a minute, "4 min 05 s" below an hour,
// "2 h 07 min" above.
std::string formatDuration(double seconds);

// The progress line of a stage, without a line feed: "korvane: <stage> <p>%,
// <elapsed> elapsed, about <left> left"; the estimate is left out until some
// work is done, and at the end. `done` may not exceed `total` (0 counts as done).
std::string formatProgressLine(const std::string& stage, std::uint64_t done, std::uint64_t total,
                               double elapsedSeconds);

// The closing line, without the "korvane: " prefix: the time taken, the cluster
// count, the folder, and the command that runs the stereo program on every
// cluster from the folder korvane ran in: `script` (pmvs2's runner by default) and
// `arguments` after it.
std::string formatDoneLine(std::size_t clusters, const std::string& folder, double seconds,
                           const std::string& script = kRunnerName,
                           const std::string& arguments = "");

// How much of one part's clustering is done, 0 to 1, from its counters: its
// similarity counts for four fifths in the union mode (every pair merges two
// cameras' lists) and two fifths in the shared one (co-visible pairs only), its
// extraction for the rest. Each dominant set costs about the square of the
// cameras still left, so placing the first cameras of a part takes longest: the
// extraction counts 1 - (left / all)^3 done.
double partShareDone(const PartCounters& counters, SimilarityMode mode);

// The work of the parts stage as the parts report it: each part weighs the cube
// of its cameras (the extraction's cost) and counts by partShareDone until it is
// finished, then whole (a part clustered elsewhere only finishes).
struct PartsProgress {
  PartsProgress(const Partition& partition, SimilarityMode mode);
  PartsProgress(const PartsProgress&) = delete;
  PartsProgress& operator=(const PartsProgress&) = delete;

  SimilarityMode mode;
  std::vector<double> weight;          // per part
  std::vector<PartCounters> counters;  // per part
  std::unique_ptr<std::atomic<bool>[]> finished;

  // The share done, 0 to 1; from any thread.
  double shareDone() const;
};

// What a progress line shows: units done of a total (0: nothing counted yet).
struct StageAmount {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
};

// Draws the progress line of the current stage on `err` about four times a
// second, from a thread of its own, when `enabled` (stderr is a terminal); does
// nothing otherwise. Nothing else may write to `err` between begin and end.
struct ProgressDisplay {
  ProgressDisplay(std::ostream& err, bool enabled);
  ~ProgressDisplay();
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // Shows `stage` at once and then as `counter` (which must outlive end()) grows.
  void begin(const std::string& stage, const StageCounter& counter);
  // The same with the amount that `read` gives (called from the drawing thread).
  void begin(const std::string& stage, std::function<StageAmount()> read);
  // Draws the stage's last state and ends its line.
  void end();

  std::ostream& err;
  bool enabled;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::string stage;  // empty between stages
  std::function<StageAmount()> read;
  std::chrono::steady_clock::time_point started;
  std::thread drawer;
  std::optional<StageScope> memoryStage;  // names the stage in an out-of-memory line

  // With `mutex` held; a finished stage shows all its work done.
  void draw(bool finished = false);
};

}  // namespace korvane
