// A fast generator of large synthetic Bundler reconstructions, for the runs at 100,000
// to 1,000,000 cameras that tools/make_scene.py would take hours to write:
//
//   scene_generator --cameras N --groups G [--obs-per-camera K] [--views-per-point V]
//                   [--seed S] [--threads T] --out DIR
//
// Writes DIR/bundle.rd.out (v0.3), DIR/list.txt (one image name per camera) and
// DIR/groups.txt (each camera's group). The groups stand apart on a grid, each a
// round building with its cameras on a ring around it looking at it; a point on a
// building's wall is seen by cameras of its group that look at that side, and a few
// points on the street between two neighbouring groups by cameras of both, so the
// groups touch as the town of make_scene.py's `mixed` layout does. No ray casting:
// the cameras that see a point are drawn from those whose azimuth is near the
// point's. Every group draws from its own random stream (seed, group), so the same
// arguments give the same bytes for every --threads value.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "util/parallel.h"

namespace {

// splitmix64: small, fast and the same everywhere.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double range(double a, double b) { return a + (b - a) * uniform(); }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(uniform() * n) % n; }
};

constexpr double kPi = 3.14159265358979323846;
constexpr double kSpacing = 400.0;  // between the centres of neighbouring groups

struct Group {
  double cx = 0, cy = 0, radius = 10, height = 20;
  std::size_t first = 0, count = 0;  // its cameras, in ascending azimuth
};

struct Cam {
  double azimuth = 0;
  std::array<double, 3> centre{};
  std::array<double, 9> R{};
  double focal = 1000;
  float k1 = 0, k2 = 0;
};

void appendFloat(std::string& out, double value) {
  char buffer[32];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value));
  out.append(buffer, res.ptr);
}

void appendInt(std::string& out, long long value) {
  char buffer[24];
  const auto res = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, res.ptr);
}

// Bundler's camera: looks down -Z, rows of R are its right, up and backward axes.
void lookAt(Cam& cam, const std::array<double, 3>& target) {
  std::array<double, 3> f{target[0] - cam.centre[0], target[1] - cam.centre[1],
                          target[2] - cam.centre[2]};
  const double nf = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
  for (double& v : f) v /= nf;
  std::array<double, 3> right{f[1], -f[0], 0.0};  // forward x up
  const double nr = std::sqrt(right[0] * right[0] + right[1] * right[1]);
  for (double& v : right) v /= nr;
  const std::array<double, 3> up{right[1] * f[2] - right[2] * f[1],
                                 right[2] * f[0] - right[0] * f[2],
                                 right[0] * f[1] - right[1] * f[0]};
  cam.R = {right[0], right[1], right[2], up[0], up[1], up[2], -f[0], -f[1], -f[2]};
}

struct Options {
  std::size_t cameras = 0, groups = 0, obsPerCamera = 600, viewsPerPoint = 8;
  std::uint64_t seed = 1;
  int threads = 0;
  std::string out;
};

// The text of group g's points, and how many there are.
struct PointText {
  std::string text;
  std::size_t points = 0;
};

