#include "similarity/covisibility.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "util/parallel.h"

namespace korvane {
namespace {

// Compressed lists: list k is [begin[k], begin[k + 1]) of `items`.
struct Lists {
  std::vector<std::size_t> begin;
  std::vector<int> items;
};

// Per point, the distinct cameras that see it: the scene's own views where every point's
// views are distinct cameras of the scene (as a bundle file's are), so that the graph of
// a large scene does not hold a second copy of them; else `own`, filled with each point's
// distinct cameras, ascending. Neither the counts nor the graph depend on the order.
struct PointCameras {
  const std::size_t* begin = nullptr;
  const View* views = nullptr;  // when the scene's views serve
  const int* items = nullptr;   // else
  Lists own;

  int at(std::size_t k) const { return views != nullptr ? views[k].camera : items[k]; }
};

// Whether the views of every point name distinct cameras below `cameraCount`.
bool viewsAreDistinctCameras(const Scene& scene, std::size_t cameraCount, int threads) {
  const std::size_t m = scene.points.size();
  const std::size_t chunks = (m + 4095) / 4096;
  std::vector<char> clean(chunks, 1);
  parallelFor(chunks, threads, [&](std::size_t chunk) {
    std::vector<int> sorted;
    const std::size_t last = std::min(m, (chunk + 1) * 4096);
    for (std::size_t p = chunk * 4096; p < last && clean[chunk]; ++p) {
      sorted.clear();
      for (const View& view : viewsOf(scene, p)) {
        if (view.camera < 0 || static_cast<std::size_t>(view.camera) >= cameraCount) {
          clean[chunk] = 0;
          break;
        }
        sorted.push_back(view.camera);
      }
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) clean[chunk] = 0;
    }
  });
  return std::find(clean.begin(), clean.end(), 0) == clean.end();
}

PointCameras pointCameras(const Scene& scene, std::size_t cameraCount, int threads) {
  PointCameras result;
  const std::size_t m = scene.points.size();
  if (viewsAreDistinctCameras(scene, cameraCount, threads)) {
    result.begin = scene.viewStart.data();
    result.views = scene.views.data();
    return result;
  }
  Lists& lists = result.own;
  lists.begin.assign(scene.viewStart.begin(),
                     scene.viewStart.begin() + static_cast<std::ptrdiff_t>(m + 1));
  lists.items.resize(lists.begin[m]);
  std::vector<std::size_t> length(m, 0);
  parallelFor((m + 4095) / 4096, threads, [&](std::size_t chunk) {
    const std::size_t last = std::min(m, (chunk + 1) * 4096);
    for (std::size_t p = chunk * 4096; p < last; ++p) {
      int* first = lists.items.data() + lists.begin[p];
      int* end = first;
      for (const View& view : viewsOf(scene, p)) {
        if (view.camera >= 0 && static_cast<std::size_t>(view.camera) < cameraCount)
          *end++ = view.camera;
      }
      std::sort(first, end);
      length[p] = static_cast<std::size_t>(std::unique(first, end) - first);
    }
  });
  // Close the gaps left by repeated and foreign views.
  std::size_t out = 0;
  for (std::size_t p = 0; p < m; ++p) {
    const std::size_t from = lists.begin[p];
    lists.begin[p] = out;
    // Up to the first gap the lists are in place already.
    if (from != out) {
      std::copy(lists.items.begin() + static_cast<std::ptrdiff_t>(from),
                lists.items.begin() + static_cast<std::ptrdiff_t>(from + length[p]),
                lists.items.begin() + static_cast<std::ptrdiff_t>(out));
    }
    out += length[p];
  }
  lists.begin[m] = out;
  lists.items.resize(out);
  // A copy of all the lists for a few gaps is not worth the memory it gives back.
  if (lists.items.capacity() > out + out / 8) lists.items.shrink_to_fit();
  result.begin = lists.begin.data();
  result.items = lists.items.data();
  return result;
}

// The transpose: per camera, the points it sees, ascending. The points go in blocks
// side by side, each writing its part of every camera's list from its own counts, so
// the lists are the same for any number of blocks.
Lists cameraPoints(const PointCameras& byPoint, std::size_t m, std::size_t cameraCount,
                   int threads) {
  Lists lists;
  const std::size_t blocks = std::clamp<std::size_t>(static_cast<std::size_t>(threads), 1, 16);
  const auto blockPoints = [&](std::size_t b) {
    return std::pair{m * b / blocks, m * (b + 1) / blocks};
  };
  std::vector<std::vector<std::size_t>> fill(blocks);
  parallelFor(blocks, threads, [&](std::size_t b) {
    fill[b].assign(cameraCount, 0);
    const auto [first, last] = blockPoints(b);
    for (std::size_t k = byPoint.begin[first]; k < byPoint.begin[last]; ++k)
      ++fill[b][static_cast<std::size_t>(byPoint.at(k))];
  });
  lists.begin.assign(cameraCount + 1, 0);
  for (std::size_t c = 0; c < cameraCount; ++c) {
    std::size_t at = lists.begin[c];
    for (std::size_t b = 0; b < blocks; ++b) at += std::exchange(fill[b][c], at);
    lists.begin[c + 1] = at;
  }
  lists.items.resize(byPoint.begin[m]);
  parallelFor(blocks, threads, [&](std::size_t b) {
    const auto [first, last] = blockPoints(b);
    for (std::size_t p = first; p < last; ++p) {
      for (std::size_t k = byPoint.begin[p]; k < byPoint.begin[p + 1]; ++k)
        lists.items[fill[b][static_cast<std::size_t>(byPoint.at(k))]++] = static_cast<int>(p);
    }
    std::vector<std::size_t>().swap(fill[b]);
  });
  return lists;
}

// Counts per other camera; back to all 0 after each camera.
struct Scratch {
  std::vector<int> count;
  std::vector<int> touched;
};

}  // namespace

