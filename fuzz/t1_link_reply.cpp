// The second reader family's block link, fed a terminal's byte stream: any bytes. Whatever the
// terminal sends, the exchange ends, its answer fits the caller's buffer, every block the host
// writes is a well-formed block within the IFSC, and the link state is one of its four.
#include <cstdint>
#include <vector>

#include "T1Link.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

using namespace zvdrv::q7;

struct StreamPort {
    std::vector<UCHAR> in;
    std::size_t at = 0;
    ULONG ifscLimit = 254;

    static StreamPort* Of(PVOID c) { return static_cast<StreamPort*>(c); }
    // The stream stands for what the terminal sends over time: a purge drops nothing of it.
    static NTSTATUS Purge(PVOID) { return STATUS_SUCCESS; }
    static NTSTATUS Write(PVOID, const UCHAR* data, ULONG length) {
        ZV_FUZZ_CHECK(T1BlockValid(data, length));
        ZV_FUZZ_CHECK(length <= 4 + 254);
        return STATUS_SUCCESS;
    }
    static NTSTATUS SetTimeouts(PVOID, ULONG, ULONG, ULONG) { return STATUS_SUCCESS; }
    static NTSTATUS Read(PVOID c, UCHAR* data, ULONG length, ULONG* got) {
        StreamPort* p = Of(c);
        ULONG n = 0;
        while (n < length && p->at < p->in.size()) data[n++] = p->in[p->at++];
        *got = n;
        return n == length ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
};

constexpr T1_PORT_OPS kOps = {StreamPort::Purge, StreamPort::Write, StreamPort::SetTimeouts,
                              StreamPort::Read, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const ULONG apduLength = in.byte() * 2u;
    const ULONG capacity = in.byte() * 2u;
    const UCHAR ifsc = in.byte();
    const UCHAR state = in.byte();
    StreamPort port;
    port.in = in.rest();
    T1_LINK link;
    InitT1Link(&link, &kOps, &port);
    link.Ifsc = ifsc == 0 || ifsc == 255 ? 32 : ifsc;
    link.LinkState = (state & 1) ? kLinkReady : kLinkError;

    std::vector<UCHAR> apdu(apduLength, 0x5A);
    std::vector<UCHAR> reply(capacity + 1, 0xEE);
    ULONG n = capacity;
    UCHAR dad = kAddrCard, sad = kAddrHost;
    const NTSTATUS status =
        T1Transceive(&link, &dad, &sad, apdu.data(), apduLength, reply.data(), &n);
    ZV_FUZZ_CHECK(n <= capacity);
    ZV_FUZZ_CHECK(reply[capacity] == 0xEE);
    ZV_FUZZ_CHECK(link.LinkState == kLinkReady || link.LinkState == kLinkError ||
                  link.LinkState == kLinkMute || link.LinkState == kLinkDead);
    ZV_FUZZ_CHECK(link.Ifsc >= 1 && link.Ifsc <= 254);
    ZV_FUZZ_CHECK(link.ReceiveLength <= kT1BufferSize);
    if (status == STATUS_SUCCESS) ZV_FUZZ_CHECK(dad <= 7 && sad <= 7);
    return 0;
}