PointText groupPoints(const Options& o, const std::vector<Group>& groups,
                      const std::vector<Cam>& cams, std::size_t g, std::size_t gridWidth) {
  const Group& grp = groups[g];
  Random rng{o.seed * 0x100000001b3ULL + g * 0x9e3779b97f4a7c15ULL + 12345};
  PointText result;
  if (grp.count < 2) return result;
  const std::size_t views = std::max<std::size_t>(o.viewsPerPoint, 2);
  // Points until the group's cameras hold obsPerCamera observations on average.
  const std::size_t target = grp.count * o.obsPerCamera;
  std::size_t observations = 0;
  // A street point joins this group with the next one in its row of the grid.
  const bool hasNeighbour = (g % gridWidth) + 1 < gridWidth && g + 1 < groups.size();
  std::vector<std::size_t> chosen;
  std::string& out = result.text;
  out.reserve(target / views * (48 + views * 30));
  while (observations < target) {
    std::array<double, 3> X{};
    chosen.clear();
    const std::size_t n = std::max<std::size_t>(2, views - 2 + rng.below(5));
    if (hasNeighbour && rng.uniform() < 0.03 && groups[g + 1].count >= 2) {
      const Group& other = groups[g + 1];
      X = {rng.range(grp.cx + grp.radius, other.cx - other.radius), grp.cy + rng.range(-20, 20),
           0.0};
      for (std::size_t k = 0; k < n; ++k) {
        const Group& from = k % 2 == 0 ? grp : other;
        chosen.push_back(from.first + rng.below(from.count));
      }
    } else {
      const std::size_t anchor = rng.below(grp.count);
      const double theta = cams[grp.first + anchor].azimuth + rng.range(-0.25, 0.25);
      X = {grp.cx + grp.radius * std::cos(theta), grp.cy + grp.radius * std::sin(theta),
           rng.range(0.5, grp.height)};
      // The cameras seeing this side: those within about 40 degrees of azimuth.
      const std::size_t window = std::max<std::size_t>(1, grp.count * 40 / 360);
      chosen.push_back(grp.first + anchor);
      for (std::size_t k = 1; k < n; ++k) {
        const long offset =
            static_cast<long>(rng.below(2 * window + 1)) - static_cast<long>(window);
        const long index = (static_cast<long>(anchor) + offset + static_cast<long>(grp.count)) %
                           static_cast<long>(grp.count);
        chosen.push_back(grp.first + static_cast<std::size_t>(index));
      }
    }
    std::sort(chosen.begin(), chosen.end());
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    if (chosen.size() < 2) continue;
    for (int k = 0; k < 3; ++k) {
      appendFloat(out, X[k]);
      out.push_back(k < 2 ? ' ' : '\n');
    }
    for (int k = 0; k < 3; ++k) {
      appendInt(out, static_cast<long long>(rng.below(256)));
      out.push_back(k < 2 ? ' ' : '\n');
    }
    appendInt(out, static_cast<long long>(chosen.size()));
    for (std::size_t c : chosen) {
      const Cam& cam = cams[c];
      std::array<double, 3> P{};
      for (int r = 0; r < 3; ++r) {
        P[r] = cam.R[3 * r] * (X[0] - cam.centre[0]) + cam.R[3 * r + 1] * (X[1] - cam.centre[1]) +
               cam.R[3 * r + 2] * (X[2] - cam.centre[2]);
      }
      const double z = std::min(P[2], -0.1);
      out.push_back(' ');
      appendInt(out, static_cast<long long>(c));
      out.push_back(' ');
      appendInt(out, static_cast<long long>(rng.below(40000)));
      out.push_back(' ');
      appendFloat(out, std::clamp(-cam.focal * P[0] / z, -1500.0, 1500.0));
      out.push_back(' ');
      appendFloat(out, std::clamp(-cam.focal * P[1] / z, -1000.0, 1000.0));
    }
    out.push_back('\n');
    ++result.points;
    observations += chosen.size();
  }
  return result;
}

