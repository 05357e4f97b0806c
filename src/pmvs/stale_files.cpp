#include "pmvs/stale_files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace korvane {

std::vector<std::string> staleClusterOutputs(const std::string& folder, std::size_t clusters,
                                             ClusterOutputName name, bool folders) {
  // The subfolder the names lie in, from the name of cluster 0.
  const std::string first = name(0);
  const std::size_t slash = first.rfind('/');
  const std::string sub = slash == std::string::npos ? "" : first.substr(0, slash + 1);
  const std::string dir = folder + sub;
  std::vector<std::string> stale;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir.empty() ? "." : dir, ec)) {
    const std::string entryName = entry.path().filename().string();
    // The number is the first run of digits; the name must be what the writers
    // give for it, which also refuses leading zeros and signs.
    const std::size_t digits = entryName.find_first_of("0123456789");
    if (digits == std::string::npos) continue;
    std::size_t number = 0;
    const auto parsed =
        std::from_chars(entryName.data() + digits, entryName.data() + entryName.size(), number);
    if (parsed.ec != std::errc() || number < clusters) continue;
    if (sub + entryName != name(number)) continue;
    std::error_code typeError;
    if (entry.is_directory(typeError) == folders) stale.push_back(dir + entryName);
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

}  // namespace korvane
