#include "pmvs/stale_files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "util/output_names.h"

namespace korvane {

std::vector<std::string> staleClusterFiles(const std::string& folder, std::size_t clusters) {
  std::vector<std::string> stale;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder.empty() ? "." : folder, ec)) {
    const std::string name = entry.path().filename().string();
    // The number is the first run of digits; the name must be what the writers
    // give for it, which also refuses leading zeros and signs.
    const std::size_t first = name.find_first_of("0123456789");
    if (first == std::string::npos) continue;
    std::size_t number = 0;
    const auto parsed = std::from_chars(name.data() + first, name.data() + name.size(), number);
    if (parsed.ec != std::errc() || number < clusters) continue;
    const bool ours = name == clusterBundleName(number) || name == clusterListName(number) ||
                      name == clusterOverlapsName(number) || name == optionFileName(number);
    std::error_code typeError;
    if (ours && !entry.is_directory(typeError)) stale.push_back(folder + name);
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

}  // namespace korvane
