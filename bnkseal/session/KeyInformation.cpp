// What the card tells of the keys of its signature application: a public key, the usage
// counter of a key and the card's key-information answer.
#include "reader/Tlv.h"
#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/CardCommands.h"
#include "session/OperationFrame.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kTraceSize = 1024;
// Key types from 6 on name files that are returned whole.
constexpr int kFirstWholeFileType = 6;
const C_Bytelist kSelectKeyDescriptions = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x13};
constexpr std::uint8_t kUsageCounterTag = 0x91;

C_Bytelist selectEf(const C_Bytelist& fileId) {
    C_Bytelist apdu = {0x00, 0xA4, 0x02, 0x0C, 0x02};
    apdu += fileId;
    return apdu;
}

// The public-key file of a key type; empty for a type the card has no key of.
C_Bytelist publicKeyFile(int keyType, std::uint8_t keyFlag) {
    switch (keyType) {
        case 0:
            return {0x0E, 0x04};
        case 2:
            return {0x0E, 0x02};
        case 4:
            return keyFlag == 1 ? C_Bytelist{0x0E, 0x03} : C_Bytelist{0x0E, 0x02};
        case 6:
        case 7:
        case 8:
            return {0xB0, 0x00};
        default:
            return {};
    }
}

// The record of EF_KEYD with the counter of a key; 0 for an invalid counter type.
std::uint8_t counterRecord(int counterType, std::uint8_t keyFlag) {
    switch (counterType) {
        case 0:
            return 1;
        case 2:
            return 2;
        case 4:
            return keyFlag == 1 ? 3 : 2;
        default:
            return 0;
    }
}

}  // namespace

C_BnkSealResult C_BnkSeal::read_public_key(int keyType, C_Bytelist& keyData) {
    static const FrameRule kRule{"read_public_key", FrameLock::Session};
    return runFrame(
        kRule, this, formatTrace(kTraceSize, " -> read_public_key (keytype = %d)", keyType),
        [&](Frame& frame) {
            const C_Bytelist file = publicKeyFile(keyType, keyFlag());
            if (file.empty()) {
                frame.leave(3, bytes({0x00, 0x04}),
                            formatTrace(kTraceSize, "invalid key_type (%d)", keyType));
            }
            TransparentCmd(kSelectDfSig);
            restoreSE1();
            TransparentCmd(selectEf(file));
            C_Bytelist contents = read_bin();
            if (keyType < kFirstWholeFileType) {
                // The modulus and the exponent; a file that does not hold both is not a key.
                const C_Bytelist malformed = bytes({0x01, 0x05});
                const std::size_t first = tlvObjectLength(contents, malformed);
                const std::size_t both =
                    first < contents.size()
                        ? first + tlvObjectLength(contents.substr(first), malformed)
                        : tlvObjectLength(C_Bytelist(), malformed);
                if (both > contents.size()) throw C_BnkSealException(3, malformed);
                contents.resize(both);
            }
            keyData = contents;
            frame.okLine = formatTrace(kTraceSize, " <- read_public_key - ok (keydata.length = %d)",
                                       static_cast<int>(keyData.size()));
            return C_BnkSealResult();
        });
}

C_BnkSealResult C_BnkSeal::read_key_usage_counter(int counterType, std::uint32_t* counter) {
    static const FrameRule kRule{"read_key_usage_counter", FrameLock::Session};
    return runFrame(kRule, this, " -> read_key_usage_counter", [&](Frame& frame) {
        const std::uint8_t record = counterRecord(counterType, keyFlag());
        if (record == 0) {
            frame.leave(3, bytes({0x00, 0x04}),
                        formatTrace(kTraceSize, "invalid counter_type (%d)", counterType));
        }
        TransparentCmd(kSelectDfSig);
        restoreSE1();
        TransparentCmd(kSelectKeyDescriptions);
        const C_Bytelist answer = TransparentCmd({0x00, 0xB2, record, 0x04, 0x00});
        const C_Bytelist value = findTlvValueFromStart(C_TlvCursor(answer), kUsageCounterTag);
        if (value.empty()) frame.leave(5, bytes({0x01, 0x02}), "data.empty()");
        // Big-endian; a longer value keeps its last four bytes.
        std::uint32_t n = 0;
        for (std::uint8_t b : value) n = n << 8 | b;
        *counter = n;
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::get_key_info(int p1, int p2, C_Bytelist& keyInfo) {
    static const FrameRule kRule{"get_key_info", FrameLock::Session, "exception was thrown"};
    return runFrame(kRule, this, " -> get_key_info", [&](Frame&) {
        TransparentCmd(kSelectDfSig);
        restoreSE1();
        keyInfo = TransparentCmd({0xB0, 0xEE, static_cast<std::uint8_t>(p1 & 0xFF),
                                  static_cast<std::uint8_t>(p2 & 0xFF), 0x00});
        return C_BnkSealResult();
    });
}

}  // namespace zv::bnkseal
