// Small wrappers over plain pcsc-lite calls for the tests of this folder.
#pragma once

#include <reader.h>
#include <winscard.h>

#include <string>
#include <vector>

#include "zv/sim/card.h"

namespace zv::sim::pcsc {

struct Answer {
    LONG rv = SCARD_S_SUCCESS;
    Bytes data;
};

inline Answer transmit(SCARDHANDLE h, DWORD protocol, const Bytes& apdu) {
    const SCARD_IO_REQUEST pci{protocol, sizeof(SCARD_IO_REQUEST)};
    Bytes rx(258);
    DWORD len = static_cast<DWORD>(rx.size());
    Answer a;
    a.rv = SCardTransmit(h, &pci, apdu.data(), static_cast<DWORD>(apdu.size()), nullptr, rx.data(),
                         &len);
    if (a.rv == SCARD_S_SUCCESS) a.data.assign(rx.begin(), rx.begin() + len);
    return a;
}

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
    for (const char* p = buf; *p; p += names.back().size() + 1) names.emplace_back(p);
    return names;
}

// Waits, bounded, until the reader's state has (or lacks) SCARD_STATE_PRESENT.
inline bool awaitCard(SCARDCONTEXT ctx, const std::string& reader, bool present,
                      DWORD timeoutMs = 5000) {
    SCARD_READERSTATE rs{};
    rs.szReader = reader.c_str();
    rs.dwCurrentState = SCARD_STATE_UNAWARE;
    if (SCardGetStatusChange(ctx, 0, &rs, 1) != SCARD_S_SUCCESS) return false;
    while (((rs.dwEventState & SCARD_STATE_PRESENT) != 0) != present) {
        rs.dwCurrentState = rs.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED);
        if (SCardGetStatusChange(ctx, timeoutMs, &rs, 1) != SCARD_S_SUCCESS) return false;
    }
    return true;
}

// One flow over the demo card (makeDemoCard): select by name, PIN, read and update.
struct Exchange {
    const char* command;
    const char* answer;
};
inline constexpr Exchange kDemoCardFlow[] = {
    {"00 A4 04 0C 06 D2 76 00 00 05 01", "90 00"},
    {"00 A4 02 0C 02 50 02", "90 00"},
    {"00 B0 00 00 08", "69 82"},
    {"00 20 00 81 04 31 31 31 31", "63 C2"},
    {"00 20 00 81 04 31 32 33 34", "90 00"},
    {"00 B0 00 00 08", "53 45 43 52 45 54 00 00 90 00"},
    {"00 D6 00 06 02 21 21", "90 00"},
    {"00 B0 00 04 04", "45 54 21 21 90 00"},
    {"00 CA 00 00 00", "6D 00"},
};

}  // namespace zv::sim::pcsc
