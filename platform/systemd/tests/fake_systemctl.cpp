// A stand-in for systemctl that tests run in its place (ZV_SYSTEMCTL), so that no test starts,
// stops or enables a service of the machine or shuts it down. Its units live in
// $ZV_FAKE_SYSTEMCTL_DIR/units, one per line: "<unit> <active state> <enabled|disabled>
// <description...>". Every call is appended to $ZV_FAKE_SYSTEMCTL_DIR/record as its arguments
// joined by blanks. "start" makes a unit active, or takes the state in the file "start-<unit>";
// a file "deny" makes every change answer 4 (access denied), as for an unprivileged caller.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Unit {
    std::string name, state, enablement, description;
};

std::string g_dir;

std::vector<Unit> readUnits() {
    std::vector<Unit> units;
    std::ifstream in(g_dir + "/units");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        Unit u;
        if (!(s >> u.name >> u.state >> u.enablement)) continue;
        std::getline(s, u.description);
        if (!u.description.empty() && u.description[0] == ' ') u.description.erase(0, 1);
        units.push_back(u);
    }
    return units;
}

void writeUnits(const std::vector<Unit>& units) {
    std::ofstream out(g_dir + "/units", std::ios::trunc);
    for (const Unit& u : units)
        out << u.name << ' ' << u.state << ' ' << u.enablement << ' ' << u.description << '\n';
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("ZV_FAKE_SYSTEMCTL_DIR");
    if (!dir) return 1;
    g_dir = dir;
    std::vector<std::string> args(argv + 1, argv + argc);
    {
        std::ofstream record(g_dir + "/record", std::ios::app);
        for (std::size_t i = 0; i < args.size(); ++i) record << (i ? " " : "") << args[i];
        record << '\n';
    }
    std::string verb, unit, properties;
    bool afterDashes = false;
    for (const std::string& a : args) {
        if (!afterDashes && a == "--") {
            afterDashes = true;
        } else if (!afterDashes && a.rfind("--property=", 0) == 0) {
            properties = a.substr(11);
        } else if (!afterDashes && a.rfind("--", 0) == 0) {
        } else if (verb.empty()) {
            verb = a;
        } else if (afterDashes && unit.empty()) {
            unit = a;
        } else {
            return 2;  // a unit without "--" before it, or more than one
        }
    }
    if (verb == "poweroff" || verb == "reboot") return exists(g_dir + "/deny") ? 4 : 0;

    std::vector<Unit> units = readUnits();
    Unit* found = nullptr;
    for (Unit& u : units) {
        if (u.name == unit) found = &u;
    }
    if (verb == "show") {
        std::cout << "LoadState=" << (found ? "loaded" : "not-found") << '\n';
        std::cout << "ActiveState=" << (found ? found->state : "inactive") << '\n';
        std::cout << "Description=" << (found ? found->description : unit) << '\n';
        return 0;
    }
    if (!found) return 5;
    if (exists(g_dir + "/deny")) return 4;
    if (verb == "start") {
        found->state = "active";
        if (std::ifstream f(g_dir + "/start-" + unit); f) f >> found->state;
    } else if (verb == "stop") {
        found->state = "inactive";
    } else if (verb == "enable") {
        found->enablement = "enabled";
    } else if (verb == "disable") {
        found->enablement = "disabled";
    } else {
        return 1;
    }
    writeUnits(units);
    return 0;
}
