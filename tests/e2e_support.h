#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/test_support.h"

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

// The shipped example scene and the real reconstructions beside the repository.
std::filesystem::path exampleDir();
std::filesystem::path realDataDir();

}  // namespace korvane::e2e
