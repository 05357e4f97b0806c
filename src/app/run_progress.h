#pragma once

// What a person watching the run sees on standard error: while a stage runs on a
// terminal, one line that is rewritten in place; at the end, where the files are
// and what to run next.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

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
// cluster from the folder korvane ran in: `script` (pmvs2's by default) and
// `arguments` after it.
std::string formatDoneLine(std::size_t clusters, const std::string& folder, double seconds,
                           const std::string& script = kRunScriptName,
                           const std::string& arguments = "");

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
  // Draws the stage's last state and ends its line.
  void end();

  std::ostream& err;
  bool enabled;
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
  std::string stage;  // empty between stages
  const StageCounter* counter = nullptr;
  std::chrono::steady_clock::time_point started;
  std::thread drawer;

  // With `mutex` held; a finished stage shows all its work done.
  void draw(bool finished = false);
};

}  // namespace korvane
