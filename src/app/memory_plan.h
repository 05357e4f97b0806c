#pragma once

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

// The budget of options.memory, in KiB as pmvsImageCost gives them, from every
// camera's image size (the COLMAP model's cameras when `model` is given, else the
// headers of the images in the bundle file's workspace, visualize/) and the estimate
// of pmvs2's peak under options.pmvs. An image that cannot be sized is a warning on
// `err` and counts as the largest one. Throws Error when there is no workspace, no
// image can be sized, or the budget cannot hold options.clustering.minSize of the
// costliest images.
std::shared_ptr<ClusterBudget> planMemory(const Options& options, const Scene& scene,
                                          const ColmapModel* model, std::ostream& err);

// Per cluster: its estimate, "estimated pmvs2 peak 812 MB of 1024 MB", for the option files.
std::vector<std::string> memoryNotes(const ClusterBudget& budget, const Clusters& clusters);

// The summary's line, without its label: the budget and the clusters' estimates.
std::string memoryLine(const ClusterBudget& budget, const Clusters& clusters);

// COLMAP's limits for the budget of options.memory: the working resolution the
// estimate assumes (the model's longest image side at the pmvs2 level) and the
// fusion cache of the whole budget.
ColmapLimits colmapLimits(const ColmapModel& model, const Options& options);

}  // namespace korvane
