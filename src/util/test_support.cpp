/*
 * Gives tests real files to work on. A TempDir makes its own directory and deletes it at the end
 * of its scope, and the free functions move whole files between disk and strings. Reading and
 * writing are both binary, so a CR LF survives as written and two snapshots can be compared byte
 * for byte.
 */
#include "util/test_support.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Where GoogleTest's TempDir() points on Linux (TEST_TMPDIR, then TMPDIR, then
// /tmp), found without GoogleTest so that the fuzz targets can use TempDir too.
fs::path temporaryRoot() {
  for (const char* name : {"TEST_TMPDIR", "TMPDIR"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return "/tmp";
}

}  // namespace

TempDir::TempDir() {
  std::string pattern = (temporaryRoot() / "korvane-test-XXXXXX").string();
  // mkdtemp overwrites the six X's in place, so it needs a writable string, and the pattern is the
  // directory's real name only after the call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string TempDir::write(const std::string& name, const std::string& text) const {
  writeText(path / name, text);
  return (path / name).string();
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = readText(entry);
  }
  return files;
}

}  // namespace korvane
