#include "pmvs/cluster_writers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "util/error.h"
#include "util/format.h"
#include "util/output_file.h"
#include "util/parallel.h"

namespace korvane {
namespace {

// Large enough that a cluster bundle reaches the file in few writes, small enough
// that a very large cluster never holds its whole text in memory.
constexpr std::size_t kChunkSize = std::size_t{1} << 18;

void flushChunk(OutputFile& file, std::string& text) {
  if (text.size() < kChunkSize) return;
  writeOutput(file, text);
  text.clear();
}

void appendUnsigned(std::string& out, arma::uword value) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, res.ptr);
}

// Every cluster's members in ascending camera order, and every camera's number
// of clusters, from one pass over the matrix in its storage order.
struct Membership {
  std::vector<std::vector<int>> members;
  std::vector<arma::uword> columnSums;
};

Membership readMembership(const arma::umat& clusters) {
  Membership result;
  result.members.resize(clusters.n_rows);
  result.columnSums.assign(clusters.n_cols, 0);
  for (arma::uword q = 0; q < clusters.n_cols; ++q) {
    const arma::uword* column = clusters.colptr(q);
    arma::uword sum = 0;
    for (arma::uword r = 0; r < clusters.n_rows; ++r) {
      sum += column[r];
      if (column[r] > 0) result.members[r].push_back(static_cast<int>(q));
    }
    result.columnSums[q] = sum;
  }
  return result;
}

// Working arrays of one cluster writer. `counts` and `localPos` are back to all
// 0 and all -1 whenever a cluster is done, so that each cluster pays only for
// the entries its members touch.
struct Scratch {
  std::vector<std::uint8_t> counts;  // per point: observations by the current members, up to 2
  std::vector<int> localPos;         // per camera: position in the current cluster, or -1
  std::vector<int> touched;          // points whose count is not 0
  std::string text;
};

// Hands each running cluster writer a scratch of its own; at most one per thread
// is ever created.
struct ScratchPool {
  std::size_t nPoints = 0, nCameras = 0;
  std::mutex mutex;
  std::vector<std::unique_ptr<Scratch>> free;

  std::unique_ptr<Scratch> acquire() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!free.empty()) {
        std::unique_ptr<Scratch> s = std::move(free.back());
        free.pop_back();
        return s;
      }
    }
    auto s = std::make_unique<Scratch>();
    s->counts.assign(nPoints, 0);
    s->localPos.assign(nCameras, -1);
    return s;
  }

  // Only a scratch whose cluster finished comes back; one left dirty by an
  // exception is dropped.
  void release(std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> lock(mutex);
    free.push_back(std::move(s));
  }
};

void appendFloat(std::string& out, float value, char after) {
  appendGeneral(out, value);
  out.push_back(after);
}

void appendCamera(std::string& out, const Camera& camera) {
  appendFloat(out, camera.focal, ' ');
  appendFloat(out, camera.k1, ' ');
  appendFloat(out, camera.k2, '\n');
  for (int row = 0; row < 3; ++row) {
    for (int e = 0; e < 3; ++e) appendFloat(out, camera.R[3 * row + e], ' ');
    out.push_back('\n');
  }
  appendFloat(out, camera.T[0], ' ');
  appendFloat(out, camera.T[1], ' ');
  appendFloat(out, camera.T[2], '\n');
}

// Appends the point with only the views by members, each naming its camera by
// the camera's position in the cluster.
void appendPoint(std::string& out, const Point3D& point, const std::vector<int>& localPos) {
  auto local = [&](const View& view) {
    return view.camera >= 0 && static_cast<std::size_t>(view.camera) < localPos.size()
               ? localPos[view.camera]
               : -1;
  };
  int written = 0;
  for (const View& view : point.views) written += local(view) >= 0;
  appendFloat(out, point.x, ' ');
  appendFloat(out, point.y, ' ');
  appendFloat(out, point.z, ' ');
  for (int value : {point.r, point.g, point.b, written}) {
    appendInt(out, value);
    out.push_back(' ');
  }
  for (const View& view : point.views) {
    const int j = local(view);
    if (j < 0) continue;
    appendInt(out, j);
    out.push_back(' ');
    appendInt(out, view.key);
    out.push_back(' ');
    appendFloat(out, view.x, ' ');
    appendFloat(out, view.y, ' ');
  }
  out.push_back('\n');
}

std::string clusterName(const std::string& outputDir, const char* stem, std::size_t i,
                        const char* extension) {
  std::string name = outputDir + stem;
  appendUnsigned(name, i);
  name += extension;
  return name;
}

