// The option parser on argument vectors cut from arbitrary bytes at each NUL:
// it must either return settings within their bounds or throw one printable line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/options.h"
#include "fuzz_checks.h"
#include "util/error.h"

using namespace korvane;
using korvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"korvane"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  if (size > 0) args.push_back(word);
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);

  CommandLine cl;
  try {
    cl = parseInputs(static_cast<int>(args.size()), argv.data());
  } catch (const Error& e) {
    fuzz::checkMessage(e.what(), "");
    return 0;
  }
  for (const std::string& w : cl.warnings) fuzz::checkMessage(w, "");
  if (args.size() == 1) check(cl.action == Action::Usage, "no arguments but no usage");
  if (cl.action != Action::Run) return 0;

  const Options& o = cl.options;
  check(o.read.bundlePath.empty() != o.colmapDir.empty(),
        "a run without exactly one of a bundle file and a COLMAP model");
  // Option words come in pairs with their values, but for the two that stand
  // alone; the last "-o" (or "--o") names the output folder.
  std::string output;
  for (std::size_t i = 1; i + 1 < args.size(); i += 2) {
    const std::string word = args[i].starts_with("--") ? args[i].substr(1) : args[i];
    if (word == "-quiet" || word == "-verbose") {
      --i;
      continue;
    }
    if (word == "-o") output = args[i + 1];
  }
  if (!output.empty()) {
    if (output.back() != '/') output += '/';
    check(o.output.folder == output, "output folder is not that of -o");
  } else {
    check(o.colmapDir.empty(), "a COLMAP model without -o");
    const std::size_t slash = o.read.bundlePath.rfind('/');
    check(o.output.folder ==
              (slash == std::string::npos ? "" : o.read.bundlePath.substr(0, slash + 1)),
          "output folder is not the bundle path up to its last slash");
  }
  check(o.clustering.maxSize >= 1 && o.clustering.minSize >= 1 && o.clustering.overlap >= 0,
        "cluster settings out of bounds");
  check(o.threads >= 0, "negative thread count");
  return 0;
}
