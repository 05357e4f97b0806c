// Writes a large workspace for the merge benchmark: korvane's cluster files for a
// grid of tiles on one rolling surface, and for every tile a binary cloud that
// reaches a margin into its neighbours, so every seam holds two copies.
// Usage: merge_scene DIR POINTS [TILES_X TILES_Y]
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

// Tile t owns the camera numbers t * 8 to t * 8 + 7; the numbers from tiles * 8 upwards are the
// shared cameras.
constexpr int kOwnCameras = 8;
constexpr double kMargin = 0.06;  // of a tile's side, on each side

// The normals written in main use this function's partial derivatives by hand, so a change here
// needs the same change to gx and gy.
double height(double x, double y) { return 40 * std::sin(x / 300) * std::cos(y / 250); }

// Exits the program on failure. The close is checked as well, because a buffered write may fail
// only when it is flushed.
void writeFile(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(text.data(), 1, text.size(), f) != text.size() ||
      std::fclose(f) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: merge_scene DIR POINTS [TILES_X TILES_Y]\n");
    return 2;
  }
  const std::string dir = std::string(argv[1]) + "/";
  const double total = std::atof(argv[2]);
  const int tx = argc == 5 ? std::atoi(argv[3]) : 8, ty = argc == 5 ? std::atoi(argv[4]) : 5;
  const int tiles = tx * ty;
  std::filesystem::create_directories(dir + "models");
  // The header declares zero cameras and zero points; the camera numbers below appear only in the
  // matrix and overlap files.
  writeFile(dir + "bundle.rd.out", "# Bundle file v0.3\n0 0\n");

  // Cameras: kOwnCameras per tile, then one shared by each pair of tiles side by side.
  std::vector<std::vector<int>> cameras(tiles), shared(tiles);
  int next = tiles * kOwnCameras;
  for (int t = 0; t < tiles; ++t)
    for (int k = 0; k < kOwnCameras; ++k) cameras[t].push_back(t * kOwnCameras + k);
  for (int t = 0; t < tiles; ++t) {
    const int i = t % tx, j = t / tx;
    // Looking only at the next tile in the row and the one in the row above meets each adjacent
    // pair once. The default 8 x 5 grid gives 35 + 32 = 67 shared cameras, numbered 320 to 386.
    for (const int u : {i + 1 < tx ? t + 1 : -1, j + 1 < ty ? t + tx : -1}) {
      if (u < 0) continue;
      cameras[t].push_back(next);
      cameras[u].push_back(next);
      shared[t].push_back(next);
      shared[u].push_back(next);
      ++next;
    }
  }
  std::string matrix;
  for (int t = 0; t < tiles; ++t) {
    // A row needs a column for every camera, so all shared cameras must be numbered before the
    // first row is built.
    std::vector<char> row(next, '0');
    for (int q : cameras[t]) row[q] = '1';
    for (int q = 0; q < next; ++q) {
      if (q > 0) matrix += ' ';
      matrix += row[q];
    }
    matrix += '\n';
    std::string overlaps;
    // The overlap file holds positions in the ascending member list, not camera numbers. In the
    // default grid tile 0 has cameras 0 to 7, 320 and 321, so its file lists 8 and 9.
    std::vector<int> members = cameras[t];
    std::sort(members.begin(), members.end());
    for (std::size_t p = 0; p < members.size(); ++p)
      if (std::find(shared[t].begin(), shared[t].end(), members[p]) != shared[t].end())
        overlaps += std::to_string(p) + "\n";
    writeFile(dir + "overlaps_indices_cluster" + std::to_string(t) + ".txt", overlaps);
  }
  writeFile(dir + "clusters_matrix.txt", matrix);

  // Spacing 1: a tile's side follows from the points it must hold with its margins.
  const double perTile = total / tiles;
  // With 4,000,000 points on 40 tiles, perTile is 100,000, side about 282.3 and n 316; truncating
  // n leaves 3,994,240 points in all.
  const double side = std::sqrt(perTile) / (1 + 2 * kMargin);
  const int n = static_cast<int>(std::sqrt(perTile));
  // Six 4-byte floats and three colour bytes, in the order the PLY header declares them.
  std::vector<unsigned char> record(27);
  for (int t = 0; t < tiles; ++t) {
    // A seed per tile makes the two copies of a seam sample the same surface at different
    // positions.
    std::mt19937_64 random(1000 + t);
    std::uniform_real_distribution<double> jitter(-0.3, 0.3);
    const double x0 = (t % tx) * side - kMargin * side, y0 = (t / tx) * side - kMargin * side;
    const std::string path = dir + "models/option-cluster" + std::to_string(t) + ".ply";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
      std::perror(path.c_str());
      return 1;
    }
    std::fprintf(f,
                 "ply\nformat binary_little_endian 1.0\nelement vertex %lld\nproperty float x\n"
                 "property float y\nproperty float z\nproperty float nx\nproperty float ny\n"
                 "property float nz\nproperty uchar diffuse_red\nproperty uchar diffuse_green\n"
                 "property uchar diffuse_blue\nend_header\n",
                 static_cast<long long>(n) * n);
    std::vector<unsigned char> buffer;
    buffer.reserve(static_cast<std::size_t>(n) * 27);
    for (int a = 0; a < n; ++a) {
      buffer.clear();
      for (int b = 0; b < n; ++b) {
        // Jitter below half the spacing keeps neighbouring samples in order, at least about 0.4
        // apart along their axis.
        const double x = x0 + a + jitter(random), y = y0 + b + jitter(random);
        const double z = height(x, y) + 0.05 * jitter(random);
        const double gx = 40 * std::cos(x / 300) / 300 * std::cos(y / 250);
        const double gy = -40 * std::sin(x / 300) * std::sin(y / 250) / 250;
        // The upward normal of z = height(x, y) is (-gx, -gy, 1) divided by this length.
        const double norm = std::sqrt(gx * gx + gy * gy + 1);
        const float values[6] = {float(x),          float(y),          float(z),
                                 float(-gx / norm), float(-gy / norm), float(1 / norm)};
        std::memcpy(record.data(), values, 24);
        // The cast wraps modulo 256: tile 7 gives 259, stored as 3.
        record[24] = static_cast<unsigned char>(t * 37);
        record[25] = static_cast<unsigned char>(a);
        record[26] = static_cast<unsigned char>(b);
        buffer.insert(buffer.end(), record.begin(), record.end());
      }
      if (std::fwrite(buffer.data(), 1, buffer.size(), f) != buffer.size()) {
        std::perror(path.c_str());
        return 1;
      }
    }
    if (std::fclose(f) != 0) {
      std::perror(path.c_str());
      return 1;
    }
  }
  std::printf("%d clusters, %lld points\n", tiles, static_cast<long long>(n) * n * tiles);
  return 0;
}
