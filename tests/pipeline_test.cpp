// Whole runs of the binary on the shipped example scene.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "e2e_support.h"
#include "scene/bundle_reader.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Runs the binary on a copy of the example, parses the input again with the project's own reader,
// and derives from the cluster matrix what each per-cluster file must hold. The matrix is the
// reference: its rows give the members, its column sums the shared cameras.
TEST(Pipeline, ExampleRunsToTheEndAndEveryClusterFileReadsBack) {
  TempDir dir;
  // Blanks and a command substitution in the folder name show whether a path reaches a shell
  // unquoted: the touch would then leave a file named pwned, which the last check looks for in the
  // folder the run starts from.
  const fs::path scene = dir.path / "my scene $(touch pwned)";
  fs::create_directory(scene);
  fs::copy_file(exampleDir() / "bundle.rd.out", scene / "bundle.rd.out");
  fs::copy_file(exampleDir() / "list.txt", scene / "list.txt");
  const std::string prefix = scene.string() + "/";
  const RunResult r =
      runBinary({"-i", prefix + "bundle.rd.out", "-l", prefix + "list.txt"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;

  Scene input;
  parseBundle(readText(scene / "bundle.rd.out"), "input", input);
  const std::size_t n = input.cameras.size();
  const std::vector<std::string> out = lines(r.out);
  // Three loading lines, the similarity heading, one line per camera, then the clustering heading
  // and the cluster count. With 10 cameras that is 16 lines, the count being out[15], or 5 + n.
  ASSERT_EQ(out.size(), 3 + 1 + n + 2);
  EXPECT_EQ(out[0], "Loading Bundler Output File...");
  EXPECT_EQ(out[1], "Using image list: " + prefix + "list.txt");
  EXPECT_EQ(out[2],
            std::to_string(n) + " cameras; " + std::to_string(input.points.size()) + " 3D points;");
  EXPECT_EQ(out[3], "Building similarity matrix...");
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(out[4 + i], "Computing similarities for Camera  " + std::to_string(i));
  }
  EXPECT_EQ(out[4 + n], "Clustering with dominant sets...");

  const auto clusters = readIntRows(scene / "clusters_matrix.txt");
  ASSERT_FALSE(clusters.empty());
  EXPECT_EQ(out[5 + n], std::to_string(clusters.size()) + " clusters found");
  const std::vector<std::string> names = lines(readText(scene / "list.txt"));
  // Counts the clusters each camera belongs to. A sum of 2 marks an overlap camera, which the
  // overlap files are held against further down.
  std::vector<int> columnSums(n, 0);
  for (const auto& row : clusters) {
    ASSERT_EQ(row.size(), n);
    for (std::size_t q = 0; q < n; ++q) columnSums[q] += row[q];
  }
  for (int s : columnSums) EXPECT_TRUE(s == 1 || s == 2);

  std::string script;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    const std::string id = std::to_string(i);
    std::vector<int> members;
    for (std::size_t q = 0; q < n; ++q) {
      if (clusters[i][q]) members.push_back(static_cast<int>(q));
    }
    Scene part;
    parseBundle(readText(scene / ("bundler_cluster" + id + ".rd.out")), "cluster " + id, part);
    ASSERT_EQ(part.cameras.size(), members.size());
    // Maps an input camera to its position in this cluster, -1 for non-members. Members 2 and 5
    // give local[2] = 0 and local[5] = 1.
    std::vector<int> local(n, -1);
    for (std::size_t j = 0; j < members.size(); ++j) {
      const Camera& a = part.cameras[j];
      const Camera& b = input.cameras[members[j]];
      // The tolerance scales with the value, as rounding to six digits errs by at most 5e-6 of it.
      EXPECT_NEAR(a.focal, b.focal, 1e-5 * b.focal);  // 6 significant digits
      for (int k = 0; k < 9; ++k) EXPECT_NEAR(a.R[k], b.R[k], 1e-5);
      local[members[j]] = static_cast<int>(j);
    }
    // Every point seen at least twice by members, with exactly its views by members.
    std::size_t p = 0;
    // Here i is a point and hides the cluster index; p advances only for points the cluster must
    // keep, so kept points have to appear in input order.
    for (std::size_t i = 0; i < input.points.size(); ++i) {
      const std::span<const View> seen = viewsOf(input, i);
      std::vector<std::pair<int, int>> views;
      for (std::size_t v = 0; v < seen.size(); ++v) {
        const int c = seen[v].camera;
        // Views by other cameras drop out and the rest are renumbered: with members 2 and 5, views
        // by cameras 2, 3 and 5 become cameras 0 and 1, their keys unchanged.
        if (local[c] >= 0) views.emplace_back(local[c], placesOf(input, i)[v].key);
      }
      if (views.size() < 2) continue;
      // Stops before a missing point would be read past the end of part.points.
      ASSERT_LT(p, part.points.size());
      const std::span<const View> written = viewsOf(part, p++);
      ASSERT_EQ(written.size(), views.size());
      for (std::size_t k = 0; k < views.size(); ++k) {
        EXPECT_EQ(written[k].camera, views[k].first);
        EXPECT_EQ(placesOf(part, p - 1)[k].key, views[k].second);
      }
    }
    // Catches surplus points written after the last expected one, which the loop never reaches.
    EXPECT_EQ(p, part.points.size());

    const std::vector<std::string> list = lines(readText(scene / ("list_cluster" + id + ".txt")));
    ASSERT_EQ(list.size(), members.size());
    std::string timages = "timages " + std::to_string(members.size());
    for (std::size_t j = 0; j < members.size(); ++j) {
      EXPECT_EQ(list[j], names[members[j]]);
      // The option file names cameras by their input index, unlike the cluster's bundle, which
      // numbers them from 0.
      timages.append(" ").append(std::to_string(members[j]));
    }
    const std::vector<std::string> option = lines(readText(scene / ("option-cluster" + id)));
    ASSERT_EQ(option.size(), 16u);
    EXPECT_EQ(option[1].substr(0, 14), "# korvane run ");
    EXPECT_EQ(option[14], timages);
    for (const std::string& line :
         lines(readText(scene / ("overlaps_indices_cluster" + id + ".txt")))) {
      // Each line is a position within the cluster, so it goes through members to reach the input
      // camera's column sum.
      EXPECT_EQ(columnSums[members[std::stoi(line)]], 2);
    }
    // One line per cluster in ascending order, the folder in single quotes so that a shell takes
    // it literally.
    script.append("pmvs2 '").append(prefix).append("' option-cluster").append(id).append("\n");
  }
  EXPECT_EQ(readText(scene / "pmvs-clusters.sh"), script);
  struct stat st {};
  ASSERT_EQ(stat((scene / "pmvs-clusters.sh").c_str(), &st), 0);
  // The mask drops the file type bits but keeps setuid, setgid and sticky, so the mode must be
  // exactly 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_FALSE(fs::exists(dir.path / "pwned"));
}

