// Hostile and degenerate input through the binary: every broken file ends the run
// with one line naming the file and the place, exit 1 and no file created or
// changed; degenerate but valid scenes run to the end with valid clusters.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "e2e_support.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

// One whole camera on one line: focal length 1 and two zeros, the nine numbers of an identity
// rotation, then a zero translation. A single line per camera keeps the line numbers in the
// expected errors easy to count.
const std::string kCamera = "1 0 0 1 0 0 0 1 0 0 0 1 0 0 0\n";
const std::string kTwoCameras = "2 2\n" + kCamera + kCamera;
// Position, colour 1 2 3 and a view count of 0, so no view fields follow.
const std::string kPoint = "0 0 0 1 2 3 0\n";
const std::string kLoading = "Loading Bundler Output File...\n";
constexpr uid_t kNobody = 65534;

// Files that an earlier run left in the folder; a refused run must not touch them.
void writeEarlierRun(const fs::path& dir) {
  for (const char* name : {"camerasimilaritymatrix.txt", "clusters_matrix.txt",
                           "bundler_cluster0.rd.out", "option-cluster0", "pmvs-clusters.sh"})
    writeText(dir / name, std::string("earlier run: ") + name + "\n");
}

std::string allBytes() {
  std::string s;
  // The counter is an int because a char cannot reach 256, and the loop would never end.
  for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

// Permissions only bind a user other than root: as root, the run is made as nobody.
RunResult runUnprivileged(const std::vector<std::string>& args, const fs::path& cwd) {
  if (geteuid() != 0) return runBinary(args, cwd);
  return runBinary(args, cwd, kNobody);
}

// `bundle` is the complete content of the file under test; `what` only labels a failed check.
struct BadFile {
  const char* what;
  std::string bundle;
  std::string error;  // after "korvane: scene.rd.out: "
};

TEST(BadInput, EveryBrokenFileIsOneLineExitOneAndNoOutput) {
  // The point announces 2 views. View 0 is whole (0 5 1.5 2.5), and view 1 stops after 1 6 3.5, so
  // the y of view 1 is the first value not found.
  const std::string cut = kTwoCameras + "0.5 0.5 0.5 10 20 30 2 0 5 1.5 2.5 1 6 3.5";
  const BadFile cases[] = {
      {"empty file", "", "no camera and point counts (the file is empty)"},
      {"header only", "# Bundle file v0.3\n",
       "no camera and point counts (the file holds only header lines)"},
      {"point count missing", "# Bundle file v0.3\n24\n",
       "line 2: counts: file ends before its point count"},
      {"header after a blank line", "\n# Bundle file v0.3\n2 2\n",
       "line 2: counts: expected an integer for its camera count, found '#'"},
      {"negative count", "-3 4\n", "-3 cameras and 4 points: at least 2 of each are needed"},
      {"no camera", "0 5\n", "0 cameras and 5 points: at least 2 of each are needed"},
      {"one camera", "1 5\n", "1 cameras and 5 points: at least 2 of each are needed"},
      {"one point", "5 1\n", "5 cameras and 1 points: at least 2 of each are needed"},
      {"2,000,000,000 cameras in 30 bytes", "2000000000 2\n1 0 0 1 0 0 0 1 0",
       "line 2: camera 0: file ends before its rotation"},
      {"more points than the file holds", kTwoCameras + kPoint,
       "line 4: point 1: file ends before its x"},
      {"count beyond 32 bits", "4294967298 2\n",
       "line 1: counts: its camera count '4294967298' is out of range"},
      {"float for the camera count", "2.0 2\n",
       "line 1: counts: expected an integer for its camera count, found '2.0'"},
      {"word for a colour", kTwoCameras + "0 0 0 red 2 3 0\n",
       "line 4: point 0: expected an integer for its red, found 'red'"},
      {"float for a colour", kTwoCameras + "0 0 0 1.5 2 3 0\n",
       "line 4: point 0: expected an integer for its red, found '1.5'"},
      {"float for a view count", kTwoCameras + "0 0 0 1 2 3 1.0 0 0 0 0\n",
       "line 4: point 0: expected an integer for its view count, found '1.0'"},
      {"word for a camera index", kTwoCameras + "0 0 0 1 2 3 1 one 0 0 0\n",
       "line 4: point 0, view 0: expected an integer for its camera index, found 'one'"},
      {"nan focal length", "2 2\nnan" + kCamera.substr(1),
       "line 2: camera 0: expected a number for its focal length, found 'nan'"},
      {"inf rotation", "2 2\n1 0 0 1 inf 0 0 1 0 0 0 1 0 0 0\n",
       "line 2: camera 0: expected a number for its rotation, found 'inf'"},
      {"-inf point", kTwoCameras + "0 -inf 0 1 2 3 0\n",
       "line 4: point 0: expected a number for its y, found '-inf'"},
      {"NaN view coordinate", kTwoCameras + "0 0 0 1 2 3 1 0 0 NaN 0\n",
       "line 4: point 0, view 0: expected a number for its x, found 'NaN'"},
      {"float out of range", "2 2\n1 0 0 1 0 0 0 1 0 0 0 1 0 0 3.5e38\n",
       "line 2: camera 0: its translation '3.5e38' is out of the single-precision range"},
      {"view camera -1", kTwoCameras + kPoint + "0 0 0 1 2 3 2 0 0 0 0 -1 1 0 0\n",
       "line 5: point 1, view 1: camera index -1 out of range (2 cameras)"},
      {"view camera N", kTwoCameras + kPoint + "0 0 0 1 2 3 1 2 0 0 0\n",
       "line 5: point 1, view 0: camera index 2 out of range (2 cameras)"},
      {"cut inside a camera block", "2 2\n" + kCamera + "1 0 0 1 0 0\n",
       "line 3: camera 1: file ends before its rotation"},
      {"cut inside a point", kTwoCameras + "0.5 0.5 0.5 10 20",
       "line 4: point 0: file ends before its blue"},
      {"cut inside a view", cut, "line 4: point 0, view 1: file ends before its y"},
      // Its bytes, even escaped, say nothing to the user.
      {"binary garbage", allBytes(), "is a binary file, not a bundle file (v0.3)"},
      {"binary after the counts",
       kTwoCameras.substr(0, 4) + "\x7f"
                                  "ELF\x02\x01\x01",
       "line 2: camera 0: expected a number for its focal length, found '\\x7fELF\\x02\\x01\\x01'"},
  };
  for (const BadFile& c : cases) {
    // A new folder for each case, so that nothing one run leaves behind can enter the snapshot of
    // the next.
    TempDir dir;
    writeEarlierRun(dir.path);
    writeText(dir.path / "scene.rd.out", c.bundle);
    writeText(dir.path / "list.txt", "a.jpg\nb.jpg\n");
    // Taken after the inputs are written, so the comparison covers the inputs, the earlier run's
    // files and any new file, hidden ones too.
    const auto before = snapshot(dir.path);
    const RunResult r = runBinary({"-i", "scene.rd.out", "-l", "list.txt"}, dir.path);
    EXPECT_EQ(r.status, 1) << c.what;
    // The whole of standard error is compared, so a second line would fail the test as much as a
    // wrong one.
    EXPECT_EQ(r.err, "korvane: scene.rd.out: " + c.error + "\n") << c.what;
    // Standard output ends after these two lines: no later stage has announced itself when the
    // bundle file is refused.
    EXPECT_EQ(r.out, kLoading + "Using image list: list.txt\n") << c.what;
    EXPECT_EQ(snapshot(dir.path), before) << c.what;
  }
  // The huge count is refused as the truncation it is, without reserving room for
  // its cameras: no run took more than a small amount of memory.
  rusage usage{};
  // For children, ru_maxrss is the peak of the largest one waited for, so a single call after the
  // loop covers every case. Linux counts it in kilobytes, which makes the limit 200 MiB; fifteen
  // 4-byte numbers for each of 2,000,000,000 cameras would take 120 GB.
  getrusage(RUSAGE_CHILDREN, &usage);
  EXPECT_LT(usage.ru_maxrss, 200 * 1024) << "kilobytes";
}

TEST(BadInput, UnreadableBundleFileNamesTheReason) {
  TempDir dir;
  writeEarlierRun(dir.path);
  fs::create_directory(dir.path / "folder.out");
  // The content is a valid scene of two cameras and two points, so the missing permission is the
  // only reason left to refuse it.
  writeText(dir.path / "locked.out", kTwoCameras + kPoint + kPoint);
  fs::permissions(dir.path / "locked.out", fs::perms::none);
  // mkdtemp creates the directory for its owner alone (mode 0700). Without this change a run as
  // another user could not even enter it, and all three cases would fail for the same reason.
  fs::permissions(dir.path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"missing.out", "korvane: missing.out: cannot read bundle file: No such file or directory\n"},
      {"folder.out", "korvane: folder.out: is a folder, not a bundle file\n"},
      {"locked.out", "korvane: locked.out: cannot read bundle file: Permission denied\n"},
  };
  // The snapshot is read as the test's own user. When that is not root, locked.out reads as empty
  // both here and after the runs, so the two snapshots still agree.
  const auto before = snapshot(dir.path);
  for (const Case& c : cases) {
    const RunResult r = runUnprivileged({"-i", c.path}, dir.path);
    // Status 126 stands for a run that could not be made as the other user. The cases would then
    // prove nothing about permissions, so the test is skipped, not failed.
    if (r.status == 126) GTEST_SKIP() << "cannot run as user nobody";
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, kLoading) << c.path;
  }
  EXPECT_EQ(snapshot(dir.path), before);
}

