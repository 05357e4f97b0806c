#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "scene/scene.h"
#include "similarity/covisibility.h"
#include "similarity/similarity.h"

namespace korvane {

// ---- splitting the cameras ---------------------------------------------------

// The cameras split into parts of bounded size.
struct Partition {
  std::vector<std::vector<int>> parts;  // cameras of each part, ascending; parts ordered by their
                                        // lowest camera
  std::vector<int> partOf;              // per camera: its part
};

// Splits the cameras of `graph` into parts of at most maxPartSize cameras (at least 2):
// connected components in order of their lowest camera, consecutive components that fit
// together gathered into one part, and a component larger than maxPartSize cut by METIS
// into ceil(size / maxPartSize) pieces, any piece still too large cut again. A component
// that fits is never cut. Uses a fixed METIS seed and no threads: the same graph always
// gives the same parts. With maxPartSize >= n there is one part (none for n = 0).
Partition partitionCameras(const CovisibilityGraph& graph, int maxPartSize);

// ---- clustering one part -----------------------------------------------------

// One part, self-contained: the cameras of the part and the points they see, with
// indices local to the part. Local order follows the run's order (cameras and points
// ascending by their index in the scene), so the similarities come out bit for bit as
// in the whole scene's matrix.
struct PartInput {
  int part = 0;                 // the part's number in the run
  std::vector<int> cameraIds;   // per local camera: its index in the scene, ascending
  std::vector<Camera> cameras;  // only C and `points` (local point indices) are used
  std::vector<Point3D> points;  // only x, y, z are used
  std::vector<int> pointIds;    // per local point: its index in the scene, ascending
  int sceneCamera0 = -1;        // local index of the scene's camera 0, -1 when not in the part
  // The run's budget (ClusterBudget), its costs per local camera; budgetLimit 0: none.
  std::vector<std::uint64_t> cost, peak;
  std::uint64_t budgetFixed = 0;
  std::uint64_t budgetLimit = 0;
};

// The cameras `cameraIds` (ascending, each a camera of `cameras`) of the scene as one part,
// with their costs under `budget` (indexed by scene camera) when one is given.
PartInput makePartInput(const std::vector<Camera>& cameras, const std::vector<Point3D>& points,
                        const std::vector<int>& cameraIds, int part,
                        const ClusterBudget* budget = nullptr);

// The settings of a part's clustering: those of the whole run, whole, so that every
// promise of the clustering settings (the cap included) holds inside a part.
struct PartOptions {
  ClusteringOptions clustering;  // its threads: those of this part's similarity and
                                 // extraction; any value gives the same result. Its
                                 // budget is by scene camera, for makePartInput;
                                 // clusterPart takes the part's costs from the part.
  SimilarityMode similarity = SimilarityMode::Union;

  // Throws InternalError naming the first setting out of its bounds.
  void check() const;
};

// Another cluster of the part that an overlap camera could join: the most similar of its
// cameras to the overlap camera.
struct ClusterCandidate {
  int cluster = 0;          // local cluster
  double similarity = 0.0;  // the largest similarity of the overlap camera to its cameras
  int camera = 0;           // local camera of that similarity, the lowest on a tie
};

// A part's clusters in local indices.
struct PartClustering {
  std::vector<int> labels;                 // per local camera: its local base cluster
  std::vector<std::vector<int>> members;   // per local cluster: its base members, ascending
  std::vector<std::vector<int>> overlaps;  // per local cluster: overlap cameras, choice order
  // Per local cluster, parallel to `overlaps`: every other cluster of the part, most
  // similar first (ties: lower cluster first).
  std::vector<std::vector<std::vector<ClusterCandidate>>> candidates;
};

// Clusters one part as the whole run clusters all cameras: dominant sets until fewer than
// minSize cameras remain, the rest attached to their most similar camera's cluster (under
// the cap as clusterCameras attaches them, clusters for cameras left without room appended),
// overlap cameras chosen inside each cluster (never the scene's camera 0). When no cluster
// can be extracted the part's cameras form one cluster. The overlap cameras are not placed
// here: that needs the neighbouring parts (placeOverlapCameras below). Needs nothing but
// its arguments; the result does not depend on options.clustering.threads.
// How far it has come goes to `counters` when given, for a display elsewhere.
struct PartCounters {
  StageCounter similarity;  // the part's similarity: as buildSimilarityMatrix counts it
  StageCounter extraction;  // the cameras placed by the extraction, of all the part's
};
PartClustering clusterPart(const PartInput& part, const PartOptions& options,
                           PartCounters* counters = nullptr);

// ---- the whole run -------------------------------------------------------------

// Gathers the parts' clusterings (parts[p] the result of clusterPart on part p of
// `partition`) into one numbering, part by part: members are base members only,
// overlaps the cameras each cluster chose, partOf that of `partition`.
Clusters combineParts(const Partition& partition, const std::vector<PartClustering>& parts);

// Adds every overlap camera to the cluster of its most similar camera outside its own
// cluster, among the cameras of its own part (the part's candidates) and the cameras of
// other parts that share a point with it (`graph`), whose similarities are computed here
// with the arithmetic of the whole matrix; equal similarities go to the lower cluster.
// cap > 0: a cluster that already holds cap cameras takes no more; the camera goes to its
// next most similar cluster with room (counted in overlapsMoved), or nowhere (counted in
// overlapsUnplaced). cap = 0: no limit. A budget bounds the clusters' cost the same way.
// Overlap cameras are placed in cluster order, then choice
// order. With a single cluster nothing is placed. Uses up to `threads` threads; the result does not
// depend on it.
void placeOverlapCameras(Clusters& clustering, const Partition& partition,
                         const std::vector<PartClustering>& parts, const CovisibilityGraph& graph,
                         const std::vector<Camera>& cameras, const std::vector<Point3D>& points,
                         SimilarityMode mode, int cap, int threads,
                         const ClusterBudget* budget = nullptr);

}  // namespace korvane
