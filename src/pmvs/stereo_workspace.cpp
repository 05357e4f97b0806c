/*
 * Checks the three sub-folders in a fixed order and joins the absent ones into a single sentence,
 * or returns an empty string when none is absent.
 */
#include "pmvs/stereo_workspace.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "util/error.h"

namespace korvane {

std::string stereoWorkspaceWarning(const std::string& outputDir) {
  struct Folder {
    const char* name;
    const char* use;
  };
  static const Folder kFolders[] = {
      {"txt", "the camera matrices pmvs2 reads"},
      {"visualize", "the images pmvs2 reads"},
      {"models",
       "where pmvs2 writes; run-pmvs-clusters.sh creates it, pmvs-clusters.sh "
       "needs it"},
  };
  std::vector<const Folder*> missing;
  for (const Folder& folder : kFolders) {
    std::error_code ec;
    // The error code form does not throw, so a folder that cannot be examined counts as missing.
    if (!std::filesystem::is_directory(outputDir + folder.name, ec)) missing.push_back(&folder);
  }
  if (missing.empty()) return "";
  std::string line = outputDir.empty() ? std::string("the current folder") : printable(outputDir);
  line += " is not a pmvs2 workspace: missing ";
  for (std::size_t k = 0; k < missing.size(); ++k) {
    // Three missing folders read "a, b and c", two read "a and b".
    if (k > 0) line += k + 1 == missing.size() ? " and " : ", ";
    line += missing[k]->name;
    line += "/ (";
    line += missing[k]->use;
    line += ")";
  }
  return line;
}

}  // namespace korvane
