/*
 * Clusters a scene in bounded parts and joins the results. The covisibility graph is split into
 * parts, each part's data is copied under local numbers, and each part is clustered alone; the
 * clusters are then renumbered for the whole scene, and overlap cameras are placed across part
 * borders. The calls run partitionCameras, makePartInput, clusterPart, combineParts,
 * placeOverlapCameras. Local camera and cluster numbers mean something only together with their
 * part, so the part results must stay in the order of Partition::parts.
 */
#include "clustering/partition.h"

#include <metis.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <ostream>
#include <unordered_map>
#include <utility>

#include "clustering/clustering.h"
#include "util/error.h"
#include "util/memory.h"
#include "util/parallel.h"

namespace korvane {
namespace {

// METIS draws random numbers; a fixed seed makes its cut the same on every run.
constexpr idx_t kMetisSeed = 1;
// METIS's own default for the k-way split, given so that the piece count can allow for it.
constexpr idx_t kMetisImbalance = 30;

// The graph induced on `vertices` (ascending) in METIS's form, local indices.
struct LocalGraph {
  // The edges of local vertex k lie at positions xadj[k] up to, but not including, xadj[k + 1] of
  // adjncy, with their weights at the same positions of adjwgt.
  std::vector<idx_t> xadj, adjncy, adjwgt;
};

// Needs localOf to hold -1 for every camera outside `vertices`, which is how edges leaving the set
// are recognised. Vertices {3, 7, 8} become 0, 1, 2, and an edge from 7 to 5 is dropped because
// localOf[5] is -1.
LocalGraph inducedGraph(const CovisibilityGraph& graph, const std::vector<int>& vertices,
                        std::vector<int>& localOf) {
  LocalGraph g;
  for (std::size_t k = 0; k < vertices.size(); ++k)
    localOf[static_cast<std::size_t>(vertices[k])] = static_cast<int>(k);
  g.xadj.push_back(0);
  for (int v : vertices) {
    const std::size_t c = static_cast<std::size_t>(v);
    for (std::size_t e = graph.begin[c]; e < graph.begin[c + 1]; ++e) {
      const int local = localOf[static_cast<std::size_t>(graph.neighbour[e])];
      if (local < 0) continue;
      g.adjncy.push_back(local);
      g.adjwgt.push_back(graph.weight[e]);
    }
    g.xadj.push_back(static_cast<idx_t>(g.adjncy.size()));
  }
  // Restores -1 for the next user of this scratch vector, which split also hands to components.
  // Only the entries touched are reset, so the cost follows the set and not the scene.
  for (int v : vertices) localOf[static_cast<std::size_t>(v)] = -1;
  return g;
}

// The connected components of the graph induced on `vertices`, each ascending, ordered by
// their lowest camera.
std::vector<std::vector<int>> components(const CovisibilityGraph& graph,
                                         const std::vector<int>& vertices, std::vector<int>& mark) {
  // Cameras outside the set keep -1, so the test for 0 in the walk below passes over them just as
  // it does over cameras already reached.
  for (int v : vertices) mark[static_cast<std::size_t>(v)] = 0;  // in the set, not yet reached
  std::vector<std::vector<int>> result;
  std::vector<int> stack;
  for (int start : vertices) {
    if (mark[static_cast<std::size_t>(start)] != 0) continue;
    std::vector<int> component;
    mark[static_cast<std::size_t>(start)] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::size_t c = static_cast<std::size_t>(stack.back());
      stack.pop_back();
      component.push_back(static_cast<int>(c));
      for (std::size_t e = graph.begin[c]; e < graph.begin[c + 1]; ++e) {
        const std::size_t j = static_cast<std::size_t>(graph.neighbour[e]);
        if (mark[j] == 0) {
          // Marked when pushed, not when popped, so that a camera with several reached neighbours
          // enters the stack only once.
          mark[j] = 1;
          stack.push_back(static_cast<int>(j));
        }
      }
    }
    // The walk yields cameras in stack order. inducedGraph, the halving in cut and the a[0]
    // comparison in partitionCameras count on ascending lists.
    std::sort(component.begin(), component.end());
    result.push_back(std::move(component));
  }
  for (int v : vertices) mark[static_cast<std::size_t>(v)] = -1;
  return result;
}

// Cuts one connected set of more than maxPartSize cameras into ceil(size / maxPartSize)
// pieces with METIS. A piece is never empty; should METIS leave all in one piece, the
// set is halved by camera order, so every call makes progress.
std::vector<std::vector<int>> cut(const CovisibilityGraph& graph, const std::vector<int>& vertices,
                                  int maxPartSize, std::vector<int>& localOf) {
  LocalGraph g = inducedGraph(graph, vertices, localOf);
  idx_t nvtxs = static_cast<idx_t>(vertices.size());
  idx_t ncon = 1;
  // METIS lets a piece exceed the mean size by its imbalance tolerance (3 %); asking for
  // enough pieces that even that stays within the bound rarely leaves one to cut again.
  const double tolerance = 1.0 + kMetisImbalance / 1000.0;
  // With 195 cameras and a bound of 100, a plain quotient would ask for 2 pieces of 97.5 on
  // average, which the tolerance lets grow to about 100.4. The factor makes it 195 * 1.03 / 100 =
  // 2.0085, so 3 pieces are asked for.
  idx_t nparts =
      static_cast<idx_t>(std::ceil(static_cast<double>(vertices.size()) * tolerance / maxPartSize));
  nparts = std::max<idx_t>(nparts, 2);
  idx_t options[METIS_NOPTIONS];
  METIS_SetDefaultOptions(options);
  options[METIS_OPTION_SEED] = kMetisSeed;
  options[METIS_OPTION_NUMBERING] = 0;
  options[METIS_OPTION_UFACTOR] = kMetisImbalance;
  idx_t objval = 0;
  std::vector<idx_t> part(vertices.size(), 0);
  const int status = METIS_PartGraphKway(&nvtxs, &ncon, g.xadj.data(), g.adjncy.data(), nullptr,
                                         nullptr, g.adjwgt.data(), &nparts, nullptr, nullptr,
                                         options, &objval, part.data());
  std::vector<std::vector<int>> pieces(static_cast<std::size_t>(nparts));
  // On any other status the pieces stay empty, are erased below, and the halving takes over, so a
  // refusal by METIS does not stop the run. Reading the vertices in order keeps each piece
  // ascending.
  if (status == METIS_OK) {
    for (std::size_t k = 0; k < vertices.size(); ++k)
      pieces[static_cast<std::size_t>(part[k])].push_back(vertices[k]);
  }
  std::erase_if(pieces, [](const std::vector<int>& p) { return p.empty(); });
  if (pieces.size() < 2) {
    // split calls this only for sets larger than a bound of at least 2, so there are three cameras
    // or more and neither half is empty: 5 cameras give 2 and 3.
    const std::size_t half = vertices.size() / 2;
    pieces = {
        std::vector<int>(vertices.begin(), vertices.begin() + static_cast<std::ptrdiff_t>(half)),
        std::vector<int>(vertices.begin() + static_cast<std::ptrdiff_t>(half), vertices.end())};
  }
  return pieces;
}

// Splits `vertices` (ascending) into parts of at most maxPartSize, appended to `parts`.
void split(const CovisibilityGraph& graph, const std::vector<int>& vertices, int maxPartSize,
           std::vector<int>& mark, std::vector<std::vector<int>>& parts) {
  const std::size_t limit = static_cast<std::size_t>(maxPartSize);
  // Small components are packed together in the order of their lowest camera, and a part is closed
  // when the next one does not fit. With a limit of 10, sizes 4, 5 and 3 give parts of 9 and 3.
  std::vector<int> gathered;
  for (std::vector<int>& component : components(graph, vertices, mark)) {
    if (component.size() > limit) {
      for (std::vector<int>& piece : cut(graph, component, maxPartSize, mark)) {
        // A piece still too large goes through the whole split again, components first, since a
        // piece need not be connected. The recursion ends because cut returns at least two
        // non-empty pieces, each smaller than its set.
        if (piece.size() <= limit)
          parts.push_back(std::move(piece));
        else
          split(graph, piece, maxPartSize, mark, parts);
      }
      continue;
    }
    // A component here is within the limit by itself, so `gathered` cannot be empty when this
    // holds and no empty part is stored.
    if (gathered.size() + component.size() > limit) {
      std::sort(gathered.begin(), gathered.end());
      parts.push_back(std::move(gathered));
      // A moved-from vector has an unspecified content; clearing it makes it fit to gather the
      // next part.
      gathered.clear();
    }
    gathered.insert(gathered.end(), component.begin(), component.end());
  }
  if (!gathered.empty()) {
    std::sort(gathered.begin(), gathered.end());
    parts.push_back(std::move(gathered));
  }
}

// True when a ranks before b: the larger similarity first, NaN last, then the lower
// cluster.
bool ranksBefore(double sa, int ca, double sb, int cb) {
  // NaN is ordered explicitly because comparing it with > is false both ways, which would break
  // the strict ordering std::sort requires. Callers that pass 0 for both clusters ask only whether
  // sa is strictly better, so a tie leaves the earlier entry in place.
  const bool na = std::isnan(sa), nb = std::isnan(sb);
  if (na != nb) return nb;
  if (!na && sa != sb) return sa > sb;
  return ca < cb;
}

}  // namespace