CovisibilityGraph buildCovisibilityGraph(const Scene& scene, std::size_t cameraCount, int threads) {
  const PointCameras byPoint = pointCameras(scene, cameraCount, threads);
  const Lists byCamera = cameraPoints(byPoint, scene.points.size(), cameraCount, threads);

  std::mutex mutex;
  std::vector<std::unique_ptr<Scratch>> pool;
  const auto acquire = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    if (pool.empty()) {
      auto s = std::make_unique<Scratch>();
      s->count.assign(cameraCount, 0);
      return s;
    }
    auto s = std::move(pool.back());
    pool.pop_back();
    return s;
  };
  const auto release = [&](std::unique_ptr<Scratch> s) {
    std::lock_guard<std::mutex> lock(mutex);
    pool.push_back(std::move(s));
  };
  // The neighbours of camera i, counted in its scratch; `touched` comes back ascending.
  const auto neighbours = [&](std::size_t i, Scratch& s) {
    s.touched.clear();
    for (std::size_t k = byCamera.begin[i]; k < byCamera.begin[i + 1]; ++k) {
      const std::size_t p = static_cast<std::size_t>(byCamera.items[k]);
      for (std::size_t o = byPoint.begin[p]; o < byPoint.begin[p + 1]; ++o) {
        const int j = byPoint.at(o);
        if (static_cast<std::size_t>(j) == i) continue;
        if (s.count[static_cast<std::size_t>(j)]++ == 0) s.touched.push_back(j);
      }
    }
    std::sort(s.touched.begin(), s.touched.end());
  };

  // One pass over the cameras' points (the costly part, one random access per
  // observation) into lists per block of cameras, then copied into place.
  constexpr std::size_t kBlock = 256;
  const std::size_t blocks = (cameraCount + kBlock - 1) / kBlock;
  std::vector<std::vector<int>> blockNeighbours(blocks), blockWeights(blocks);
  CovisibilityGraph graph;
  graph.begin.assign(cameraCount + 1, 0);
  parallelFor(blocks, threads, [&](std::size_t b) {
    auto s = acquire();
    std::vector<int>& neighbour = blockNeighbours[b];
    std::vector<int>& weight = blockWeights[b];
    for (std::size_t i = b * kBlock; i < std::min(cameraCount, (b + 1) * kBlock); ++i) {
      neighbours(i, *s);
      graph.begin[i + 1] = s->touched.size();
      for (int j : s->touched) {
        neighbour.push_back(j);
        weight.push_back(s->count[static_cast<std::size_t>(j)]);
        s->count[static_cast<std::size_t>(j)] = 0;
      }
    }
    release(std::move(s));
  });
  for (std::size_t c = 0; c < cameraCount; ++c) graph.begin[c + 1] += graph.begin[c];
  graph.neighbour.resize(graph.begin[cameraCount]);
  graph.weight.resize(graph.begin[cameraCount]);
  parallelFor(blocks, threads, [&](std::size_t b) {
    const std::size_t at = graph.begin[b * kBlock];
    std::copy(blockNeighbours[b].begin(), blockNeighbours[b].end(),
              graph.neighbour.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(blockWeights[b].begin(), blockWeights[b].end(),
              graph.weight.begin() + static_cast<std::ptrdiff_t>(at));
    std::vector<int>().swap(blockNeighbours[b]);
    std::vector<int>().swap(blockWeights[b]);
  });
  return graph;
}

}  // namespace korvane
