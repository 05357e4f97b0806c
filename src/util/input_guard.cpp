#include "util/input_guard.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "util/error.h"

namespace korvane {

void checkOutputsAreNotInputs(const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs) {
  // (device, inode) of every input, sorted for the look-ups of many outputs.
  std::vector<std::pair<std::pair<dev_t, ino_t>, std::size_t>> known;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    struct stat info {};
    if (::stat(inputs[i].c_str(), &info) == 0) known.push_back({{info.st_dev, info.st_ino}, i});
  }
  std::sort(known.begin(), known.end());
  for (const std::string& output : outputs) {
    struct stat info {};
    if (::lstat(output.c_str(), &info) != 0) continue;
    const std::pair<dev_t, ino_t> id{info.st_dev, info.st_ino};
    const auto at =
        std::lower_bound(known.begin(), known.end(), std::make_pair(id, std::size_t{0}));
    if (at == known.end() || at->first != id) continue;
    throw Error(printable(inputs[at->second]) + ": this input file is also an output of the run (" +
                printable(output) +
                "), which would replace or remove it; write the outputs elsewhere (-o)");
  }
}

}  // namespace korvane
