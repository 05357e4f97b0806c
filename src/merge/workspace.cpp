/*
 * Rebuilds the description of a finished clustering run from the files in its folder. Both loaders
 * first read the clusters through readClusters, then walk them in order to find each one's cloud,
 * patches, times and stamp. The loaders differ in where the cameras come from: one keeps the
 * numbers in the clustering file and reads the overlaps from files, the other takes image ids from
 * the dense models and works out the overlaps itself. Cluster order in the clustering file matters
 * throughout, as the index forms the names of the other files.
 */
#include "merge/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>

#include "merge/input.h"
#include "util/error.h"
#include "util/output_names.h"

namespace korvane::merge {
namespace {

// Each non-blank row becomes one cluster, and a column's index is the camera number: "0 0 1 1 1"
// gives cameras 2, 3 and 4. Blank lines are skipped but still counted, so the line numbers in
// errors match the file.
void readMembership(const std::string& path, Workspace& ws) {
  InputFile file = openInput(path);
  std::string_view line;
  std::vector<std::string_view> words;
  std::uint64_t lineNo = 0;
  std::size_t columns = 0;
  while (readLine(file, line)) {
    ++lineNo;
    splitWords(line, words);
    if (words.empty()) continue;
    // korvane writes an empty matrix as its size alone.
    if (words[0].starts_with("[matrix")) {
      // Rows followed by a size line contradict each other. With the size line alone, the function
      // returns with no clusters and cameraCount still 0, whatever the size says.
      if (!ws.clusters.empty())
        throw Error(file.path + ": line " + std::to_string(lineNo) +
                    ": a size line after the rows");
      return;
    }
    // The first row sets the width, as there is nothing to compare it with; later rows must match
    // it.
    if (!ws.clusters.empty() && words.size() != columns)
      throw Error(file.path + ": line " + std::to_string(lineNo) + ": " +
                  std::to_string(words.size()) + " columns, the lines before have " +
                  std::to_string(columns));
    columns = words.size();
    ClusterFiles cluster;
    for (std::size_t q = 0; q < words.size(); ++q) {
      if (words[q] == "1")
        cluster.cameras.push_back(static_cast<int>(q));
      else if (words[q] != "0")
        throw Error(file.path + ": line " + std::to_string(lineNo) + ": expected 0 or 1, found " +
                    quoted(words[q]));
    }
    ws.clusters.push_back(std::move(cluster));
  }
  if (columns > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw Error(file.path + ": too many columns");
  ws.cameraCount = static_cast<int>(columns);
}

// The member lists korvane writes in place of a matrix too large for a file: one line
// per cluster, its camera numbers ascending.
void readMemberLists(const std::string& path, Workspace& ws) {
  InputFile file = openInput(path);
  std::string_view line;
  std::vector<std::string_view> words;
  std::uint64_t lineNo = 0;
  int cameras = 0;
  while (readLine(file, line)) {
    ++lineNo;
    splitWords(line, words);
    // Unlike in the matrix, a blank line here is not skipped: it yields a cluster without cameras,
    // which keeps later clusters at their own index.
    ClusterFiles cluster;
    for (std::string_view w : words) {
      int camera = 0;
      const auto res = std::from_chars(w.data(), w.data() + w.size(), camera);
      // The whole word must be a number, so "3x" fails. The largest int is refused too, because
      // `camera + 1` below would overflow.
      if (res.ec != std::errc() || res.ptr != w.data() + w.size() || camera < 0 ||
          camera == std::numeric_limits<int>::max())
        throw Error(file.path + ": line " + std::to_string(lineNo) +
                    ": expected a camera number, found " + quoted(w));
      // Equal numbers fail as well, so a camera cannot appear twice in a cluster.
      if (!cluster.cameras.empty() && camera <= cluster.cameras.back())
        throw Error(file.path + ": line " + std::to_string(lineNo) + ": camera " + std::string(w) +
                    " after camera " + std::to_string(cluster.cameras.back()) +
                    " (the numbers must ascend)");
      cluster.cameras.push_back(camera);
      cameras = std::max(cameras, camera + 1);
    }
    ws.clusters.push_back(std::move(cluster));
  }
  // This is the highest number listed plus one, so "0 1 2" and "2 3 4" give 5. Cameras above the
  // last listed one leave no trace here, whereas a matrix shows them as columns of zeros.
  ws.cameraCount = cameras;
}

// Turns positions within the cluster into global camera numbers, so `cluster.cameras` must be
// filled before the call. For cameras {2, 3, 4}, position 0 stands for camera 2.
void readOverlaps(const std::string& path, ClusterFiles& cluster) {
  InputFile file = openInput(path);
  std::string_view line;
  std::vector<std::string_view> words;
  std::uint64_t lineNo = 0;
  while (readLine(file, line)) {
    ++lineNo;
    splitWords(line, words);
    for (std::string_view w : words) {
      std::size_t position = 0;
      const auto res = std::from_chars(w.data(), w.data() + w.size(), position);
      if (res.ec != std::errc() || res.ptr != w.data() + w.size())
        throw Error(file.path + ": line " + std::to_string(lineNo) +
                    ": expected a position, found " + quoted(w));
      if (position >= cluster.cameras.size())
        throw Error(file.path + ": line " + std::to_string(lineNo) + ": position " +
                    std::string(w) + " out of range (the cluster holds " +
                    std::to_string(cluster.cameras.size()) + " cameras)");
      cluster.overlapCameras.push_back(cluster.cameras[position]);
    }
  }
  // The file may list positions in any order or repeatedly; sorting first makes duplicates
  // adjacent, which std::unique needs.
  std::sort(cluster.overlapCameras.begin(), cluster.overlapCameras.end());
  cluster.overlapCameras.erase(
      std::unique(cluster.overlapCameras.begin(), cluster.overlapCameras.end()),
      cluster.overlapCameras.end());
}

// The first word after `label` on a line that starts with it; empty when the file
// or the line is missing.
std::string labelledWord(const std::string& path, std::string_view label) {
  if (!fileExists(path)) return "";
  InputFile file = openInput(path);
  std::string_view line;
  std::vector<std::string_view> words;
  while (readLine(file, line)) {
    if (!line.starts_with(label)) continue;
    splitWords(line.substr(label.size()), words);
    // The first matching line decides, even when no word follows the label; later matches are not
    // looked at.
    return words.empty() ? "" : std::string(words[0]);
  }
  return "";
}

// The clusters from clusters_matrix.txt, or from clusters_members.txt where a run
// wrote that instead (it writes one of the two and removes the other). Returns the
// path read.
std::string readClusters(Workspace& ws) {
  // The matrix wins if both files exist. If neither does, the matrix reader runs and its error
  // names the matrix file.
  if (!fileExists(ws.dir + kClustersMatrixName) && fileExists(ws.dir + kClusterMembersName)) {
    readMemberLists(ws.dir + kClusterMembersName, ws);
    return ws.dir + kClusterMembersName;
  }
  readMembership(ws.dir + kClustersMatrixName, ws);
  return ws.dir + kClustersMatrixName;
}

}  // namespace

std::int64_t modificationTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // Widening the seconds before multiplying keeps the product in 64 bits even where the platform's
  // field is narrower.
  return std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

std::string folderOf(const std::string& bundlePath) {
  const std::size_t slash = bundlePath.rfind('/');
  // The slash stays, so a file name can be appended directly. A bare name gives an empty folder,
  // and the paths built from it are relative to the working directory.
  return slash == std::string::npos ? "" : bundlePath.substr(0, slash + 1);
}

Workspace loadWorkspace(const std::string& bundlePath) {
  openInput(bundlePath);  // only its presence matters: the clusters' files say the rest
  Workspace ws;
  ws.dir = folderOf(bundlePath);
  const std::string clustering = readClusters(ws);
  ws.clusteringName = clustering.substr(ws.dir.size());
  ws.clusteringTime = modificationTime(clustering);
  ws.stamp = labelledWord(ws.dir + kSummaryName, "run stamp ");
  for (std::size_t i = 0; i < ws.clusters.size(); ++i) {
    ClusterFiles& cluster = ws.clusters[i];
    // Runs for each cluster, with or without a cloud, and relies on the cameras that readClusters
    // has stored.
    readOverlaps(ws.dir + clusterOverlapsName(i), cluster);
    // pmvs2 names its results after the option file it ran on.
    cluster.plyPath = ws.dir + "models/" + optionFileName(i) + ".ply";
    cluster.patchPath = ws.dir + "models/" + optionFileName(i) + ".patch";
    cluster.hasCloud = fileExists(cluster.plyPath);
    cluster.hasPatches = cluster.hasCloud && fileExists(cluster.patchPath);
    if (cluster.hasCloud) {
      cluster.cloudTime = modificationTime(cluster.plyPath);
      cluster.cloudStamp = labelledWord(ws.dir + "models/" + optionFileName(i) + ".stamp", "");
    }
  }
  return ws;
}

Workspace loadColmapWorkspace(const std::string& dir) {
  Workspace ws;
  // An empty `dir` stays empty: adding "/" to it would point at the root folder.
  ws.dir = dir.empty() || dir.back() == '/' ? dir : dir + "/";
  ws.colmap = true;
  const std::string clustering = readClusters(ws);
  ws.clusteringName = clustering.substr(ws.dir.size());
  ws.clusteringTime = modificationTime(clustering);
  ws.stamp = labelledWord(ws.dir + kSummaryName, "run stamp ");
  // Sized up front so that denseModels[i] belongs to clusters[i]; a cluster without a cloud keeps
  // a default model.
  ws.denseModels.resize(ws.clusters.size());
  std::map<std::uint32_t, int> holders;  // image id -> clusters whose model holds it
  for (std::size_t i = 0; i < ws.clusters.size(); ++i) {
    ClusterFiles& cluster = ws.clusters[i];
    cluster.cameras.clear();  // image ids from the cluster's model below, not matrix columns
    const std::string dense = ws.dir + colmapDenseFolderName(i) + "/";
    cluster.plyPath = dense + "fused.ply";
    cluster.patchPath = dense + "fused.ply.vis";
    cluster.hasCloud = fileExists(cluster.plyPath);
    cluster.hasPatches = cluster.hasCloud && fileExists(cluster.patchPath);
    if (!cluster.hasCloud) continue;
    cluster.cloudTime = modificationTime(cluster.plyPath);
    cluster.cloudStamp = labelledWord(cluster.plyPath + ".stamp", "");
    ws.denseModels[i] = readDenseModel(dense + "sparse/");
    // Sorts a copy, because the model's own image order is what the .vis file's numbers refer to.
    std::vector<std::uint32_t> ids = ws.denseModels[i].imageIds;
    std::sort(ids.begin(), ids.end());
    // Each id is kept once per cluster, so `holders` counts clusters and not repeated entries in
    // one model.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    for (std::uint32_t id : ids) ++holders[id];
    cluster.cameras.assign(ids.begin(), ids.end());
  }
  std::uint32_t largest = 0;
  for (const auto& [id, count] : holders) largest = std::max(largest, id);
  // Ids were already stored as int above, and this check guarantees that they fit. It also leaves
  // room for the `+ 1` below: 2147483646 passes, 2147483647 does not.
  if (largest >= static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
    throw Error(printable(ws.dir) + ": image id " + std::to_string(largest) + " too large");
  ws.cameraCount = holders.empty() ? 0 : static_cast<int>(largest) + 1;
  // Needs a second pass, since an id's count is final only after all models are read. With models
  // {1, 2, 3} and {3, 4}, id 3 has count 2 and becomes an overlap camera of both. Ascending
  // cameras give ascending overlaps.
  for (ClusterFiles& cluster : ws.clusters) {
    for (int id : cluster.cameras)
      if (holders[static_cast<std::uint32_t>(id)] > 1) cluster.overlapCameras.push_back(id);
  }
  return ws;
}

}  // namespace korvane::merge
