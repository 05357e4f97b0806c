/*
 * Turns the memory limit of a run into a cost per image and refuses a limit too small for the
 * smallest clusters. planMemory gathers the image sizes, from the COLMAP model or the workspace,
 * and prices them into a ClusterBudget. memoryNotes and memoryLine later put that budget's
 * estimates for the finished clusters into words. The budget is in KiB, while options.memory,
 * which colmapLimits reads directly, is in bytes.
 */
#include "app/memory_plan.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <unordered_map>

#include "pmvs/pmvs_memory.h"
#include "scene/image_size.h"
#include "util/diagnostics.h"
#include "util/error.h"

namespace korvane {
namespace {

// Warnings beyond this many unreadable images are summed up in one line.
constexpr std::size_t kNamedProblems = 10;

// Rounds up, so an amount is never shown smaller than it is: 1024 KiB gives 1 MB, 1025 KiB gives 2
// MB.
std::string megabytes(std::uint64_t kib) { return std::to_string((kib + 1023) / 1024) + " MB"; }

// Keeps the slash so that a name can be appended directly: "scene/bundle.rd.out" gives "scene/". A
// bare file name gives an empty string, which leaves appended names relative to the current
// directory.
std::string bundleFolder(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The sizes follow the order of model.images, and planMemory reads them by camera index, so that
// order has to match scene.cameras.
std::vector<ImageSize> colmapSizes(const ColmapModel& model) {
  std::unordered_map<std::uint32_t, ImageSize> byId;
  for (const ColmapCamera& camera : model.cameras) {
    // A side above 2^31 - 1 leaves the camera out of the map, and its images then take the default
    // ImageSize below.
    if (camera.width <= 0x7fffffffu && camera.height <= 0x7fffffffu) {
      byId[camera.id] = {static_cast<std::uint32_t>(camera.width),
                         static_cast<std::uint32_t>(camera.height)};
    }
  }
  std::vector<ImageSize> sizes;
  sizes.reserve(model.images.size());
  for (const ColmapImage& image : model.images) {
    const auto found = byId.find(image.cameraId);
    sizes.push_back(found == byId.end() ? ImageSize{} : found->second);
  }
  return sizes;
}

}  // namespace

std::shared_ptr<ClusterBudget> planMemory(const Options& options, const Scene& scene,
                                          const ColmapModel* model, std::ostream& err) {
  const std::size_t n = scene.cameras.size();
  std::vector<ImageSize> sizes;
  if (model != nullptr) {
    sizes = colmapSizes(*model);
  } else {
    const std::string workspace = bundleFolder(options.read.bundlePath);
    std::error_code ec;
    if (!std::filesystem::is_directory(workspace + "visualize", ec)) {
      throw Error("-memory: " + printable(workspace.empty() ? "./" : workspace) +
                  " has no visualize/ (the images pmvs2 reads), so the image sizes the memory "
                  "estimate needs are unknown");
    }
    std::vector<std::string> problems;
    sizes = readWorkspaceImageSizes(workspace, n, problems);
    for (std::size_t i = 0; i < problems.size() && i < kNamedProblems; ++i) {
      printWarning(err, problems[i] + "; -memory counts it as the largest image");
    }
    if (problems.size() > kNamedProblems) {
      printWarning(err, std::to_string(problems.size() - kNamedProblems) +
                            " more images of visualize/ cannot be sized; -memory counts them "
                            "as the largest image");
    }
  }
  const bool any = std::any_of(sizes.begin(), sizes.end(), [](ImageSize s) { return s.known(); });
  if (!any) throw Error("-memory: no image of the scene could be sized");

  auto budget = std::make_shared<ClusterBudget>();
  budget->fixed = pmvsFixedCost(options.pmvs);
  budget->limit = options.memory / 1024;
  budget->cost.resize(n);
  budget->peak.resize(n);
  // Two tables, because the perImage costs add up over a cluster while only the largest perThread
  // cost is added in the check below.
  for (std::size_t q = 0; q < n; ++q) {
    const PmvsImageCost cost = pmvsImageCost(sizes[q].pixels(), options.pmvs);
    budget->cost[q] = cost.perImage;
    budget->peak[q] = cost.perThread;
  }

  // The extraction's smallest clusters must fit whatever cameras they take.
  std::vector<std::uint64_t> costs = budget->cost;
  // Capped at n so that the partial sort stays inside the vector when the scene has fewer cameras
  // than -minsize.
  const std::size_t fewest =
      std::min<std::size_t>(n, static_cast<std::size_t>(options.clustering.minSize));
  // Brings the costliest images to the front; if they fit, so does any other choice of that many.
  // Costs 5, 9 and 7 with -minsize 2 give 9 + 7 = 16. A copy is sorted because budget->cost must
  // stay in camera order.
  std::partial_sort(costs.begin(), costs.begin() + static_cast<std::ptrdiff_t>(fewest), costs.end(),
                    std::greater<>());
  std::uint64_t needed = budget->fixed;
  for (std::size_t i = 0; i < fewest; ++i) needed += costs[i];
  // The largest peak may belong to an image outside the sum above, which keeps the check on the
  // high side.
  if (n > 0) needed += *std::max_element(budget->peak.begin(), budget->peak.end());
  if (needed > budget->limit) {
    throw Error("-memory: " + megabytes(budget->limit) + " cannot hold " + std::to_string(fewest) +
                " of the largest images (-minsize " + std::to_string(options.clustering.minSize) +
                "): pmvs2 is estimated at " + megabytes(needed) +
                " for them; raise -memory, or lower -minsize or -level");
  }
  return budget;
}

std::vector<std::string> memoryNotes(const ClusterBudget& budget, const Clusters& clusters) {
  std::vector<std::string> notes;
  for (const std::vector<int>& members : clusters.members) {
    notes.push_back("estimated pmvs2 peak " + megabytes(budget.costOf(members)) + " of " +
                    megabytes(budget.limit));
  }
  return notes;
}

std::string memoryLine(const ClusterBudget& budget, const Clusters& clusters) {
  std::vector<std::uint64_t> estimates;
  for (const std::vector<int>& members : clusters.members) {
    estimates.push_back(budget.costOf(members));
  }
  std::sort(estimates.begin(), estimates.end());
  std::string line = megabytes(budget.limit) + " per pmvs2 run";
  if (estimates.empty()) return line;
  const std::size_t k = estimates.size();
  // An even count averages the two middle values with integer division: 100, 200, 301 and 400 KiB
  // give 250.
  const std::uint64_t median =
      k % 2 == 1 ? estimates[k / 2] : (estimates[k / 2 - 1] + estimates[k / 2]) / 2;
  line += "; estimated peak min " + megabytes(estimates.front()) + ", median " + megabytes(median) +
          ", max " + megabytes(estimates.back());
  return line;
}

ColmapLimits colmapLimits(const ColmapModel& model, const Options& options) {
  std::uint64_t largest = 0;
  for (const ColmapCamera& camera : model.cameras) {
    largest = std::max({largest, camera.width, camera.height});
  }
  ColmapLimits limits;
  // Each level halves the side: 4000 at level 2 gives 1000. The floor of 1 keeps a high level from
  // yielding 0.
  limits.maxImageSize = std::max<std::uint64_t>(1, largest >> options.pmvs.level);
  limits.cacheGigabytes = static_cast<double>(options.memory) / (1024.0 * 1024.0 * 1024.0);
  return limits;
}

}  // namespace korvane
