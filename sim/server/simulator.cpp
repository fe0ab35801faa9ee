/*
 * Runs the simulator as a line-driven program: it fills a server with readers, optionally writes
 * their reader.conf entries, reports ready and then obeys commands until quit or end of input.
 * Commands change the same reader objects that the server's connection threads use, so clients see
 * a card come or go without reconnecting.
 */
#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/server.h"

namespace zv::sim {

int runSimulator(const SimulatorOptions& options, std::istream& in, std::ostream& out) {
    if (options.readers < 1 || options.socketPath.empty()) {
        out << "error need a socket and at least one reader" << std::endl;
        return 2;
    }
    // Clients can connect from here on, but Hello is refused for a reader not yet added; "ready"
    // comes after all of them.
    SimServer server(options.socketPath);
    for (int i = 1; i <= options.readers; ++i) {
        auto reader =
            std::make_shared<SimReader>(ReaderInfo{options.namePrefix + " " + std::to_string(i),
                                                   "ZORVA", "CCID Sim", "SIM" + std::to_string(i)});
        installCcidDriver(*reader, {}, ByteOrder::LittleEndian);
        if (!options.withoutCard) reader->insertCard(makeDemoCard());
        server.addReader(reader);
    }
    if (!options.readerConf.empty()) {
        std::ofstream conf(options.readerConf, std::ios::trunc);
        for (size_t i = 0; i < server.readerCount(); ++i) {
            conf << readerConfEntry(server.reader(i)->info().name, server.deviceName(i),
                                    options.ifdHandler);
        }
        // Catches a failed open as well as a failed write, since either leaves the stream in a
        // failed state.
        if (!conf.flush()) {
            out << "error cannot write " << options.readerConf << std::endl;
            return 1;
        }
    }
    out << "ready " << server.socketPath() << std::endl;

    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string command;
        size_t index = 0;
        words >> command;
        if (command.empty()) continue;
        if (command == "quit") break;
        if (command == "list") {
            for (size_t i = 0; i < server.readerCount(); ++i) {
                auto r = server.reader(i);
                out << (i + 1) << " " << r->info().name << (r->card() ? " card" : " empty") << "\n";
            }
            out << "ok" << std::endl;
            continue;
        }
        const bool numbered = static_cast<bool>(words >> index);
        // Commands count from 1 and the server from 0: "remove 2" takes reader(1). The test for 1
        // keeps 0 from wrapping round, and a number past the last reader gives null.
        auto reader = numbered && index >= 1 ? server.reader(index - 1) : nullptr;
        if ((command != "insert" && command != "remove") || !reader) {
            out << "error " << line << std::endl;
            continue;
        }
        if (command == "insert") {
            reader->insertCard(makeDemoCard());
        } else {
            reader->removeCard();
        }
        out << "ok" << std::endl;
    }
    // Leaving the function destroys the server, which stops it and disconnects its clients.
    return 0;
}

}  // namespace zv::sim
