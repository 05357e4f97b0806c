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

std::string shellWord(const std::string& given) {
  if (given.empty()) return "./";
  // A word that starts with '-' would be an option of the command it follows.
  const std::string prefix = given[0] == '-' ? "./" + given : given;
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

std::string oneLineShellWord(const std::string& path) {
  const bool control = std::any_of(path.begin(), path.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
  if (!control) return shellWord(path);
  // printf's format turns octal escapes back into the bytes; its own % and \ are
  // doubled, and the format is one single-quoted word.
  std::string format = path[0] == '-' ? "./" : "";
  for (char c : path) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      const char digits[] = {'\\', static_cast<char>('0' + (u >> 6)),
                             static_cast<char>('0' + ((u >> 3) & 7)),
                             static_cast<char>('0' + (u & 7)), '\0'};
      format += digits;
    } else if (c == '%') {
      format += "%%";
    } else if (c == '\\') {
      format += "\\\\";
    } else if (c == '\'') {
      format += "'\\''";
    } else {
      format.push_back(c);
    }
  }
  return "\"$(printf '" + format + "')\"";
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
