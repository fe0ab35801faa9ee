// zvsim: simulated readers with cards for the demo, served to our IFD handler inside pcscd.
//
//   zvsim --socket PATH [--readers N] [--no-card] [--name PREFIX] [--reader-conf FILE]
//
// Commands on stdin, one per line: insert <i>, remove <i>, list, quit.
#include <cstdlib>
#include <iostream>
#include <string>

#include "zv/sim/server.h"

namespace {

int usage() {
    std::cerr << "usage: zvsim --socket PATH [--readers N] [--no-card] [--name PREFIX]"
                 " [--reader-conf FILE]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    zv::sim::SimulatorOptions o;
    o.ifdHandler = ZV_IFD_HANDLER_PATH;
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
        } else {
            return usage();
        }
    }
    if (o.socketPath.empty()) return usage();
    try {
        return zv::sim::runSimulator(o, std::cin, std::cout);
    } catch (const std::exception& e) {
        std::cerr << "zvsim: " << e.what() << "\n";
        return 1;
    }
}