// The files a hurried user mixes up, each refused before any output with a line that
// says what was given and what was meant.
TEST(BadInput, MixedUpInputsNameWhatWasMeant) {
  TempDir dir;
  writeText(dir.path / "scene.rd.out", "# Bundle file v0.3\n" + kTwoCameras + kPoint + kPoint);
  // The same scene without its header line: given as the image list, it cannot be recognised by
  // the header and has to be told from its numbers.
  writeText(dir.path / "counts.out", kTwoCameras + kPoint + kPoint);
  writeText(dir.path / "list.txt", "./a.jpg\n./b.jpg\n");
  // COLMAP's mapper output: sparse/0 binary, sparse/1 text; the hints only look at names.
  fs::create_directories(dir.path / "sparse/0");
  fs::create_directories(dir.path / "sparse/1");
  // The length 8 is passed because the bytes hold zeros; built from a plain C string, the content
  // would end after its first byte.
  for (const char* name : {"cameras.bin", "images.bin", "points3D.bin"})
    writeText(dir.path / "sparse/0" / name, std::string("\x02\0\0\0\0\0\0\0", 8));
  for (const char* name : {"cameras.txt", "points3D.txt"})
    writeText(dir.path / "sparse/1" / name, "");
  writeText(dir.path / "sparse/1/images.txt",
            "# Image list with two lines of data per image:\n1 0.9 0.1 0 0 0 0 0 1 a.jpg\n\n");
  struct Case {
    std::vector<std::string> args;
    std::string err;  // after "korvane: "
  };
  // With both files swapped the complaint is about the -l argument, although list.txt is no bundle
  // file either. Without -l the ordinary parse error comes first and the hint is added behind it.
  // For a folder of several numbered models the hint names them and proposes sparse/0.
  const Case cases[] = {
      {{"-i", "scene.rd.out", "-l", "scene.rd.out"},
       "scene.rd.out: looks like a bundle file, not an image list; swapped -i and -l?"},
      {{"-i", "list.txt", "-l", "scene.rd.out"},
       "scene.rd.out: looks like a bundle file, not an image list; swapped -i and -l?"},
      {{"-i", "scene.rd.out", "-l", "counts.out"},
       "counts.out: looks like a bundle file, not an image list; swapped -i and -l?"},
      {{"-i", "list.txt"},
       "list.txt: line 1: counts: expected an integer for its camera count, found './a.jpg'; it "
       "looks like an image list: swapped -i and -l?"},
      {{"-i", "sparse/0"},
       "sparse/0: is a folder, not a bundle file; it holds a COLMAP model (use -colmap sparse/0)"},
      {{"-i", "sparse/"},
       "sparse/: is a folder, not a bundle file; it holds the numbered COLMAP models sparse/0 and "
       "sparse/1 (use -colmap sparse/0)"},
      {{"-i", "sparse/0/images.bin"},
       "sparse/0/images.bin: is a binary file, not a bundle file (v0.3); it is a file of the "
       "COLMAP model in sparse/0 (use -colmap sparse/0)"},
      {{"-i", "sparse/1/images.txt"},
       "sparse/1/images.txt: line 2: counts: expected an integer for its point count, found "
       "'0.9'; it is a file of the COLMAP model in sparse/1 (use -colmap sparse/1)"},
      {{"-colmap", "sparse", "-o", "out"},
       "sparse: no COLMAP model (neither cameras.bin, images.bin and points3D.bin nor "
       "cameras.txt, images.txt and points3D.txt); it holds the numbered COLMAP models sparse/0 "
       "and sparse/1 (use -colmap sparse/0)"},
      {{"-colmap", "sparse/1/points3D.txt", "-o", "out"},
       "sparse/1/points3D.txt: no COLMAP model (neither cameras.bin, images.bin and points3D.bin "
       "nor cameras.txt, images.txt and points3D.txt); it is a file of the COLMAP model in "
       "sparse/1 (use -colmap sparse/1)"},
      {{"-i", "scene.rd.out", "-maxsize", "1e3"},
       "-maxsize: value '1e3' is not a whole number (write 1000)"},
  };
  // One folder serves all the cases, because a refused run changes nothing in it; the single
  // comparison after the loop catches a file created or altered by any of them.
  const auto before = snapshot(dir.path);
  for (const Case& c : cases) {
    const RunResult r = runBinary(c.args, dir.path);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, "korvane: " + c.err + "\n");
  }
  EXPECT_EQ(snapshot(dir.path), before);
}