void writeCluster(std::size_t i, const std::vector<int>& members, const Membership& membership,
                  const std::vector<Camera>& cameras, const std::vector<Point3D>& points,
                  const std::string& outputDir, Scratch& s) {
  for (std::size_t j = 0; j < members.size(); ++j) s.localPos[members[j]] = static_cast<int>(j);

  // Points in time proportional to the members' observations: count (only "at
  // least twice" matters, so a byte per point will do), then keep the touched
  // points seen at least twice.
  s.touched.clear();
  for (int q : members) {
    for (int p : cameras[q].points) {
      if (p < 0 || static_cast<std::size_t>(p) >= points.size())
        throw Error("camera " + std::to_string(q) + " observes point " + std::to_string(p) +
                    ", which the scene does not hold");
      std::uint8_t& count = s.counts[p];
      if (count == 0) s.touched.push_back(p);
      if (count < 2) ++count;
    }
  }
  std::size_t selected = 0;
  for (int p : s.touched) {
    if (s.counts[p] > 1) s.touched[selected++] = p;
    s.counts[p] = 0;
  }
  s.touched.resize(selected);
  std::sort(s.touched.begin(), s.touched.end());

  OutputFile bundle = createOutput(clusterName(outputDir, "bundler_cluster", i, ".rd.out"));
  std::string& text = s.text;
  text.assign("# Bundle file v0.3\n");
  appendUnsigned(text, members.size());
  text.push_back(' ');
  appendUnsigned(text, s.touched.size());
  text.push_back('\n');
  for (int q : members) {
    appendCamera(text, cameras[q]);
    flushChunk(bundle, text);
  }
  for (int p : s.touched) {
    appendPoint(text, points[p], s.localPos);
    flushChunk(bundle, text);
  }
  writeOutput(bundle, text);
  commitOutput(bundle);

  text.clear();
  for (int q : members) {
    text += cameras[q].name;
    text.push_back('\n');
  }
  writeWholeOutput(clusterName(outputDir, "list_cluster", i, ".txt"), text);

  text.clear();
  for (std::size_t j = 0; j < members.size(); ++j) {
    if (membership.columnSums[members[j]] > 1) {
      appendUnsigned(text, j);
      text.push_back('\n');
    }
  }
  writeWholeOutput(clusterName(outputDir, "overlaps_indices_cluster", i, ".txt"), text);

  for (int q : members) s.localPos[q] = -1;
}

bool needsNoQuoting(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellWord(const std::string& prefix) {
  if (prefix.empty()) return "./";
  if (std::all_of(prefix.begin(), prefix.end(), needsNoQuoting)) return prefix;
  std::string quoted = "'";
  for (char c : prefix) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

void writeClustersMatrix(const arma::umat& clusters, const std::string& outputDir) {
  OutputFile file = createOutput(outputDir + "clusters_matrix.txt");
  std::string line;
  if (clusters.is_empty()) {
    line = "[matrix size: ";
    appendUnsigned(line, clusters.n_rows);
    line.push_back('x');
    appendUnsigned(line, clusters.n_cols);
    line += "]\n";
    writeOutput(file, line);
    commitOutput(file);
    return;
  }
  for (arma::uword r = 0; r < clusters.n_rows; ++r) {
    line.clear();
    for (arma::uword c = 0; c < clusters.n_cols; ++c) {
      if (c > 0) line.push_back(' ');
      appendUnsigned(line, clusters.at(r, c));
    }
    line.push_back('\n');
    writeOutput(file, line);
  }
  commitOutput(file);
}

void writeClusterBundles(const arma::umat& clusters, const std::vector<Camera>& cameras,
                         const std::vector<Point3D>& points, const std::string& outputDir,
                         int threads) {
  if (clusters.n_cols > cameras.size())
    throw Error("the cluster matrix has " + std::to_string(clusters.n_cols) +
                " columns but the scene holds " + std::to_string(cameras.size()) + " cameras");
  const Membership membership = readMembership(clusters);
  ScratchPool pool;
  pool.nPoints = points.size();
  pool.nCameras = cameras.size();
  parallelFor(clusters.n_rows, threads, [&](std::size_t i) {
    std::unique_ptr<Scratch> scratch = pool.acquire();
    writeCluster(i, membership.members[i], membership, cameras, points, outputDir, *scratch);
    pool.release(std::move(scratch));
  });
}

void writePmvsOptionFiles(const arma::umat& clusters, const std::string& outputDir) {
  const Membership membership = readMembership(clusters);
  const std::string prefixWord = shellWord(outputDir);
  std::string script;
  std::string text;
  for (std::size_t i = 0; i < membership.members.size(); ++i) {
    const std::vector<int>& members = membership.members[i];
    text.assign(
        "# Generated by ./pellimor\n"
        "level 1\n"
        "csize 2\n"
        "threshold 0.7\n"
        "wsize 7\n"
        "minImageNum 3\n"
        "CPU 4\n"
        "setEdge 0\n"
        "useBound 0\n"
        "useVisData 0\n"
        "sequence -1\n"
        "maxAngle 10\n"
        "quad 2.0\n"
        "timages ");
    appendUnsigned(text, members.size());
    for (int q : members) {
      text.push_back(' ');
      appendInt(text, q);
    }
    text += "\noimages 0";
    const std::string name = clusterName("", "option-cluster", i, "");
    writeWholeOutput(outputDir + name, text);
    script += "pmvs2 " + prefixWord + " " + name + "\n";
  }
  // An empty script is a new file like any other; only one with commands is executable.
  writeWholeOutput(outputDir + "pmvs-clusters.sh", script, membership.members.empty() ? 0 : 0755);
}

}  // namespace korvane
