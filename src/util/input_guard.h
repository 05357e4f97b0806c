#pragma once

// The check that a run never writes over what it reads: before any work, every
// file the run may write, replace or remove is compared with its input files by
// device and inode, so that a hard link, another spelling of the path or a
// symbolic link to the input are all caught.

#include <string>
#include <vector>

namespace korvane {

// Throws Error naming both files when one of `outputs` (as a name in its folder:
// a symbolic link there is replaced, not followed) is the same file as one of
// `inputs` (followed to the file they name). Paths that do not exist are skipped.
void checkOutputsAreNotInputs(const std::vector<std::string>& inputs,
                              const std::vector<std::string>& outputs);

}  // namespace korvane