// A blank in an image name cuts it, as it always has, but no longer silently.
TEST(BadInput, ANameWithABlankIsAWarning) {
  TempDir dir;
  writeText(dir.path / "scene.rd.out", kTwoCameras + kPoint + kPoint);
  writeText(dir.path / "list.txt", "my photo.jpg\nb.jpg 0 660.5\n");
  const RunResult r = runBinary({"-i", "scene.rd.out", "-l", "list.txt"}, dir.path);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("korvane: warning: list.txt: line 1: 'my photo.jpg' holds a blank; the "
                       "image name read is 'my' (a name cannot hold a blank: rename the image)\n"),
            std::string::npos)
      << r.err;
  // The line feed is part of the comparison: it shows that the name ends after "my" and that
  // nothing of "photo.jpg" reaches the cluster's list.
  EXPECT_EQ(readText(dir.path / "list_cluster0.txt").substr(0, 3), "my\n");
}

// The shipped example, with CRLF line endings in the bundle file and the list.
TEST(BadInput, CrlfLineEndingsReadAsNormalInput) {
  const fs::path example = exampleDir();
  if (!fs::exists(example / "bundle.rd.out")) GTEST_SKIP() << "no example scene";
  // Puts a CR before each LF, so "a\nb" becomes "a\r\nb". writeText writes in binary mode, so no
  // further translation takes place.
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') out.push_back('\r');
      out.push_back(c);
    }
    return out;
  };
  TempDir lfDir, crlfDir;
  for (const char* name : {"bundle.rd.out", "list.txt"}) {
    const std::string text = readText(example / name);
    writeText(lfDir.path / name, text);
    writeText(crlfDir.path / name, crlf(text));
  }
  // The names are relative and each run starts in its own folder, so the messages compared below
  // do not differ by a path.
  const std::vector<std::string> args{"-i", "bundle.rd.out", "-l", "list.txt", "-maxsize", "8"};
  const RunResult a = runBinary(args, lfDir.path);
  const RunResult b = runBinary(args, crlfDir.path);
  // The LF run is the reference. If it fails there is nothing to compare with, so the test stops
  // here.
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.out, a.out);
  EXPECT_EQ(b.err, a.err);
  // Collects what a run wrote. The two inputs are left out because they differ on purpose, and the
  // folder is passed on because the two runs lie under different paths. Any output that carries
  // the run stamp is compared as well, so the stamp too has to come out the same for both line
  // endings.
  auto outputs = [](const fs::path& dir) {
    auto files = snapshot(dir);
    files.erase("bundle.rd.out");
    files.erase("list.txt");
    forgetWorkspacePath(files, dir);
    return files;
  };
  const auto expected = outputs(lfDir.path);
  // Without this check, two runs that wrote nothing would compare as equal.
  EXPECT_GT(expected.size(), 5u);
  EXPECT_EQ(outputs(crlfDir.path), expected);
}

