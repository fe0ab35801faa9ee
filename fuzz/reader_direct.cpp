// The reader-direct code of the serial and converter drivers: one CT-BCS command from a PC/SC
// caller, emulated with reader commands on a reader that answers every frame. Input: byte 0 the
// reader's status byte for its answers (its key nibble turned to the confirmation key, so that
// a keypad input ends), byte 1 the caller's output length, the rest the command. Whatever the
// command (the reader never reports an error here, so that no wait runs out), the answer fits the
// caller's buffer and is empty or at least a status word long.
#include <cstdint>
#include <cstring>
#include <deque>
#include <vector>

#include "CtBcsEmulation.h"
#include "ReaderObject.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace {

struct Link {
    UCHAR status = 0;
    std::deque<UCHAR> stream;
};
Link g_link;

void answer(UCHAR opcode) {
    // The version command gets four version bytes, every other command none.
    static const UCHAR version[4] = {0x05, 0x12, 0x1F, 0x58};
    const ULONG n = opcode == 9 ? 4 : 0;
    UCHAR f[8] = {0x00, static_cast<UCHAR>(n + 1)};
    std::memcpy(f + 2, version, n);
    f[2 + n] = g_link.status;
    f[3 + n] = zvdrv::LinkChecksum(f, 3 + n);
    g_link.stream.insert(g_link.stream.end(), f, f + 4 + n);
}

NTSTATUS serialIo(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = e->ReaderExtension;
    switch (r->SerialIoControlCode) {
        case SMARTCARD_WRITE: {
            const UCHAR* frame =
                r->SendMode == zvdrv::kSendModeFrame ? r->SendBuffer : e->SmartcardRequest.Buffer;
            const ULONG n = r->SendMode == zvdrv::kSendModeFrame ? r->SendLength
                                                                 : e->SmartcardRequest.BufferLength;
            r->SendMode = 0;
            if (n) answer(frame[0] & 0x7F);
            return STATUS_SUCCESS;
        }
        case SMARTCARD_READ: {
            ULONG n = 0;
            while (n < e->SmartcardReply.BufferLength && !g_link.stream.empty()) {
                e->SmartcardReply.Buffer[n++] = g_link.stream.front();
                g_link.stream.pop_front();
            }
            e->SmartcardReply.BufferLength = n;
            return n ? STATUS_SUCCESS : STATUS_TIMEOUT;
        }
        default:
            return STATUS_SUCCESS;
    }
}

const zvdrv::READER_LINK_OPS kOps = {FALSE, zvdrv::WriteFrameThroughCallback, nullptr, nullptr,
                                     nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const UCHAR status = in.byte();
    const ULONG out = in.byte();
    std::vector<UCHAR> command = in.bytes(300);
    // A card that is not powered keeps the card's own exchange out of this target.
    g_link.status = static_cast<UCHAR>((status & 0x50) | 0x0B);
    g_link.stream.clear();

    static UCHAR request[MIN_BUFFER_SIZE], reply[MIN_BUFFER_SIZE];
    static OS_DEP_DATA os;
    static READER_LINK_EXTENSION reader;
    SMARTCARD_EXTENSION e{};
    std::memset(&reader, 0, sizeof reader);
    std::memset(&os, 0, sizeof os);
    KeInitializeSpinLock(&os.SpinLock);
    e.OsData = &os;
    e.SmartcardRequest = {request, sizeof request, 0};
    e.SmartcardReply = {reply, sizeof reply, 0};
    e.ReaderExtension = &reader;
    reader.Ops = &kOps;
    reader.SerialIoCallback = serialIo;
    reader.ReaderType = status & 0x0F;
    e.ReaderCapabilities.CurrentState = (status & 0x40) ? SCARD_SWALLOWED : SCARD_ABSENT;

    std::vector<UCHAR> buffer(std::max<std::size_t>(command.size(), out) + 1, 0xEE);
    std::memcpy(buffer.data(), command.data(), command.size());
    ULONG_PTR information = 0;
    zvdrv::ReaderDirectRequest(&e, buffer.data(), static_cast<ULONG>(command.size()), out,
                               &information);
    ZV_FUZZ_CHECK(information <= out);
    ZV_FUZZ_CHECK(information == 0 || information >= 2);
    // Nothing past the caller's buffer.
    ZV_FUZZ_CHECK(buffer.back() == 0xEE || buffer.size() - 1 < out);
    return 0;
}
