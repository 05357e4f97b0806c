/*
 * Turns counters that working threads advance into the text a person sees. A stage starts with
 * begin, which stores a reader for its amounts; a drawing thread then calls that reader about
 * every 250 ms, until end draws the last state and clears the stage. The stage's name, reader and
 * start time are shared with that thread under one mutex, and an empty name means there is nothing
 * to draw. For clustering by parts, PartsProgress weighs the counters of the parts into one share.
 */
#include "app/run_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pmvs/run_script.h"
#include "util/error.h"
#include "util/output_names.h"

namespace korvane {

std::string formatDuration(double seconds) {
  char text[48];
  // The limits lie where rounding would fill the unit: 59.96 would print as 60.0 s, so it becomes
  // 1 min 00 s, and 3599.5 would round to 60 min 00 s, so it becomes 1 h 00 min.
  if (seconds < 59.95) {
    std::snprintf(text, sizeof text, "%.1f s", std::max(seconds, 0.0));
  } else if (seconds < 3599.5) {
    const long whole = std::lround(seconds);
    std::snprintf(text, sizeof text, "%ld min %02ld s", whole / 60, whole % 60);
  } else {
    const long minutes = std::lround(seconds / 60);
    std::snprintf(text, sizeof text, "%ld h %02ld min", minutes / 60, minutes % 60);
  }
  return text;
}

std::string formatProgressLine(const std::string& stage, std::uint64_t done, std::uint64_t total,
                               double elapsedSeconds) {
  const double share = total == 0 ? 1.0 : static_cast<double>(std::min(done, total)) / total;
  // Rounded down, so that 100% means finished.
  const int percent = static_cast<int>(std::floor(share * 100.0));
  char head[64];
  std::snprintf(head, sizeof head, "%-10s %3d%%", stage.c_str(), percent);
  std::string line =
      std::string("korvane: ") + head + ", " + formatDuration(elapsedSeconds) + " elapsed";
  // The estimate takes the pace so far as constant: 50 of 200 after 3 s leaves 3 * 0.75 / 0.25 = 9
  // s. A share of 0 would divide by zero.
  if (share > 0.0 && share < 1.0) {
    line += ", about " + formatDuration(elapsedSeconds * (1.0 - share) / share) + " left";
  }
  return line;
}

std::string formatDoneLine(std::size_t clusters, const std::string& folder, double seconds,
                           const std::string& script, const std::string& arguments) {
  // The folder is joined to the script as it stands, so it must be empty or end in a slash. The
  // two are quoted as one shell word; the arguments follow unquoted and must come ready for a
  // shell.
  return "done in " + formatDuration(seconds) + ": " + std::to_string(clusters) +
         (clusters == 1 ? " cluster" : " clusters") + " in " +
         (folder.empty() ? std::string("the current folder") : printable(folder)) +
         "; next, from this folder: sh " + oneLineShellWord(folder + script) + arguments;
}

ProgressDisplay::ProgressDisplay(std::ostream& stream, bool on) : err(stream), enabled(on) {
  if (!enabled) return;
  drawer = std::thread([this] {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
      wake.wait_for(lock, std::chrono::milliseconds(250));
      if (!stopping && !stage.empty()) draw();
    }
  });
}

ProgressDisplay::~ProgressDisplay() {
  if (!enabled) return;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // A stage cut short by an error: its line ends, so that the error starts a line.
    if (!stage.empty()) err << '\n' << std::flush;
    stage.clear();
    stopping = true;
  }
  // The mutex is free again by now: the drawer needs it to come back from its wait, so joining
  // with it held would never end.
  wake.notify_all();
  drawer.join();
}

namespace {

std::string stageActivity(const std::string& name) {
  if (name == "similarity") return "computing the similarities";
  if (name == "parts") return "clustering the parts";
  if (name == "writing") return "writing the outputs";
  return name;
}

}  // namespace

double partShareDone(const PartCounters& counters, SimilarityMode mode) {
  const auto share = [](const StageCounter& c) {
    const std::uint64_t total = c.total.load(std::memory_order_relaxed);
    const std::uint64_t done = c.done.load(std::memory_order_relaxed);
    return total == 0 ? 0.0 : static_cast<double>(std::min(done, total)) / total;
  };
  // Measured on parts of 1,500 to 2,700 cameras of 600 observations each.
  const double similarity = mode == SimilarityMode::Union ? 0.8 : 0.4;
  // With the similarity done and 50 of 100 cameras placed, left is 0.5 and the shared mode gives
  // 0.4 + 0.6 * (1 - 0.125) = 0.925.
  const double left = 1.0 - share(counters.extraction);
  return similarity * share(counters.similarity) + (1.0 - similarity) * (1.0 - left * left * left);
}

PartsProgress::PartsProgress(const Partition& partition, SimilarityMode similarityMode)
    : mode(similarityMode),
      counters(partition.parts.size()),
      finished(std::make_unique<std::atomic<bool>[]>(partition.parts.size())) {
  for (const auto& part : partition.parts) {
    const double m = static_cast<double>(part.size());
    weight.push_back(m * m * m);
  }
}

double PartsProgress::shareDone() const {
  double all = 0.0, done = 0.0;
  for (std::size_t p = 0; p < weight.size(); ++p) {
    all += weight[p];
    done += weight[p] *
            (finished[p].load(std::memory_order_relaxed) ? 1.0 : partShareDone(counters[p], mode));
  }
  return all > 0.0 ? std::min(done / all, 1.0) : 0.0;
}

void ProgressDisplay::begin(const std::string& name, const StageCounter& stageCounter) {
  begin(name, [&stageCounter] {
    return StageAmount{stageCounter.done.load(std::memory_order_relaxed),
                       stageCounter.total.load(std::memory_order_relaxed)};
  });
}

void ProgressDisplay::begin(const std::string& name, std::function<StageAmount()> reader) {
  memoryStage.reset();
  // Set even when nothing is drawn, since an out-of-memory line needs the stage's name either way.
  memoryStage.emplace(stageActivity(name));
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mutex);
  stage = name;
  read = std::move(reader);
  started = std::chrono::steady_clock::now();
  draw();
}

void ProgressDisplay::end() {
  memoryStage.reset();
  if (!enabled) return;
  // Draws read the counter under this mutex, so once end returns the counter is no longer touched
  // and may be destroyed.
  std::lock_guard<std::mutex> lock(mutex);
  if (stage.empty()) return;
  draw(true);
  err << '\n' << std::flush;
  stage.clear();
  read = nullptr;
}

void ProgressDisplay::draw(bool finished) {
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Until the stage has counted its work, nothing of it is done; at its end all is.
  const StageAmount amount = read();
  std::uint64_t total = amount.total;
  std::uint64_t done = amount.done;
  // A stage that never counted its work ends as 0 of 0, which formats as 100%; until then a total
  // of 1 makes it show 0%.
  if (finished) {
    done = total;
  } else if (total == 0) {
    total = 1;
  }
  // Carriage return, the line, and "erase to the end of the line".
  err << '\r' << formatProgressLine(stage, done, total, elapsed) << "\x1b[K" << std::flush;
}

}  // namespace korvane