// A list that cannot be read is an error: the user mistyped its name.
TEST(BadInput, UnopenableImageListIsAnError) {
  TempDir dir;
  // A valid scene of four cameras and three points, each point seen by two or three of them, so
  // that the list is the only thing wrong.
  const std::string bundle = "4 3\n" + kCamera + kCamera + kCamera + kCamera +
                             "0 0 -5 1 2 3 2 0 0 0 0 1 0 0 0\n"
                             "1 0 -5 1 2 3 2 2 0 0 0 3 0 0 0\n"
                             "0 1 -5 1 2 3 3 0 1 0 0 1 1 0 0 2 1 0 0\n";
  writeText(dir.path / "scene.rd.out", bundle);
  fs::create_directory(dir.path / "list-folder");
  writeText(dir.path / "locked.txt", "a.jpg\nb.jpg\nc.jpg\nd.jpg\n");
  fs::permissions(dir.path / "locked.txt", fs::perms::none);
  // As root, the run is made as nobody, who could not enter a 0700 folder owned by root. Owning
  // the folder lets it in, while locked.txt stays unreadable even to its new owner, as its mode
  // grants nothing.
  if (geteuid() == 0 && chown(dir.path.c_str(), kNobody, kNobody) != 0) FAIL() << "chown";
  if (geteuid() == 0 && chown((dir.path / "locked.txt").c_str(), kNobody, kNobody) != 0)
    FAIL() << "chown";
  struct Case {
    std::string list;
    std::string reason;
  };
  // Linux lets a folder be opened for reading and fails only at the first read, so "Is a
  // directory" can come up later than the other two reasons. The last name is misspelt on purpose.
  const Case cases[] = {{"list-folder", "Is a directory"},
                        {"locked.txt", "Permission denied"},
                        {"lsit.txt", "No such file or directory"}};
  const auto before = snapshot(dir.path);
  for (const Case& c : cases) {
    const RunResult r =
        runUnprivileged({"-i", "scene.rd.out", "-l", c.list, "-minsize", "1"}, dir.path);
    if (r.status == 126) GTEST_SKIP() << "cannot run as user nobody";
    EXPECT_EQ(r.status, 1) << c.list << ": " << r.err;
    EXPECT_EQ(r.err, "korvane: " + c.list + ": cannot read image list: " + c.reason + "\n");
    // The "Using image list" line is absent: it must not be printed for a list that could not be
    // read.
    EXPECT_EQ(r.out, "Loading Bundler Output File...\n");
  }
  EXPECT_EQ(snapshot(dir.path), before);
}

