#include "merge/workspace.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "merge/input.h"
#include "util/error.h"
#include "util/output_names.h"

namespace korvane::merge {
namespace {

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
      if (!ws.clusters.empty())
        throw Error(file.path + ": line " + std::to_string(lineNo) +
                    ": a size line after the rows");
      return;
    }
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
    ClusterFiles cluster;
    for (std::string_view w : words) {
      int camera = 0;
      const auto res = std::from_chars(w.data(), w.data() + w.size(), camera);
      if (res.ec != std::errc() || res.ptr != w.data() + w.size() || camera < 0 ||
          camera == std::numeric_limits<int>::max())
        throw Error(file.path + ": line " + std::to_string(lineNo) +
                    ": expected a camera number, found " + quoted(w));
      if (!cluster.cameras.empty() && camera <= cluster.cameras.back())
        throw Error(file.path + ": line " + std::to_string(lineNo) + ": camera " + std::string(w) +
                    " after camera " + std::to_string(cluster.cameras.back()) +
                    " (the numbers must ascend)");
      cluster.cameras.push_back(camera);
      cameras = std::max(cameras, camera + 1);
    }
    ws.clusters.push_back(std::move(cluster));
  }
  ws.cameraCount = cameras;
}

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
  std::sort(cluster.overlapCameras.begin(), cluster.overlapCameras.end());
  cluster.overlapCameras.erase(
      std::unique(cluster.overlapCameras.begin(), cluster.overlapCameras.end()),
      cluster.overlapCameras.end());
}

}  // namespace

std::string folderOf(const std::string& bundlePath) {
  const std::size_t slash = bundlePath.rfind('/');
  return slash == std::string::npos ? "" : bundlePath.substr(0, slash + 1);
}

Workspace loadWorkspace(const std::string& bundlePath) {
  openInput(bundlePath);  // only its presence matters: the clusters' files say the rest
  Workspace ws;
  ws.dir = folderOf(bundlePath);
  // A run writes one of the two and removes the other.
  if (!fileExists(ws.dir + kClustersMatrixName) && fileExists(ws.dir + kClusterMembersName))
    readMemberLists(ws.dir + kClusterMembersName, ws);
  else
    readMembership(ws.dir + kClustersMatrixName, ws);
  for (std::size_t i = 0; i < ws.clusters.size(); ++i) {
    ClusterFiles& cluster = ws.clusters[i];
    readOverlaps(ws.dir + clusterOverlapsName(i), cluster);
    // pmvs2 names its results after the option file it ran on.
    cluster.plyPath = ws.dir + "models/" + optionFileName(i) + ".ply";
    cluster.patchPath = ws.dir + "models/" + optionFileName(i) + ".patch";
    cluster.hasCloud = fileExists(cluster.plyPath);
    cluster.hasPatches = cluster.hasCloud && fileExists(cluster.patchPath);
  }
  return ws;
}

}  // namespace korvane::merge
