/*
 * Merges the point clouds of a workspace's clusters into one cloud without duplicates and writes a
 * text report beside it. runMerge checks the options and the workspace, creates the outputs, reads
 * the headers and then the points into one array, marks duplicates, writes the kept points and
 * commits. The begin offsets of Clouds tie a cluster to its slice of the points, masks, ranks and
 * duplicate flags, so they must not change once the headers are read. reportText turns the
 * gathered figures into the report. In COLMAP mode a visibility file and a model are written as
 * well.
 */
#include "merge/merge.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "merge/colmap_dense.h"
#include "merge/grid.h"
#include "merge/input.h"
#include "merge/patch.h"
#include "merge/workspace.h"
#include "util/commit_journal.h"
#include "util/error.h"
#include "util/format.h"
#include "util/input_guard.h"
#include "util/memory.h"
#include "util/output_file.h"
#include "util/output_names.h"
#include "util/parallel.h"

namespace korvane::merge {
namespace {

// Joins with commas and a final "and": 1, 4, 7 gives "1, 4 and 7", and a single cluster gives just
// its number.
std::string clusterList(const std::vector<std::size_t>& clusters) {
  std::string text;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    if (i > 0) text += i + 1 == clusters.size() ? " and " : ", ";
    text += std::to_string(clusters[i]);
  }
  return text;
}

// Only a dot inside the file name counts: out/a.ply gives out/a.txt, while out.d/cloud gives
// out.d/cloud.txt. In out/.ply the dot starts the name, so the result is out/.ply.txt.
std::string replaceExtension(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1))
    return path.substr(0, dot) + ".txt";
  return path + ".txt";
}

}  // namespace

void MergeOptions::check() const {
  if (bundlePath.empty() && colmapDir.empty())
    throw Error(
        "no bundle file given (use -i bundle.rd.out, or -colmap DIR for COLMAP's clusters)");
  if (!bundlePath.empty() && !colmapDir.empty()) throw Error("-i and -colmap: give one of them");
  // Written as a negated comparison so that NaN, which compares false, is refused too. A radius of
  // 0 passes and asks runMerge to derive one.
  if (!(radius >= 0) || !std::isfinite(radius))
    throw Error("-radius: " + std::to_string(radius) + " is not a distance of 0 or more");
  if (threads < 0) throw Error("-threads: " + std::to_string(threads) + " is below 1");
}

std::string reportText(const MergeReport& report) {
  std::string text;
  std::uint64_t read = 0, removed = 0;
  std::size_t clouds = 0, withPatches = 0;
  std::vector<std::size_t> missing;
  for (std::size_t c = 0; c < report.read.size(); ++c) {
    read += report.read[c];
    removed += report.removed[c];
    if (report.missing[c])
      missing.push_back(c);
    else
      ++clouds;
    if (report.patches[c]) ++withPatches;
  }
  text += "clusters         " + std::to_string(report.read.size()) + " (" + std::to_string(clouds) +
          " clouds, " + std::to_string(withPatches) + " with patches; missing: " +
          (missing.empty() ? std::string("none") : clusterList(missing)) + ")\n";
  text += "radius           ";
  appendGeneral(text, report.radius);
  if (report.radiusGiven) {
    text += " (-radius)\n";
  } else {
    text += " (";
    appendGeneral(text, kRadiusPerSpacing);
    text += " x the median point spacing ";
    appendGeneral(text, report.spacing);
    text += ")\n";
  }
  for (std::size_t c = 0; c < report.read.size(); ++c) {
    std::string line = "cluster " + std::to_string(c);
    padField(line, 0, 17);
    if (report.missing[c]) {
      line += "missing\n";
    } else {
      line += std::to_string(report.read[c]) + " points read, " +
              std::to_string(report.removed[c]) + " duplicates removed\n";
    }
    text += line;
  }
  text += "points read      " + std::to_string(read) + "\n";
  text += "duplicates       " + std::to_string(removed) + " removed\n";
  text += "points written   " + std::to_string(report.written) + " to " + report.outputPath + "\n";
  return text;
}