// Bundler writes a camera it could not register as all zeros, and its list.txt
// names every photo: both are warned about, the run goes on, and the summary
// counts the unregistered cameras.
TEST(BadInput, UnregisteredCamerasAndAListOfEveryPhotoAreWarnings) {
  TempDir dir;
  // Fifteen zeros, as many numbers as kCamera holds, but spread over five lines: the focal length
  // line, three rotation rows and the translation.
  const std::string zero = "0 0 0\n0 0 0\n0 0 0\n0 0 0\n0 0 0\n";
  // Cameras 1 and 3 are the zero ones, and the points are seen by cameras 0 and 2 only. These are
  // the indices the warning has to list.
  writeText(dir.path / "bundle.rd.out", "4 3\n" + kCamera + zero + kCamera + zero +
                                            "0 0 -5 1 2 3 2 0 0 0 0 2 0 0 0\n"
                                            "1 0 -5 1 2 3 2 0 0 0 0 2 1 0 0\n"
                                            "0 1 -5 1 2 3 2 0 2 0 0 2 2 0 0\n");
  // Five names for four cameras, which brings up the warning about the list's length.
  writeText(dir.path / "list.txt", "a.jpg\nb.jpg\nc.jpg\nd.jpg\ne.jpg\n");
  const RunResult withList =
      runBinary({"-i", "bundle.rd.out", "-l", "list.txt", "-minsize", "1"}, dir.path);
  ASSERT_EQ(withList.status, 0) << withList.err;
  const std::vector<std::string> err = lines(withList.err);
  // Stops the test before err[0] and err[1] are read from a shorter output. Their order is part of
  // the check: the list warning comes before the one about the cameras.
  ASSERT_GE(err.size(), 3u);
  EXPECT_EQ(err[0],
            "korvane: warning: list.txt: the image list names 5 images but the bundle file holds "
            "4 cameras; the first 4 names are used (a list of every photo beside a bundle file of "
            "the registered ones shifts the names)");
  EXPECT_EQ(err[1],
            "korvane: warning: 2 of 4 cameras are not registered (focal length 0): 1, 3; they are "
            "clustered like the others");
  // The same text is looked for twice, with the program's prefix on standard error and without it
  // in the summary file, so the two cannot drift apart.
  const std::string counted =
      "unregistered     2 cameras (focal length 0), clustered like the others\n";
  EXPECT_NE(withList.err.find("korvane: " + counted), std::string::npos) << withList.err;
  EXPECT_NE(readText(dir.path / "clusters_summary.txt").find(counted), std::string::npos);

  // Runs again in the same folder, over the outputs of the first run. list.txt still lies beside
  // the bundle file, and the hint has to find it there.
  const RunResult without = runBinary({"-i", "bundle.rd.out", "-minsize", "1"}, dir.path);
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(lines(without.err)[0],
            "korvane: warning: no image list given (-l); the cameras get empty names; beside the "
            "bundle file lies list.txt (use -l list.txt)");
}