Partition partitionCameras(const CovisibilityGraph& graph, int maxPartSize) {
  if (maxPartSize < 2) throw InternalError("partitionCameras(): maxPartSize below 2");
  // `begin` has one entry more than there are cameras, the last one closing the last camera's
  // range; an empty vector stands for a graph without cameras.
  const std::size_t n = graph.begin.empty() ? 0 : graph.begin.size() - 1;
  Partition result;
  std::vector<int> all(n);
  std::iota(all.begin(), all.end(), 0);
  // One scratch vector serves the whole recursion. It must be -1 throughout between uses, which
  // components and inducedGraph both restore.
  std::vector<int> mark(n, -1);
  split(graph, all, maxPartSize, mark, result.parts);
  // split appends parts as they are finished, and gathered ones may come after pieces with higher
  // cameras. The parts are disjoint and non-empty, so their first cameras exist and differ, and
  // the order is unique.
  std::sort(result.parts.begin(), result.parts.end(),
            [](const std::vector<int>& a, const std::vector<int>& b) { return a[0] < b[0]; });
  result.partOf.assign(n, -1);
  for (std::size_t p = 0; p < result.parts.size(); ++p) {
    for (int c : result.parts[p]) result.partOf[static_cast<std::size_t>(c)] = static_cast<int>(p);
  }
  return result;
}

