#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/options.h"
#include "clustering/clustering.h"
#include "pmvs/colmap_clusters.h"
#include "scene/colmap_model.h"
#include "scene/scene.h"

namespace korvane {

// What "-memory" needs beside the clustering's budget: the estimates to report.
struct MemoryPlan {
  std::shared_ptr<ClusterBudget> budget;  // KiB, as pmvsImageCost gives them
  std::uint64_t budgetBytes = 0;
  std::uint32_t largestSide = 0;  // the longest image side of the scene, in pixels
};

// Reads every camera's image size (the COLMAP model's cameras when `model` is given,
// else the headers of the images in the bundle file's workspace, visualize/) and builds
// the budget of options.memory from the estimate of pmvs2's peak under options.pmvs.
// An image that cannot be sized is a warning on `err` and counts as the largest one.
// Throws Error when there is no workspace, no image can be sized, or the budget cannot
// hold options.clustering.minSize of the costliest images.
MemoryPlan planMemory(const Options& options, const Scene& scene, const ColmapModel* model,
                      std::ostream& err);

// Per cluster: its estimate, "estimated pmvs2 peak 812 MB of 1024 MB", for the option files.
std::vector<std::string> memoryNotes(const MemoryPlan& plan, const Membership& membership);

// The summary's line, without its label: the budget and the clusters' estimates.
std::string memoryLine(const MemoryPlan& plan, const Membership& membership);

// COLMAP's limits for the same budget: the working resolution the estimate assumes
// (the longest side at the pmvs2 level) and the fusion cache of the whole budget.
ColmapLimits colmapLimits(const MemoryPlan& plan, const PmvsOptions& pmvs);

}  // namespace korvane
