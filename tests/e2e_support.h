#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace korvane::e2e {

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

// Runs the korvane binary with `args` in the working directory `cwd`, as the user
// `uid` when one is given (status 126 when that user cannot be taken on).
RunResult runBinary(const std::vector<std::string>& args, const std::filesystem::path& cwd = ".",
                    std::optional<uid_t> uid = std::nullopt);

// The same for the program `binary`.
RunResult runProgram(const std::string& binary, const std::vector<std::string>& args,
                     const std::filesystem::path& cwd = ".",
                     std::optional<uid_t> uid = std::nullopt);

// A fresh directory under /tmp, removed with its contents at the end of the scope.
struct TempDir {
  std::filesystem::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

std::string readText(const std::filesystem::path& path);
void writeText(const std::filesystem::path& path, const std::string& text);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines(const std::string& text);

// Every regular file below `dir` with its content, keyed by the path relative to `dir`.
std::map<std::string, std::string> snapshot(const std::filesystem::path& dir);

// The shipped example scene and the real reconstructions beside the repository.
std::filesystem::path exampleDir();
std::filesystem::path realDataDir();

}  // namespace korvane::e2e
