// The floor of the similarity stage: the library work of one union entry (the
// single-precision arc cosine, the degree conversion in double, the
// single-precision exponential) looped over a given number of entries, split
// over a number of threads in blocks. Prints "key value" lines; ns_per_entry_thread
// is wall time x threads / entries.
//
//   similarity_floor ENTRIES THREADS [cosines.bin]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <numbers>
#include <thread>
#include <vector>

namespace {

// A spread of cosines like those of a scene when no sample is given: mostly
// narrow angles, some wide ones.
std::vector<float> syntheticCosines() {
  std::vector<float> out(65536);
  std::uint64_t state = 12345;
  for (float& d : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0;
    d = static_cast<float>(std::cos(u * u * std::numbers::pi));
  }
  return out;
}

// Sums the weights in runs of a typical pair's length, as the similarity does,
// so that the single-precision sum never saturates.
double loop(const std::vector<float>& cosines, std::uint64_t count, std::size_t offset) {
  constexpr std::uint64_t kPairLength = 1200;
  double total = 0.0;
  std::size_t k = offset % cosines.size();
  for (std::uint64_t done = 0; done < count;) {
    const std::uint64_t run = std::min(kPairLength, count - done);
    float sum = 0.0f;
    for (std::uint64_t e = 0; e < run; ++e) {
      const float theta = std::acos(cosines[k]);
      const float degrees =
          static_cast<float>(static_cast<double>(theta) * 180.0 / std::numbers::pi);
      if (!std::isnan(degrees)) {
        const float q = degrees / 30.0f;
        sum += std::exp(-q * q);
      }
      if (++k == cosines.size()) k = 0;
    }
    total += sum / static_cast<float>(run);
    done += run;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: similarity_floor ENTRIES THREADS [cosines.bin]\n";
    return 2;
  }
  const std::uint64_t entries = std::strtoull(argv[1], nullptr, 10);
  const int threads = std::max(1, std::atoi(argv[2]));
  std::vector<float> cosines;
  if (argc >= 4) {
    std::ifstream file(argv[3], std::ios::binary | std::ios::ate);
    const auto size = static_cast<std::size_t>(file.tellg());
    cosines.resize(size / sizeof(float));
    file.seekg(0);
    file.read(reinterpret_cast<char*>(cosines.data()),
              static_cast<std::streamsize>(cosines.size() * sizeof(float)));
  }
  if (cosines.empty()) cosines = syntheticCosines();

  // Blocks handed out one at a time, as the similarity hands out its rows, so
  // that a thread slowed by other jobs on the machine does not hold up the end.
  constexpr std::uint64_t kBlock = 1200 * 256;
  const std::uint64_t blocks = (entries + kBlock - 1) / kBlock;
  std::atomic<std::uint64_t> next{0};
  std::vector<double> sums(threads);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (std::uint64_t b; (b = next.fetch_add(1)) < blocks;) {
        const std::uint64_t first = b * kBlock;
        sums[t] += loop(cosines, std::min(kBlock, entries - first), first);
      }
    });
  }
  for (auto& t : pool) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  double checksum = 0;
  for (double s : sums) checksum += s;
  std::cout << "entries " << entries << "\nthreads " << threads << "\nseconds " << seconds
            << "\nns_per_entry_thread " << (entries ? seconds * 1e9 * threads / entries : 0.0)
            << "\nchecksum " << checksum << '\n';
  return 0;
}