// The cluster membership of a finished run: every camera in one or two clusters,
// and every cluster's files present.
void expectValidClusters(const fs::path& dir, std::size_t nCameras, const std::string& what) {
  std::istringstream matrix(readText(dir / "clusters_matrix.txt"));
  // Each row of the matrix is a cluster and each column a camera, so a column's sum is the number
  // of clusters that hold the camera. The rows "1 1 0" and "0 1 1" give the sums 1, 2 and 1, all
  // allowed.
  std::vector<unsigned> sums(nCameras, 0);
  std::size_t rows = 0;
  // The row counter moves on only after the body, so inside the loop `rows` is the index of the
  // current cluster and also the number in its file names.
  for (std::string line; std::getline(matrix, line); ++rows) {
    std::istringstream entries(line);
    std::size_t q = 0;
    for (unsigned v; entries >> v; ++q) {
      EXPECT_LE(v, 1u) << what;
      // A row with too many entries must not write past `sums`. The entries are still counted, and
      // the check after the loop reports the row.
      if (q < nCameras) sums[q] += v;
    }
    EXPECT_EQ(q, nCameras) << what << ": row " << rows;
    const std::string i = std::to_string(rows);
    for (const std::string& name : {"bundler_cluster" + i + ".rd.out", "list_cluster" + i + ".txt",
                                    "overlaps_indices_cluster" + i + ".txt", "option-cluster" + i})
      EXPECT_TRUE(fs::exists(dir / name)) << what << ": " << name;
  }
  // A missing matrix file reads as empty text and ends up here with no rows.
  EXPECT_GE(rows, 1u) << what;
  for (std::size_t q = 0; q < nCameras; ++q)
    EXPECT_TRUE(sums[q] == 1 || sums[q] == 2) << what << ": camera " << q << " in " << sums[q];
  // A name that starts with a dot belongs to a temporary file, which a finished run must not leave
  // behind.
  for (const auto& entry : fs::directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string().front(), '.') << what << ": " << entry.path();
}

