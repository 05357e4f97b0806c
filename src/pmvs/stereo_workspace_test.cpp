/*
 * Builds workspaces with some of the three sub-folders and compares the whole printed warning with
 * the expected text, including the prefix and line feed that printWarning adds. Besides plain
 * absence, the tests cover files and links in place of folders, and the empty prefix.
 */
#include "pmvs/stereo_workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/diagnostics.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// A temporary folder for one case, with the warning for any prefix. path refers into dir, so dir
// has to be declared first.
struct Workspace {
  TempDir dir;
  const fs::path& path = dir.path;
  // The line as the run prints it; empty when there is no warning.
  std::string warning(const std::string& prefix) const {
    const std::string what = stereoWorkspaceWarning(prefix);
    if (what.empty()) return "";
    std::ostringstream err;
    printWarning(err, what);
    return err.str();
  }
};

// These three repeat the names and uses in stereoWorkspaceWarning word for word, so a change of
// wording there must be made here too.
const std::string kTxt = "txt/ (the camera matrices pmvs2 reads)";
const std::string kVisualize = "visualize/ (the images pmvs2 reads)";
const std::string kModels =
    "models/ (where pmvs2 writes; run-pmvs-clusters.sh creates it, pmvs-clusters.sh needs it)";

TEST(StereoWorkspace, NamesEachMissingFolderOnOneLine) {
  struct Case {
    std::vector<const char*> present;
    std::string missing;  // the end of the warning; empty: no warning
  };
  // Three, two, one and no missing folders exercise each way of joining the list.
  const Case cases[] = {
      {{"txt", "visualize", "models"}, ""}, {{}, kTxt + ", " + kVisualize + " and " + kModels},
      {{"txt", "visualize"}, kModels},      {{"models"}, kTxt + " and " + kVisualize},
      {{"txt", "models"}, kVisualize},
  };
  for (const Case& c : cases) {
    Workspace w;
    for (const char* name : c.present) fs::create_directory(w.path / name);
    // The folder names are appended directly, so the prefix needs its slash.
    const std::string prefix = w.path.string() + "/";
    const std::string expected = c.missing.empty()
                                     ? ""
                                     : "korvane: warning: " + prefix +
                                           " is not a pmvs2 workspace: missing " + c.missing + "\n";
    EXPECT_EQ(w.warning(prefix), expected);
  }
}

TEST(StereoWorkspace, AFileOrADanglingLinkIsNoFolder) {
  Workspace w;
  fs::create_directory(w.path / "txt");
  std::ofstream(w.path / "models") << "not a folder";
  // The link's target does not exist yet, so visualize counts as missing until gone is created
  // below.
  fs::create_directory_symlink(w.path / "gone", w.path / "visualize");
  const std::string prefix = w.path.string() + "/";
  EXPECT_EQ(w.warning(prefix), "korvane: warning: " + prefix +
                                   " is not a pmvs2 workspace: missing " + kVisualize + " and " +
                                   kModels + "\n");
  fs::create_directory(w.path / "gone");
  // The file has to go first, since a folder cannot be created under a name that a file holds.
  fs::remove(w.path / "models");
  fs::create_directory(w.path / "models");
  EXPECT_EQ(w.warning(prefix), "") << "a link to a folder counts";
}

TEST(StereoWorkspace, EmptyPrefixIsTheCurrentFolder) {
  Workspace w;
  const fs::path before = fs::current_path();
  fs::current_path(w.path);
  const std::string bare = w.warning("");
  for (const char* name : {"txt", "visualize", "models"}) fs::create_directory(name);
  const std::string complete = w.warning("");
  // Goes back before the checks and before w is destroyed, so that the process does not stay in a
  // temporary folder.
  fs::current_path(before);
  EXPECT_EQ(bare, "korvane: warning: the current folder is not a pmvs2 workspace: missing " + kTxt +
                      ", " + kVisualize + " and " + kModels + "\n");
  EXPECT_EQ(complete, "");
}

}  // namespace
}  // namespace korvane
