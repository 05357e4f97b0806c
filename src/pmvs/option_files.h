#pragma once

#include <string>
#include <vector>

#include "clustering/clustering.h"

namespace korvane {

// The stereo program's settings that the option files carry, under the names the
// files give them; the defaults are the values every option file held so far.
struct PmvsOptions {
  int level = 1;           // image pyramid level the stereo program works on; 0 to 8
  int csize = 2;           // cell size, in pixels, of the patch grid; at least 1
  double threshold = 0.7;  // photometric consistency threshold; -1 to 1
  int wsize = 7;           // side of the sampling window, in pixels; at least 3
  int minImageNum = 3;     // images a patch must be seen in; at least 2
  int cpu = 4;             // threads of the stereo program ("CPU"); at least 1

  // Throws InternalError naming the first setting out of its bounds.
  void check() const;
};

// Writes "option-cluster<i>" (the stereo program's options with the settings of
// `pmvs`, which must pass check(), naming the cluster's cameras by their input
// index, no line feed at the end) for every cluster, then the run script
// (writeRunScript). Throws Error naming a file that cannot be written.
// `notes`, when not empty, holds one text per cluster, appended to the first line
// (the comment) of that cluster's option file after "; ". A non-empty `stamp` (the
// run stamp) goes in a second comment line, "# korvane run <stamp>", which pmvs2
// skips like the first.
void writePmvsOptionFiles(const Clusters& clusters, const std::string& outputDir,
                          const PmvsOptions& pmvs = {}, const std::vector<std::string>& notes = {},
                          const std::string& stamp = "");

// The shortest text that reads back as `value` ("0.7" for 0.7).
std::string formatSetting(double value);

}  // namespace korvane
