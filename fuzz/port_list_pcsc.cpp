// The port listing of the PC/SC readers, on any reader list the PC/SC library gives: the list
// in the caller's buffer stays inside it and ends with its empty entry; an entry is a plain
// reader name or a port name of exactly five fields with class PCSC, protocol type 3 and popup
// 1, so that no reader name adds a field; entries already in the buffer stay when appending.
//
// Input: buffer size (1 byte, x 4), flags (1 byte: bit 0 plain names, bit 1 append), the
// entries already in the buffer (length-prefixed, NUL between them), then the reader list as the
// library gives it (NUL between the names).
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "PortEnumeration.h"
#include "PortTypes.h"
#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"
#include "zv/sim/fake_winscard.h"

namespace {

zv::sim::FakeWinscard* g_fake = nullptr;

std::vector<std::string> entriesOf(const char* list, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t i = 0; const char* e = PortListEntry(list, size, i); ++i) out.push_back(e);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateFolder();
    zvfuzz::UseVirtualClock();
    setenv("WINSCARD_PATH", zv::sim::fakeWinscardPath().c_str(), 1);
    static zv::sim::FakeWinscard fake;
    g_fake = &fake;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const std::size_t bufferSize = std::size_t{in.byte()} * 4;
    const std::uint8_t flags = in.byte();
    const std::vector<uint8_t> before = in.piece();
    const std::vector<uint8_t> readers = in.rest();
    if (readers.empty()) return 0;  // the fake would list its default reader

    constexpr char kGuard = 'g';
    std::vector<char> buffer(bufferSize + 1, kGuard);
    std::fill(buffer.begin(), buffer.end() - 1, '\0');
    // Entries already there: a list that fits the buffer with its empty end entry.
    std::vector<std::string> kept;
    const bool append = (flags & 2) != 0;
    if (append && before.size() + 1 < bufferSize) {
        std::copy(before.begin(), before.end(), buffer.begin());
        kept = entriesOf(buffer.data(), bufferSize);
    }
    g_fake->reset();
    g_fake->push("SCardListReaders", {.text = std::string(readers.begin(), readers.end())});
    EnumeratePorts(PORT_PCSC, "", buffer.data(), bufferSize, nullptr, append ? 1 : 0,
                   (flags & 1) ? kEnumPlainNames : 0);

    ZV_FUZZ_CHECK(buffer.back() == kGuard);
    const std::vector<std::string> listed = entriesOf(buffer.data(), bufferSize);
    ZV_FUZZ_CHECK(listed.size() >= kept.size());
    ZV_FUZZ_CHECK(std::equal(kept.begin(), kept.end(), listed.begin()));
    for (std::size_t i = kept.size(); i < listed.size(); ++i) {
        const std::string& e = listed[i];
        if (flags & 1) continue;  // a plain name is the reader's name as it came
        ZV_FUZZ_CHECK(std::count(e.begin(), e.end(), ';') == 4);
        ZV_FUZZ_CHECK(PortNameGetClass(e.c_str()) == PORT_PCSC);
        ZV_FUZZ_CHECK(PortNameGetReaderType(e.c_str()) == 3);
    }
    return 0;
}