// n cameras on a line along x (or all at the origin), looking down -z.
std::string cameras(int n, bool oneCentre) {
  std::string text;
  for (int q = 0; q < n; ++q) {
    text += "800 0 0\n1 0 0\n0 1 0\n0 0 1\n";
    // In the bundle format the centre is minus the transposed rotation times the translation. The
    // rotation is the identity here, so a translation of -3 0 0 puts camera 3 at x = 3.
    text += (oneCentre ? std::string("0") : std::to_string(-q)) + " 0 0\n";
  }
  return text;
}

// A point at (x, y, z) seen by the cameras listed.
std::string point(const std::string& xyz, const std::vector<int>& seenBy) {
  // The view count comes from the list itself, so it always matches the views written. The point
  // "0 0 -3" with cameras 0 and 1 becomes "0 0 -3 100 150 200 2 0 0 1.5 -2.5 1 0 1.5 -2.5".
  std::string text = xyz + " 100 150 200 " + std::to_string(seenBy.size());
  for (int c : seenBy) {
    text += ' ';
    text += std::to_string(c);
    text += " 0 1.5 -2.5";
  }
  return text + "\n";
}

// `nPoints` goes into the counts line of the file, so it must equal the number of point lines in
// `points`. `options` are added behind the -i argument.
struct Degenerate {
  const char* what;
  int nCameras;
  bool oneCentre;
  std::string points;
  int nPoints;
  std::vector<std::string> options;
};

