/*
 * Parses the command line of korvane-merge into one MergeOptions, runs the merge once and prints
 * its report. The converters for -radius and -threads throw Error on a bad value, so wrong input
 * and a failed merge end in the same handlers of main, with status 1. Usage, help and version go
 * to standard output with status 0; the report and the errors go to standard error.
 */
#include <malloc.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "merge/merge.h"
#include "util/error.h"
#include "util/memory.h"
#include "util/output_file.h"

namespace {

using korvane::Error;
using korvane::printable;

const char* const kUsage =
    "usage: korvane-merge {-i bundle.rd.out | -colmap DIR} [-o FILE] [-radius R] [-threads N] "
    "[-ascii] "
    "[-allow-missing] [-allow-stale]";

const char* const kHelp =
    "Merges the dense clouds pmvs2 wrote for korvane's clusters (models/option-clusterN.ply,\n"
    "with .patch when present) into one cloud, without the duplicates at the seams.\n"
    "  -i FILE          the bundle file korvane ran on; the clusters' files are beside it\n"
    "  -colmap DIR      korvane's -o folder of a COLMAP model: merges dense/cluster_N/fused.ply\n"
    "                   with fused.ply.vis into dense/merged/ (fused.ply, fused.ply.vis and\n"
    "                   sparse/), which COLMAP's poisson_mesher and delaunay_mesher read\n"
    "  -o FILE          the merged cloud (default: models/merged.ply beside the bundle file);\n"
    "                   the report goes beside it with the extension .txt\n"
    "  -radius R        duplicate distance (default: 0.5 x the clouds' median point spacing)\n"
    "  -threads N       threads to use, at least 1 (default: all hardware threads)\n"
    "  -ascii           write the merged cloud as ASCII PLY (default: binary little-endian)\n"
    "  -allow-missing   merge the clouds that exist when some cluster has none\n"
    "  -allow-stale     merge clouds older than the clustering or stamped by another run\n"
    "  -h, --help       this text\n"
    "  --version        the version\n";

// The whole word must be consumed: "0.5m" stops at the m and is refused. from_chars accepts "inf"
// and "nan", and a NaN would pass the comparison with 0, so isfinite is needed as well.
double toRadius(std::string_view value) {
  double radius = 0;
  const auto res = std::from_chars(value.data(), value.data() + value.size(), radius);
  if (res.ec != std::errc() || res.ptr != value.data() + value.size() || !std::isfinite(radius) ||
      radius <= 0)
    throw Error("-radius: expected a distance above 0, found '" + printable(value) + "'");
  return radius;
}

// A number too large for int sets res.ec, and "4.5" leaves ".5" unread, so both are refused rather
// than clipped or cut.
int toThreads(std::string_view value) {
  int threads = 0;
  const auto res = std::from_chars(value.data(), value.data() + value.size(), threads);
  if (res.ec != std::errc() || res.ptr != value.data() + value.size() || threads < 1)
    throw Error("-threads: expected a whole number of at least 1, found '" + printable(value) +
                "'");
  return threads;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace korvane;
  removeTemporariesOnSignal();
  // Under an address-space limit the C library's arenas, one per thread with 64 MB
  // mapped each, would take the room the merge needs: two are enough.
  if (std::isfinite(addressSpaceLeft())) mallopt(M_ARENA_MAX, 2);
  try {
    if (argc <= 1) {
      std::cout << kUsage << std::endl;
      return 0;
    }
    merge::MergeOptions options;
    // A repeated value option overrides the earlier one. -h and --version act once reached: in
    // "-radius x -h" the bad radius is reported first, in "-h -radius x" it is never looked at.
    for (int i = 1; i < argc; ++i) {
      const std::string_view word = argv[i];
      if (word == "-h" || word == "--help") {
        std::cout << kUsage << '\n' << kHelp << std::flush;
        return 0;
      }
      if (word == "--version") {
        std::cout << "korvane-merge " KORVANE_VERSION << std::endl;
        return 0;
      }
      if (word == "-ascii") {
        options.ascii = true;
        continue;
      }
      if (word == "-allow-missing") {
        options.allowMissing = true;
        continue;
      }
      if (word == "-allow-stale") {
        options.allowStale = true;
        continue;
      }
      // An option that takes a value has to be named both here and in the chain below, whose last
      // branch takes whatever is left as -threads.
      if (word != "-i" && word != "-colmap" && word != "-o" && word != "-radius" &&
          word != "-threads")
        throw Error("unknown option '" + printable(word) + "' (see -h)");
      if (i + 1 >= argc) throw Error(std::string(word) + ": missing value");
      // The next word is the value whatever it looks like: "-o -ascii" sets the output path to
      // "-ascii".
      const std::string_view value = argv[++i];
      if (word == "-i")
        options.bundlePath = value;
      else if (word == "-colmap")
        options.colmapDir = value;
      else if (word == "-o")
        options.outputPath = value;
      else if (word == "-radius")
        options.radius = toRadius(value);
      else
        options.threads = toThreads(value);
    }
    const merge::MergeReport report = merge::runMerge(options);
    const std::string text = merge::reportText(report);
    // Puts the program's name before each report line. For a text of "a" and "b", each ended by a
    // newline, `at` goes 0, 2, 4, and reaching the size ends the loop.
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      std::cerr << "korvane-merge: " << std::string_view(text).substr(at, end - at) << '\n';
      at = end + 1;
    }
    std::cerr.flush();
    return 0;
  } catch (const Error& e) {
    std::cerr << "korvane-merge: " << e.what() << std::endl;
    return 1;
  } catch (const std::bad_alloc&) {
    std::cerr << "korvane-merge: " << outOfMemoryMessage() << std::endl;
    return 1;
  } catch (const std::exception& e) {
    // This text may come from a library, so it goes through printable here; the Errors thrown
    // above have already done so for the values they quote.
    std::cerr << "korvane-merge: internal error: " << printable(e.what()) << std::endl;
    return 1;
  }
}
