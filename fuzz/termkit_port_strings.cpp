// What the utilities read of a caller's port strings and of a device's texts: a field taken out
// of a port string and one put in, and a PC/SC selector composed from a serial number and a
// partial reader name. A field read is terminated and inside the buffer; a text with a ';'
// never adds a field; a selector always carries exactly the keys whose fields were given, so
// that no serial number or reader name can add a key of its own.
//
// Input: buffer size (1 byte), field number (1 byte), flags (1 byte: bit 0 "with card"), a text
// (length-prefixed), a serial number (length-prefixed), then the port string.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "PCSCMisc.h"
#include "TmKitDialogs.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "termkit.h"

namespace {

std::string textOf(const std::vector<uint8_t>& b) {
    return std::string(b.begin(), std::find(b.begin(), b.end(), 0));
}

std::size_t fields(const char* s) { return static_cast<std::size_t>(std::count(s, s + std::strlen(s), ';')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    zvfuzz::Input in(data, size);
    const int bufferSize = in.byte() + 1;
    const int field = static_cast<int8_t>(in.byte());
    const std::uint8_t flags = in.byte();
    const std::string text = textOf(in.piece());
    const std::string serial = textOf(in.piece());
    const std::string portName = textOf(in.rest());

    std::vector<char> buffer(static_cast<std::size_t>(bufferSize) + 1, 'x');
    if (TmKit_GetAsStringFromPortName(field, portName.c_str(), buffer.data(), bufferSize) == 0) {
        ZV_FUZZ_CHECK(std::memchr(buffer.data(), 0, static_cast<std::size_t>(bufferSize)) != nullptr);
        ZV_FUZZ_CHECK(std::strchr(buffer.data(), ';') == nullptr);
    }
    ZV_FUZZ_CHECK(buffer[static_cast<std::size_t>(bufferSize)] == 'x');

    std::vector<char> name(static_cast<std::size_t>(bufferSize) + 1, 'y');
    std::memcpy(name.data(), portName.c_str(), std::min(portName.size() + 1, name.size() - 1));
    name[name.size() - 2] = '\0';
    const std::size_t before = fields(name.data());
    const int rc = TmKit_SetAsStringToPortName(field, text.c_str(), name.data(), bufferSize);
    ZV_FUZZ_CHECK(name.back() == 'y');
    ZV_FUZZ_CHECK(std::memchr(name.data(), 0, static_cast<std::size_t>(bufferSize)) != nullptr);
    if (text.find(';') != std::string::npos) ZV_FUZZ_CHECK(rc == TMKIT_NOT_FOUND);
    if (rc == TMKIT_OK) ZV_FUZZ_CHECK(fields(name.data()) <= before);

    const std::string selector = tmkit::ComposeSelector(serial, text, (flags & 1) != 0);
    PCSCSelectorKey table[] = {
        {"SN=", PCSC_KEY_SN, 0, {}, 0},   {"CNT=", PCSC_KEY_CNT, 0, {}, 0},
        {"RDR=", PCSC_KEY_RDR, 0, {}, 0}, {"SMEM=", PCSC_KEY_SMEM, 0, {}, 0},
        {"RWT=", PCSC_KEY_RWT, 0, {}, 0}, {"ATR=", PCSC_KEY_ATR, 0, {}, 0},
        {"IDX=", PCSC_KEY_IDX, 0, {}, 0}, {nullptr, 0, 0, {}, 0},
    };
    PCSCParseSelector(table, selector.c_str());
    for (const PCSCSelectorKey* k = table; k->key; ++k) {
        if (k->id == PCSC_KEY_SN || k->id == PCSC_KEY_CNT) continue;  // given or not
        ZV_FUZZ_CHECK((k->present != 0) == (k->id == PCSC_KEY_RWT));
    }
    ZV_FUZZ_CHECK(std::strcmp(table[4].value, (flags & 1) ? "FWC" : "ANY") == 0);
    return 0;
}