PartInput makePartInput(const std::vector<Camera>& cameras, const std::vector<Point3D>& points,
                        const std::vector<int>& cameraIds, int part, const ClusterBudget* budget) {
  PartInput input;
  input.part = part;
  input.cameraIds = cameraIds;
  // The costs follow the order of cameraIds, so entry k belongs to local camera k. clusterPart
  // takes a limit of 0 as no budget.
  if (budget != nullptr) {
    input.budgetFixed = budget->fixed;
    input.budgetLimit = budget->limit;
    for (int c : cameraIds) {
      input.cost.push_back(budget->cost[static_cast<std::size_t>(c)]);
      input.peak.push_back(budget->peak[static_cast<std::size_t>(c)]);
    }
  }
  for (int c : cameraIds) {
    const auto& list = cameras[static_cast<std::size_t>(c)].points;
    input.pointIds.insert(input.pointIds.end(), list.begin(), list.end());
  }
  // The union of the part's point lists, ascending and without repeats; a point's position in it
  // is its local number. Lists {4, 9} and {9, 12} give {4, 9, 12}, and the second camera's points
  // become {1, 2}.
  std::sort(input.pointIds.begin(), input.pointIds.end());
  input.pointIds.erase(std::unique(input.pointIds.begin(), input.pointIds.end()),
                       input.pointIds.end());
  input.points.resize(input.pointIds.size());
  for (std::size_t k = 0; k < input.pointIds.size(); ++k) {
    const Point3D& p = points[static_cast<std::size_t>(input.pointIds[k])];
    input.points[k].x = p.x;
    input.points[k].y = p.y;
    input.points[k].z = p.z;
  }
  input.cameras.resize(cameraIds.size());
  for (std::size_t k = 0; k < cameraIds.size(); ++k) {
    const Camera& source = cameras[static_cast<std::size_t>(cameraIds[k])];
    Camera& local = input.cameras[k];
    local.id = static_cast<int>(k);
    local.C = source.C;
    local.points.reserve(source.points.size());
    // Local point numbers keep the order of the scene's, so every merge of two
    // cameras' sorted lists runs as over the whole scene.
    for (int p : source.points) {
      // The search finds an exact match, since each point of this camera went into pointIds above.
      local.points.push_back(
          static_cast<int>(std::lower_bound(input.pointIds.begin(), input.pointIds.end(), p) -
                           input.pointIds.begin()));
    }
    // The extraction is given the local position of the scene's camera 0, as local camera 0 is
    // usually a different one.
    if (cameraIds[k] == 0) input.sceneCamera0 = static_cast<int>(k);
  }
  return input;
}

