// Points the dialog client at the scripted helper (or at the real one, or at no display) for
// one test, and reads back what the helper was told.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "zv/platform/dialog.h"

namespace zvtest {

class DialogEnvironment {
  public:
    enum class Peer { Scripted, Real, Headless };

    // The scripted helper with its rules.
    explicit DialogEnvironment(std::vector<std::string> rules)
        : DialogEnvironment(Peer::Scripted, std::move(rules)) {}

    explicit DialogEnvironment(Peer peer = Peer::Scripted, std::vector<std::string> rules = {}) {
        for (const char* var : kVariables) {
            const char* v = ::getenv(var);
            m_saved.emplace_back(v ? std::optional<std::string>(v) : std::nullopt);
        }
        char pattern[] = "/tmp/zvui-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        m_record = m_dir + "/record";
        const std::string rulesPath = m_dir + "/rules";
        std::ofstream out(rulesPath);
        for (const auto& r : rules) out << r << '\n';
        out.close();
        ::unsetenv("DISPLAY");
        ::unsetenv("WAYLAND_DISPLAY");
        if (peer == Peer::Headless) {
            ::unsetenv("QT_QPA_PLATFORM");
        } else {
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        }
        ::setenv("ZV_DIALOG_HELPER", peer == Peer::Real ? ZV_REAL_HELPER : ZV_SCRIPTED_HELPER, 1);
        ::setenv("ZV_SCRIPT_RECORD", m_record.c_str(), 1);
        ::setenv("ZV_SCRIPT_RULES", rulesPath.c_str(), 1);
        zv::platform::shutdownDialogHelper();
    }

    ~DialogEnvironment() {
        zv::platform::shutdownDialogHelper();
        for (std::size_t i = 0; i < std::size(kVariables); ++i) {
            if (m_saved[i]) {
                ::setenv(kVariables[i], m_saved[i]->c_str(), 1);
            } else {
                ::unsetenv(kVariables[i]);
            }
        }
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    DialogEnvironment(const DialogEnvironment&) = delete;
    DialogEnvironment& operator=(const DialogEnvironment&) = delete;

    // Whether a helper was ever started in this environment.
    bool helperStarted() const { return std::filesystem::exists(m_record); }

    // The lines the helper received, without the greeting and the syncs. Call after
    // syncDialogHelper() (or after the helper ended) to see every line sent.
    std::vector<std::string> received() const {
        std::vector<std::string> lines;
        std::ifstream in(m_record);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("HELLO ", 0) == 0 || line.rfind("PING ", 0) == 0) continue;
            lines.push_back(line);
        }
        return lines;
    }

    // Waits until the scripted helper's process has died (a zombie not yet reaped by the client),
    // so that the client writes into a closed socket before it reads that the helper is gone.
    bool waitHelperDead() const {
        std::string pid;
        for (int i = 0; i < 200000 && pid.empty(); ++i) {
            std::ifstream(m_record + ".pid") >> pid;
            if (pid.empty()) std::this_thread::yield();
        }
        for (int i = 0; i < 200000 && !pid.empty(); ++i) {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string line;
            if (!std::getline(stat, line)) return true;
            const auto state = line.rfind(") ");
            if (state != std::string::npos && line.compare(state + 2, 1, "Z") == 0) return true;
            std::this_thread::yield();
        }
        return false;
    }

    // Syncs, then the lines received.
    std::vector<std::string> synced() const {
        zv::platform::syncDialogHelper();
        return received();
    }

  private:
    static constexpr const char* kVariables[] = {"DISPLAY",          "WAYLAND_DISPLAY",
                                                 "QT_QPA_PLATFORM",  "ZV_DIALOG_HELPER",
                                                 "ZV_SCRIPT_RECORD", "ZV_SCRIPT_RULES"};
    std::vector<std::optional<std::string>> m_saved;
    std::string m_dir;
    std::string m_record;
};

}  // namespace zvtest
