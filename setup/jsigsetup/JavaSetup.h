// The Java extension installer: copies the signature API's Java side into the Java runtime's
// extension folder.
#pragma once

#include <string>
#include <vector>

namespace jsigsetup {

// The Java runtime's folder: the registry's current Java Runtime Environment, else JAVA_HOME
// (absolute; ignored in a privileged process), else the system's default Java; empty for none.
std::string JavaHome();

// Copies the folder tree as xcopy /C /S /Y does: subfolders that hold files, existing files
// replaced, going on past a file that fails. Links are not followed. False when the source is
// no folder or the target cannot be made.
bool CopyTree(const std::string& source, const std::string& target);

// The run on the program's arguments: the exit code.
int Run(const std::vector<std::string>& args);

}  // namespace jsigsetup
