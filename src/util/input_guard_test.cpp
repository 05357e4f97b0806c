#include "util/input_guard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "util/error.h"
#include "util/test_support.h"

namespace korvane {
namespace {

namespace fs = std::filesystem;

// The same file under another name, through a hard link or a symbolic link given
// as the input, is caught; a symbolic link in place of an output is only replaced
// (the file it names survives), so it is not a clash, and neither are missing paths.
TEST(InputGuard, SameFileByDeviceAndInode) {
  TempDir dir;
  const std::string input = dir.write("bundle.rd.out", "x");
  const std::string other = dir.write("list.txt", "y");
  fs::create_hard_link(input, dir.path / "bundler_cluster0.rd.out");
  fs::create_symlink(input, dir.path / "link.out");
  fs::create_directory(dir.path / "sub");
  const std::string d = dir.prefix();
  struct Case {
    std::vector<std::string> inputs, outputs;
    std::string clash;  // the output named, or empty
  };
  const Case cases[] = {
      {{input}, {d + "bundler_cluster0.rd.out"}, d + "bundler_cluster0.rd.out"},
      {{d + "sub/../bundle.rd.out"}, {input}, input},
      {{d + "link.out"}, {d + "missing.txt", input}, input},
      {{input}, {d + "link.out"}, ""},
      {{other, d + "missing.txt"}, {input, d + "missing.txt"}, ""},
  };
  for (const Case& c : cases) {
    std::string message;
    try {
      checkOutputsAreNotInputs(c.inputs, c.outputs);
    } catch (const Error& e) {
      message = e.what();
    }
    if (c.clash.empty()) {
      EXPECT_EQ(message, "") << c.outputs[0];
    } else {
      EXPECT_EQ(message, c.inputs[0] + ": this input file is also an output of the run (" +
                             c.clash +
                             "), which would replace or remove it; write the outputs elsewhere "
                             "(-o)");
    }
  }
}

}  // namespace
}  // namespace korvane
