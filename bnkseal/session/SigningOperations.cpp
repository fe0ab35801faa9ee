// The signature road of a session: a signature by the card of a hash (or of the card's own last
// hash), and a hash the card computes over data given in blocks.
#include "reader/Tlv.h"
#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/CardCommands.h"
#include "session/OperationFrame.h"
#include "session/SigningTables.h"

namespace zv::bnkseal {
namespace {

// The data object 90 and Lc around it fit one byte.
constexpr std::size_t kLongestHashStart = 250;

C_Bytelist mseSet(std::uint8_t p2, std::uint8_t reference) {
    return {0x00, 0x22, 0x41, p2, 0x03, 0x80, 0x01, reference};
}

// One PSO HASH: chained (class 10) while more follows, a data object, Le 00.
C_Bytelist psoHash(bool more, const C_Bytelist& object) {
    C_Bytelist apdu = {static_cast<std::uint8_t>(more ? 0x10 : 0x00), 0x2A, 0x90, 0xA0};
    apdu += static_cast<std::uint8_t>(object.size());
    apdu += object;
    apdu += std::uint8_t{0x00};
    return apdu;
}

}  // namespace

C_Bytelist mseSetDst(std::uint8_t reference) { return mseSet(0xB6, reference); }
C_Bytelist mseSetHt(std::uint8_t reference) { return mseSet(0xAA, reference); }

const SignatureOid* findSignatureOid(const C_Bytelist& oid) {
    for (const SignatureOid& s : kSignatureOids) {
        if (compareBytes(oid, s.text, std::char_traits<char>::length(s.text)) == 0) return &s;
    }
    return nullptr;
}

const HashOid* findHashOid(const C_Bytelist& oid) {
    for (const HashOid& h : kHashOids) {
        if (compareBytes(oid, h.text, std::char_traits<char>::length(h.text)) == 0) return &h;
    }
    return nullptr;
}

C_BnkSealResult C_BnkSeal::digital_signature(const C_Bytelist& oid, const C_Bytelist& hash,
                                             C_Bytelist& signature) {
    static const FrameRule kRule{"digital_signature", FrameLock::Session};
    return runFrame(kRule, this, " -> digital_signature", [&](Frame& frame) {
        const SignatureOid* algorithm = findSignatureOid(oid);
        if (!algorithm) frame.leave(3, bytes({0x00, 0x03}), "invalid oid");
        const C_Bytelist dst = mseSetDst(algorithm->dst);
        try {
            TransparentCmd(dst);
        } catch (const C_BnkSealException&) {
            frame.leave(3, bytes({0x00, 0x03}), "C_BnkSealException");
        } catch (...) {
            frame.leave(3, bytes({0x03, 0x01}), "NO exception was thrown - very bad");
        }
        restoreSE1();
        // The reader layer sets the signature's environment again after the restore.
        C_Bytelist input = m_activationID;
        input += static_cast<std::uint8_t>(hash.size());
        input += hash;
        if (hash.empty()) {
            input += std::uint8_t{0x00};
        } else {
            input += std::uint8_t{0x08};
            input += mseSetHt(algorithm->ht);
        }
        input += std::uint8_t{0x08};
        input += dst;
        const C_KtResult r = frame.kt(m_reader->digital_signature(input));
        // The reader puts the length modulo 256 in front of the signature.
        signature = r.data.size() > 1 ? r.data.substr(1) : r.data;
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::hash(const C_Bytelist& oid, const C_Bytelist& data,
                                const C_Bytelist& intermediateHash, const C_Bytelist& counter,
                                C_Bytelist& hashValue) {
    static const FrameRule kRule{"hash", FrameLock::Session};
    return runFrame(kRule, this, " -> hash", [&](Frame& frame) {
        const HashOid* algorithm = findHashOid(oid);
        if (!algorithm) frame.leave(3, bytes({0x00, 0x03}), "invalid oid");
        // Without data the chain would stay open on the card and no hash would come back.
        if (data.empty()) frame.leave(3, bytes({0x00, 0x02}), "no data");
        TransparentCmd(kSelectDfSig);
        restoreSE1();
        TransparentCmd(mseSetHt(algorithm->ht));
        C_Bytelist start;
        if (!intermediateHash.empty()) start = intermediateHash + counter;
        // Lc is one byte: a longer start value could not be told to the card.
        if (start.size() > kLongestHashStart) frame.leave(3, bytes({0x00, 0x02}), "start too long");
        TransparentCmd(psoHash(true, buildTlvByte(start, 0x90)));
        if (algorithm->blockSize == 128) {
            traceSession(" Version 2.0: hashalg is '50' or '60' use sizeBlock 128");
        }
        C_Bytelist rest = data;
        while (!rest.empty()) {
            const C_Bytelist block = splitHead(rest, algorithm->blockSize);
            hashValue = TransparentCmd(psoHash(!rest.empty(), buildTlvByte(block, 0x80)));
        }
        return C_BnkSealResult();
    });
}

}  // namespace zv::bnkseal
