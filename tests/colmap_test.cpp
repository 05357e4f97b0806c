// korvane on what COLMAP writes: the bundle file and image list of its Bundler
// export (tests/data/colmap), and its sparse models, read with -colmap and
// handed back as one model per cluster, which the real colmap must read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include "e2e_support.h"
#include "scene/colmap_model.h"
#include "util/memory.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// Works on copies in a temporary folder because, without -o, a run writes its outputs beside the
// bundle file; the tests then look for them in dir.path, and the data folder in the source tree
// stays as it was. dir is declared first so that the folder exists before the constructor body
// builds the two paths in it.
struct ColmapScene {
  TempDir dir;
  fs::path bundle, list;
  ColmapScene() {
    const fs::path data = fs::path(KORVANE_SOURCE_DIR) / "tests" / "data" / "colmap";
    bundle = dir.path / "scene.bundle.out";
    list = dir.path / "scene.list.txt";
    fs::copy_file(data / "scene.bundle.out", bundle);
    fs::copy_file(data / "scene.list.txt", list);
  }
};

TEST(Colmap, RunsOnCOLMAPsBundlerExport) {
  ColmapScene scene;
  // With the default size all ten cameras would make one cluster.
  const RunResult r =
      runBinary({"-i", scene.bundle.string(), "-l", scene.list.string(), "-maxsize", "6"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> out = lines(r.out);
  // The fixed indices below read out[0] to out[3], so a shorter output has to end the test here.
  ASSERT_GE(out.size(), 6u) << r.out;
  EXPECT_EQ(out[0], "Loading Bundler Output File...");
  EXPECT_EQ(out[1], "Using image list: " + scene.list.string());
  EXPECT_EQ(out[2], "10 cameras; 93 3D points;");
  EXPECT_EQ(out[3], "Building similarity matrix...");
  EXPECT_NE(std::find(out.begin(), out.end(), "Clustering with dominant sets..."), out.end());

  // Each camera in one cluster, or in two for the two overlap cameras of each cluster.
  const fs::path& d = scene.dir.path;
  // One row per cluster and one column per camera; an entry of 1 puts the camera in the cluster.
  const std::vector<std::string> rows = lines(readText(d / "clusters_matrix.txt"));
  const std::size_t k = rows.size();
  ASSERT_GE(k, 2u);
  EXPECT_NE(std::find(out.begin(), out.end(), std::to_string(k) + " clusters found"), out.end());
  // Adding up a column over all rows gives the number of clusters that hold that camera.
  std::vector<int> columnSums(10, 0);
  for (const std::string& row : rows) {
    std::istringstream in(row);
    for (int& sum : columnSums) {
      // A row with too few entries leaves -1 in place, since a read that starts at the end of the
      // stream does not touch its target, and the check below then fails.
      int entry = -1;
      in >> entry;
      EXPECT_TRUE(entry == 0 || entry == 1) << row;
      sum += entry;
    }
  }
  // Each of the k clusters takes in two cameras from elsewhere, so 2k columns add up to 2 and the
  // rest to 1. With k = 2 that is 4 and 6. The two expected counts always add up to 10, so a
  // camera in no cluster or in three would break one of them. The casts match the signed type
  // std::count returns.
  EXPECT_EQ(std::count(columnSums.begin(), columnSums.end(), 2), static_cast<long>(2 * k));
  EXPECT_EQ(std::count(columnSums.begin(), columnSums.end(), 1), static_cast<long>(10 - 2 * k));

  const std::vector<std::string> names = lines(readText(scene.list));
  ASSERT_EQ(names.size(), 10u);
  for (std::size_t i = 0; i < k; ++i) {
    const std::string n = std::to_string(i);
    for (const std::string& file :
         {"bundler_cluster" + n + ".rd.out", "list_cluster" + n + ".txt",
          "overlaps_indices_cluster" + n + ".txt", "option-cluster" + n}) {
      EXPECT_TRUE(fs::is_regular_file(d / file)) << file;
    }
    const std::vector<std::string> listed = lines(readText(d / ("list_cluster" + n + ".txt")));
    // Counting the character '1' counts the members only because the entries were checked above to
    // be 0 or 1.
    EXPECT_EQ(static_cast<long>(listed.size()), std::count(rows[i].begin(), rows[i].end(), '1'));
    for (const std::string& name : listed) {
      EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    }
  }
  EXPECT_EQ(lines(readText(d / "pmvs-clusters.sh")).size(), k);
  for (const char* file : {"camerasimilaritymatrix.txt", "points.txt", "cameras.txt",
                           "clusters.svg", "cluster_cameras.ply"}) {
    EXPECT_TRUE(fs::is_regular_file(d / file)) << file;
  }
  // The temporary folder has no txt/ subfolder, so this warning has to appear; the next test makes
  // the folders and expects silence.
  EXPECT_NE(r.err.find("is not a pmvs2 workspace: missing txt/"), std::string::npos) << r.err;
}

TEST(Colmap, NoWorkspaceWarningInAPMVSWorkspace) {
  ColmapScene scene;
  for (const char* sub : {"txt", "visualize", "models"}) fs::create_directory(scene.dir.path / sub);
  const RunResult r = runBinary({"-i", scene.bundle.string(), "-l", scene.list.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// ---- COLMAP models in and out ----------------------------------------------

std::string quote(const fs::path& path) {
  // Within single quotes the shell takes spaces, $ and other special characters literally. The
  // path itself must hold no single quote, which would end the quoting early.
  std::string quoted = "'";
  quoted += path.string();
  quoted += '\'';
  return quoted;
}

// Runs a shell command, its output to `log`; the exit status.
int shell(const std::string& command, const fs::path& log) {
  // The redirection truncates the log, so it holds the output of the latest command only. A test
  // that needs a report has to read it before the next call with the same log. Standard error is
  // sent to the same file, so messages of a failing command are there too.
  const std::string line = command + " > " + quote(log) + " 2>&1";
  const int status = std::system(line.c_str());
  // std::system returns -1 if no child could be started and otherwise a wait status, from which
  // the exit code has to be extracted: an exit code of 1 arrives as 256.
  return status == -1 ? -1 : WEXITSTATUS(status);
}

// The shell's "command -v" succeeds if the name can be found on the PATH, without starting the
// program. Tests use the answer to skip the parts that need colmap instead of failing.
bool haveColmap() { return std::system("command -v colmap > /dev/null 2>&1") == 0; }

// The real client, without a display.
int colmap(const std::string& args, const fs::path& log) {
  // The assignment in front of the command sets the variable for that one process and leaves the
  // environment of the test program alone.
  return shell("QT_QPA_PLATFORM=offscreen colmap " + args, log);
}

// A generated scene of 30 cameras in 3 groups as a COLMAP text model in
// dir/sparse/text (tools/bundler_to_colmap.py creates both folders), images
// img_00000.jpg, ... with ids 1, 2, ...
struct ColmapModelScene {
  TempDir dir;
  fs::path text;
  // Exit status of the last tool that ran. A constructor cannot use ASSERT_ macros, as they return
  // from the function, so each test that builds this scene asserts that status is 0 before it
  // relies on the model, and prints the log if it is not.
  int status = 0;
  ColmapModelScene() {
    const fs::path tools = fs::path(KORVANE_SOURCE_DIR) / "tools";
    text = dir.path / "sparse" / "text";
    status =
        shell("python3 " + quote(tools / "make_scene.py") + " --out " + quote(dir.path / "scene") +
                  " --cameras 30 --groups 3 --obs-per-camera 60 --views-per-point 4 "
                  "--seed 3 --quiet",
              dir.path / "log");
    // The converter runs only after the generator succeeded. Both write to the same log, so a
    // second command after a failure would overwrite the message that explains it.
    if (status == 0) {
      status = shell("python3 " + quote(tools / "bundler_to_colmap.py") + " " +
                         quote(dir.path / "scene" / "bundle.rd.out") + " " +
                         quote(dir.path / "scene" / "list.txt") + " " + quote(text),
                     dir.path / "log");
    }
  }
};

// An output folder that cannot be made is one line naming it, not a traceback.
TEST(ColmapInput, ConverterNamesAnOutputFolderItCannotMake) {
  TempDir dir;
  // A regular file takes the place of the parent folder, so no folder can be created beneath it,
  // whatever rights the user running the test has.
  writeText(dir.path / "file", "");
  const fs::path example = fs::path(KORVANE_SOURCE_DIR) / "examples" / "small";
  const fs::path out = dir.path / "file" / "model";
  const int status = shell(
      "python3 " + quote(fs::path(KORVANE_SOURCE_DIR) / "tools" / "bundler_to_colmap.py") + " " +
          quote(example / "bundle.rd.out") + " " + quote(example / "list.txt") + " " + quote(out),
      dir.path / "log");
  EXPECT_NE(status, 0);
  // The log holds both streams, so a traceback, which takes several lines, would fail the line
  // count below.
  const std::vector<std::string> log = lines(readText(dir.path / "log"));
  ASSERT_EQ(log.size(), 1u) << readText(dir.path / "log");
  EXPECT_TRUE(log[0].starts_with(out.string() + ": cannot create the folder: ")) << log[0];
}

// The format is taken from the files in the folder, so the same helper loads text and binary
// models.
ColmapModel loadModel(const fs::path& dir) {
  return loadColmapModel(dir.string(), findColmapFormat(dir.string()));
}

// The members of every cluster, as image ids, from clusters_matrix.txt and the
// input model (columns are the images in ascending id).
std::vector<std::vector<std::uint32_t>> clusterMembers(const fs::path& out,
                                                       const ColmapModel& input) {
  // Sorting makes ids[q] the image of matrix column q, whatever order the model file has. With ids
  // 3, 5, 8 the row "1 0 1" gives the members 3 and 8. Members therefore come out in ascending id,
  // which the comparisons with clusters.txt and with the model's images rely on.
  std::vector<std::uint32_t> ids;
  for (const ColmapImage& im : input.images) ids.push_back(im.id);
  std::sort(ids.begin(), ids.end());
  std::vector<std::vector<std::uint32_t>> clusters;
  for (const std::string& row : lines(readText(out / "clusters_matrix.txt"))) {
    std::istringstream in(row);
    std::vector<std::uint32_t>& members = clusters.emplace_back();
    int entry = 0;
    // at() throws if a row has more columns than the model has images, where plain indexing would
    // read past the end.
    for (std::size_t q = 0; in >> entry; ++q)
      if (entry > 0) members.push_back(ids.at(q));
    // Entries are separated by single spaces, so the columns number one more than the spaces. This
    // catches a short row, which the loop above accepts. It is an EXPECT because the function
    // returns a value, and ASSERT_ macros compile only in functions returning void.
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(std::count(row.begin(), row.end(), ' ') + 1));
  }
  return clusters;
}

TEST(ColmapInput, WritesAModelPerCluster) {
  ColmapModelScene scene;
  ASSERT_EQ(scene.status, 0) << readText(scene.dir.path / "log");
  const fs::path out = scene.dir.path / "out" / "sub";  // -o creates it
  const RunResult r =
      runBinary({"-colmap", scene.text.string(), "-o", out.string(), "-maxsize", "12"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> stdoutLines = lines(r.out);
  ASSERT_GE(stdoutLines.size(), 3u);
  EXPECT_EQ(stdoutLines[0], "Loading COLMAP model...");
  const ColmapModel input = loadModel(scene.text);
  EXPECT_EQ(stdoutLines[1], "30 cameras; " + std::to_string(input.points.size()) + " 3D points;");
  // No warning but that the received cameras took clusters past -maxsize.
  for (const std::string& line : lines(r.err)) {
    if (line.find("warning") != std::string::npos) {
      EXPECT_NE(line.find(" above -maxsize 12 "), std::string::npos) << line;
    }
  }

  // Outputs of every input, COLMAP's own, and none of the Bundler-only ones.
  for (const char* file : {"clusters_matrix.txt", "clusters_summary.txt", "clusters.svg",
                           "cluster_cameras.ply", "clusters.txt", "run-colmap-clusters.sh"})
    EXPECT_TRUE(fs::is_regular_file(out / file)) << file;
  // Only the top of the output folder is looked at here. The cluster models have a cameras.txt of
  // their own, further down in clusters/cluster_N.
  for (const char* file : {"bundler_cluster0.rd.out", "list_cluster0.txt", "option-cluster0",
                           "pmvs-clusters.sh", "camerasimilaritymatrix.txt", "cameras.txt"})
    EXPECT_FALSE(fs::exists(out / file)) << file;

  const auto clusters = clusterMembers(out, input);
  // Clusters of at most 12 cameras, before they receive overlap cameras, cannot hold 30 cameras in
  // fewer than three.
  ASSERT_GE(clusters.size(), 3u);
  const std::vector<std::string> listed = lines(readText(out / "clusters.txt"));
  ASSERT_EQ(listed.size(), clusters.size());
  // The pointers refer to elements of input.images, so input must stay alive and unchanged while
  // the map is in use.
  std::map<std::uint32_t, const ColmapImage*> imageOf;
  for (const ColmapImage& im : input.images) imageOf[im.id] = &im;
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    SCOPED_TRACE("cluster " + std::to_string(i));
    const std::set<std::uint32_t> members(clusters[i].begin(), clusters[i].end());
    // Rebuilds the line clusters.txt should have for this cluster: the ids in ascending order with
    // one space between them, such as "3 5 8".
    std::string ids;
    for (std::uint32_t id : clusters[i]) {
      if (!ids.empty()) ids += ' ';
      ids += std::to_string(id);
    }
    EXPECT_EQ(listed[i], ids);

    const fs::path dir = out / "clusters" / ("cluster_" + std::to_string(i));
    // The cluster models take the format of the input, which is text in this scene.
    EXPECT_EQ(findColmapFormat(dir.string()), ColmapFormat::Text);
    const ColmapModel c = loadModel(dir);
    // The members' images as they were, 2-D points and all.
    ASSERT_EQ(c.images.size(), members.size());
    for (const ColmapImage& im : c.images) {
      ASSERT_EQ(members.count(im.id), 1u);
      // operator[] would add a null pointer for an unknown id. The assertion above rules that out,
      // since the members were taken from the input's own ids.
      const ColmapImage& was = *imageOf[im.id];
      EXPECT_EQ(im.name, was.name);
      // The pose is compared exactly, without a tolerance: writing and reading it back must not
      // lose a digit.
      EXPECT_EQ(im.qvec, was.qvec);
      EXPECT_EQ(im.tvec, was.tvec);
      EXPECT_EQ(im.points2D.size(), was.points2D.size());
    }
    EXPECT_EQ(c.cameras.size(), members.size());  // one camera per image in this scene
    // The points that two or more members see, tracks cut to the members.
    std::map<std::uint64_t, std::vector<ColmapTrackElement>> expected;
    // Works out independently of korvane which points the cluster model should hold and with which
    // tracks, keyed by point id so that the order of the points in the file does not matter.
    for (const ColmapPoint3D& p : input.points) {
      std::vector<ColmapTrackElement> cut;
      std::set<std::uint32_t> seenBy;
      // The elements are kept in input order, and the images are collected in a set because one
      // track can hold the same image twice.
      for (const ColmapTrackElement& e : p.track)
        if (members.count(e.imageId)) cut.push_back(e), seenBy.insert(e.imageId);
      // What counts is distinct images, not track elements. A point whose cut track names image 4
      // twice has two elements but one image, so it is not expected in the cluster model.
      if (seenBy.size() >= 2) expected[p.id] = cut;
    }
    ASSERT_EQ(c.points.size(), expected.size());
    for (const ColmapPoint3D& p : c.points) {
      ASSERT_EQ(expected.count(p.id), 1u) << p.id;
      const auto& cut = expected[p.id];
      ASSERT_EQ(p.track.size(), cut.size());
      // The index into the image's 2-D points must be unchanged, which goes together with the
      // images keeping their complete point lists: removing a 2-D point would shift the indices
      // after it.
      for (std::size_t k = 0; k < cut.size(); ++k) {
        EXPECT_EQ(p.track[k].imageId, cut[k].imageId);
        EXPECT_EQ(p.track[k].point2DIdx, cut[k].point2DIdx);
      }
    }
  }

  // The script: executable, three COLMAP steps per cluster.
  struct stat st {};
  ASSERT_EQ(stat((out / "run-colmap-clusters.sh").c_str(), &st), 0);
  // The mask removes the file type from st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // It names the workspace by its absolute path and knows the cluster count.
  const std::string script = readText(out / "run-colmap-clusters.sh");
  // The line feeds around the pattern make it match whole lines, so that a count of 3 is not found
  // in "clusters=30".
  EXPECT_NE(script.find("\nworkspace=" + fs::canonical(out).string() +
                        "/\nclusters=" + std::to_string(clusters.size()) + "\n"),
            std::string::npos)
      << script;
}

// Data lines of a text model file with their header lines, records sorted (COLMAP
// writes points in no particular order); an image's two lines stay together.
std::vector<std::string> records(const std::string& text, bool pairs) {
  // Comment lines are kept apart from the records and put back in front in their own order. They
  // take part in the comparison as well, so both sides must agree on them.
  std::vector<std::string> header, body;
  const std::vector<std::string> all = lines(text);
  for (std::size_t k = 0; k < all.size(); ++k) {
    if (!all[k].empty() && all[k][0] == '#') {
      header.push_back(all[k]);
    } else if (pairs && k + 1 < all.size()) {
      // The second increment skips the line just joined, so the loop moves on by a whole record.
      // The bound in the condition protects the read of all[k + 1]; a last line with no partner
      // becomes a record of its own in the branch below.
      body.push_back(all[k] + "\n" + all[k + 1]), ++k;
    } else {
      body.push_back(all[k]);
    }
  }
  std::sort(body.begin(), body.end());
  header.insert(header.end(), body.begin(), body.end());
  return header;
}

// COLMAP's text of a cluster model against korvane's: the same lines, except that
// COLMAP normalises each quaternion again on reading, which may move its last digit.
void expectSameText(const ColmapFiles& colmapText, const ColmapFiles& ours) {
  EXPECT_EQ(records(colmapText.cameras, false), records(ours.cameras, false));
  EXPECT_EQ(records(colmapText.points, false), records(ours.points, false));
  const auto a = records(colmapText.images, true), b = records(ours.images, true);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    // Compares field by field rather than line by line, so that the tolerance applies to the
    // quaternion alone and the other fields must match as text.
    std::istringstream x(a[k]), y(b[k]);
    std::vector<std::string> u, v;
    for (std::string w; x >> w;) u.push_back(w);
    for (std::string w; y >> w;) v.push_back(w);
    ASSERT_EQ(u.size(), v.size()) << a[k];
    for (std::size_t j = 0; j < u.size(); ++j) {
      // Field 0 of an image record is its id, and fields 1 to 4 are the quaternion. Header lines
      // are excluded because their fields are words, on which std::stod would throw.
      const bool quaternion = a[k][0] != '#' && j >= 1 && j <= 4;
      if (quaternion) {
        // The parts of a unit quaternion are at most 1 in size, where neighbouring doubles lie
        // about 1.1e-16 apart, so the tolerance allows a change of a few last places and no more.
        EXPECT_NEAR(std::stod(u[j]), std::stod(v[j]), 1e-15) << a[k];
      } else {
        EXPECT_EQ(u[j], v[j]) << a[k];
      }
    }
  }
}

ColmapFiles readModelText(const fs::path& dir) {
  // The values are matched to the members by position, so the order cameras, images, points has to
  // stay.
  return {readText(dir / "cameras.txt"), readText(dir / "images.txt"),
          readText(dir / "points3D.txt")};
}

TEST(ColmapInput, TheRealClientReadsEveryClusterModel) {
  if (!haveColmap()) GTEST_SKIP() << "colmap is not installed (apt-get install colmap)";
  ColmapModelScene scene;
  ASSERT_EQ(scene.status, 0) << readText(scene.dir.path / "log");
  const fs::path& d = scene.dir.path;
  fs::create_directories(d / "binary");
  // The binary input is produced by COLMAP itself, so korvane's reading of it is tested on files
  // it did not write.
  ASSERT_EQ(colmap("model_converter --input_path " + quote(scene.text) + " --output_path " +
                       quote(d / "binary") + " --output_type BIN",
                   d / "log"),
            0)
      << readText(d / "log");

  std::string firstMatrix;
  for (const char* form : {"text", "binary"}) {
    SCOPED_TRACE(form);
    // The word for the form also names folders: d / "binary" is the model converted above, and
    // each form gets its own output folder so that the second run does not meet the files of the
    // first.
    const fs::path out = d / (std::string("out-") + form);
    const RunResult r =
        runBinary({"-colmap", (form == std::string("text") ? scene.text : d / form).string(), "-o",
                   out.string(), "-maxsize", "12"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The same model in either form gives the same clusters.
    const std::string matrix = readText(out / "clusters_matrix.txt");
    // The first pass stores the matrix and compares it with itself; the comparison that matters is
    // the one on the second pass, binary against text.
    if (firstMatrix.empty()) firstMatrix = matrix;
    EXPECT_EQ(matrix, firstMatrix);

    const std::size_t clusters = lines(matrix).size();
    ASSERT_GE(clusters, 3u);
    for (std::size_t i = 0; i < clusters; ++i) {
      SCOPED_TRACE("cluster " + std::to_string(i));
      const fs::path dir = out / "clusters" / ("cluster_" + std::to_string(i));
      const ColmapModel ours = loadModel(dir);
      EXPECT_EQ(findColmapFormat(dir.string()),
                form[0] == 't' ? ColmapFormat::Text : ColmapFormat::Binary);

      // Exit status 0 means that COLMAP could load the model. Its report has to be read from the
      // log now, since the conversion below writes to the same file.
      ASSERT_EQ(colmap("model_analyzer --path " + quote(dir), d / "log"), 0) << readText(d / "log");
      const std::string report = readText(d / "log");
      EXPECT_NE(report.find("Images: " + std::to_string(ours.images.size()) + "\n"),
                std::string::npos)
          << report;
      EXPECT_NE(report.find("Registered images: " + std::to_string(ours.images.size()) + "\n"),
                std::string::npos)
          << report;
      EXPECT_NE(report.find("Points: " + std::to_string(ours.points.size()) + "\n"),
                std::string::npos)
          << report;

      const fs::path converted = d / "converted" / form / std::to_string(i);
      fs::create_directories(converted);
      ASSERT_EQ(colmap("model_converter --input_path " + quote(dir) + " --output_path " +
                           quote(converted) + " --output_type TXT",
                       d / "log"),
                0)
          << readText(d / "log");
      // For text input the files korvane wrote are compared as they are. A binary cluster model
      // has no text files, so the loaded model is formatted as text first.
      expectSameText(readModelText(converted), form[0] == 't'
                                                   ? readModelText(dir)
                                                   : formatColmapModel(ours, ColmapFormat::Text));
    }
  }
}

TEST(ColmapInput, SameBytesForEveryThreadCount) {
  ColmapModelScene scene;
  ASSERT_EQ(scene.status, 0) << readText(scene.dir.path / "log");
  std::map<std::string, std::string> first;
  for (const char* threads : {"1", "4"}) {
    // The same relative -o from two folders, so that the script's paths match too.
    const fs::path cwd = scene.dir.path / (std::string("threads-") + threads);
    fs::create_directories(cwd);
    // The result holds the files of the output folder by name, together with the exit status and
    // both streams under names in angle brackets, so one comparison covers them all.
    const Outcome files = runAndSnapshot(
        {"-colmap", scene.text.string(), "-o", "out", "-maxsize", "12", "-threads", threads}, cwd,
        cwd / "out");
    ASSERT_EQ(files.at("<status>"), "0") << files.at("<stderr>");
    if (first.empty()) {
      first = files;
      // Guards against two almost empty results passing as equal.
      EXPECT_GT(first.size(), 10u);
    } else {
      // EXPECT_TRUE on the comparison keeps a failure to one line; EXPECT_EQ would print the
      // contents of all files on both sides.
      EXPECT_TRUE(files == first) << "-threads " << threads << " writes other bytes";
    }
  }
}

TEST(ColmapInput, PartitionedRunWritesAModelPerCluster) {
  ColmapModelScene scene;
  ASSERT_EQ(scene.status, 0) << readText(scene.dir.path / "log");
  // Every file and both streams of a run from its own folder, the script's
  // workspace path left out.
  const auto run = [&](const std::string& name, std::vector<std::string> extra) {
    const fs::path cwd = scene.dir.path / name;
    fs::create_directories(cwd);
    std::vector<std::string> args = {"-colmap", scene.text.string(), "-o", "out", "-maxsize", "12"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome files = runAndSnapshot(args, cwd, cwd / "out");
    // An EXPECT, because the lambda returns a value. The caller goes on after a failure and still
    // gets the files.
    EXPECT_EQ(files.at("<status>"), "0") << files.at("<stderr>");
    return files;
  };

  // One part: the run without -partition, byte for byte.
  const auto whole = run("whole", {});
  EXPECT_GT(whole.size(), 10u);
  // A limit of 30 lets all 30 cameras stay in one part, so nothing is split and the output has to
  // equal that of the plain run.
  EXPECT_TRUE(run("one-part", {"-partition", "30"}) == whole);

  // Four parts (groups of 10 cameras under a limit of 12), with the coverage pass and
  // the cap: the COLMAP outputs, parts.txt, and none of the Bundler-only ones.
  const auto split = run("split", {"-partition", "12", "-coverage", "0.99", "-cap", "14"});
  const fs::path out = scene.dir.path / "split" / "out";
  EXPECT_NE(split.at("<stdout>").find("Split 30 cameras into 4 parts"), std::string::npos)
      << split.at("<stdout>");
  EXPECT_NE(split.at("<stderr>").find("target 99.00 % reached"), std::string::npos)
      << split.at("<stderr>");
  // parts.txt has one line per camera, not one per part.
  EXPECT_EQ(lines(split.at("parts.txt")).size(), 30u);
  for (const char* file : {"bundler_cluster0.rd.out", "list_cluster0.txt", "option-cluster0",
                           "pmvs-clusters.sh", "run-pmvs-clusters.sh", "cameras.txt"})
    EXPECT_EQ(split.count(file), 0u) << file;
  const ColmapModel input = loadModel(scene.text);
  const auto clusters = clusterMembers(out, input);
  const std::vector<std::string> listed = lines(split.at("clusters.txt"));
  ASSERT_EQ(listed.size(), clusters.size());
  ASSERT_GE(clusters.size(), 4u);
  const std::string script = split.at("run-colmap-clusters.sh");
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    SCOPED_TRACE("cluster " + std::to_string(i));
    // The limit checked is -cap, not -maxsize. Overlap cameras may take a cluster past 12, but the
    // finished cluster may not exceed 14.
    EXPECT_LE(clusters[i].size(), 14u);
    std::string listedIds;
    for (std::uint32_t id : clusters[i]) {
      if (!listedIds.empty()) listedIds += ' ';
      listedIds += std::to_string(id);
    }
    EXPECT_EQ(listed[i], listedIds);
    const std::string dir = "out/clusters/cluster_" + std::to_string(i);
    const ColmapModel c = loadModel(out / "clusters" / ("cluster_" + std::to_string(i)));
    std::vector<std::uint32_t> ids;
    for (const ColmapImage& im : c.images) ids.push_back(im.id);
    // Comparing the vectors checks the order too: the images of a cluster model are written in
    // ascending id.
    EXPECT_EQ(ids, clusters[i]);
  }
  // The last cluster has the number size() - 1, so a folder numbered size() would be one too many.
  EXPECT_EQ(split.count("clusters/cluster_" + std::to_string(clusters.size()) + "/images.txt"), 0u);

  // The skip stands after the checks that do not need colmap, so these run on machines without it
  // as well.
  if (!haveColmap()) GTEST_SKIP() << "colmap is not installed (apt-get install colmap)";
  for (std::size_t i = 0; i < clusters.size(); ++i) {
    SCOPED_TRACE("cluster " + std::to_string(i));
    const fs::path dir = out / "clusters" / ("cluster_" + std::to_string(i));
    const fs::path log = scene.dir.path / "log";
    ASSERT_EQ(colmap("model_analyzer --path " + quote(dir), log), 0) << readText(log);
    const std::string report = readText(log);
    EXPECT_NE(report.find("Registered images: " + std::to_string(clusters[i].size()) + "\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Points: " + std::to_string(loadModel(dir).points.size()) + "\n"),
              std::string::npos)
        << report;
  }
}

// A rerun with fewer clusters removes the earlier cluster models beyond the new
// count, as it removes stale cluster files; a folder holding anything else of the
// user's stays, with that file.
TEST(ColmapInput, RerunWithFewerClustersRemovesTheirModels) {
  ColmapModelScene scene;
  ASSERT_EQ(scene.status, 0) << readText(scene.dir.path / "log");
  const fs::path cwd = scene.dir.path / "rerun";
  fs::create_directories(cwd);
  // Both runs share the working folder and the output folder, so the second finds what the first
  // left there.
  const auto runWith = [&](const std::string& maxsize) {
    return runAndSnapshot({"-colmap", scene.text.string(), "-o", "out", "-maxsize", maxsize}, cwd,
                          cwd / "out");
  };
  // Clusters of at most 3 cameras split the 30 cameras into at least ten, far more than the second
  // run makes.
  const Outcome many = runWith("3");
  ASSERT_EQ(many.at("<status>"), "0") << many.at("<stderr>");
  const std::size_t before = lines(many.at("clusters.txt")).size();
  // The highest numbered folder of the first run, which the second run no longer uses.
  const fs::path kept = cwd / "out" / "clusters" / ("cluster_" + std::to_string(before - 1));
  writeText(kept / "notes.txt", "mine\n");

  const Outcome few = runWith("12");
  ASSERT_EQ(few.at("<status>"), "0") << few.at("<stderr>");
  const std::size_t after = lines(few.at("clusters.txt")).size();
  // Leaves at least two stale folders, the one with the notes and one that can be removed
  // entirely. If 10 clusters became 3, folders 3 to 9 would be stale; folder 9 stays for its
  // notes, so 4 folders remain and the message counts 10 - 3 - 1 = 6.
  ASSERT_LT(after + 1, before);
  std::size_t folders = 0;
  for (const auto& entry : fs::directory_iterator(cwd / "out" / "clusters")) {
    folders += entry.is_directory();
  }
  EXPECT_EQ(folders, after + 1);
  EXPECT_EQ(readText(kept / "notes.txt"), "mine\n");
  // The folder stays but korvane's own model file in it goes, so the leftover cannot be taken for
  // a cluster of the new run.
  EXPECT_FALSE(fs::exists(kept / "images.txt"));
  EXPECT_NE(few.at("<stderr>")
                .find("korvane: removed " + std::to_string(before - after - 1) +
                      " folders of clusters numbered " + std::to_string(after) +
                      " and above, left by an earlier run\n"),
            std::string::npos)
      << few.at("<stderr>");
}

// A model too large for one matrix is refused naming the model's folder.
TEST(ColmapInput, MemoryRefusalNamesTheModel) {
  // 200,000 x 200,000 camera pairs at 16 bytes each make 6.4e11 bytes, the 640.0 GB of the
  // expected message. Where more than that is allowed, the run would not be refused.
  if (memoryAllowance().bytes > 6.4e11) GTEST_SKIP() << "this machine could hold the matrices";
  TempDir dir;
  const fs::path model = dir.path / "model";
  fs::create_directories(model);
  // 200,000 images, two of which see the two points.
  constexpr int kImages = 200000;
  // An image takes two lines: its pose, camera and name, then its 2-D points as x, y and point id.
  // Both images see point 1 at index 0 and point 2 at index 1.
  std::string images =
      "1 1 0 0 0 0 0 0 1 i1.jpg\n10 10 1 20 20 2\n"
      "2 1 0 0 0 0 0 0 1 i2.jpg\n10 10 1 20 20 2\n";
  // The second line feed is the empty 2-D point line of an image that sees nothing; without it the
  // next image's line would be taken for this one's points.
  for (int i = 3; i <= kImages; ++i)
    images += std::to_string(i) + " 1 0 0 0 0 0 0 1 i" + std::to_string(i) + ".jpg\n\n";
  writeText(model / "images.txt", images);
  writeText(model / "cameras.txt", "1 SIMPLE_PINHOLE 100 100 50 50 50\n");
  // The tracks after the error field are pairs of image id and 2-D index, and they agree with the
  // two images above: "1 0 2 0" is index 0 in images 1 and 2. The model is thus consistent, and
  // its size is the only reason left to refuse it.
  writeText(model / "points3D.txt",
            "1 0 0 5 255 255 255 0 1 0 2 0\n2 1 0 5 255 255 255 0 1 1 2 1\n");
  const RunResult r = runBinary({"-colmap", model.string(), "-o", "out"}, dir.path);
  EXPECT_EQ(r.status, 1);
  // rfind with position 0 can match only at the start of the text, so this tests a prefix and
  // leaves the end of the message open.
  EXPECT_EQ(r.err.rfind("korvane: " + model.string() + ": 200000 cameras need about 640.0 GB", 0),
            0u)
      << r.err;
  EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
}

TEST(ColmapInput, OutputFolderWithABundleFile) {
  ColmapScene scene;
  const fs::path out = scene.dir.path / "elsewhere";
  const RunResult r = runBinary({"-i", scene.bundle.string(), "-l", scene.list.string(), "-maxsize",
                                 "6", "-o", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* file : {"clusters_matrix.txt", "bundler_cluster0.rd.out", "pmvs-clusters.sh",
                           "camerasimilaritymatrix.txt", "clusters_summary.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(out / file)) << file;
    // Without -o these files would be written beside the bundle, so their absence there shows that
    // the whole output moved.
    EXPECT_FALSE(fs::exists(scene.dir.path / file)) << file;
  }
  EXPECT_FALSE(fs::exists(out / "clusters.txt"));
  EXPECT_EQ(lines(readText(out / "pmvs-clusters.sh"))[0],
            "pmvs2 " + out.string() + "/ option-cluster0");
}

// The clusters written into the model's own folder: its cameras.txt is no dump of
// korvane's, and stays.
TEST(ColmapInput, OutputIntoTheModelFolderKeepsTheModel) {
  ColmapModelScene scene;
  ASSERT_EQ(scene.status, 0) << readText(scene.dir.path / "log");
  const auto before = snapshot(scene.text);
  const RunResult r = runBinary({"-colmap", scene.text.string(), "-o", scene.text.string(),
                                 "-maxsize", "12", "-dumps", "none"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto after = snapshot(scene.text);
  // at() throws if a file of the model is gone, so removal fails the test as well as a change.
  // Files the run added are not looked at, since the loop goes over the earlier snapshot.
  for (const auto& [name, text] : before) EXPECT_EQ(after.at(name), text) << name;
}

// One of korvane's own cluster models as the input, with the same -o: the run
// would replace the model it reads, so it stops before reading it.
TEST(ColmapInput, OwnClusterModelAsInputIsRefused) {
  ColmapModelScene scene;
  ASSERT_EQ(scene.status, 0) << readText(scene.dir.path / "log");
  const fs::path out = scene.dir.path / "out";
  ASSERT_EQ(
      runBinary({"-colmap", scene.text.string(), "-o", out.string(), "-maxsize", "12"}).status, 0);
  const auto before = snapshot(out);
  const std::string model = (out / "clusters" / "cluster_1").string();
  const RunResult r = runBinary({"-colmap", model, "-o", out.string()});
  EXPECT_EQ(r.status, 1);
  // Empty standard output shows that the run stopped before "Loading COLMAP model...", the first
  // line a COLMAP run prints.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "korvane: " + model +
                       "/cameras.txt: this input file is also an output of the run (" + model +
                       "/cameras.txt), which would replace or remove it; write the outputs "
                       "elsewhere (-o)\n");
  // Compares names and contents of the whole output folder, so a refused run may neither remove
  // nor rewrite a file there.
  EXPECT_EQ(snapshot(out), before);
}

TEST(ColmapInput, RefusesBadCommandsAndModels) {
  ColmapModelScene scene;
  ASSERT_EQ(scene.status, 0) << readText(scene.dir.path / "log");
  const std::string model = scene.text.string();
  const fs::path out = scene.dir.path / "out";
  // Record 3 of images.txt (its lines 8 and 9 after the four header lines) loses
  // its camera id and name.
  const fs::path broken = scene.dir.path / "broken";
  fs::copy(scene.text, broken);
  std::vector<std::string> images = lines(readText(broken / "images.txt"));
  images[8] = images[8].substr(0, images[8].rfind(' '));
  images[8] = images[8].substr(0, images[8].rfind(' '));
  std::string text;
  for (const std::string& l : images) text += l + "\n";
  writeText(broken / "images.txt", text);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"-colmap", model}, "korvane: -colmap: no output folder given (use -o DIR)\n"},
      {{"-colmap", model, "-o", out.string(), "-i", "b.out"},
       "korvane: -colmap: give either -colmap or -i, not both\n"},
      {{"-colmap", model, "-o", out.string(), "-l", "list.txt"},
       "korvane: -l: not used with -colmap (the model names its images)\n"},
      {{"-colmap", model, "-o", ""}, "korvane: -o: empty folder name\n"},
      {{"-colmap", "", "-o", out.string()}, "korvane: -colmap: empty folder name\n"},
      {{"-colmap", scene.dir.path.string(), "-o", out.string()},
       "korvane: " + scene.dir.path.string() +
           ": no COLMAP model (neither cameras.bin, images.bin and points3D.bin nor "
           "cameras.txt, images.txt and points3D.txt)\n"},
      {{"-colmap", broken.string(), "-o", out.string()},
       "korvane: " + (broken / "images.txt").string() +
           ": line 9: record 3: the line ends before its camera id\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = runBinary(c.args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, c.error);
    // All cases share the same output folder, so a refusal must come before the folder is created,
    // even when the fault only shows while the model is being read.
    EXPECT_FALSE(fs::exists(out)) << c.error;
  }
}

// A COLMAP dense result as run-colmap-clusters.sh leaves it for two clusters that
// share image 8: each cluster's undistorted model (its images.bin in an order of
// its own), fused.ply with colours named as COLMAP names them, fused.ply.vis and
// the stamp. The clouds are grids on the plane z = 0 seen by four cameras at z = -5;
// cluster 1's columns lie 0.05 beside cluster 0's where they meet.
struct DenseColmapScene {
  TempDir dir;
  // Uses dir.path in its initializer, so it has to be declared after dir.
  fs::path out = dir.path / "out";
  std::size_t points[2] = {0, 0};

  // Builds a cloud with 27 bytes per vertex: six floats of 4 bytes for position and normal, then
  // three colour bytes. The floats are copied as they lie in memory, which fits the little-endian
  // header on a little-endian machine.
  static std::string ply(const std::vector<std::array<float, 3>>& at) {
    std::string text = "ply\nformat binary_little_endian 1.0\nelement vertex " +
                       std::to_string(at.size()) +
                       "\nproperty float x\nproperty float y\nproperty float z\n"
                       "property float nx\nproperty float ny\nproperty float nz\n"
                       "property uchar red\nproperty uchar green\nproperty uchar blue\n"
                       "end_header\n";
    for (const auto& p : at) {
      const float record[6] = {p[0], p[1], p[2], 0, 0, -1};
      text.append(reinterpret_cast<const char*>(record), sizeof record);
      // Appended as a C string, which ends at the first zero byte, so none of the three colour
      // bytes may be zero.
      text += "\x50\x60\x70";
    }
    return text;
  }

  DenseColmapScene() {
    const std::uint32_t ids[4] = {3, 5, 8, 11};
    ColmapModel all;
    all.cameras.push_back({1, 1, 100, 100, {100, 100, 50, 50}});
    for (int i = 0; i < 4; ++i) {
      ColmapImage im;
      im.id = ids[i];
      // COLMAP stores the translation from world to camera, so without rotation a camera centred
      // at C has the translation -C. For i = 0 the centre (-1.5, 0, -5) becomes (1.5, 0, 5).
      im.tvec = {-(-1.5 + i), 0, 5};
      im.cameraId = 1;
      im.name = "img" + std::to_string(ids[i]) + ".png";
      all.images.push_back(im);
    }
    fs::create_directories(out);
    // The columns stand for images 3, 5, 8 and 11; the third column has a 1 in both rows, which
    // makes image 8 the shared one.
    writeText(out / "clusters_matrix.txt", "1 1 1 0\n0 0 1 1\n");
    writeText(out / "clusters_summary.txt",
              "clusters         2\nrun stamp        00000000000000aa\n");
    // The entries index the ids array and are not ids themselves: {2, 0, 1} writes images 8, 3, 5
    // and {3, 2} writes 11, 8. An image number in fused.ply.vis refers to this order, so a merge
    // that took it for the order of ids would name the wrong images.
    const std::vector<std::vector<int>> members = {{2, 0, 1}, {3, 2}};  // images.bin order
    for (int c = 0; c < 2; ++c) {
      const fs::path dense = out / "dense" / ("cluster_" + std::to_string(c));
      fs::create_directories(dense / "sparse");
      ColmapModel m;
      m.cameras = all.cameras;
      for (int i : members[c]) m.images.push_back(all.images[i]);
      writeColmapModel(m, ColmapFormat::Binary, (dense / "sparse").string() + "/");
      std::vector<std::array<float, 3>> at;
      const float x0 = c == 0 ? -2.0f : -0.25f;
      // Cluster 0 gets 24 columns of 10 points, 240 in all, from x = -2.0 to 0.3. Cluster 1 gets
      // 23 columns, 230 points, from x = -0.25 to 1.95.
      for (int i = 0; i < (c == 0 ? 24 : 23); ++i)
        for (int j = 0; j < 10; ++j) at.push_back({x0 + 0.1f * i, -0.5f + 0.1f * j, 0});
      points[c] = at.size();
      writeText(dense / "fused.ply", ply(at));
      std::string vis;
      // The layout is an 8-byte number of points, then for each point a 4-byte number of images
      // followed by that many 4-byte image indices. The number of points must equal the vertex
      // count of the cloud.
      const std::uint64_t n = at.size();
      vis.append(reinterpret_cast<const char*>(&n), 8);
      for (std::size_t p = 0; p < at.size(); ++p) {
        const std::uint32_t count = static_cast<std::uint32_t>(members[c].size());
        vis.append(reinterpret_cast<const char*>(&count), 4);
        // Each point is seen by all images of its cluster, three in cluster 0 and two in cluster
        // 1.
        for (std::uint32_t k = 0; k < count; ++k) vis.append(reinterpret_cast<const char*>(&k), 4);
      }
      writeText(dense / "fused.ply.vis", vis);
      // The same stamp as in clusters_summary.txt, which marks the cloud as belonging to this
      // clustering.
      writeText(dense / "fused.ply.stamp", "00000000000000aa\n");
    }
  }
};

// The merged fused.ply with its fused.ply.vis and sparse/ model, read by COLMAP's
// own model reader and both meshers.
TEST(ColmapMerge, MergedFusedCloudAndVisibilityReadBackByColmap) {
  // The radius of 0.08 passed below lies between two distances: the 0.05 from a cluster 1 column
  // to its neighbour in the shared stretch, and the 0.15 from the next column, x = 0.45, to the
  // last one of cluster 0 at 0.3. Seven columns of 10 points are therefore duplicates, which
  // leaves 240 + 230 - 70 = 400.
  DenseColmapScene scene;
  const RunResult r =
      runProgram(KORVANE_MERGE_BINARY, {"-colmap", scene.out.string(), "-radius", "0.08"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path merged = scene.out / "dense" / "merged";
  const std::string cloud = readText(merged / "fused.ply");
  ASSERT_NE(cloud.find("property uchar red\nproperty uchar green\nproperty uchar blue\n"),
            std::string::npos);
  // 11 is the length of "end_header" with its line feed, so header is the offset of the first
  // vertex.
  const std::size_t header = cloud.find("end_header\n") + 11;
  // 27 bytes per vertex, as in ply(); the check of the colour properties above comes first because
  // without them the record would be shorter.
  const std::size_t written = (cloud.size() - header) / 27;
  // Cluster 1's seven columns from x = -0.25 to 0.35 lie 0.05 from cluster 0's, whose
  // points are seen in more images and stay.
  EXPECT_EQ(written, scene.points[0] + scene.points[1] - 70);
  EXPECT_NE(r.err.find("cluster 1        230 points read, 70 duplicates removed"),
            std::string::npos)
      << r.err;

  // The merged .vis numbers the images of sparse/images.bin, in ascending id.
  const std::string vis = readText(merged / "fused.ply.vis");
  std::uint64_t n = 0;
  std::memcpy(&n, vis.data(), 8);
  // Has to hold before the loop, which trusts n to decide how far it reads into the data.
  ASSERT_EQ(n, written);
  std::size_t at = 8;
  std::vector<std::vector<std::uint32_t>> lists;
  for (std::uint64_t p = 0; p < n; ++p) {
    std::uint32_t count = 0;
    std::memcpy(&count, vis.data() + at, 4);
    std::vector<std::uint32_t>& list = lists.emplace_back(count);
    std::memcpy(list.data(), vis.data() + at + 4, 4 * count);
    // The order of the images within one point's list carries no meaning, so it is removed before
    // comparing.
    std::sort(list.begin(), list.end());
    at += 4 + 4 * count;
  }
  // Ending exactly at the end of the data shows that the lists neither stop short nor leave bytes
  // over.
  EXPECT_EQ(at, vis.size());
  EXPECT_EQ(lists.front(), (std::vector<std::uint32_t>{0, 1, 2}));  // images 3, 5, 8
  // This point tells whether the indices were translated. Its cluster's file says 0 and 1, meaning
  // images 11 and 8, which are 3 and 2 in the merged model; copied over unchanged they would read
  // 0 and 1.
  EXPECT_EQ(lists.back(), (std::vector<std::uint32_t>{2, 3}));      // images 8, 11
  const ColmapModel model = loadModel(merged / "sparse");
  ASSERT_EQ(model.images.size(), 4u);
  const std::uint32_t ids[4] = {3, 5, 8, 11};
  // Checks the order and not just the set of images, because the indices in the .vis count
  // positions in this list.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(model.images[i].id, ids[i]);

  if (!haveColmap()) GTEST_SKIP() << "colmap is not installed (apt-get install colmap)";
  const fs::path log = scene.dir.path / "colmap.log";
  fs::create_directories(scene.dir.path / "txt");
  ASSERT_EQ(colmap("model_converter --input_path " + quote(merged / "sparse") + " --output_path " +
                       quote(scene.dir.path / "txt") + " --output_type TXT",
                   log),
            0)
      << readText(log);
  EXPECT_NE(readText(scene.dir.path / "txt" / "images.txt").find(" img11.png"), std::string::npos);
  // A shallow octree and one thread: the default depth takes minutes on this cloud.
  ASSERT_EQ(colmap("poisson_mesher --PoissonMeshing.depth 6 --PoissonMeshing.num_threads 1 "
                   "--input_path " +
                       quote(merged / "fused.ply") + " --output_path " +
                       quote(scene.dir.path / "poisson.ply"),
                   log),
            0)
      << readText(log);
  EXPECT_TRUE(fs::exists(scene.dir.path / "poisson.ply")) << readText(log);
  // The status is kept rather than asserted at once, because the log decides whether a failure is
  // a skip or an error.
  const int delaunay =
      colmap("delaunay_mesher --input_path " + quote(merged) +
                 " --input_type dense --output_path " + quote(scene.dir.path / "delaunay.ply"),
             log);
  // Debian's colmap is built without CGAL, which delaunay_mesher needs.
  if (delaunay != 0 && readText(log).find("requires CGAL") != std::string::npos)
    GTEST_SKIP() << "this colmap's delaunay_mesher needs CGAL";
  ASSERT_EQ(delaunay, 0) << readText(log);
  EXPECT_TRUE(fs::exists(scene.dir.path / "delaunay.ply")) << readText(log);
}

// A cluster's cloud stamped by another run is refused by its folder's name.
TEST(ColmapMerge, ACloudOfAnotherRunIsRefused) {
  DenseColmapScene scene;
  // Replaces the stamp of one cluster only. Cluster 0 still matches the summary, so the message
  // must count one cloud and name cluster_1 alone.
  writeText(scene.out / "dense" / "cluster_1" / "fused.ply.stamp", "00000000000000bb\n");
  const RunResult r = runProgram(KORVANE_MERGE_BINARY, {"-colmap", scene.out.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "korvane-merge: " + scene.out.string() +
                       "/dense/: 1 cloud is not of this clustering (run stamp 00000000000000aa): "
                       "cluster_1/fused.ply (run stamp '00000000000000bb'); run COLMAP on them "
                       "again, or -allow-stale merges them\n");
  // The same folder with the same foreign stamp, so the option alone turns the refusal into a
  // merge.
  EXPECT_EQ(
      runProgram(KORVANE_MERGE_BINARY, {"-colmap", scene.out.string(), "-allow-stale"}).status, 0);
}

}  // namespace
}  // namespace korvane::e2e
