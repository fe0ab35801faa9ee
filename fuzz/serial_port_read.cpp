// What the COM port driver reads from the line: one answer frame of the block or the native
// protocol (with LRC or CRC, into a buffer of some size), or the plug-and-play string of a
// reset. Whatever the reader sends, the driver stays inside its buffers and fields: a frame's
// length is at most the buffer less its header, the plug-and-play fields within their 256
// bytes. Input: a mode byte (bit 0 native, bit 1 CRC, bit 2 a small buffer, bit 3 a reset),
// then what the line delivers.
#include <cstdint>
#include <vector>

#include "fuzz_check.h"
#include "serial_line.h"

namespace {
zvfuzz::SerialTerminal* g_terminal;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_terminal = new zvfuzz::SerialTerminal;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::uint8_t mode = in.byte();
    PortDriverState& port = g_terminal->ctx.portRecord;
    g_terminal->device->answers = {{in.rest()}};
    if (mode & 8) {
        const int r = SerialReset(&port, (mode & 1) ? PROTOCOL_NATIVE : PROTOCOL_BLOCK);
        ZV_FUZZ_CHECK(r <= 0);
        ZV_FUZZ_CHECK(port.PnPIdLength >= 1 && port.PnPIdLength <= 255);
        ZV_FUZZ_CHECK(port.PnPRawLength >= 0 && port.PnPRawLength <= 255);
        return 0;
    }
    port.UseCRC = (mode & 2) ? 1 : 0;
    const std::uint8_t ask[] = {0x00};
    SerialWrite(&port, 1, ask, 1000);
    const std::uint32_t capacity = (mode & 4) ? 6 : 300;
    std::vector<std::uint8_t> buffer(capacity);
    const int protocol = (mode & 1) ? PROTOCOL_NATIVE : PROTOCOL_BLOCK;
    const int r = SerialRead(&port, protocol, buffer.data(), capacity);
    ZV_FUZZ_CHECK(r == IS_OVERFLOW || r == IS_PROTOCOL || r == IS_TIMEOUT || r == IS_CHECKSUM ||
                  (r > 0 && static_cast<std::uint32_t>(r) <= capacity - (protocol == 1 ? 3 : 2)));
    return 0;
}
