#pragma once

#include <cstddef>
#include <string>

namespace korvane {

// The output prefix as one shell word: as is when it holds only [A-Za-z0-9/._-+,:@%],
// "./" when empty, otherwise in single quotes with each ' written as '\''; one that
// starts with '-' gets "./" before it, so that no command takes it for an option.
std::string shellWord(const std::string& prefix);

// The same word fit for one printed line: shellWord when `path` holds no control
// character, otherwise "$(printf '...')" with each control character as an octal
// escape, which the shell turns back into the path.
std::string oneLineShellWord(const std::string& path);

// Writes outputDir + "pmvs-clusters.sh": one "pmvs2 <prefix> option-cluster<i>" line
// for each of the `clusters` clusters, mode 0755; an empty script, for no clusters,
// keeps a new file's mode. Throws Error naming the file when it cannot be written.
void writeRunScript(std::size_t clusters, const std::string& outputDir);

}  // namespace korvane
