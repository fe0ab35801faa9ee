// Data-object lists of terminal commands (tag, one- or three-byte length, value): the list
// checks and walks, the edits on a whole command, and SET INTERFACE and FREEZE as CT_data reads
// them before they reach the reader. No walk reads past the data; every edit keeps the command
// consistent with its Lc; CT_data answers with a status word or fails without one.
//
// Input: three tags, an object to append (length-prefixed), then the data field.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "Command.h"
#include "InterfaceParams.h"
#include "Port.h"
#include "Protokol.h"
#include "Settings.h"
#include "ct_api.h"
#include "fuzz_check.h"
#include "fuzz_env.h"
#include "fuzz_input.h"

namespace {

constexpr unsigned short kCtn = 1;

// A reader on a COM port that takes every command and answers 90 00.
int Open(PortDriverState*, const char*) { return 1; }
int Close(PortDriverState*) { return 1; }
int Capability(PortDriverState*, int kind, int value) { return kind == 2 && value <= 5 ? 1 : 0; }
int SetParameter(PortDriverState*, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    return 0;
}
constexpr PortDriver kPort{Open,    Close,   nullptr, SetParameter, nullptr,
                           nullptr, nullptr, nullptr, Capability};
int Reset(CTContext*) { return 0; }
int Transmit(CTContext*, uint8_t* dad, uint8_t* sad, const uint8_t*, uint16_t, uint8_t* response,
             uint16_t* lenr) {
    if (*lenr < 2) return IS_OVERFLOW;
    response[0] = 0x90;
    response[1] = 0x00;
    *sad = 1;
    *dad = 2;
    return 2;
}
constexpr ProtocolLink kLink{Reset, Transmit, nullptr};

std::vector<uint8_t> Command(uint8_t cla, uint8_t ins, const std::vector<uint8_t>& data) {
    std::vector<uint8_t> c{cla, ins, 0x00, 0x00};
    if (data.size() <= 255) {
        c.push_back(static_cast<uint8_t>(data.size()));
    } else {
        c.insert(c.end(),
                 {0x00, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size())});
    }
    c.insert(c.end(), data.begin(), data.end());
    return c;
}

void CheckWalk(const std::vector<uint8_t>& data) {
    const bool valid = DataObjectListValid(data.data(), static_cast<uint16_t>(data.size())) == 1;
    size_t pos = 0;
    DataObjectRef ref{};
    while (pos < data.size() && ReadDataObject(data.data(), data.size(), pos, &ref)) {
        ZV_FUZZ_CHECK(ref.offset == pos && ref.valueOffset > pos);
        ZV_FUZZ_CHECK(ref.valueOffset + ref.length <= data.size());
        pos = ref.valueOffset + ref.length;
    }
    ZV_FUZZ_CHECK(!valid || pos == data.size());
}

void CheckSplit(const std::vector<uint8_t>& data, const uint8_t tags[3]) {
    const uint8_t* slots[3] = {};
    if (!SplitDataObjects(data.data(), static_cast<uint16_t>(data.size()), tags, 3, slots)) return;
    for (const uint8_t* s : slots) {
        if (!s) continue;
        ZV_FUZZ_CHECK(s >= data.data() && s < data.data() + data.size());
        ZV_FUZZ_CHECK(DataObjectValue(s) + DataObjectLength(s) <= data.data() + data.size());
    }
}

void CheckEdits(const std::vector<uint8_t>& command, uint8_t tag,
                const std::vector<uint8_t>& object) {
    const auto length = static_cast<uint16_t>(command.size());
    char texts[64];
    int count = 0;
    CollectDataObjectTexts(command.data(), length, tag, texts, sizeof texts, &count);
    uint8_t found[300];
    uint16_t foundSize = sizeof found;
    FindDataObject(command.data(), length, tag, found, &foundSize);

    std::vector<uint8_t> out(command.size());
    uint16_t outLength = static_cast<uint16_t>(out.size());
    if (CopyWithoutDataObjects(command.data(), length, tag, 1, out.data(), &outLength) == 0) {
        ZV_FUZZ_CHECK(outLength <= command.size());
    }
    std::vector<uint8_t> edited(command.size() + object.size() + 8);
    std::copy(command.begin(), command.end(), edited.begin());
    uint16_t editedLength = length;
    RemoveDataObjects(edited.data(), &editedLength, tag, 0);
    ZV_FUZZ_CHECK(editedLength <= command.size());
    if (AppendDataObject(edited.data(), &editedLength, static_cast<uint16_t>(edited.size()),
                         object) == 0) {
        ZV_FUZZ_CHECK(editedLength <= edited.size());
        ParsedCommand parsed;
        ZV_FUZZ_CHECK(ParseCommandAPDU(&parsed, edited.data(), editedLength) != PARSE_INVALID);
    }
}

void CheckData(const std::vector<uint8_t>& command) {
    uint8_t dad = 1, sad = 2;
    uint8_t response[64];
    uint16_t lenr = sizeof response;
    const char r = CT_data(kCtn, &dad, &sad, static_cast<uint16_t>(command.size()),
                           const_cast<uint8_t*>(command.data()), &lenr, response);
    if (r == 0) {
        ZV_FUZZ_CHECK(lenr >= 2 && lenr <= sizeof response);
    } else {
        ZV_FUZZ_CHECK(lenr == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zvfuzz::PrivateFolder();
    zvfuzz::UseVirtualClock();
    RegistrySetPortName(1, "COM;COM1;1;0;fuzz reader");
    PortInstallDriver(PORT_COM, &kPort);
    // For the whole run: the fuzzer never returns from its loop.
    static const Seam<const ProtocolLink*>::Override link(g_ProtocolLinks[PROTOCOL_BLOCK], &kLink);
    if (CT_init(kCtn, 1) != 0) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    zvfuzz::Input in(bytes, size);
    const uint8_t tags[3] = {in.byte(), in.byte(), in.byte()};
    const std::vector<uint8_t> object = in.piece();
    const std::vector<uint8_t> data = in.bytes(0xFFF0);

    CheckWalk(data);
    CheckSplit(data, tags);
    CheckEdits(Command(0x20, 0x18, data), tags[0], object);
    // SET INTERFACE and FREEZE as CT_data reads them; no WAIT FOR FREEZE, which waits for the
    // reader.
    CheckData(Command(0x80, 0x60, data));
    CheckData(Command(0x80, 0x70, data));
    return 0;
}
