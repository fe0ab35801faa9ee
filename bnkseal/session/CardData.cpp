/*
 * Turns the flat byte string of a card initialisation into a CardData and decides whether it can
 * be used. Fixed-offset fields are cut out first, then EF_SSD is scanned for paddings, its length
 * is checked, and the file it names for type 4 settles the key flag. The output is filled while
 * the checks run, so after a refusal it is partly written and the caller must look at ok first.
 */
#include "session/CardData.h"

#include "reader/Tlv.h"
#include "session/OperationFrame.h"

namespace zv::bnkseal {
namespace {

// 4 + 24 + 12 + 3 * 2 + 1 + 2 = 49: everything before EF_SSD.
constexpr std::size_t kCardDataHead = 49;
constexpr std::size_t kEfIdLength = 24;
constexpr std::size_t kEfGdoLength = 12;

// The MSE SET of a supported padding, followed by the padding byte, inside an A1 record.
const C_Bytelist kPaddingCommand = {0x00, 0x22, 0x41, 0xA4, 0x06, 0x84, 0x01, 0x82, 0x80, 0x01};
const C_Bytelist kNoOwnKeKey = {0x1C, 0x50};
const C_Bytelist kOwnKeKey = {0x1C, 0x20};

struct Padding {
    std::uint8_t byte;
    const char* text;
};
constexpr Padding kPaddings[] = {
    {0x05, "PKCS#1-V15 Padding '05'"},
    {0x16, "PKCS#1-PCC Padding SHA-1 '16'"},
    {0x26, "PKCS#1-PCC Padding RIPEMD-160 '26'"},
    {0x46, "PKCS#1-PCC Padding SHA-256 '46'"},
    {0x56, "PKCS#1-PCC Padding SHA-384 '56'"},
    {0x66, "PKCS#1-PCC Padding SHA-512 '66'"},
};

// High byte first: 08 00 gives 2048. The caller must make sure that at + 1 lies inside s.
std::uint16_t be16(const C_Bytelist& s, std::size_t at) {
    return static_cast<std::uint16_t>(s[at] << 8 | s[at + 1]);
}

bool holds(const C_Bytelist& record, const C_Bytelist& part) {
    return record.find(part) != C_Bytelist::npos;
}

}  // namespace

// Each record counts for the first padding of the table it holds.
std::vector<int> supportedPaddings(const C_Bytelist& ssd) {
    std::vector<C_Bytelist> records;
    C_TlvCursor cursor(ssd);
    C_TlvItem item;
    // A failing next ends the walk early; the A1 records gathered until then still count.
    while (!cursor.atEnd() && cursor.next(item)) {
        if (item.tag == bytes({0xA1})) records.push_back(item.value);
    }
    std::vector<int> found;
    if (records.empty()) return found;
    traceSession("Supported Padding");
    for (const C_Bytelist& record : records) {
        const Padding* named = nullptr;
        for (const Padding& p : kPaddings) {
            C_Bytelist command = kPaddingCommand;
            // For padding 16 the bytes searched for end in 80 01 16.
            command += p.byte;
            if (holds(record, command)) {
                named = &p;
                break;
            }
        }
        if (!named) {
            traceSession("Not supported Padding \n");
            continue;
        }
        traceSession(named->text);
        // Two records naming the same padding give two entries.
        found.push_back(named->byte);
    }
    return found;
}

CardDataCheck readCardData(const C_Bytelist& data, const C_Bytelist& previousSsd, CardData& d) {
    auto refuse = [](int code, C_Bytelist scec, const char* reason) {
        return CardDataCheck{false, C_BnkSealResult(code, std::move(scec)), reason};
    };
    // Covers all the fixed reads below, the last being bytes 47 and 48.
    if (data.size() < kCardDataHead) return refuse(1, bytes({0x03}), "data.length() < 49");
    d.activationID = data.substr(0, 4);
    d.efId = data.substr(4, kEfIdLength);
    d.efGdo = data.substr(28, kEfGdoLength);
    d.modDS = be16(data, 40);
    d.modAUT = be16(data, 42);
    d.modKE = be16(data, 44);
    d.minCSAPwdLength = data[46];
    const std::size_t n = be16(data, 47);
    // Takes all the remaining bytes, not just n, so the comparison below catches surplus as well
    // as missing ones: n = 100 needs exactly 149 bytes of data.
    d.efSsd = n != 0 ? data.substr(kCardDataHead) : previousSsd;
    d.paddings = supportedPaddings(d.efSsd);
    if (n != d.efSsd.size()) {
        return refuse(1, bytes({0x03}), "bnk_seal->m_EF_SSD.length() != ssd_length");
    }
    const C_Bytelist fileId = findFileIdByType(d.efSsd, 4, true);
    if (fileId.empty()) return refuse(3, bytes({0x01, 0x01}), "fileID.empty()");
    if (fileId == kNoOwnKeKey) {
        // No key-encipherment key of its own: SK.CH.AUT deciphers too.
        d.keyFlag = 0;
        // Overwrites the length read from offset 44.
        d.modKE = d.modAUT;
    } else if (fileId == kOwnKeKey) {
        d.keyFlag = 1;
    } else {
        return refuse(3, bytes({0x01, 0x01}), "invalid fileID");
    }
    CardDataCheck ok;
    ok.ok = true;
    return ok;
}

}  // namespace zv::bnkseal