bool writeAll(std::FILE* f, const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

int run(const Options& o) {
  namespace fs = std::filesystem;
  fs::create_directories(o.out);
  const std::size_t gridWidth =
      std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(std::sqrt(o.groups))));
  std::vector<Group> groups(o.groups);
  std::vector<Cam> cams(o.cameras);
  Random layout{o.seed};
  for (std::size_t g = 0; g < o.groups; ++g) {
    Group& grp = groups[g];
    grp.cx = static_cast<double>(g % gridWidth) * kSpacing + layout.range(-30, 30);
    grp.cy = static_cast<double>(g / gridWidth) * kSpacing + layout.range(-30, 30);
    grp.radius = layout.range(8, 25);
    grp.height = layout.range(10, 40);
    grp.first = o.cameras * g / o.groups;
    grp.count = o.cameras * (g + 1) / o.groups - grp.first;
  }
  const int threads = o.threads > 0
                          ? o.threads
                          : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  korvane::parallelFor(o.groups, threads, [&](std::size_t g) {
    const Group& grp = groups[g];
    Random rng{o.seed * 0x2545f4914f6cdd1dULL + g + 1};
    std::vector<double> azimuths(grp.count);
    for (double& a : azimuths) a = rng.range(0, 2 * kPi);
    std::sort(azimuths.begin(), azimuths.end());
    for (std::size_t k = 0; k < grp.count; ++k) {
      Cam& cam = cams[grp.first + k];
      cam.azimuth = azimuths[k];
      const double reach = grp.radius + rng.range(15, 60);
      cam.centre = {grp.cx + reach * std::cos(cam.azimuth), grp.cy + reach * std::sin(cam.azimuth),
                    rng.range(1.5, 25)};
      lookAt(cam, {grp.cx + rng.range(-3, 3), grp.cy + rng.range(-3, 3),
                   rng.range(0.3, 0.7) * grp.height});
      cam.focal = rng.range(900, 2200);
      cam.k1 = static_cast<float>(rng.range(-0.05, 0.05));
      cam.k2 = static_cast<float>(rng.range(-0.01, 0.01));
    }
  });

  // The points first, in group order, to know their count for the header.
  const std::string pointsPath = o.out + "/points.tmp";
  std::FILE* pointsFile = std::fopen(pointsPath.c_str(), "wb");
  if (pointsFile == nullptr) {
    std::cerr << pointsPath << ": cannot create\n";
    return 1;
  }
  std::size_t points = 0;
  const std::size_t batch = static_cast<std::size_t>(threads) * 4;
  std::vector<PointText> texts;
  for (std::size_t start = 0; start < o.groups; start += batch) {
    const std::size_t end = std::min(o.groups, start + batch);
    texts.assign(end - start, {});
    korvane::parallelFor(end - start, threads, [&](std::size_t k) {
      texts[k] = groupPoints(o, groups, cams, start + k, gridWidth);
    });
    for (const PointText& t : texts) {
      if (!writeAll(pointsFile, t.text)) {
        std::cerr << pointsPath << ": cannot write\n";
        return 1;
      }
      points += t.points;
    }
  }
  std::fclose(pointsFile);

  std::string head = "# Bundle file v0.3\n";
  appendInt(head, static_cast<long long>(o.cameras));
  head.push_back(' ');
  appendInt(head, static_cast<long long>(points));
  head.push_back('\n');
  for (const Cam& cam : cams) {
    appendFloat(head, cam.focal);
    head.push_back(' ');
    appendFloat(head, cam.k1);
    head.push_back(' ');
    appendFloat(head, cam.k2);
    head.push_back('\n');
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        appendFloat(head, cam.R[3 * r + c]);
        head.push_back(c < 2 ? ' ' : '\n');
      }
    }
    for (int r = 0; r < 3; ++r) {
      const double t = -(cam.R[3 * r] * cam.centre[0] + cam.R[3 * r + 1] * cam.centre[1] +
                         cam.R[3 * r + 2] * cam.centre[2]);
      appendFloat(head, t);
      head.push_back(r < 2 ? ' ' : '\n');
    }
  }
  const std::string bundlePath = o.out + "/bundle.rd.out";
  std::FILE* bundle = std::fopen(bundlePath.c_str(), "wb");
  std::FILE* from = std::fopen(pointsPath.c_str(), "rb");
  if (bundle == nullptr || from == nullptr || !writeAll(bundle, head)) {
    std::cerr << bundlePath << ": cannot write\n";
    return 1;
  }
  std::vector<char> buffer(std::size_t{8} << 20);
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), from)) > 0;) {
    if (std::fwrite(buffer.data(), 1, n, bundle) != n) {
      std::cerr << bundlePath << ": cannot write\n";
      return 1;
    }
  }
  std::fclose(from);
  if (std::fclose(bundle) != 0) {
    std::cerr << bundlePath << ": cannot write\n";
    return 1;
  }
  fs::remove(pointsPath);

  std::string list, groupText;
  for (std::size_t g = 0; g < o.groups; ++g) {
    for (std::size_t k = 0; k < groups[g].count; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "img_%07zu.jpg\n", groups[g].first + k);
      list += name;
      appendInt(groupText, static_cast<long long>(g));
      groupText.push_back('\n');
    }
  }
  std::FILE* l = std::fopen((o.out + "/list.txt").c_str(), "wb");
  std::FILE* gr = std::fopen((o.out + "/groups.txt").c_str(), "wb");
  if (l == nullptr || gr == nullptr || !writeAll(l, list) || !writeAll(gr, groupText)) {
    std::cerr << o.out << ": cannot write the list or the groups\n";
    return 1;
  }
  std::fclose(l);
  std::fclose(gr);
  std::cout << o.cameras << " cameras, " << points << " points\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const char* value = argv[i + 1];
    if (key == "--cameras") {
      o.cameras = std::strtoull(value, nullptr, 10);
    } else if (key == "--groups") {
      o.groups = std::strtoull(value, nullptr, 10);
    } else if (key == "--obs-per-camera") {
      o.obsPerCamera = std::strtoull(value, nullptr, 10);
    } else if (key == "--views-per-point") {
      o.viewsPerPoint = std::strtoull(value, nullptr, 10);
    } else if (key == "--seed") {
      o.seed = std::strtoull(value, nullptr, 10);
    } else if (key == "--threads") {
      o.threads = std::atoi(value);
    } else if (key == "--out") {
      o.out = value;
    } else {
      std::cerr << "scene_generator: unknown option " << key << "\n";
      return 2;
    }
  }
  if (o.cameras < 2 || o.groups < 1 || o.groups > o.cameras || o.out.empty()) {
    std::cerr << "usage: scene_generator --cameras N --groups G [--obs-per-camera K] "
                 "[--views-per-point V] [--seed S] [--threads T] --out DIR\n";
    return 2;
  }
  return run(o);
}
