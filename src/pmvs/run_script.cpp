#include "pmvs/run_script.h"

#include <algorithm>
#include <string_view>

#include "util/output_file.h"
#include "util/output_names.h"

namespace korvane {
namespace {

bool needsNoQuoting(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-+,:@%").find(c) != std::string_view::npos;
}

}  // namespace

std::string shellWord(const std::string& prefix) {
  if (prefix.empty()) return "./";
  if (std::all_of(prefix.begin(), prefix.end(), needsNoQuoting)) return prefix;
  std::string quoted = "'";
  for (char c : prefix) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted.push_back(c);
  }
  quoted.push_back('\'');
  return quoted;
}

void writeRunScript(std::size_t clusters, const std::string& outputDir) {
  const std::string prefixWord = shellWord(outputDir);
  std::string script;
  for (std::size_t i = 0; i < clusters; ++i) {
    script += "pmvs2 " + prefixWord + " " + optionFileName(i) + "\n";
  }
  // An empty script is a new file like any other; only one with commands is executable.
  writeWholeOutput(outputDir + kRunScriptName, script, clusters == 0 ? 0 : 0755);
}

}  // namespace korvane
