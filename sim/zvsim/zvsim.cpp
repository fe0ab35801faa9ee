// zvsim: simulated readers with cards for the demo.
//
//   zvsim --socket PATH [--readers N] [--no-card] [--name PREFIX] [--reader-conf FILE]
//   zvsim --pcscd [--readers N] [--no-card] [--name PREFIX]
//   either with [--drvhost DIR [--driver-store STORE]]
//
// The first form serves the readers on PATH to our IFD handler in a pcscd the caller runs
// (--reader-conf writes its reader.conf entries). The second starts a private pcscd with them
// and prints, after "ready <socket>", the line "PCSCLITE_CSOCK_NAME=<path>" that PC/SC
// programs need to reach it; the daemon ends with zvsim.
//
// With --drvhost the driver host runs in zvsim as well, serving its devices on DIR/drvhost.sock
// (announced by a line "drvhost <socket>" before the others) and installing drivers from STORE.
//
// Commands on stdin, one per line: insert <i>, remove <i>, list, quit.
#include <cstdlib>
#include <iostream>
#include <string>

#include "zv/drvhost/host.h"
#include "zv/sim/private_pcscd.h"
#include "zv/sim/server.h"

namespace {

int usage() {
    std::cerr << "usage: zvsim --socket PATH [--readers N] [--no-card] [--name PREFIX]"
                 " [--reader-conf FILE]\n"
                 "       zvsim --pcscd [--readers N] [--no-card] [--name PREFIX]\n"
                 "       either with [--drvhost DIR [--driver-store STORE]]\n";
    return 2;
}

int runWithPrivatePcscd(const zv::sim::SimulatorOptions& o) {
    zv::sim::PrivatePcscd pcscd;
    const auto readers = zv::sim::makeSimulatorReaders(o);
    for (const auto& r : readers) pcscd.addReader(r);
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
        } else {
            return usage();
        }
    }
    if (o.readers < 1 ||
        (privatePcscd ? !o.socketPath.empty() || !o.readerConf.empty() : o.socketPath.empty())) {
        return usage();
    }
    if (!host.kernel.driverStore.empty() && host.socketDir.empty()) return usage();
    zv::drvhost::DriverHost driverHost;
    if (!host.socketDir.empty()) {
        if (const int e = driverHost.start(host); e != 0) {
            std::cerr << "zvsim: the driver host does not start (" << e << ")\n";
            return 1;
        }
        std::cout << "drvhost " << driverHost.socketPath() << std::endl;
    }
    try {
        if (privatePcscd) return runWithPrivatePcscd(o);
        return zv::sim::runSimulator(o, std::cin, std::cout);
    } catch (const std::exception& e) {
        std::cerr << "zvsim: " << e.what() << "\n";
        return 1;
    }
}
