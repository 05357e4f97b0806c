#pragma once

// Module merge (korvane-merge): one dense cloud from the clouds pmvs2 wrote for
// korvane's clusters. The workspace's cluster files say which cameras each
// cluster has and shares (workspace.h); the clouds and patches are read whole into one array
// (ply.h, patch.h); a spatial hash grid finds the points that repeat a point of
// another cluster at a seam, and of those the better stays; the kept points go
// out as one binary or ASCII PLY. It depends on util/ only: it reads korvane's
// and pmvs2's files, never scene/, similarity/, clustering/, pmvs/ or report/.

#include <cstdint>
#include <string>
#include <vector>

#include "merge/ply.h"

namespace korvane::merge {

// The spatial radius is this many times the clouds' median point spacing unless
// -radius sets it. Two clusters' reconstructions of one surface interleave at
// about a spacing; a radius of a spacing or more drops points that only the other
// cluster's neighbours stand in for, and the merged cloud then misses detail the
// clusters' clouds held together. Half a spacing removes the repeats only.
constexpr double kRadiusPerSpacing = 0.5;

struct MergeOptions {
  std::string bundlePath;     // "-i": korvane's bundle file; the clusters' files are beside it
  std::string colmapDir;      // "-colmap": korvane's -o folder of a COLMAP model, in place of -i
  std::string outputPath;     // "-o": empty means models/merged.ply beside the bundle file
                              // (-colmap: dense/merged/fused.ply in that folder)
  double radius = 0;          // "-radius": duplicate distance; 0 means from the data
  int threads = 0;            // "-threads": at least 1; 0 means all hardware threads
  bool ascii = false;         // "-ascii": write the merged cloud as text
  bool allowMissing = false;  // "-allow-missing": merge the clouds that exist
  bool allowStale =
      false;  // "-allow-stale": merge clouds older than the clustering or of another run

  // Throws Error for neither or both of the bundle path and the COLMAP folder, a
  // negative or non-finite radius or a negative thread count.
  void check() const;
};

// The clouds of every cluster in cluster order, one contiguous range each.
struct Clouds {
  std::vector<CloudPoint> points;
  std::vector<std::uint64_t> begin;  // cluster c holds points [begin[c], begin[c + 1])
  // Per point, a bit per overlap camera of its cluster (position mod 64) that its
  // patch lists; empty when no cluster has patches.
  std::vector<std::uint64_t> masks;
  // Per point, its patch's images and score; empty when no cluster has patches,
  // and zero for the points of a cluster without them.
  std::vector<PatchRank> ranks;
  std::vector<bool> hasPatches;                  // per cluster
  std::vector<std::vector<int>> overlapCameras;  // per cluster, ascending global numbers
};

// The median distance from a point to the nearest other point of its own cluster,
// over up to 1000 evenly spread points of each cluster with two or more points
// (0 when there are none). The same for every thread count.
double medianSpacing(const Clouds& clouds, int threads);

// Which points are duplicates. Point q repeats point p of another cluster when p
// lies within `radius`, the two normals are at most 90 degrees apart, the two
// clusters' clouds meet (their boxes grown by the radius overlap) and, when both
// clusters have patches and share cameras, both patches list a shared camera.
// Of points that repeat each other the better stays: taken in the order of more
// images in the patch, then higher score, then cluster and point order, a point
// is a duplicate when a point that stayed before it repeats it. Without patches
// the earlier cluster's point stays. Points of one cluster are never compared
// with each other, so a point that only one cluster reconstructs stays. Returns
// one flag per point (1: duplicate); the same for every thread count.
std::vector<std::uint8_t> findDuplicates(const Clouds& clouds, double radius, int threads);

struct MergeReport {
  std::vector<std::uint64_t> read, removed;  // per cluster
  std::vector<bool> missing, patches;        // per cluster
  double radius = 0, spacing = 0;
  bool radiusGiven = false;
  std::uint64_t written = 0;
  std::string outputPath, reportPath;
};

// The lines of the report, each ending in a line feed.
std::string reportText(const MergeReport& report);

// The whole run: finds the workspace, reads every cloud, removes duplicates and
// writes the merged cloud and the report (reportText), both complete or not at
// all; prints nothing. For COLMAP's clusters (-colmap) the clouds are
// dense/cluster_<i>/fused.ply with fused.ply.vis, each point's images count as its
// patch, and the merged cloud (colours named red green blue, as COLMAP names them)
// gets the merged fused.ply.vis beside it and the model of all clusters' images in
// sparse/, which COLMAP's poisson_mesher and delaunay_mesher read. Throws Error for missing clouds
// (unless allowed), clouds older than clusters_matrix.txt or whose runner stamp is not the run
// stamp of clusters_summary.txt (unless allowed), malformed files and failed writes.
MergeReport runMerge(const MergeOptions& options);

}  // namespace korvane::merge
