// A request body of the driver host's socket, as a peer sends it: any bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "zv/drvhost/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    const std::span<const std::uint8_t> body(bytes, size);
    const auto request = zv::drvhost::parseRequest(body);
    if (!request) return 0;
    // What is accepted keeps within the limits and encodes back to the same body.
    if (request->data.size() > zv::drvhost::kMaxTransfer ||
        request->length > zv::drvhost::kMaxTransfer ||
        request->name.size() > zv::drvhost::kMaxName) {
        std::abort();
    }
    const auto frame = zv::drvhost::encodeRequest(*request);
    if (frame.size() != size + 4 || !std::equal(frame.begin() + 4, frame.end(), bytes))
        std::abort();
    return 0;
}
