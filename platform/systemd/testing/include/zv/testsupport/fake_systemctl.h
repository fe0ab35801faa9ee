// The fake systemctl in a scratch folder, for tests of code that starts services or shuts the
// machine down: installs ZV_SYSTEMCTL for the process (and so for the children it starts) and
// reads back what was asked. Never let such code run without it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zv::testsupport {

class FakeSystemctl {
  public:
    explicit FakeSystemctl(const std::string& folder) : m_dir(folder + "/systemctl") {
        std::filesystem::create_directories(m_dir);
        setenv("ZV_SYSTEMCTL", ZV_FAKE_SYSTEMCTL, 1);
        setenv("ZV_FAKE_SYSTEMCTL_DIR", m_dir.c_str(), 1);
    }
    ~FakeSystemctl() { unsetenv("ZV_FAKE_SYSTEMCTL_DIR"); }

    // "<unit> <active state> <enabled|disabled> <description>"
    void addUnit(const std::string& line) {
        std::ofstream(m_dir + "/units", std::ios::app) << line << '\n';
    }
    void startsInto(const std::string& unit, const std::string& state) {
        std::ofstream(m_dir + "/start-" + unit) << state;
    }
    void deny() { std::ofstream(m_dir + "/deny") << "1"; }

    std::vector<std::string> calls() const { return lines("record"); }
    std::vector<std::string> units() const { return lines("units"); }
    // The calls that would change something: everything but "show".
    std::vector<std::string> changes() const {
        std::vector<std::string> out;
        for (const std::string& c : calls()) {
            if (c.find(" show ") == std::string::npos) out.push_back(c);
        }
        return out;
    }

  private:
    std::vector<std::string> lines(const char* name) const {
        std::vector<std::string> out;
        std::ifstream in(m_dir + "/" + name);
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    std::string m_dir;
};

}  // namespace zv::testsupport