// A rerun with fewer clusters leaves none of the earlier run's numbered files, and
// a run that fails at its very end leaves the earlier run's whole set.
TEST(Pipeline, RerunsReplaceTheWholeSet) {
  TempDir dir;
  fs::copy_file(exampleDir() / "bundle.rd.out", dir.path / "bundle.rd.out");
  fs::copy_file(exampleDir() / "list.txt", dir.path / "list.txt");
  const std::vector<std::string> base{"-i", "bundle.rd.out", "-l", "list.txt"};
  auto run = [&](std::vector<std::string> extra) {
    // The shared arguments go in front of the extra ones; extra is a copy, so base stays unchanged
    // for the next call.
    extra.insert(extra.begin(), base.begin(), base.end());
    return runBinary(extra, dir.path);
  };
  const RunResult many = run({"-maxsize", "4", "-minsize", "2"});
  ASSERT_EQ(many.status, 0) << many.err;
  const std::size_t before = readIntRows(dir.path / "clusters_matrix.txt").size();
  EXPECT_EQ(many.err.find("removed"), std::string::npos) << many.err;

  const RunResult few = run({});
  ASSERT_EQ(few.status, 0) << few.err;
  const std::size_t after = readIntRows(dir.path / "clusters_matrix.txt").size();
  // Without a drop in the cluster count there would be nothing to remove, and the checks below
  // would prove nothing.
  ASSERT_LT(after, before);
  // Each cluster has four numbered files: bundle, list, option and overlap indices. Going from 9
  // clusters to 5 would remove 16 files, those numbered 5 and above.
  EXPECT_NE(few.err.find("korvane: removed " + std::to_string(4 * (before - after)) +
                         " files of clusters numbered " + std::to_string(after) +
                         " and above, left by an earlier run\n"),
            std::string::npos)
      << few.err;
  std::size_t numbered = 0;
  for (const auto& entry : fs::directory_iterator(dir.path)) {
    const std::string name = entry.path().filename().string();
    EXPECT_NE(name.front(), '.') << name;
    // Requiring a digit leaves out clusters_matrix.txt and pmvs-clusters.sh, which belong to the
    // whole run.
    numbered += name.find("cluster") != std::string::npos &&
                name.find_first_of("0123456789") != std::string::npos;
  }
  EXPECT_EQ(numbered, 4 * after);
  EXPECT_EQ(lines(readText(dir.path / "pmvs-clusters.sh")).size(), after);

  // A folder in the way of a cluster file is found when the set is put in place.
  const auto set = snapshot(dir.path);
  // Number before - 1 is the highest of the first run and was removed by the second, so the name
  // is free. Repeating the first run's sizes makes the binary write that file again and meet the
  // folder.
  fs::create_directory(dir.path / ("list_cluster" + std::to_string(before - 1) + ".txt"));
  const RunResult failed = run({"-maxsize", "4", "-minsize", "2", "-dumps", "none"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(lines(failed.err).back(), "korvane: list_cluster" + std::to_string(before - 1) +
                                          ".txt: cannot replace: Is a directory");
  EXPECT_EQ(snapshot(dir.path), set);
  for (const auto& entry : fs::directory_iterator(dir.path))
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
}

}  // namespace
}  // namespace korvane::e2e
