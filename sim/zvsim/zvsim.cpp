// zvsim: simulated readers with cards for the demo.
//
//   zvsim --socket PATH [--readers N] [--no-card] [--name PREFIX] [--reader-conf FILE]
//   zvsim --pcscd [--readers N] [--no-card] [--name PREFIX]
//   either with [--drvhost DIR [--driver-store STORE | --ccid [--ccid-trace FILE]]]
//   zvsim --drvhost DIR --ccid [--ccid-trace FILE]
//
// The first form serves the readers on PATH to our IFD handler in a pcscd the caller runs
// (--reader-conf writes its reader.conf entries). The second starts a private pcscd with them
// and prints, after "ready <socket>", the line "PCSCLITE_CSOCK_NAME=<path>" that PC/SC
// programs need to reach it; the daemon ends with zvsim.
//
// With --drvhost the driver host runs in zvsim as well, serving its devices on DIR/drvhost.sock
// (announced by a line "drvhost <socket>" before the others) and installing drivers from STORE.
// --ccid plugs a simulated CCID reader (TPDU level, the T=1 demo card in its slot) into the
// host's USB bus, served by the build's zorccid from a private store; a private pcscd then lists
// it behind the bridge as well. --ccid-trace appends one line per CCID message on the reader's
// bulk pipes to FILE, each before the message reaches the other side (never the data: it may
// hold a PIN). The third form serves the host alone, until quit or the end of stdin.
//
// Commands on stdin, one per line: insert <i>, remove <i>, list, quit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "zv/drvhost/host.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/byte_slot_card.h"
#include "zv/sim/ccid_reader.h"
#include "zv/sim/ccid_tap.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/server.h"
#include "zv/sim/usb_host.h"

namespace {

int usage() {
    std::cerr << "usage: zvsim --socket PATH [--readers N] [--no-card] [--name PREFIX]"
                 " [--reader-conf FILE]\n"
                 "       zvsim --pcscd [--readers N] [--no-card] [--name PREFIX]\n"
                 "       either with [--drvhost DIR [--driver-store STORE | --ccid"
                 " [--ccid-trace FILE]]]\n"
                 "       zvsim --drvhost DIR --ccid [--ccid-trace FILE]\n";
    return 2;
}

// The simulated CCID reader on the driver host's USB bus, its messages told to a trace file.
class CcidReader {
  public:
    bool start(const std::string& traceFile) {
        if (!traceFile.empty()) {
            m_trace.fd = ::open(traceFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            if (m_trace.fd < 0) return false;
        }
        if (!m_usb.ok()) return false;
        zv::sim::CcidReaderConfig c;
        // TPDU level with automatic parameters and activation on insertion.
        c.features = 0x00010000 | 0x04BA | 0x4;
        auto model = std::make_shared<zv::sim::CcidReaderModel>(c);
        model->insertCard(
            0,
            std::make_shared<zv::sim::ByteSlotCard>(
                std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard()), false),
            false);
        const int fd = m_trace.fd;
        auto tap = std::make_shared<zv::sim::CcidTap>(model, [fd](const std::string& line) {
            if (fd < 0) return;
            // One write per line: whole lines in the file, however many threads tell.
            const std::string text = line + "\n";
            [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
        });
        return m_usb.plug(tap) != 0;
    }

  private:
    // Closed after the bus is gone: the reader's last messages still go to it.
    struct File {
        int fd = -1;
        ~File() {
            if (fd >= 0) ::close(fd);
        }
    } m_trace;
    zv::sim::UsbHost m_usb{{ZORCCID_MODULE, ZORCCID_INF}, 156250, zv::sim::UsbHost::Time::System};
};

int runWithPrivatePcscd(const zv::sim::SimulatorOptions& o, const std::string& hostSocket) {
    zv::sim::PrivatePcscd pcscd;
    const auto readers = zv::sim::makeSimulatorReaders(o);
    for (const auto& r : readers) pcscd.addReader(r);
    if (!hostSocket.empty()) pcscd.addHostReaders(hostSocket);
    pcscd.start();
    std::cout << "ready " << pcscd.server().socketPath() << "\n"
              << pcscd.environment() << std::endl;
    zv::sim::runSimulatorCommands(readers, std::cin, std::cout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    zv::sim::SimulatorOptions o;
    o.ifdHandler = ZV_IFD_HANDLER_PATH;
    bool privatePcscd = false;
    zv::drvhost::HostOptions host;
    bool ccid = false;
    std::string ccidTrace;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--socket" && hasValue) {
            o.socketPath = argv[++i];
        } else if (a == "--readers" && hasValue) {
            o.readers = std::atoi(argv[++i]);
        } else if (a == "--no-card") {
            o.withoutCard = true;
        } else if (a == "--name" && hasValue) {
            o.namePrefix = argv[++i];
        } else if (a == "--reader-conf" && hasValue) {
            o.readerConf = argv[++i];
        } else if (a == "--pcscd") {
            privatePcscd = true;
        } else if (a == "--drvhost" && hasValue) {
            host.socketDir = argv[++i];
        } else if (a == "--driver-store" && hasValue) {
            host.kernel.driverStore = argv[++i];
        } else if (a == "--ccid") {
            ccid = true;
        } else if (a == "--ccid-trace" && hasValue) {
            ccidTrace = argv[++i];
        } else {
            return usage();
        }
    }
    const bool hostAlone = ccid && !privatePcscd && o.socketPath.empty() && o.readerConf.empty();
    if (o.readers < 1 ||
        (!hostAlone &&
         (privatePcscd ? !o.socketPath.empty() || !o.readerConf.empty() : o.socketPath.empty()))) {
        return usage();
    }
    if (!host.kernel.driverStore.empty() && host.socketDir.empty()) return usage();
    if (ccid && (host.socketDir.empty() || !host.kernel.driverStore.empty())) return usage();
    if (!ccidTrace.empty() && !ccid) return usage();
    // Made before the host, which then finds the kernel running, and ended after it.
    std::optional<CcidReader> ccidReader;
    if (ccid && !ccidReader.emplace().start(ccidTrace)) {
        std::cerr << "zvsim: the CCID reader does not start\n";
        return 1;
    }
    zv::drvhost::DriverHost driverHost;
    if (!host.socketDir.empty()) {
        if (const int e = driverHost.start(host); e != 0) {
            std::cerr << "zvsim: the driver host does not start (" << e << ")\n";
            return 1;
        }
        std::cout << "drvhost " << driverHost.socketPath() << std::endl;
    }
    try {
        if (hostAlone) {
            for (std::string line; std::getline(std::cin, line) && line != "quit";) {
                std::cout << "error " << line << std::endl;
            }
            return 0;
        }
        if (privatePcscd) return runWithPrivatePcscd(o, ccid ? driverHost.socketPath() : "");
        return zv::sim::runSimulator(o, std::cin, std::cout);
    } catch (const std::exception& e) {
        std::cerr << "zvsim: " << e.what() << "\n";
        return 1;
    }
}
