// korvane, then stand-in clouds for its clusters, then korvane-merge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "e2e_support.h"
#include "merge/ply.h"
#include "scene/bundle_reader.h"

namespace korvane::e2e {
namespace {

namespace fs = std::filesystem;

RunResult runMerge(const std::vector<std::string>& args, const fs::path& cwd = ".") {
  return runProgram(KORVANE_MERGE_BINARY, args, cwd);
}

using Position = std::tuple<float, float, float>;

std::vector<merge::CloudPoint> readCloud(const fs::path& path) {
  merge::InputFile file = merge::openInput(path.string());
  const merge::PlyHeader header = merge::readPlyHeader(file);
  std::vector<merge::CloudPoint> points(header.vertexCount);
  merge::readPlyVertices(file, header, points.data());
  return points;
}

// korvane on the example scene in a fresh workspace with models/, then for every
// cluster a cloud as pmvs2 would write it: the points of its bundle file, so that
// the points its overlap cameras share with a neighbour come out in both clouds.
struct Workspace {
  TempDir dir;
  fs::path scene;
  std::size_t clusters = 0;
  std::set<Position> positions;  // every distinct point of every cloud
  std::size_t points = 0;

  Workspace() {
    scene = dir.path / "scene";
    fs::create_directories(scene / "models");
    fs::copy_file(exampleDir() / "bundle.rd.out", scene / "bundle.rd.out");
    fs::copy_file(exampleDir() / "list.txt", scene / "list.txt");
    const RunResult r = runBinary({"-i", "scene/bundle.rd.out", "-l", "scene/list.txt"}, dir.path);
    EXPECT_EQ(r.status, 0) << r.err;
    for (; fs::exists(scene / ("bundler_cluster" + std::to_string(clusters) + ".rd.out"));
         ++clusters) {
      const std::string stem = "bundler_cluster" + std::to_string(clusters);
      Scene cluster;
      parseBundle(readText(scene / (stem + ".rd.out")), stem, cluster);
      std::ostringstream ply;
      ply.precision(9);
      ply << "ply\nformat ascii 1.0\nelement vertex " << cluster.points.size()
          << "\nproperty float x\nproperty float y\nproperty float z\nproperty float nx\n"
             "property float ny\nproperty float nz\nproperty uchar diffuse_red\n"
             "property uchar diffuse_green\nproperty uchar diffuse_blue\nproperty float quality\n"
             "end_header\n";
      for (const Point3D& p : cluster.points) {
        ply << p.x << ' ' << p.y << ' ' << p.z << " 0 0 1 " << p.r << ' ' << p.g << ' ' << p.b
            << " 0.9\n";
        positions.insert({p.x, p.y, p.z});
      }
      points += cluster.points.size();
      writeText(scene / "models" / ("option-cluster" + std::to_string(clusters) + ".ply"),
                ply.str());
    }
  }
};

TEST(MergeProgram, MergesTheClustersOfARealRunIntoOneCloudOfDistinctPoints) {
  Workspace ws;
  ASSERT_GE(ws.clusters, 2u);
  ASSERT_GT(ws.points, ws.positions.size());  // the overlap cameras' points come twice
  // A radius far below the points' spacing: only the copies go.
  const RunResult r =
      runMerge({"-i", "scene/bundle.rd.out", "-radius", "1e-6", "-threads", "1"}, ws.dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  const std::vector<merge::CloudPoint> merged = readCloud(ws.scene / "models/merged.ply");
  std::set<Position> got;
  for (const merge::CloudPoint& p : merged)
    got.insert({p.position[0], p.position[1], p.position[2]});
  EXPECT_EQ(merged.size(), ws.positions.size());
  EXPECT_EQ(got, ws.positions);
  const std::string report = readText(ws.scene / "models/merged.txt");
  EXPECT_NE(report.find("points read      " + std::to_string(ws.points) + "\n"), std::string::npos);
  EXPECT_NE(report.find("points written   " + std::to_string(merged.size()) +
                        " to scene/models/merged.ply\n"),
            std::string::npos);
  EXPECT_EQ(r.err.size(), report.size() + lines(report).size() * std::strlen("korvane-merge: "));

  // Default radius, ASCII, another output, several threads: the same points as binary.
  const RunResult one = runMerge({"-i", "scene/bundle.rd.out", "-threads", "1"}, ws.dir.path);
  ASSERT_EQ(one.status, 0) << one.err;
  const RunResult many = runMerge(
      {"-i", "scene/bundle.rd.out", "-o", "all.ply", "-ascii", "-threads", "4"}, ws.dir.path);
  ASSERT_EQ(many.status, 0) << many.err;
  EXPECT_EQ(readText(ws.dir.path / "all.txt"),
            readText(ws.scene / "models/merged.txt")
                .replace(readText(ws.scene / "models/merged.txt").rfind(" to "), std::string::npos,
                         " to all.ply\n"));
  const auto binary = readCloud(ws.scene / "models/merged.ply"),
             ascii = readCloud(ws.dir.path / "all.ply");
  ASSERT_EQ(binary.size(), ascii.size());
  EXPECT_EQ(std::memcmp(binary.data(), ascii.data(), binary.size() * sizeof(merge::CloudPoint)), 0);
}

TEST(MergeProgram, AMissingCloudIsAnErrorUnlessAllowed) {
  Workspace ws;
  fs::remove(ws.scene / "models/option-cluster1.ply");
  const RunResult r = runMerge({"-i", "scene/bundle.rd.out"}, ws.dir.path);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "korvane-merge: scene/models/: no cloud for cluster 1 (option-cluster1.ply; pmvs2 "
            "failed or has not "
            "run; -allow-missing merges the others)\n");
  EXPECT_FALSE(fs::exists(ws.scene / "models/merged.ply"));
  const RunResult allowed = runMerge({"-i", "scene/bundle.rd.out", "-allow-missing"}, ws.dir.path);
  EXPECT_EQ(allowed.status, 0) << allowed.err;
  EXPECT_NE(allowed.err.find("missing: 1)\n"), std::string::npos) << allowed.err;
  EXPECT_NE(allowed.err.find("korvane-merge: cluster 1        missing\n"), std::string::npos);
}

// The merged cloud or its report in place of a file the merge reads would destroy
// that input: refused before anything is written.
TEST(MergeProgram, AnOutputThatIsAnInputIsRefused) {
  Workspace ws;
  const auto before = snapshot(ws.scene);
  // -o, and the file that clashes: the cloud itself, or the report beside it.
  for (const auto& [output, clash] :
       {std::pair{"scene/models/option-cluster1.ply", "scene/models/option-cluster1.ply"},
        std::pair{"scene/clusters_matrix.ply", "scene/clusters_matrix.txt"}}) {
    const RunResult r = runMerge({"-i", "scene/bundle.rd.out", "-o", output}, ws.dir.path);
    EXPECT_EQ(r.status, 1) << output;
    EXPECT_EQ(r.err, std::string("korvane-merge: ") + clash +
                         ": this input file is also an output of the run (" + clash +
                         "), which would replace or remove it; write the outputs elsewhere (-o)\n")
        << output;
    EXPECT_EQ(snapshot(ws.scene), before) << output;
  }
  // The temporary of a killed merge goes with the next merge into that folder.
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string left = ".merged.ply.korvane-" + std::to_string(dead) + "-0.tmp";
  writeText(ws.scene / "models" / left, "partial");
  ASSERT_EQ(runMerge({"-i", "scene/bundle.rd.out"}, ws.dir.path).status, 0);
  EXPECT_FALSE(fs::exists(ws.scene / "models" / left));
  EXPECT_TRUE(fs::exists(ws.scene / "models" / "merged.ply"));
}

// A cloud that pmvs2's output is piped into: read once, as it arrives. A header
// that promises far more vertices than the pipe delivers allocates nothing for them.
TEST(MergeProgram, ReadsACloudFromAFifoAndTrustsNoCountOfIt) {
  Workspace ws;
  const fs::path cloud = ws.scene / "models/option-cluster0.ply";
  const std::string text = readText(cloud);
  const RunResult fromFile = runMerge({"-i", "scene/bundle.rd.out", "-o", "file.ply"}, ws.dir.path);
  ASSERT_EQ(fromFile.status, 0) << fromFile.err;

  const std::string count = "element vertex ";
  const std::size_t at = text.find(count) + count.size();
  const std::string vertices = text.substr(at, text.find('\n', at) - at);
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"fifo.ply", text},
      {"claim.ply", std::string(text).replace(at, vertices.size(), "134217728")},
  };
  signal(SIGPIPE, SIG_IGN);  // a writer whose reader went away gets EPIPE, not the signal
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cloud);
    ASSERT_EQ(mkfifo(cloud.c_str(), 0644), 0);
    std::thread writer([&] {
      std::ofstream(cloud, std::ios::binary) << c.content;  // blocks until merge opens it
    });
    const RunResult r = runMerge({"-i", "scene/bundle.rd.out", "-o", c.name}, ws.dir.path);
    writer.join();
    EXPECT_LT(r.peakKb, 512 * 1024) << "a vertex count of 134 M is 3.6 GB of points";
    if (std::string(c.name) == "fifo.ply") {
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(readText(ws.dir.path / "fifo.ply"), readText(ws.dir.path / "file.ply"));
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "korvane-merge: scene/models/option-cluster0.ply: line " +
                           std::to_string(lines(text).size() + 1) +
                           ": the file ends before vertex " + vertices +
                           " (the header declares 134217728)\n");
    }
  }
}

