#pragma once

// Shared by every test target and the fuzz targets (the library
// korvane_test_support, which needs no GoogleTest): temporary folders, whole-file
// reading and writing, and small hand-made scenes and clusterings. It names the
// records of scene/ and clustering/ (plain structs, header only) but links
// nothing above util/.

#include <armadillo>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "clustering/clustering.h"
#include "scene/scene.h"

namespace korvane {

// A fresh directory under the test's temporary folder, removed with its
// contents at the end of the scope.
struct TempDir {
  std::filesystem::path path;

  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory as an output prefix, ending in "/".
  std::string prefix() const { return path.string() + "/"; }

  // Writes `text` to the file `name` in the directory and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
};

// The whole content of a file; empty when it cannot be read.
std::string readText(const std::filesystem::path& path);

// Replaces the content of a file with `text`.
void writeText(const std::filesystem::path& path, const std::string& text);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// Every regular file below `dir` with its content, keyed by the path relative to
// `dir`; hidden files (temporaries) included.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// Adds a point to `scene` with the given views, recorded on both sides as the
// reader records them (each camera's `points` and `pointViews`, the point's
// `nviews`). Every view's camera must be one of the scene's. Returns its index.
int addPoint(Scene& scene, Point3D point, const std::vector<View>& views);

// A clustering of n cameras whose cluster r holds members[r]; labels, overlaps
// and counts stay empty.
Clustering makeClustering(std::size_t n, const std::vector<std::vector<int>>& members);

}  // namespace korvane
