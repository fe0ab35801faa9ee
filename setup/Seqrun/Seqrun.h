// The setup step runner: one step per run, named by the command line.
#pragma once

#include <string>
#include <vector>

namespace seqrun {

// The run on the program's arguments (without its name): the exit code.
int Run(const std::vector<std::string>& args);

// Removes the folder with everything in it; true when the folder is gone. Links inside are
// removed as links, never followed; a relative path, "/" and an empty path are refused.
bool DeleteFolderTree(const std::string& folder);

}  // namespace seqrun