TEST(MergeProgram, CommandLine) {
  TempDir dir;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{},
       0,
       "usage: korvane-merge {-i bundle.rd.out | -colmap DIR} [-o FILE] [-radius R] [-threads N] "
       "[-ascii] [-allow-missing] [-allow-stale]\n",
       ""},
      {{"--version"}, 0, "korvane-merge " KORVANE_VERSION "\n", ""},
      {{"-o", "x.ply"},
       1,
       "",
       "korvane-merge: no bundle file given (use -i bundle.rd.out, or -colmap DIR for COLMAP's "
       "clusters)\n"},
      {{"-i", "b", "-colmap", "c"}, 1, "", "korvane-merge: -i and -colmap: give one of them\n"},
      {{"-i"}, 1, "", "korvane-merge: -i: missing value\n"},
      {{"-x", "1"}, 1, "", "korvane-merge: unknown option '-x' (see -h)\n"},
      {{"-i", "b", "-radius", "0"},
       1,
       "",
       "korvane-merge: -radius: expected a distance above 0, found '0'\n"},
      {{"-i", "b", "-radius", "nan"},
       1,
       "",
       "korvane-merge: -radius: expected a distance above 0, found 'nan'\n"},
      {{"-i", "b", "-threads", "0"},
       1,
       "",
       "korvane-merge: -threads: expected a whole number of at least 1, found '0'\n"},
      {{"-i", "none/b.rd.out"},
       1,
       "",
       "korvane-merge: none/b.rd.out: cannot read: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    const RunResult r = runMerge(c.args, dir.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  const RunResult help = runMerge({"-h"}, dir.path);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("-allow-missing"), std::string::npos);
}

// pmvs2's own clouds and patches of korvane's clusters, when the data is beside the repository.
TEST(MergeProgram, MergesRealPmvsClouds) {
  const fs::path workspace = realDataDir() / "pmvs-real-clusters" / "workspace";
  if (!fs::exists(workspace / "models")) GTEST_SKIP() << "no real data at " << workspace;
  TempDir dir;
  std::string first;
  for (const char* threads : {"1", "5"}) {
    const RunResult r = runMerge({"-i", (workspace / "bundle.rd.out").string(), "-o",
                                  (dir.path / "merged.ply").string(), "-threads", threads});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("(11 clouds, 11 with patches; missing: none)"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("points read      122029\n"), std::string::npos) << r.err;
    const std::string bytes = readText(dir.path / "merged.ply");
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first);
  }
  const std::size_t merged = readCloud(dir.path / "merged.ply").size();
  // The seams held about 2,600 repeats within half a spacing; points further
  // apart are kept, so far less goes than the seams' doubled surface.
  EXPECT_LT(merged, 122029u * 99 / 100);
  EXPECT_GT(merged, 122029u * 95 / 100);
}

}  // namespace
}  // namespace korvane::e2e
