// The second reader family's terminal answers as the driver reads them: any bytes, taken as a
// GET STATUS answer, as the data of the product-name read and as a caller's SET INTERFACE
// PARAMETER command. The name fits its field and names a rate of the table.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Q7Terminal.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zvdrv::q7;
    zvfuzz::Input in(data, size);
    const std::vector<UCHAR> bytes = in.rest();
    const ULONG n = static_cast<ULONG>(bytes.size());
    const TerminalCard card = TerminalCardState(bytes.data(), n);
    ZV_FUZZ_CHECK(card == kTerminalCardAbsent || card == kTerminalCardSwallowed ||
                  card == kTerminalCardPowered);
    UCHAR name[kProductNameMax + 2];
    name[kProductNameMax + 1] = 0xEE;
    USHORT length = 0xFFFF;
    if (ProductName(bytes.data(), n, name, &length)) {
        ZV_FUZZ_CHECK(length <= kProductNameMax);
        ZV_FUZZ_CHECK(name[length] == 0);
    }
    ZV_FUZZ_CHECK(name[kProductNameMax + 1] == 0xEE);
    ULONG baud = 0;
    if (InterfaceBaudRate(bytes.data(), n, &baud))
        ZV_FUZZ_CHECK(baud == 9600 || baud == 19200 || baud == 28800 || baud == 38400 ||
                      baud == 57600 || baud == 115200);
    return 0;
}
