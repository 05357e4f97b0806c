/*
 * Condenses what a run's outputs depend on into one text: the program version, the input files,
 * the final cluster lists and the PMVS options go into one hasher in a fixed order. The inputs are
 * either the three COLMAP model files or the bundle with its optional list.
 */
#include <cstdio>
#include <string>

#include "app/options.h"
#include "scene/colmap_model.h"
#include "util/error.h"
#include "util/run_stamp.h"

namespace korvane {
namespace {

// 17 significant digits tell any two different doubles apart, so the smallest change of a
// threshold changes the field.
std::string exact(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

std::string runStamp(const Options& options, const Clusters& clusters) {
  StampHasher h;
  h.addField("version", KORVANE_VERSION);
  if (!options.colmapDir.empty()) {
    std::string suffix = ".bin";
    try {
      if (findColmapFormat(options.colmapDir) == ColmapFormat::Text) suffix = ".txt";
    } catch (const Error&) {
      // The reader names the folder that holds no model.
    }
    const std::string dir =
        options.colmapDir.back() == '/' ? options.colmapDir : options.colmapDir + "/";
    for (const char* name : {"cameras", "images", "points3D"}) h.addFile(dir + name + suffix);
  } else {
    h.addFile(options.read.bundlePath, true);
    if (!options.read.listPath.empty()) h.addFile(options.read.listPath, true);
  }
  // Each cluster's size and line end keep its borders visible: {1, 2} and {3} give "2 1 2" and "1
  // 3" on separate lines.
  std::string members;
  for (const std::vector<int>& cluster : clusters.members) {
    members += std::to_string(cluster.size());
    for (int q : cluster) {
      members.push_back(' ');
      members += std::to_string(q);
    }
    members += "\n";
  }
  h.addField("clusters", members);
  const PmvsOptions& p = options.pmvs;
  h.addField("pmvs", std::to_string(p.level) + " " + std::to_string(p.csize) + " " +
                         exact(p.threshold) + " " + std::to_string(p.wsize) + " " +
                         std::to_string(p.minImageNum) + " " + std::to_string(p.cpu));
  return h.text();
}

}  // namespace korvane
