#include <fstream>
#include <istream>
#include <ostream>
#include <sstream>

#include "zv/sim/controls.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/server.h"

namespace zv::sim {

std::vector<std::shared_ptr<SimReader>> makeSimulatorReaders(const SimulatorOptions& options) {
    std::vector<std::shared_ptr<SimReader>> readers;
    for (int i = 1; i <= options.readers; ++i) {
        auto reader =
            std::make_shared<SimReader>(ReaderInfo{options.namePrefix + " " + std::to_string(i),
                                                   "ZORVA", "CCID Sim", "SIM" + std::to_string(i)});
        installCcidDriver(*reader, {}, ByteOrder::LittleEndian);
        if (!options.withoutCard) reader->insertCard(makeDemoCard());
        readers.push_back(std::move(reader));
    }
    return readers;
}

void runSimulatorCommands(const std::vector<std::shared_ptr<SimReader>>& readers, std::istream& in,
                          std::ostream& out) {
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string command;
        size_t index = 0;
        words >> command;
        if (command.empty()) continue;
        if (command == "quit") break;
        if (command == "list") {
            for (size_t i = 0; i < readers.size(); ++i) {
                out << (i + 1) << " " << readers[i]->info().name
                    << (readers[i]->card() ? " card" : " empty") << "\n";
            }
            out << "ok" << std::endl;
            continue;
        }
        const bool numbered = static_cast<bool>(words >> index);
        const bool known = numbered && index >= 1 && index <= readers.size();
        if ((command != "insert" && command != "remove") || !known) {
            out << "error " << line << std::endl;
            continue;
        }
        if (command == "insert") {
            readers[index - 1]->insertCard(makeDemoCard());
        } else {
            readers[index - 1]->removeCard();
        }
        out << "ok" << std::endl;
    }
}

int runSimulator(const SimulatorOptions& options, std::istream& in, std::ostream& out) {
    if (options.readers < 1 || options.socketPath.empty()) {
        out << "error need a socket and at least one reader" << std::endl;
        return 2;
    }
    SimServer server(options.socketPath);
    const auto readers = makeSimulatorReaders(options);
    for (const auto& r : readers) server.addReader(r);
    if (!options.readerConf.empty()) {
        std::ofstream conf(options.readerConf, std::ios::trunc);
        for (size_t i = 0; i < readers.size(); ++i) {
            conf << readerConfEntry(readers[i]->info().name, server.deviceName(i),
                                    options.ifdHandler);
        }
        if (!conf.flush()) {
            out << "error cannot write " << options.readerConf << std::endl;
            return 1;
        }
    }
    out << "ready " << server.socketPath() << std::endl;
    runSimulatorCommands(readers, in, out);
    return 0;
}

}  // namespace zv::sim
