#include "pmvs/stale_files.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "scene/colmap_model.h"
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

std::vector<std::string> existingColmapClusterFolders(const std::string& folder) {
  std::vector<std::string> folders;
  const std::string models = folder + kColmapClustersFolderName + "/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(models, ec)) {
    const std::string name = entry.path().filename().string();
    std::size_t number = 0;
    const auto parsed = std::from_chars(name.data() + std::min<std::size_t>(8, name.size()),
                                        name.data() + name.size(), number);
    std::error_code typeError;
    if (parsed.ec == std::errc() && folder + colmapClusterFolderName(number) == models + name &&
        entry.is_directory(typeError))
      folders.push_back(models + name + "/");
  }
  std::sort(folders.begin(), folders.end());
  return folders;
}

std::vector<std::string> existingClusterOutputs(const std::string& folder) {
  std::vector<std::string> found = staleClusterFiles(folder, 0);
  for (const std::string& model : existingColmapClusterFolders(folder)) {
    for (ColmapFormat format : {ColmapFormat::Binary, ColmapFormat::Text}) {
      const ColmapFiles files = colmapFileNames(format);
      for (const std::string* file : {&files.cameras, &files.images, &files.points}) {
        std::error_code missing;
        if (std::filesystem::is_regular_file(
                std::filesystem::symlink_status(model + *file, missing)))
          found.push_back(model + *file);
      }
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace korvane
