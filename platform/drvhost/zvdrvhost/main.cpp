// zvdrvhost: the driver host as a system service. Settings from the environment (ignored in a
// privileged process that did not get them from its own start): ZV_DRVHOST_DIR (socket folder),
// ZV_DRIVER_STORE (driver store), ZV_DRVHOST_GROUP (the device group, by name or number),
// ZV_KERNEL_TIME_INCREMENT (100-ns units per clock tick, default 156250), ZV_DRVHOST_USB (0: no
// USB devices; else the USB bus takes the real devices that a model of the store names).
//
// zvdrvhost readers [--reader-conf] [--libpath PATH] asks the running host for its smart-card
// readers: their names and links, or reader.conf entries for pcscd's bridge (pcscd reads its
// reader.conf at start only).
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "zv/driverstore/store.h"
#include "zv/drvhost/client.h"
#include "zv/drvhost/host.h"
#include "zv/drvhost/protocol.h"
#include "zv/drvhost/readers.h"
#include "zv/usbd/libusb.h"

namespace {

std::optional<gid_t> deviceGroup(const char* text) {
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (end && !*end) return static_cast<gid_t>(n);
    group g{};
    group* found = nullptr;
    char buf[4096];
    if (getgrnam_r(text, &g, buf, sizeof buf, &found) == 0 && found) return found->gr_gid;
    return std::nullopt;
}

int readers(int argc, char** argv) {
    bool conf = false;
    std::string libPath = ZV_PCSCBRIDGE_LIBPATH;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--reader-conf") == 0) {
            conf = true;
        } else if (std::strcmp(argv[i], "--libpath") == 0 && i + 1 < argc &&
                   argv[i + 1][0] == '/') {
            libPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: zvdrvhost readers [--reader-conf] [--libpath PATH]\n");
            return 2;
        }
    }
    const std::string socket = zv::drvhost::socketPath(zv::drvhost::defaultSocketDir());
    zv::drvhost::HostClient probe;
    if (!probe.connect(socket)) {
        std::fprintf(stderr, "zvdrvhost: no driver host answers on %s\n", socket.c_str());
        return 1;
    }
    probe.close();
    int result = 0;
    for (const auto& r : zv::drvhost::hostReaders(socket)) {
        if (r.friendlyName.empty()) {
            std::fprintf(stderr, "zvdrvhost: reader %s did not answer (0x%08X)\n", r.link.c_str(),
                         static_cast<unsigned>(r.status));
            result = 1;
        } else if (conf) {
            std::fputs(zv::drvhost::readerConfEntry(r, socket, libPath).c_str(), stdout);
        } else {
            std::printf("%s\t%s\n", r.friendlyName.c_str(), r.link.c_str());
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "readers") == 0) return readers(argc, argv);
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-v") == 0) {
            verbose = true;
        } else {
            std::fprintf(stderr, "usage: zvdrvhost [-v] | zvdrvhost readers [--reader-conf]\n");
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

    openlog("zvdrvhost", LOG_PID, LOG_DAEMON);
    zv::drvhost::HostOptions options;
    options.socketDir = zv::drvhost::defaultSocketDir();
    if (const char* g = secure_getenv("ZV_DRVHOST_GROUP")) {
        options.deviceGroup = deviceGroup(g);
        if (!options.deviceGroup) {
            std::fprintf(stderr, "zvdrvhost: no group %s\n", g);
            return 1;
        }
    }
    if (const char* inc = secure_getenv("ZV_KERNEL_TIME_INCREMENT")) {
        const unsigned long v = std::strtoul(inc, nullptr, 10);
        if (v >= 1000 && v <= 10000000) options.kernel.timeIncrement = static_cast<ULONG>(v);
    }
    zv::kernel::setStopHandler([](const std::string& report) {
        syslog(LOG_CRIT, "%s", report.c_str());
        std::fprintf(stderr, "%s\n", report.c_str());
    });
    if (verbose)
        options.trace = [](const std::string& line) {
            std::fprintf(stderr, "zvdrvhost: %s\n", line.c_str());
        };
    zv::drvhost::DriverHost host;
    if (const int e = host.start(options); e != 0) {
        std::fprintf(stderr, "zvdrvhost: cannot start (%d)\n", e);
        return 1;
    }
    std::unique_ptr<zv::usbd::LibusbBackend> usb;
    const char* usbSetting = secure_getenv("ZV_DRVHOST_USB");
    if (!(usbSetting && std::strcmp(usbSetting, "0") == 0) && NT_SUCCESS(zv::usbd::startBus())) {
        const std::string store = options.kernel.driverStore.empty()
                                      ? zv::driverstore::defaultStore()
                                      : options.kernel.driverStore;
        std::string why;
        usb = zv::usbd::LibusbBackend::start(zv::usbd::storeModels(store), &why);
        if (!usb) syslog(LOG_WARNING, "no USB devices: %s", why.c_str());
    }
    syslog(LOG_INFO, "serving on %s", host.socketPath().c_str());
    int sig = 0;
    sigwait(&signals, &sig);
    usb.reset();  // the devices go back to Linux before the kernel stops
    host.stop();
    return 0;
}
