// The driver-package tool: one verb on one INF file per run.
#pragma once

#include <string>
#include <vector>

namespace zordfucheck {

// "x86", "x64" or "WoW64".
using ArchitectureSource = std::string (*)();
std::string BuildArchitecture();
void SetArchitectureSource(ArchitectureSource source);  // null: the build's

// The tool's run on its arguments (without the program name): the exit code.
int Run(const std::vector<std::string>& args);

// Writes value = text under HKLM SOFTWARE\ZORVA Systems\DRIVERchecks in the registry views of
// the architecture: 0 or -1.
int WriteDriverCheck(const std::string& architecture, const std::string& value,
                     const std::string& text);

}  // namespace zordfucheck
