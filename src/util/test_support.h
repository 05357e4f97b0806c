#pragma once

// Shared by every test target and the fuzz targets (the library
// korvane_test_support, which needs no GoogleTest): temporary folders, whole-file
// reading and writing, whole-folder snapshots. Like the rest of util/ it includes
// nothing of the other modules: their helpers are scene/scene_test_support.h and
// clustering/clusters_test_support.h.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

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

}  // namespace korvane
