// The session's own card commands: one command through the reader layer with every failure
// turned into C_BnkSealException, the reading of transparent files, and the length of a stored
// data object.
#include <exception>

#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/OperationFrame.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kTraceSize = 1024;
constexpr std::size_t kChunk = 256;
// READ BINARY reaches offsets up to 7FFF; with the top bit P1 would name a short EF id.
constexpr std::size_t kLastOffset = 0x7FFF;
constexpr int kRetriesOf6281 = 3;

const C_Bytelist kOk = {0x90, 0x00};
const C_Bytelist kEndOfFile = {0x62, 0x82};
const C_Bytelist kCorrupted = {0x62, 0x81};
const C_Bytelist kOffsetOutOfRange = {0x6B, 0x00};

C_Bytelist readBinary(std::size_t offset, std::uint8_t le) {
    return {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset & 0xFF), le};
}

[[noreturn]] void malformedFile() { throw C_BnkSealException(3, bytes({0x01, 0x04})); }

}  // namespace

C_Bytelist C_BnkSeal::TransparentCmd(const C_Bytelist& apdu) {
    traceSession(" -> TransparentCmd");
    const C_KtResult r(m_reader->transparent_cmd(apdu, 1));
    if (r.haserror()) {
        traceSession(" <- TransparentCmd - ** KT error (" + toHexTrace(r.error) + ")");
        throw C_BnkSealException(5, r.error);
    }
    C_Bytelist data = r.data;
    // An answer of fewer than two bytes stands in the place of the status word.
    const C_Bytelist sw = splitTail(data, 2);
    if (sw != kOk && sw != kEndOfFile) {
        traceSession(
            " <- TransparentCmd - ** scec != C_Bytelist( KZKA_SCEC_OK ) && scec != C_Bytelist( "
            "KZKA_SCEC_END_OF_EF )");
        throw C_BnkSealException(5, apdu.substr(0, 4) + sw);
    }
    traceSession(" <- TransparentCmd");
    return data;
}

C_Bytelist C_BnkSeal::read_bin() {
    traceSession(" -> read_bin");
    C_Bytelist result;
    int retries = 0;
    for (;;) {
        // A card that keeps sending whole chunks would run the offset past what READ BINARY
        // can address.
        if (result.size() > kLastOffset) {
            traceSession(" <- read_bin - ** offset out of reach");
            malformedFile();
        }
        C_Bytelist chunk;
        try {
            chunk = TransparentCmd(readBinary(result.size(), 0x00));
        } catch (const C_BnkSealException& e) {
            const C_Bytelist sw = rightBytes(e.scec, 2);
            if (sw == kEndOfFile) {
                traceSession(" <- read_bin - KZKA_SCEC_END_OF_EF");
                return result;
            }
            if (sw == kCorrupted) {
                if (++retries <= kRetriesOf6281) continue;
                traceSession(" <- read_bin - ** retried 3 times -> now error");
                throw;
            }
            if (sw == kOffsetOutOfRange) {
                traceSession(" <- read_bin - KZKA_SCEC_OFFSET_OUT_OF_RANGE");
                return result;
            }
            throw;
        } catch (...) {
            // Never a part of the file taken for the whole.
            traceSession(" <- read_bin - Was soll das   ");
            throw;
        }
        traceSession(formatTrace(kTraceSize, "    read_bin - tmp.lenngth = %d",
                                 static_cast<int>(chunk.size())));
        result += chunk;
        if (chunk.size() != kChunk) break;
        retries = 0;
    }
    traceSession(" <- read_bin - ok");
    return result;
}

C_Bytelist C_BnkSeal::read_binary(C_Bytelist alreadyRead, std::size_t total) {
    traceSession(" -> read_binary");
    try {
        while (alreadyRead.size() < total) {
            const std::size_t offset = alreadyRead.size();
            if (offset > kLastOffset) {
                traceSession(" <- read_binary - ** offset out of reach");
                malformedFile();
            }
            const std::size_t missing = total - offset;
            const C_Bytelist chunk = TransparentCmd(
                readBinary(offset, missing < kChunk ? static_cast<std::uint8_t>(missing) : 0x00));
            // An answer without data would never bring the read to its end.
            if (chunk.empty()) {
                traceSession(" <- read_binary - ** no data");
                malformedFile();
            }
            alreadyRead += chunk;
        }
    } catch (const C_BnkSealException&) {
        traceSession(" <- read_binary - ** C_BnkSealException");
        throw;
    }
    traceSession(" <- read_binary - ok");
    return alreadyRead;
}

std::size_t C_BnkSeal::tlvObjectLength(const C_Bytelist& object, const C_Bytelist& errorBytes) {
    auto malformed = [&]() -> std::size_t { throw C_BnkSealException(3, errorBytes); };
    if (object.size() < 2) return malformed();
    const std::uint8_t l = object[1];
    if (l < 0x80) return 2 + std::size_t{l};
    if (l == 0x81) return object.size() < 3 ? malformed() : 3 + std::size_t{object[2]};
    if (l == 0x82) {
        return object.size() < 4 ? malformed()
                                 : 4 + (std::size_t{object[2]} << 8 | std::size_t{object[3]});
    }
    return malformed();
}

}  // namespace zv::bnkseal
