// The names a shared library exports, read with nm, for tests that check a library shows
// exactly the entry points it means to show.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace zv::testsupport {

// Every defined dynamic symbol of the library; empty when nm cannot read it.
inline std::set<std::string> exportedNames(const std::string& library) {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return names;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        char type = 0;
        char name[400] = {};
        unsigned long long address = 0;
        if (std::sscanf(line, "%llx %c %399s", &address, &type, name) == 3) names.insert(name);
    }
    if (pclose(pipe) != 0) names.clear();
    return names;
}

}  // namespace zv::testsupport
