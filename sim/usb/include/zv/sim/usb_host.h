// A private driver host for a test: its own registry hives and driver store (the files given),
// the kernel on a virtual clock (or, for whole flows with real peers such as pcscd, on the system
// clock) and the USB bus started. One per process at a time.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "zv/kernel/host.h"
#include "zv/platform/clock.h"
#include "zv/usbd/bus.h"

namespace zv::sim {

class UsbHost {
  public:
    enum class Time { Virtual, System };
    explicit UsbHost(const std::vector<std::string>& storeFiles, ULONG timeIncrement = 156250,
                     Time time = Time::Virtual) {
        char tmpl[] = "/tmp/zvusbhost-XXXXXX";
        const char* d = mkdtemp(tmpl);
        if (!d) return;
        m_root = d;
        setenv("ZV_REGISTRY_DIR", (m_root + "/registry").c_str(), 1);
        mkdir((m_root + "/registry").c_str(), 0700);
        m_store = m_root + "/store";
        mkdir(m_store.c_str(), 0755);
        for (const auto& f : storeFiles) {
            const std::string to = m_store + "/" + std::filesystem::path(f).filename().string();
            std::filesystem::copy_file(f, to, std::filesystem::copy_options::overwrite_existing);
            chmod(to.c_str(), 0755);
        }
        zv::kernel::setStopHandler(
            [](const std::string& report) { std::fprintf(stderr, "%s\n", report.c_str()); });
        if (time == Time::Virtual) {
            zv::kernel::useClock(&m_clock,
                                 [this](std::chrono::milliseconds t, std::function<void()> f) {
                                     m_clock.at(t, std::move(f));
                                 });
        }
        zv::kernel::KernelOptions options;
        options.driverStore = m_store;
        options.timeIncrement = timeIncrement;
        m_ok =
            zv::kernel::start(options) == STATUS_SUCCESS && zv::usbd::startBus() == STATUS_SUCCESS;
    }
    ~UsbHost() {
        zv::kernel::shutdown();
        zv::kernel::useClock(nullptr);
        if (!m_root.empty()) std::filesystem::remove_all(m_root);
    }
    UsbHost(const UsbHost&) = delete;
    UsbHost& operator=(const UsbHost&) = delete;

    bool ok() const { return m_ok; }
    // The kernel's clock when it runs on virtual time.
    zv::platform::VirtualClock& clock() { return m_clock; }
    const std::string& store() const { return m_store; }

    // Plugs a device in and waits until the kernel has enumerated and started what it could.
    std::uint32_t plug(std::shared_ptr<zv::usbd::UsbDevice> device) {
        std::uint32_t port = 0;
        if (zv::usbd::attach(std::move(device), &port) != STATUS_SUCCESS) return 0;
        zv::kernel::waitForPnpIdle();
        return port;
    }
    void unplug(std::uint32_t port) {
        zv::usbd::detach(port);
        zv::kernel::waitForPnpIdle();
    }

  private:
    std::string m_root, m_store;
    zv::platform::VirtualClock m_clock;
    bool m_ok = false;
};

}  // namespace zv::sim