void PartOptions::check() const { clustering.check(); }

namespace {

// Turns labels counted from 1 into labels counted from 0. Each camera must have a label, because a
// 0 would become index -1. Members are added in ascending order, so the front of each list is its
// lowest camera, which the ranking of candidates relies on.
PartClustering partClusters(const ClusterExtraction& extraction, std::size_t n) {
  const std::size_t clusters = extraction.chosen.size();
  PartClustering result;
  result.labels.resize(n);
  result.members.resize(clusters);
  for (std::size_t q = 0; q < n; ++q) {
    const int label = static_cast<int>(extraction.labels(q)) - 1;
    result.labels[q] = label;
    result.members[static_cast<std::size_t>(label)].push_back(static_cast<int>(q));
  }
  result.overlaps.resize(clusters);
  result.candidates.resize(clusters);
  return result;
}

// A ranking holds a cluster at most once, so the cluster index settles every tie and the result
// does not depend on how std::sort treats equals.
void sortCandidates(std::vector<ClusterCandidate>& ranking) {
  std::sort(ranking.begin(), ranking.end(),
            [](const ClusterCandidate& a, const ClusterCandidate& b) {
              return ranksBefore(a.similarity, a.cluster, b.similarity, b.cluster);
            });
}

PartClustering clusterDense(const PartInput& part, const PartOptions& options,
                            const ClusteringOptions& clustering, PartCounters* counters) {
  arma::mat similarity;
  // A stream without a buffer drops what is written to it, so the parts print no progress of their
  // own.
  std::ostream silent(nullptr);
  buildSimilarityMatrix(part.points, part.cameras, similarity,
                        SimilarityOptions{options.similarity, clustering.threads}, silent,
                        counters ? &counters->similarity : nullptr);
  const ClusterExtraction extraction = extractClusters(similarity, clustering, part.sceneCamera0,
                                                       counters ? &counters->extraction : nullptr);
  const std::size_t n = part.cameras.size();
  const std::size_t clusters = extraction.chosen.size();
  PartClustering result = partClusters(extraction, n);
  for (std::size_t r = 0; r < clusters; ++r) {
    for (arma::uword q : extraction.chosen[r]) {
      // Pushed in step with `candidates` below: candidates[r][k] is the ranking for
      // overlaps[r][k], and placeOverlapCameras looks it up by that position.
      result.overlaps[r].push_back(static_cast<int>(q));
      // The best camera of every other cluster, from the overlap camera's column
      // (the matrix is symmetric bit for bit, and columns are contiguous).
      std::vector<ClusterCandidate> best(clusters);
      std::vector<char> seen(clusters, 0);
      const double* column = similarity.colptr(q);
      for (std::size_t c = 0; c < n; ++c) {
        const std::size_t label = static_cast<std::size_t>(result.labels[c]);
        if (label == r) continue;
        ClusterCandidate& b = best[label];
        // With both clusters given as 0, an equal similarity does not replace the entry, so the
        // lowest camera wins: 0.4 at cameras 2 and 5 keeps 2. `seen` is needed because a fresh
        // entry holds no real similarity to compare with.
        if (!seen[label] || ranksBefore(column[c], 0, b.similarity, 0)) {
          b = {static_cast<int>(label), column[c], static_cast<int>(c)};
          seen[label] = 1;
        }
      }
      std::vector<ClusterCandidate> ranking;
      for (std::size_t k = 0; k < clusters; ++k) {
        // The camera's own cluster was skipped above and so stays out of its ranking.
        if (seen[k]) ranking.push_back(best[k]);
      }
      sortCandidates(ranking);
      result.candidates[r].push_back(std::move(ranking));
    }
  }
  return result;
}

// The shared mode's part on its co-visible pairs. An overlap camera's candidates are the
// clusters holding a camera it shares a point with, each with the best camera the whole
// column would give; every other cluster of the part is left out, as it would rank at
// similarity 0 with its lowest camera.
PartClustering clusterSparse(const PartInput& part, const ClusteringOptions& clustering,
                             PartCounters* counters) {
  const SparseSimilarity similarity = buildSparseSharedSimilarity(
      part.points, part.cameras, clustering.threads, counters ? &counters->similarity : nullptr);
  const ClusterExtraction extraction = extractClusters(similarity, clustering, part.sceneCamera0,
                                                       counters ? &counters->extraction : nullptr);
  const std::size_t n = part.cameras.size();
  const std::size_t clusters = extraction.chosen.size();
  PartClustering result = partClusters(extraction, n);
  // Position of a cluster in the current ranking, or -1. It is shared by all overlap cameras, so
  // it has to be all -1 again before the next one starts.
  std::vector<int> slot(clusters, -1);
  for (std::size_t r = 0; r < clusters; ++r) {
    for (arma::uword q : extraction.chosen[r]) {
      result.overlaps[r].push_back(static_cast<int>(q));
      std::vector<ClusterCandidate> ranking;
      for (std::size_t e = similarity.begin[q]; e < similarity.begin[q + 1]; ++e) {
        const int c = similarity.index[e];
        const int label = result.labels[static_cast<std::size_t>(c)];
        if (label == static_cast<int>(r)) continue;
        int& at = slot[static_cast<std::size_t>(label)];
        const double v = static_cast<double>(similarity.value[e]);
        if (at < 0) {
          at = static_cast<int>(ranking.size());
          ranking.push_back({label, v, c});
        } else if (ranksBefore(v, 0, ranking[static_cast<std::size_t>(at)].similarity, 0)) {
          ranking[static_cast<std::size_t>(at)].similarity = v;
          ranking[static_cast<std::size_t>(at)].camera = c;
        }
      }
      // The cameras not stored hold 0: where no stored entry is above it, the column's
      // choice is the lowest camera of the cluster whose entry is not NaN (the lowest
      // camera when all are NaN).
      for (ClusterCandidate& candidate : ranking) {
        // Reset before the test below, since a candidate that leaves the loop early needs it too.
        slot[static_cast<std::size_t>(candidate.cluster)] = -1;
        // A stored value above 0 beats every camera that is not stored, so the choice already
        // matches the full column.
        if (candidate.similarity > 0.0) continue;
        const std::vector<int>& members =
            result.members[static_cast<std::size_t>(candidate.cluster)];
        // Walks the row and the members side by side, which needs both ascending. For members {2,
        // 5, 7} where only camera 5 is stored, as NaN, camera 2 counts as 0 and is chosen at once.
        std::size_t e = similarity.begin[q];
        const std::size_t end = similarity.begin[q + 1];
        bool found = false;
        double firstValue = 0.0;
        for (int c : members) {
          while (e < end && similarity.index[e] < c) ++e;
          const double v =
              e < end && similarity.index[e] == c ? static_cast<double>(similarity.value[e]) : 0.0;
          if (c == members.front()) firstValue = v;
          if (!std::isnan(v)) {
            candidate.similarity = v;
            candidate.camera = c;
            found = true;
            break;
          }
        }
        // Reached only when every member is stored as NaN; the candidate then keeps NaN and ranks
        // last.
        if (!found) {
          candidate.similarity = firstValue;
          candidate.camera = members.front();
        }
      }
      sortCandidates(ranking);
      result.candidates[r].push_back(std::move(ranking));
    }
  }
  return result;
}

}  // namespace

