// Counts the work of the similarity stage for a bundle file, as "key value"
// lines: the union entries of all camera pairs (the default mode's per-entry
// work), the shared entries and co-visible pairs (the shared mode's), and the
// bytes the loaded scene holds. With a second argument it also writes a sample
// of the cosines the default mode takes the arc cosine of, as raw floats.
//
//   union_entries bundle.rd.out [cosines.bin]

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <vector>

#include "scene/bundle_reader.h"
#include "util/error.h"

namespace {

using korvane::Camera;
using korvane::Point3D;

std::uint64_t sceneBytes(const korvane::Scene& scene) {
  const std::vector<Camera>& cameras = scene.cameras;
  std::uint64_t bytes = cameras.capacity() * sizeof(Camera) +
                        scene.points.capacity() * sizeof(Point3D) +
                        scene.views.capacity() * sizeof(korvane::View) +
                        scene.viewStart.capacity() * sizeof(std::size_t);
  for (const Camera& c : cameras) {
    bytes += c.points.capacity() * sizeof(int);
    if (c.name.capacity() > 15) bytes += c.name.capacity() + 1;
  }
  // The views' places are left in the file until the writers (see Scene::places).
  return bytes;
}

// The unit direction from point X to centre c, rounded as the similarity does.
void direction(const std::array<float, 3>& c, const Point3D& X, float out[3]) {
  float a[3] = {c[0] - X.x, c[1] - X.y, c[2] - X.z};
  const float length = std::sqrt((a[0] * a[0] + a[1] * a[1]) + a[2] * a[2]);
  for (int k = 0; k < 3; ++k) out[k] = a[k] / length;
}

// The cosines of the union entries of the pair (i, j), lists sorted ascending.
void unionCosines(const Camera& ci, const Camera& cj, const std::vector<int>& pi,
                  const std::vector<int>& pj, const std::vector<Point3D>& points,
                  std::vector<float>& out) {
  out.clear();
  std::size_t a = 0, b = 0;
  auto add = [&](int k) {
    float u[3], v[3];
    direction(ci.C, points[k], u);
    direction(cj.C, points[k], v);
    out.push_back((u[0] * v[0] + u[1] * v[1]) + u[2] * v[2]);
  };
  while (a < pi.size() || b < pj.size()) {
    if (b == pj.size() || (a < pi.size() && pi[a] < pj[b])) {
      add(pi[a++]);
    } else if (a == pi.size() || pj[b] < pi[a]) {
      add(pj[b++]);
    } else {
      add(pi[a]);
      ++a;
      ++b;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: union_entries bundle.rd.out [cosines.bin]\n";
    return 2;
  }
  korvane::Scene scene;
  try {
    for (const std::string& warning : korvane::loadBundlerOut(argv[1], "", scene)) {
      std::cerr << "union_entries: " << warning << '\n';
    }
  } catch (const korvane::Error& e) {
    std::cerr << "union_entries: " << e.what() << '\n';
    return 1;
  }
  const std::vector<Camera>& cameras = scene.cameras;
  const std::vector<Point3D>& points = scene.points;
  const std::uint64_t n = cameras.size();
  const std::uint64_t bytes = sceneBytes(scene);

  std::uint64_t observations = 0;
  for (const Camera& c : cameras) observations += c.points.size();

  // Sum over pairs of |union| = (n - 1) * observations - sum over pairs of the
  // shared entries, a point listed m and m' times being shared min(m, m') times.
  std::uint64_t shared = 0;
  std::vector<std::pair<int, int>> counts;
  for (std::size_t p = 0; p < points.size(); ++p) {
    std::vector<int> cams;
    for (const auto& v : korvane::viewsOf(scene, p)) cams.push_back(v.camera);
    std::sort(cams.begin(), cams.end());
    counts.clear();
    for (int c : cams) {
      if (!counts.empty() && counts.back().first == c) {
        ++counts.back().second;
      } else {
        counts.emplace_back(c, 1);
      }
    }
    for (std::size_t x = 0; x < counts.size(); ++x)
      for (std::size_t y = x + 1; y < counts.size(); ++y)
        shared += std::min(counts[x].second, counts[y].second);
  }
  const std::uint64_t unionEntries = n == 0 ? 0 : (n - 1) * observations - shared;

  std::uint64_t covisiblePairs = 0;
  std::vector<std::uint32_t> seenBy(n, UINT32_MAX);
  for (std::uint32_t i = 0; i < n; ++i) {
    for (int k : cameras[i].points)
      for (const auto& v : korvane::viewsOf(scene, static_cast<std::size_t>(k)))
        if (static_cast<std::uint32_t>(v.camera) > i && seenBy[v.camera] != i) {
          seenBy[v.camera] = i;
          ++covisiblePairs;
        }
  }

  std::cout << "cameras " << n << "\npoints " << points.size() << "\nobservations " << observations
            << "\npairs " << (n * (n - (n > 0 ? 1 : 0)) / 2) << "\ncovisible_pairs "
            << covisiblePairs << "\nunion_entries " << unionEntries << "\nshared_entries " << shared
            << "\nscene_bytes " << bytes << '\n';

  if (argc >= 3 && n >= 2) {
    // 64 Ki cosines, 16 from each of 4096 pseudo-random pairs: enough to stay in
    // the second-level cache of the floor loop and to mix near and far pairs.
    std::vector<std::vector<int>> sorted(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      sorted[i] = cameras[i].points;
      std::sort(sorted[i].begin(), sorted[i].end());
    }
    std::vector<float> sample, pair;
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state] {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      return state >> 33;
    };
    std::uint64_t nan = 0;
    while (sample.size() < 65536) {
      const std::uint64_t i = next() % n, j = next() % n;
      if (i == j) continue;
      unionCosines(cameras[i], cameras[j], sorted[i], sorted[j], points, pair);
      if (pair.empty()) continue;
      for (int t = 0; t < 16; ++t) {
        const float d = pair[next() % pair.size()];
        if (std::isnan(std::acos(d))) ++nan;
        sample.push_back(d);
      }
    }
    std::ofstream file(argv[2], std::ios::binary);
    file.write(reinterpret_cast<const char*>(sample.data()),
               static_cast<std::streamsize>(sample.size() * sizeof(float)));
    std::cout << "sample_cosines " << sample.size() << "\nsample_nan " << nan << '\n';
  }
  return 0;
}
