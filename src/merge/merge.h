#pragma once

// Module merge (korvane-merge): one dense cloud from the clouds pmvs2 wrote for
// korvane's clusters. The workspace's cluster files say which cameras each
// cluster has and shares (workspace.h); the clouds and patches are read whole into one array
// (ply.h, patch.h); a spatial hash grid finds, cluster by cluster, the points
// that repeat a kept point of an earlier cluster at a seam; the kept points go
// out as one binary or ASCII PLY. It depends on util/ only: it reads korvane's
// and pmvs2's files, never scene/, similarity/, clustering/, pmvs/ or report/.

#include <cstdint>
#include <string>
#include <vector>

#include "merge/ply.h"

namespace korvane::merge {

// The spatial radius is this many times the clouds' median point spacing unless
// -radius sets it. Two clusters' reconstructions of one surface sit about a
// spacing apart; points of the same surface much further apart are not duplicates.
constexpr double kRadiusPerSpacing = 1.5;

struct MergeOptions {
  std::string bundlePath;     // "-i": korvane's bundle file; the clusters' files are beside it
  std::string outputPath;     // "-o": empty means models/merged.ply beside the bundle file
  double radius = 0;          // "-radius": duplicate distance; 0 means from the data
  int threads = 0;            // "-threads": at least 1; 0 means all hardware threads
  bool ascii = false;         // "-ascii": write the merged cloud as text
  bool allowMissing = false;  // "-allow-missing": merge the clouds that exist

  // Throws Error for a missing bundle path, a negative or non-finite radius or a
  // negative thread count.
  void check() const;
};

// The clouds of every cluster in cluster order, one contiguous range each.
struct Clouds {
  std::vector<CloudPoint> points;
  std::vector<std::uint64_t> begin;  // cluster c holds points [begin[c], begin[c + 1])
  // Per point, a bit per overlap camera of its cluster (position mod 64) that its
  // patch lists; empty when no cluster has patches.
  std::vector<std::uint64_t> masks;
  std::vector<bool> hasPatches;                  // per cluster
  std::vector<std::vector<int>> overlapCameras;  // per cluster, ascending global numbers
};

// The median distance from a point to the nearest other point of its own cluster,
// over up to 1000 evenly spread points of each cluster with two or more points
// (0 when there are none). The same for every thread count.
double medianSpacing(const Clouds& clouds, int threads);

// Which points are duplicates: a point of cluster c is one when a point p of an
// earlier cluster a, not itself a duplicate, lies within `radius`, the two normals
// are at most 90 degrees apart, clusters a and c share a camera, and, when both
// clusters have patches, both patches list a camera the two clusters share.
// Points of one cluster are never compared with each other, so a point that only
// one cluster reconstructs stays. Returns one flag per point (1: duplicate); the
// same for every thread count.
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
// all; prints nothing. Throws Error for missing clouds (unless allowed),
// malformed files and failed writes.
MergeReport runMerge(const MergeOptions& options);

}  // namespace korvane::merge