PartClustering clusterPart(const PartInput& part, const PartOptions& options,
                           PartCounters* counters) {
  const StageScope stage("clustering part " + std::to_string(part.part));
  options.check();
  // The run's budget costs the scene's cameras; the part's extraction the part's.
  ClusteringOptions clustering = options.clustering;
  clustering.budget.reset();
  // Without a limit the part is clustered with no budget at all, even if the options came with
  // one, as that one is indexed by scene cameras.
  if (part.budgetLimit > 0) {
    auto budget = std::make_shared<ClusterBudget>();
    budget->cost = part.cost;
    budget->peak = part.peak;
    budget->fixed = part.budgetFixed;
    budget->limit = part.budgetLimit;
    clustering.budget = std::move(budget);
  }
  // The shared mode's similarity is mostly zeros; the union one is nearly full.
  if (options.similarity == SimilarityMode::Shared)
    return clusterSparse(part, clustering, counters);
  return clusterDense(part, options, clustering, counters);
}

// Cluster r of a part becomes offset + r, the offset being the number of clusters in the parts
// before it. After a part with 3 clusters, the next part's cluster 1 becomes 4. Members stay
// ascending because a part's camera ids ascend.
Clusters combineParts(const Partition& partition, const std::vector<PartClustering>& parts) {
  Clusters result;
  result.partOf = partition.partOf;
  result.labels.assign(partition.partOf.size(), -1);
  for (std::size_t p = 0; p < parts.size(); ++p) {
    const std::vector<int>& ids = partition.parts[p];
    const int offset = static_cast<int>(result.members.size());
    for (std::size_t r = 0; r < parts[p].members.size(); ++r) {
      std::vector<int> members, overlaps;
      for (int q : parts[p].members[r]) members.push_back(ids[static_cast<std::size_t>(q)]);
      for (int q : parts[p].overlaps[r]) overlaps.push_back(ids[static_cast<std::size_t>(q)]);
      result.members.push_back(std::move(members));
      result.overlaps.push_back(std::move(overlaps));
    }
    for (std::size_t q = 0; q < ids.size(); ++q)
      result.labels[static_cast<std::size_t>(ids[q])] = offset + parts[p].labels[q];
  }
  return result;
}

