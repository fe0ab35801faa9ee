// Small wrappers over plain pcsc-lite calls for the tests of this folder.
#pragma once

#include <reader.h>
#include <winscard.h>

#include <string>
#include <vector>

#include "zv/sim/card.h"
#include "zv/sim/filesystem_card.h"

namespace zv::sim::pcsc {

// The data stays empty unless rv is SCARD_S_SUCCESS, so callers check rv to tell a failure from an
// empty answer.
struct Answer {
    LONG rv = SCARD_S_SUCCESS;
    Bytes data;
};

inline Answer transmit(SCARDHANDLE h, DWORD protocol, const Bytes& apdu) {
    const SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};
    // Room for 256 data bytes and the two status bytes. The length goes in as the capacity and
    // comes back as the count received.
    Bytes rx(258);
    DWORD len = static_cast<DWORD>(rx.size());
    Answer a;
    a.rv = SCardTransmit(h, &pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, rx.data(),
                         &len);
    if (a.rv == SCARD_S_SUCCESS) a.data.assign(rx.begin(), rx.begin() + len);
    return a;
}

// Empty input is passed as a null pointer with length 0. The outSize argument sets how much the
// driver may return.
inline Answer control(SCARDHANDLE h, DWORD code, const Bytes& in = {}, DWORD outSize = 258) {
    Bytes rx(outSize);
    DWORD len = 0;
    Answer a;
    a.rv = SCardControl(h, code, in.empty() ? nullptr : in.data(), static_cast<DWORD>(in.size()),
                        rx.data(), outSize, &len);
    if (a.rv == SCARD_S_SUCCESS) a.data.assign(rx.begin(), rx.begin() + len);
    return a;
}

inline Answer attribute(SCARDHANDLE h, DWORD tag) {
    Bytes rx(256);
    DWORD len = static_cast<DWORD>(rx.size());
    Answer a;
    a.rv = SCardGetAttrib(h, tag, rx.data(), &len);
    if (a.rv == SCARD_S_SUCCESS) a.data.assign(rx.begin(), rx.begin() + len);
    return a;
}

inline std::vector<std::string> readers(SCARDCONTEXT ctx) {
    char buf[2048];
    DWORD len = sizeof buf;
    std::vector<std::string> names;
    if (SCardListReaders(ctx, nullptr, buf, &len) != SCARD_S_SUCCESS) return names;
    // The list is names each ended by a zero, with one more zero at the end. For "A", "BC" the
    // pointer moves by 2, then 3, and stops there.
    for (const char* p = buf; *p; p += names.back().size() + 1) names.emplace_back(p);
    return names;
}

// Waits, bounded, until the reader's state has (or lacks) SCARD_STATE_PRESENT.
inline bool awaitCard(SCARDCONTEXT ctx, const std::string& reader, bool present,
                      DWORD timeoutMs = 5000) {
    // SCARD_STATE_UNAWARE makes the first call return the current state at once.
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(ctx, 0, &rs, 1) != SCARD_S_SUCCESS) return false;
    while (((rs.dwEventState & SCARD_STATE_PRESENT) != 0) != present) {
        // Handing back the last state without the CHANGED bit makes the next call block until
        // something differs. The timeout bounds each such wait, not their sum.
        rs.dwCurrentState = rs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        if (SCardGetStatusChange(ctx, timeoutMs, &rs, 1) != SCARD_S_SUCCESS) return false;
    }
    return true;
}

using zv::sim::kDemoCardFlow;

}  // namespace zv::sim::pcsc
