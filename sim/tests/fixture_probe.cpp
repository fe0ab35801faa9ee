// A process of its own with a private pcscd, for the fixture tests:
//
//   fixture_probe <reader name> [crash]
//
// Starts the fixture with one simulated reader, prints "up <pcscd pid>", then answers each
// "list" line on stdin with the readers it sees ("reader <name>" lines, then "end"). With
// "crash" it aborts right after "up", as a dying test would. Ends at end of input.
#include <winscard.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "zv/sim/filesystem_card.h"
#include "zv/sim/private_pcscd.h"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    zv::sim::PrivatePcscd pcscd;
    pcscd.addReader({argv[1], "", "", ""})->insertCard(zv::sim::makeDemoCard());
    pcscd.start();
    std::cout << "up " << pcscd.pid() << std::endl;
    if (argc > 2 && std::string(argv[2]) == "crash") std::abort();

    SCARDCONTEXT ctx = 0;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &ctx) != SCARD_S_SUCCESS)
        return 1;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "list") continue;
        char buf[2048];
        DWORD len = sizeof buf;
        if (SCardListReaders(ctx, nullptr, buf, &len) == SCARD_S_SUCCESS) {
            for (const char* p = buf; *p; p += std::string(p).size() + 1) {
                std::cout << "reader " << p << "\n";
            }
        }
        std::cout << "end" << std::endl;
    }
    SCardReleaseContext(ctx);
    return 0;
}