TEST(BadInput, DegenerateScenesRunToTheEnd) {
  std::string seenByAll, atCentres, someBlind, blind, pair;
  for (int p = 0; p < 6; ++p) {
    seenByAll += point(std::to_string(p) + " 1 -4", {0, 1, 2, 3, 4, 5, 6, 7});
    // Point p lies at (p, 0, 0), the exact centre of camera p, which is also one of the cameras
    // that see it: their distance is 0. With p at most 5 the highest index is 7, so the remainder
    // never wraps.
    atCentres += point(std::to_string(p) + " 0 0", {p, (p + 1) % 8, (p + 2) % 8});
    // Cameras 3 to 7 appear in no point, so they share nothing with any other camera.
    someBlind += point(std::to_string(p) + " 0 -6", {0, 1, 2});
    blind += point(std::to_string(p) + " 0 -6", {});
  }
  // The two cameras have one point in common; the other is seen by camera 1 alone.
  pair = point("0 0 -3", {0, 1}) + point("1 0 -3", {1});
  // Some limits contradict each other or the scene on purpose, such as an overlap of 5 with
  // clusters of at most 3, or a minimum of 20 with 8 cameras. No particular grouping is expected,
  // only exit status 0 and clusters that pass expectValidClusters.
  const Degenerate cases[] = {
      {"all cameras at one centre", 8, true, seenByAll, 6, {}},
      {"all cameras at one centre, one cluster each", 8, true, seenByAll, 6, {"-maxsize", "1"}},
      {"points exactly at camera centres", 8, false, atCentres, 6, {"-maxsize", "3"}},
      {"cameras that see nothing", 8, false, someBlind, 6, {"-maxsize", "3"}},
      {"every similarity 0", 8, false, blind, 6, {"-maxsize", "3"}},
      {"two cameras only", 2, false, pair, 2, {}},
      {"two cameras, one cluster each", 2, false, pair, 2, {"-maxsize", "1", "-minsize", "1"}},
      {"more overlap than cluster members",
       8,
       true,
       seenByAll,
       6,
       {"-maxsize", "3", "-noverlap", "5"}},
      {"minimum above the camera count", 8, false, someBlind, 6, {"-minsize", "20"}},
  };
  for (const Degenerate& c : cases) {
    TempDir dir;
    writeText(dir.path / "scene.rd.out", "# Bundle file v0.3\n" + std::to_string(c.nCameras) + " " +
                                             std::to_string(c.nPoints) + "\n" +
                                             cameras(c.nCameras, c.oneCentre) + c.points);
    std::vector<std::string> args{"-i", "scene.rd.out"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = runBinary(args, dir.path);
    EXPECT_EQ(r.status, 0) << c.what << ": " << r.err;
    expectValidClusters(dir.path, static_cast<std::size_t>(c.nCameras), c.what);
  }
}

// A read-only output folder as a user other than root: the run fails before its
// first stage, names an output, and leaves the files of the earlier run as they were.
TEST(BadInput, ReadOnlyOutputFolder) {
  TempDir dir;
  // The outputs go beside the bundle file, so this inner folder is the one made read-only, while
  // the run's working directory is the outer one.
  const fs::path out = dir.path / "scene";
  fs::create_directory(out);
  writeEarlierRun(out);
  writeText(out / "bundle.rd.out",
            "2 2\n" + cameras(2, false) + point("0 0 -3", {0, 1}) + point("1 0 -3", {0, 1}));
  const auto readAndEnter = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
  // The outer folder must be open to others, or a run as nobody would fail on the way in and not
  // at creating an output.
  fs::permissions(dir.path, readAndEnter | fs::perms::owner_write);
  fs::permissions(out, readAndEnter);
  const auto before = snapshot(out);
  const RunResult r =
      runUnprivileged({"-i", out.string() + "/bundle.rd.out", "-minsize", "1"}, dir.path);
  // Write access comes back before anything can leave the test. Otherwise TempDir, when not run as
  // root, could not delete the files in this folder.
  fs::permissions(out, fs::perms::owner_all);
  if (r.status == 126) GTEST_SKIP() << "cannot run as user nobody";
  EXPECT_EQ(r.status, 1);
  // Only the start and the end of the message are fixed, so the test does not depend on which
  // output is tried first.
  const std::string prefix = "korvane: " + out.string() + "/";
  const std::string suffix = ": cannot create: Permission denied\n";
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix.
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  // The size is compared first because the subtraction behind it would wrap around for a message
  // shorter than the suffix.
  EXPECT_TRUE(r.err.size() > suffix.size() &&
              r.err.compare(r.err.size() - suffix.size(), suffix.size(), suffix) == 0)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  // Found before the first stage: nothing of the run reached standard output.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(snapshot(out), before);
}

// An output name taken by a folder: the run says so before its first stage, and no
// temporary file stays behind.
TEST(BadInput, OutputNameTakenByAFolder) {
  // Two outputs of different kinds, a table and a runner script, each tried in a folder of its
  // own.
  for (const char* name : {"clusters_matrix.txt", "run-pmvs-clusters.sh"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    writeText(dir.path / "scene.rd.out",
              "2 2\n" + cameras(2, false) + point("0 0 -3", {0, 1}) + point("1 0 -3", {0, 1}));
    fs::create_directory(dir.path / name);
    const RunResult r = runBinary({"-i", "scene.rd.out", "-minsize", "1"}, dir.path);
    EXPECT_EQ(r.status, 1);
    // The bundle file is given without a folder, so the output is named without one too.
    EXPECT_EQ(r.err, std::string("korvane: ") + name + ": cannot replace: Is a directory\n");
    EXPECT_EQ(r.out, "");
    // The folder that holds the name must survive and stay empty: it is neither replaced nor
    // written into.
    EXPECT_TRUE(fs::is_directory(dir.path / name));
    EXPECT_TRUE(fs::is_empty(dir.path / name));
    for (const auto& entry : fs::directory_iterator(dir.path))
      EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

}  // namespace
}  // namespace korvane::e2e
