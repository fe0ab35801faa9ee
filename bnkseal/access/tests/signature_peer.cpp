// A second process of the same user for the signature road's tests: it initialises the
// signature application on a reader and prints the card data it got (or the error).
//   signature_peer <init record name> <reader name> <class-3 reader: 0 or 1>
#include <cstdio>
#include <memory>
#include <string>

#include "access/PinPadReaders.h"
#include "zv/platform/clock.h"

int main(int argc, char** argv) {
    using namespace zv::bnkseal;
    if (argc != 4) return 2;
    zv::platform::SkippingClock clock;
    zv::platform::ScopedClock guard(clock);
    setInitRecordName(argv[1]);
    if (C_PCSCReader::openContext() != bytes({0, 0, 0})) return 3;
    int rc = 0;
    try {
        std::unique_ptr<C_SmartcardReader> reader;
        if (std::string(argv[3]) == "1") {
            reader = std::make_unique<C_EMVOmnix>(argv[2]);
        } else {
            reader = std::make_unique<C_VEDAAdvanced>(argv[2]);
        }
        const C_KtResult parsed(reader->init_kt_signature_application());
        if (parsed.haserror()) {
            std::printf("error %s\n", toHexTrace(parsed.error).c_str());
        } else {
            std::printf("%s\n", toHexTrace(parsed.data).c_str());
        }
    } catch (const std::exception&) {
        rc = 4;
    }
    C_PCSCReader::closeContext();
    return rc;
}