// Refuses bad input by throwing Error. The cheap checks come first, before output files are
// created and before the long read, and the caller gets back the same figures that went into the
// report file.
MergeReport runMerge(const MergeOptions& options) {
  options.check();
  const int threads = threadCount(options.threads);
  const bool colmap = !options.colmapDir.empty();
  const Workspace ws =
      colmap ? loadColmapWorkspace(options.colmapDir) : loadWorkspace(options.bundlePath);
  const std::size_t k = ws.clusters.size();
  const std::string models = ws.dir + (colmap ? "dense/" : "models/");
  // A cloud's name as the messages give it.
  const auto cloudName = [&](std::size_t c) {
    // Drops six characters, as many as the dense/ that models already ends in.
    return colmap ? colmapDenseFolderName(c).substr(6) + "/fused.ply" : optionFileName(c) + ".ply";
  };
  const char* const program = colmap ? "COLMAP" : "pmvs2";
  if (k == 0) throw Error(printable(ws.dir + kClustersMatrixName) + ": no clusters to merge");

  std::vector<std::size_t> missing;
  for (std::size_t c = 0; c < k; ++c)
    if (!ws.clusters[c].hasCloud) missing.push_back(c);
  if (!missing.empty() && (!options.allowMissing || missing.size() == k)) {
    std::string names;
    for (std::size_t c : missing) names += (names.empty() ? "" : ", ") + cloudName(c);
    throw Error(printable(models) + ": " +
                (missing.size() == k ? std::string("no cluster has a cloud")
                                     : std::string("no cloud for ") +
                                           (missing.size() == 1 ? "cluster " : "clusters ") +
                                           clusterList(missing)) +
                " (" + names + "; " + program + " failed or has not run" +
                (missing.size() == k ? ")" : "; -allow-missing merges the others)"));
  }

  if (!options.allowStale) {
    std::string stale;
    std::size_t count = 0;
    for (std::size_t c = 0; c < k; ++c) {
      const ClusterFiles& cluster = ws.clusters[c];
      if (!cluster.hasCloud) continue;
      std::string why;
      // A cloud stamped with this clustering's stamp belongs to it whatever its age: a
      // rerun over the same input and options rewrites the cluster files but not the clouds.
      const bool stampMatches = !ws.stamp.empty() && cluster.cloudStamp == ws.stamp;
      // A cloud without a stamp is judged by time alone, and one with the same time as the
      // clustering passes. A different stamp is refused even on a newer cloud, and a cloud that
      // fails both tests gets both reasons in the message.
      if (!stampMatches && cluster.cloudTime < ws.clusteringTime)
        why = "older than " + ws.clusteringName;
      if (!ws.stamp.empty() && !cluster.cloudStamp.empty() && cluster.cloudStamp != ws.stamp)
        why += (why.empty() ? "" : ", ") + std::string("run stamp ") +
               merge::quoted(cluster.cloudStamp);
      if (why.empty()) continue;
      stale += (stale.empty() ? "" : "; ") + cloudName(c) + " (" + why + ")";
      ++count;
    }
    if (count > 0)
      throw Error(printable(models) + ": " + std::to_string(count) +
                  (count == 1 ? " cloud is" : " clouds are") + " not of this clustering" +
                  (ws.stamp.empty() ? std::string() : " (run stamp " + ws.stamp + ")") + ": " +
                  stale + "; run " + program + " on them again, or -allow-stale merges them");
  }
  if (colmap) {
    for (std::size_t c = 0; c < k; ++c)
      if (ws.clusters[c].hasCloud && !ws.clusters[c].hasPatches)
        throw Error(printable(ws.clusters[c].patchPath) +
                    ": missing; stereo_fusion writes it beside fused.ply, and the merged "
                    "fused.ply.vis needs every cloud's");
  }

  MergeReport report;
  if (options.outputPath.empty())
    report.outputPath = colmap ? models + "merged/fused.ply" : models + "merged.ply";
  else
    report.outputPath = options.outputPath;
  report.reportPath = replaceExtension(report.outputPath);
  if (report.reportPath == report.outputPath) report.reportPath += ".txt";  // -o x.txt
  {
    // The merged cloud and its report replace their names; none may be a file the merge reads.
    std::vector<std::string> inputs{options.bundlePath, ws.dir + kClustersMatrixName,
                                    ws.dir + kClusterMembersName};
    for (std::size_t c = 0; c < k; ++c)
      for (const std::string& path :
           {ws.dir + clusterOverlapsName(c), ws.clusters[c].plyPath, ws.clusters[c].patchPath})
        inputs.push_back(path);
    std::vector<std::string> outputs{report.outputPath, report.reportPath};
    if (colmap) outputs.push_back(report.outputPath + ".vis");
    checkOutputsAreNotInputs(inputs, outputs);
    // The cloud and report go in through a commit journal: one of a killed merge
    // is undone, and its temporaries, as large as the cloud itself, go.
    recoverOutputFolder(folderOf(report.outputPath));
  }
  // COLMAP's meshers read the cloud's folder as a workspace: fused.ply, fused.ply.vis
  // and the model in sparse/ that the .vis numbers its images in.
  const std::string sparseDir = folderOf(report.outputPath) + "sparse/";
  // sparse/ lies in the output folder, so creating it also creates the default dense/merged/
  // before createOutput needs it.
  if (colmap) {
    std::error_code ec;
    std::filesystem::create_directories(sparseDir, ec);
    if (ec) throw Error(printable(sparseDir) + ": cannot create folder: " + ec.message());
  }
  // Created first so that a folder without write permission fails before the long read.
  OutputFile cloudFile = createOutput(report.outputPath);
  OutputFile reportFile = createOutput(report.reportPath);
  OutputFile visFile;
  if (colmap) visFile = createOutput(report.outputPath + ".vis");
  // Per cluster, the image ids of each point's visibility list (COLMAP).
  std::vector<std::vector<std::uint64_t>> visBegin(k);
  std::vector<std::vector<std::uint32_t>> visIds(k);

  std::optional<StageScope> stage;  // for the out-of-memory line
  stage.emplace("reading the clouds");
  // The headers first: they size the one array that holds every point.
  std::vector<PlyHeader> headers(k);
  // A cloud that is no regular file can be read only once, and its header's count
  // may promise more than ever arrives: its vertices are read with the header.
  std::vector<std::vector<CloudPoint>> streamed(k);
  // vector<bool> packs its flags into shared words, so it is filled in the serial loop and only
  // read by the parallel tasks.
  std::vector<bool> isStream(k, false);
  Clouds clouds;
  // begin has k + 1 entries: clouds of 100 and 50 points with a missing cluster between them give
  // 0, 100, 100, 150. A missing cluster is an empty slice, so the loops that count its points
  // simply find none.
  clouds.begin.assign(k + 1, 0);
  clouds.hasPatches.assign(k, false);
  clouds.overlapCameras.resize(k);
  bool anyPatches = false;
  for (std::size_t c = 0; c < k; ++c) {
    const ClusterFiles& cluster = ws.clusters[c];
    clouds.overlapCameras[c] = cluster.overlapCameras;
    std::uint64_t count = 0;
    if (cluster.hasCloud) {
      InputFile file = openInput(cluster.plyPath);
      headers[c] = readPlyHeader(file);
      count = headers[c].vertexCount;
      if (file.stream) {
        isStream[c] = true;
        readPlyVertices(file, headers[c], streamed[c]);
        streamed[c].shrink_to_fit();
      }
      clouds.hasPatches[c] = cluster.hasPatches;
      anyPatches = anyPatches || cluster.hasPatches;
    }
    clouds.begin[c + 1] = clouds.begin[c] + count;
  }
  // Checked before the array is sized. The grid stores point numbers in 32 bits, and 4294967295
  // points use the numbers 0 to 4294967294.
  if (clouds.begin[k] > std::numeric_limits<std::uint32_t>::max())
    throw Error(printable(models) + ": " + std::to_string(clouds.begin[k]) +
                " points in all, more than the 4294967295 a merge holds");
  clouds.points.resize(clouds.begin[k]);
  if (anyPatches) {
    clouds.masks.assign(clouds.begin[k], 0);
    clouds.ranks.assign(clouds.begin[k], PatchRank{});
  }

  // One cluster per task; the first failing cluster in cluster order is reported,
  // whatever the order the threads met the failures in.
  std::vector<std::string> errors(k);
  // Each task writes only its own slices and its own error text, so no lock is needed. Error is
  // caught here because the choice of which one to report waits for all tasks; other exceptions,
  // such as bad_alloc, pass on to parallelFor.
  parallelFor(k, threads, [&](std::size_t c) {
    const ClusterFiles& cluster = ws.clusters[c];
    if (!cluster.hasCloud) return;
    try {
      CloudPoint* out = clouds.points.data() + clouds.begin[c];
      if (isStream[c]) {
        std::copy(streamed[c].begin(), streamed[c].end(), out);
        std::vector<CloudPoint>().swap(streamed[c]);
      } else {
        // The header pass closed the file, so it is opened again and the header's bytes are
        // skipped. A file now shorter than its header has changed since.
        InputFile file = openInput(cluster.plyPath);
        if (!skipBytes(file, headers[c].headerBytes))
          throw Error(file.path + ": the file changed while it was read");
        readPlyVertices(file, headers[c], out);
      }
      if (cluster.hasPatches && colmap) {
        InputFile vis = openInput(cluster.patchPath);
        readVisibility(vis, headers[c].vertexCount, ws.denseModels[c], cluster.overlapCameras,
                       visBegin[c], visIds[c], clouds.masks.data() + clouds.begin[c],
                       clouds.ranks.data() + clouds.begin[c]);
      } else if (cluster.hasPatches) {
        InputFile patches = openInput(cluster.patchPath);
        const std::uint64_t lines =
            readPatchHeader(patches, headers[c].vertexCount, cluster.plyPath);
        readPatches(patches, lines, headers[c].vertexCount, out, cluster.overlapCameras,
                    ws.cameraCount, clouds.masks.data() + clouds.begin[c],
                    clouds.ranks.data() + clouds.begin[c]);
      }
    } catch (const Error& e) {
      errors[c] = e.what();
    }
  });
  for (const std::string& e : errors)
    if (!e.empty()) throw Error(e);

  stage.reset();
  stage.emplace("finding duplicates");
  // A radius of 0 means that none was given: the median spacing is measured and multiplied by
  // kRadiusPerSpacing. With a given radius the spacing is not measured.
  report.radiusGiven = options.radius > 0;
  if (!report.radiusGiven) report.spacing = medianSpacing(clouds, threads);
  report.radius = report.radiusGiven ? options.radius : kRadiusPerSpacing * report.spacing;
  const std::vector<std::uint8_t> duplicate = findDuplicates(clouds, report.radius, threads);

  report.read.assign(k, 0);
  report.removed.assign(k, 0);
  report.missing.assign(k, false);
  report.patches.assign(k, false);
  // A cluster of 100 points with 30 duplicates adds 70 to written. The sum must be complete before
  // the header goes out, since the header holds the count and comes first in the file.
  for (std::size_t c = 0; c < k; ++c) {
    report.missing[c] = !ws.clusters[c].hasCloud;
    report.patches[c] = clouds.hasPatches[c];
    report.read[c] = clouds.begin[c + 1] - clouds.begin[c];
    for (std::uint64_t i = clouds.begin[c]; i < clouds.begin[c + 1]; ++i)
      report.removed[c] += duplicate[i];
    report.written += report.read[c] - report.removed[c];
  }

  stage.reset();
  stage.emplace("writing " + printable(report.outputPath));
  writeOutput(cloudFile, plyHeaderText(report.written, options.ascii, colmap));
  // Blocks are formatted side by side and written in order.
  const std::size_t n = clouds.points.size();
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  // Bounds the text held in memory: 8 threads give 32 blocks of 16384 points, or 524288 points at
  // a time. It cannot be 0, because threadCount returns at least 1.
  const std::size_t batch = static_cast<std::size_t>(threads) * 4;
  std::vector<std::string> texts(batch);
  std::vector<CloudPoint> kept;
  for (std::size_t b0 = 0; b0 < blocks; b0 += batch) {
    const std::size_t count = std::min(batch, blocks - b0);
    parallelFor(count, threads, [&](std::size_t t) {
      std::string& text = texts[t];
      text.clear();
      const std::size_t lo = (b0 + t) * kBlock, hi = std::min(n, lo + kBlock);
      std::size_t run = lo;
      // Copies runs of kept points, each ended by a duplicate or by the block's end. With lo 0, hi
      // 6 and duplicates at 2 and 3, it appends points 0 to 1, then an empty run, then 4 to 5. The
      // index goes up to hi to end the last run, and i == hi is tested first because duplicate[hi]
      // may lie past the array.
      for (std::size_t i = lo; i <= hi; ++i) {
        if (i == hi || duplicate[i]) {
          appendPlyPoints(text, clouds.points.data() + run, i - run, options.ascii);
          run = i + 1;
        }
      }
    });
    for (std::size_t t = 0; t < count; ++t) writeOutput(cloudFile, texts[t]);
  }
  if (colmap) {
    // The model first, outside the group below: it lives in a folder of its own.
    std::vector<std::uint32_t> imageIds;
    const auto files = mergedModelFiles(ws.denseModels, imageIds);
    for (const auto& [name, bytes] : files) writeWholeOutput(sparseDir + name, bytes);
    std::string text;
    const auto append32 = [&text](std::uint32_t v) { text.append(reinterpret_cast<char*>(&v), 4); };
    // The visibility data starts with the point count in 8 bytes; then each kept point gives its
    // number of images and their indexes, 4 bytes apiece, in the order the cloud lists its points.
    // Values go out in the machine's own byte order.
    const std::uint64_t written = report.written;
    text.append(reinterpret_cast<const char*>(&written), 8);
    for (std::size_t c = 0; c < k; ++c) {
      if (!ws.clusters[c].hasCloud) continue;
      for (std::uint64_t i = 0; i < clouds.begin[c + 1] - clouds.begin[c]; ++i) {
        // duplicate is numbered over the whole merge, visBegin within the cluster. Skipping the
        // same points as the cloud's writer keeps the two files in step.
        if (duplicate[clouds.begin[c] + i]) continue;
        const std::uint64_t lo = visBegin[c][i], hi = visBegin[c][i + 1];
        append32(static_cast<std::uint32_t>(hi - lo));
        // An image id becomes its position in imageIds, so with ids 3, 7 and 12, id 7 is written
        // as 1. The search needs imageIds ascending and holding the id.
        for (std::uint64_t j = lo; j < hi; ++j)
          append32(static_cast<std::uint32_t>(
              std::lower_bound(imageIds.begin(), imageIds.end(), visIds[c][j]) - imageIds.begin()));
        if (text.size() >= kOutputPieceBytes) {
          writeOutput(visFile, text);
          text.clear();
        }
      }
    }
    // Writes what is left; with no kept point this is still the 8-byte count.
    writeOutput(visFile, text);
  }
  // The cloud and its report appear together, or neither does.
  HeldOutputs held(folderOf(report.outputPath));
  writeOutput(reportFile, reportText(report));
  // These commits must lie between the construction of held and held.commit, so that they count as
  // one group.
  commitOutput(cloudFile);
  if (colmap) commitOutput(visFile);
  commitOutput(reportFile);
  held.commit();
  return report;
}

}  // namespace korvane::merge