// Works in two phases: the rankings are built in parallel, then the cameras are placed one after
// another by part, cluster and choice. Which camera finds a cluster full therefore does not depend
// on the threads.
void placeOverlapCameras(Clusters& clustering, const Partition& partition,
                         const std::vector<PartClustering>& parts, const CovisibilityGraph& graph,
                         const std::vector<Camera>& cameras, const std::vector<Point3D>& points,
                         SimilarityMode mode, int cap, int threads, const ClusterBudget* budget) {
  const std::size_t clusterCount = clustering.members.size();
  // With a single cluster there is no other one to receive an overlap camera.
  if (clusterCount < 2) return;
  // Repeats the numbering of combineParts, so `clustering` must come from the same parts in the
  // same order.
  std::vector<int> offset(parts.size() + 1, 0);
  for (std::size_t p = 0; p < parts.size(); ++p)
    offset[p + 1] = offset[p] + static_cast<int>(parts[p].members.size());

  struct Placement {
    std::size_t part = 0;
    std::size_t localCluster = 0;
    std::size_t choice = 0;                 // position among the cluster's overlap cameras
    int camera = 0;                         // in the scene
    std::vector<ClusterCandidate> ranking;  // global clusters, most similar first
  };
  std::vector<Placement> placements;
  for (std::size_t p = 0; p < parts.size(); ++p) {
    for (std::size_t r = 0; r < parts[p].overlaps.size(); ++r) {
      for (std::size_t k = 0; k < parts[p].overlaps[r].size(); ++k) {
        const int q = partition.parts[p][static_cast<std::size_t>(parts[p].overlaps[r][k])];
        placements.push_back({p, r, k, q, {}});
      }
    }
  }

  // Each task changes only its own placement and reads the rest, so no lock is needed.
  parallelFor(placements.size(), threads, [&](std::size_t i) {
    Placement& pl = placements[i];
    const std::size_t p = pl.part;
    const std::vector<int>& ids = partition.parts[p];
    // Maps a scene-wide cluster to its position in the ranking, so that several neighbours in one
    // cluster lead to a single entry holding the best of them.
    std::unordered_map<int, std::size_t> where;
    for (const ClusterCandidate& c : parts[p].candidates[pl.localCluster][pl.choice]) {
      where.emplace(offset[p] + c.cluster, pl.ranking.size());
      pl.ranking.push_back(
          {offset[p] + c.cluster, c.similarity, ids[static_cast<std::size_t>(c.camera)]});
    }
    // Cameras of other parts that share a point with this one.
    std::vector<int> others;
    const std::size_t q = static_cast<std::size_t>(pl.camera);
    for (std::size_t e = graph.begin[q]; e < graph.begin[q + 1]; ++e) {
      const int j = graph.neighbour[e];
      if (partition.partOf[static_cast<std::size_t>(j)] != static_cast<int>(p)) others.push_back(j);
    }
    const std::vector<double> values = cameraSimilarities(points, cameras, pl.camera, others, mode);
    for (std::size_t o = 0; o < others.size(); ++o) {
      const int cluster = clustering.labels[static_cast<std::size_t>(others[o])];
      // The position is taken before the push below and is therefore the new entry's index. These
      // clusters belong to other parts and cannot meet the entries copied from the part's own
      // candidates.
      const auto [it, fresh] = where.emplace(cluster, pl.ranking.size());
      if (fresh) {
        pl.ranking.push_back({cluster, values[o], others[o]});
      } else if (ranksBefore(values[o], 0, pl.ranking[it->second].similarity, 0)) {
        pl.ranking[it->second].similarity = values[o];
        pl.ranking[it->second].camera = others[o];
      }
    }
    std::sort(pl.ranking.begin(), pl.ranking.end(),
              [](const ClusterCandidate& a, const ClusterCandidate& b) {
                return ranksBefore(a.similarity, a.cluster, b.similarity, b.cluster);
              });
  });

  // Sizes and costs count every member, the received overlap cameras included.
  ClusterRoom room;
  room.cap = cap > 0 ? static_cast<std::size_t>(cap) : 0;
  room.budget = budget;
  // The base members must all be counted before the first placement, or early cameras would find
  // room that is not there.
  for (std::size_t r = 0; r < clusterCount; ++r) {
    room.addCluster();
    for (int q : clustering.members[r]) room.add(r, static_cast<std::size_t>(q));
  }
  std::vector<std::vector<int>> received(clusterCount);
  const auto fits = [&](const ClusterCandidate& c, int camera) {
    return room.fits(static_cast<std::size_t>(c.cluster), static_cast<std::size_t>(camera));
  };
  for (Placement& pl : placements) {
    const std::vector<ClusterCandidate>& ranking = pl.ranking;
    // Ends at the first cluster of positive similarity with room, or else where the similarities
    // stop being positive. If 0.8 and 0.5 are full and 0.3 has room, k is 2.
    std::size_t k = 0;
    // Clusters of its own part that a part left out of the candidates rank at similarity 0:
    // only needed once every cluster of a larger similarity is full.
    while (k < ranking.size() && ranking[k].similarity > 0.0 && !fits(ranking[k], pl.camera)) ++k;
    const std::size_t p = pl.part;
    const std::size_t listed = parts[p].candidates[pl.localCluster][pl.choice].size();
    // Cannot wrap below zero: a placement comes from a cluster of this part, so there is at least
    // one.
    const std::size_t others = parts[p].members.size() - 1;
    std::vector<ClusterCandidate> tail;
    // This cluster was just found to have room, so the lower ranks need not be looked at.
    if (k < ranking.size() && ranking[k].similarity > 0.0) {
      tail.push_back(ranking[k]);
    } else {
      tail.assign(ranking.begin() + static_cast<std::ptrdiff_t>(k), ranking.end());
      if (listed < others) {
        std::vector<char> present(others + 1, 0);
        for (const ClusterCandidate& c : parts[p].candidates[pl.localCluster][pl.choice])
          present[static_cast<std::size_t>(c.cluster)] = 1;
        for (std::size_t r = 0; r <= others; ++r) {
          if (present[r] || r == pl.localCluster) continue;
          // At similarity 0 throughout, the lowest camera stands for its cluster, just as a full
          // column would choose it.
          const int lowest = partition.parts[p][static_cast<std::size_t>(parts[p].members[r][0])];
          tail.push_back({offset[p] + static_cast<int>(r), 0.0, lowest});
        }
        // The added clusters have to be merged with the zeros and NaN already listed: cluster 4
        // added at 0 goes before a listed cluster 6 at 0, and NaN stays last.
        std::sort(tail.begin(), tail.end(),
                  [](const ClusterCandidate& a, const ClusterCandidate& b) {
                    return ranksBefore(a.similarity, a.cluster, b.similarity, b.cluster);
                  });
      }
    }
    bool placed = false;
    // True only while no better ranked cluster has been passed over; a camera placed after that
    // counts as moved.
    bool first = k == 0;
    for (const ClusterCandidate& c : tail) {
      const std::size_t r = static_cast<std::size_t>(c.cluster);
      if (!room.fits(r, static_cast<std::size_t>(pl.camera))) {
        first = false;
        continue;
      }
      received[r].push_back(pl.camera);
      // Counted at once, so that the next camera sees the room that is left.
      room.add(r, static_cast<std::size_t>(pl.camera));
      placed = true;
      if (!first) ++clustering.overlapsMoved;
      break;
    }
    // Every candidate was full, or there was none; the camera then stays only where it already is.
    if (!placed) ++clustering.overlapsUnplaced;
  }
  for (std::size_t r = 0; r < clusterCount; ++r) {
    std::vector<int>& m = clustering.members[r];
    m.insert(m.end(), received[r].begin(), received[r].end());
    // clusterCounts refuses a list out of order, and the received cameras were appended at the
    // end.
    std::sort(m.begin(), m.end());
  }
}

}  // namespace korvane
