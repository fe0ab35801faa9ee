/*
 * Simulates a signature smart card on top of FileSystemCard. The constructor turns the options
 * into files, PINs and resetting codes; process then routes a command by trying a chained PSO
 * HASH, next keyCommand, next the handlers here, and last the base class. A signature needs DF_SIG
 * selected, a hash and a signature algorithm set by MSE, a hash value left by hash or chainedHash,
 * and a verified PIN before computeSignature uses the key. These steps hand their results on
 * through m_hashRef, m_signatureRef, m_hash, m_hashOf and m_pinVerified, which resetState clears.
 */
#include "zv/sim/signature_card.h"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace zv::sim {

namespace sigcard {
// DF_SIG is created under this name, and hash, chainedHash and computeSignature compare
// currentDfName() with it to refuse work outside that directory.
Bytes dfSigName() { return {0xD2, 0x76, 0x00, 0x00, 0x66, 0x01}; }
}  // namespace sigcard

namespace {

using namespace sigcard;

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kFunctionNotSupported = 0x6A81;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kOffsetOutside = 0x6B00;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kDataNotFound = 0x6A88;
// Nobody's PIN: a file behind it can be neither read nor written with the plain commands.
constexpr uint8_t kNoAccess = 0xEE;

// Key references of EF_KEYD's records.
constexpr uint8_t kKeyRefs[] = {0x82, 0x83, 0x84};

void append(Bytes& out, std::initializer_list<uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Picks the shortest BER length form: 127 bytes give 7F, 128 give 81 80, 256 give 82 01 00. Two
// length bytes are the longest form written, so a value has to stay below 65536 bytes.
void appendTlv(Bytes& out, uint8_t tag, const Bytes& value) {
    out.push_back(tag);
    if (value.size() >= 256) {
        append(out,
               {0x82, static_cast<uint8_t>(value.size() >> 8), static_cast<uint8_t>(value.size())});
    } else if (value.size() >= 128) {
        append(out, {0x81, static_cast<uint8_t>(value.size())});
    } else {
        out.push_back(static_cast<uint8_t>(value.size()));
    }
    out.insert(out.end(), value.begin(), value.end());
}

// The minimum length as the password descriptors' tag 89 gives it: up to 7 in the high nibble,
// 8 to 23 as 8 plus the low nibble with the top bit set.
uint8_t encodeMinimum(uint8_t n) {
    if (n > 23) throw std::invalid_argument("minimum lengths run to 23");
    // 6 becomes 60, 8 becomes 80, 12 becomes 84 and 23 becomes 8F; 24 would carry out of the low
    // nibble, hence the limit above.
    return n < 8 ? static_cast<uint8_t>(n << 4) : static_cast<uint8_t>(0x80 | (n - 8));
}

// Two objects of two value bytes each: passwordRecord(0x00, 0x02, 4) gives 83 02 00 02 89 02 00
// 40. A minimum above 23 throws through encodeMinimum.
Bytes passwordRecord(uint8_t first, uint8_t second, uint8_t minimum) {
    return {0x83, 0x02, first, second, 0x89, 0x02, 0x00, encodeMinimum(minimum)};
}

Bytes keyRecord(uint8_t ref, size_t modulusLength, std::optional<uint32_t> usageCounter) {
    Bytes r{0x83, 0x01, ref, 0xD0};
    // The modulus length in bytes as a length field of tag 81, then the public exponent's bits.
    if (modulusLength >= 256) {
        // The first byte is the length of object D0 and already counts the four exponent bytes
        // appended after this branch: 81 82 01 00 and 82 02 00 11 make 8 for a 256-byte modulus,
        // while the shorter form makes 7.
        append(r, {0x08, 0x81, 0x82, static_cast<uint8_t>(modulusLength >> 8),
                   static_cast<uint8_t>(modulusLength)});
    } else {
        append(r, {0x07, 0x81, 0x81, static_cast<uint8_t>(modulusLength)});
    }
    append(r, {0x82, 0x02, 0x00, 0x11});
    // The counter has to stay the last object, high byte first: keyRecordWithCounter finds tag 91
    // eight bytes before the end of an answer (six of object, two of status word) and overwrites
    // the four value bytes.
    if (usageCounter) {
        const uint32_t n = *usageCounter;
        append(r, {0x91, 0x04, static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                   static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    return r;
}

// Ten bytes, a length that makeEfId, makeEfGdo and makeInitInfo write out as the fixed 0A after
// tag 5A; a serial number of another size needs all three changed.
Bytes iccsn() { return {0x67, 0x28, 0x00, 0x10, 0x00, 0x00, 0x12, 0x34, 0x56, 0x78}; }

Bytes makeEfId(uint8_t osVersion) {
    Bytes r{0x5A, 0x0A};
    const Bytes sn = iccsn();
    r.insert(r.end(), sn.begin(), sn.end());
    append(r, {0x5F, 0x24, 0x03, 0x29, 0x12, 0x31, 0x5F, 0x28, 0x02, 0x02, 0x80});
    // The offset counts from zero: 2 bytes of header, 10 of serial number and 11 of the two
    // objects just appended come before it.
    r.push_back(osVersion);  // byte 23
    return r;
}

Bytes makeEfGdo() {
    Bytes r{0x5A, 0x0A};
    const Bytes sn = iccsn();
    r.insert(r.end(), sn.begin(), sn.end());
    return r;
}

// The security environment data: the signature-counter policy (A0 / 5F 2F), the certificate
// files by type (A4, A1, AA with 85 and 86), the key-encipherment file (AA / 87), the padding
// records (A1 holding the MSE SET of a padding), and a filler to the size asked for.
Bytes makeEfSsd(const SignatureCardOptions& o) {
    // Zero stands for no limit, since computeSignature skips its count check then. From 1 to 15 it
    // is the number of signatures one PIN verification allows.
    if (o.maxSignatureCounter > 15) throw std::invalid_argument("signature counter 0 to 15");
    Bytes ssd;
    appendTlv(ssd, 0xA0, {0x5F, 0x2F, 0x02, 0x00, o.maxSignatureCounter});
    // A prefix short of its last byte, the value of object 80. Both the inner length 06 and the 0B
    // after tag 7B count that byte, so one push_back must follow each copy.
    const Bytes padding = {0x00, 0x22, 0x41, 0xA4, 0x06, 0x84, 0x01, 0x82, 0x80, 0x01};
    Bytes a1 = {0x85, 0x02, 0xC1, 0x00, 0x86, 0x02, 0xC1, 0x01, 0x7B, 0x0B};
    a1.insert(a1.end(), padding.begin(), padding.end());
    a1.push_back(0x05);
    appendTlv(ssd, 0xA1, a1);
    Bytes a1pss = {0x7B, 0x0B};
    a1pss.insert(a1pss.end(), padding.begin(), padding.end());
    a1pss.push_back(0x46);
    appendTlv(ssd, 0xA1, a1pss);
    appendTlv(ssd, 0xA4, {0x85, 0x02, 0xC0, 0x00, 0x86, 0x02, 0xC0, 0x01});
    appendTlv(ssd, 0xAA,
              {0x85, 0x02, 0xC2, 0x00, 0x86, 0x02, 0xC2, 0x01, 0x87, 0x02, 0x1C,
               static_cast<uint8_t>(o.ownKeyEnciphermentKey ? 0x20 : 0x50)});
    size_t target = 0;
    switch (o.ssdSize) {
        case SignatureCardOptions::SsdSize::Short:
            return ssd;
        case SignatureCardOptions::SsdSize::Exactly256:
            target = 256;
            break;
        case SignatureCardOptions::SsdSize::Long:
            target = 600;
            break;
    }
    // Discretionary data (tag 53) fills up to the target; its length field grows with it.
    const size_t room = target - ssd.size();
    // The header's size depends on the value's length and the other way round, so header sizes of
    // 2, 3 and 4 are tried until one agrees with itself. For 256 the room is 187: a header of 2
    // leaves 185, which needs 3; a header of 3 leaves 184, which fits. Some rooms have no
    // solution, such as 130, and end in the throw below.
    for (size_t head = 2; head <= 4; ++head) {
        const size_t value = room - head;
        const size_t lengthBytes = value < 128 ? 1 : value < 256 ? 2 : 3;
        if (1 + lengthBytes == head) {
            appendTlv(ssd, 0x53, Bytes(value, 0x00));
            return ssd;
        }
    }
    throw std::logic_error("EF_SSD cannot be filled to its size");
}

// Format 2 holds the digit count in the low nibble of byte 0 and the digits in the 14 nibbles
// after it, padded with F: 1234 is 24 12 34 FF FF FF FF FF. A non-decimal digit or a padding
// nibble other than F fails the block, as does a count outside 4 to 14.
bool wellFormedPinBlock(const Bytes& b) {
    if (b.size() != 8 || (b[0] >> 4) != 2) return false;
    const unsigned n = b[0] & 0x0F;
    if (n < 4 || n > 14) return false;
    for (unsigned i = 0; i < 14; ++i) {
        const unsigned nibble = (i % 2 == 0 ? b[1 + i / 2] >> 4 : b[1 + i / 2]) & 0x0F;
        if (i < n ? nibble > 9 : nibble != 0x0F) return false;
    }
    return true;
}

// Since manageSecurityEnvironment stores a reference after this check alone, the table searches in
// hash and chainedHash find an entry for it.
bool isHashRef(uint8_t ref) {
    for (const SignatureAlgorithm& a : kSignatureAlgorithms) {
        if (a.ht == ref) return true;
    }
    return false;
}

}  // namespace

// Null for a value the table lacks; manageSecurityEnvironment refuses such a reference with it,
// and computeSignature treats null as no algorithm chosen.
const SignatureAlgorithm* signatureAlgorithm(uint8_t dst) {
    for (const SignatureAlgorithm& a : kSignatureAlgorithms) {
        if (a.dst == dst) return &a;
    }
    return nullptr;
}

Bytes SignatureCard::formatTwoPinBlock(std::string_view digits) {
    if (digits.size() < 4 || digits.size() > 14) throw std::invalid_argument("4 to 14 digits");
    Bytes b(8, 0xFF);
    b[0] = static_cast<uint8_t>(0x20 | digits.size());
    for (size_t i = 0; i < digits.size(); ++i) {
        if (digits[i] < '0' || digits[i] > '9') throw std::invalid_argument("digits only");
        const auto d = static_cast<uint8_t>(digits[i] - '0');
        uint8_t& byte = b[1 + i / 2];
        // An even position writes the high nibble and sets the low one to F, which the next digit
        // replaces, so an odd count ends correctly padded: 12345 gives 25 12 34 5F FF FF FF FF.
        byte = i % 2 == 0 ? static_cast<uint8_t>((d << 4) | 0x0F)
                          : static_cast<uint8_t>((byte & 0xF0) | d);
    }
    return b;
}

// The base class is built first and reads options.protocol before the options are moved into
// m_cardOptions; after the move only m_cardOptions holds them. Unusable options throw, so no card
// exists with a partly built file system.
SignatureCard::SignatureCard(SignatureCardOptions options)
    : FileSystemCard(
          Options{options.protocol,
                  makeAtr(options.protocol, Bytes{'Z', 'O', 'R', 'V', 'A', ' ', 'S', 'I', 'G'})}),
      m_cardOptions(std::move(options)),
      m_signingTime(m_cardOptions.signingTime) {
    const SignatureCardOptions& o = m_cardOptions;
    // Checked before any file is built, because EF_KEYD and the key files dereference this key,
    // also as the fallback when no authentication key is given.
    if (!o.signatureKey) throw std::invalid_argument("a signature card needs its key");
    // Only the upper bound needs a check of its own: formatTwoPinBlock, called below, throws for
    // fewer than 4 digits or for other characters, but would let 14 digits through.
    if (o.signaturePin.size() > 12) throw std::invalid_argument("signature PIN of 4 to 12 digits");
    if (o.csaPassword.empty() || o.csaPassword.size() > 8) {
        throw std::invalid_argument("CSA password of 1 to 8 characters");
    }
    addRecordEf({}, kEfId, {makeEfId(o.osVersion)}, kEfIdShortId);
    addEf({}, kEfGdo, makeEfGdo());
    const Bytes csa = passwordRecord(0x03, 0x00, o.minCsaPasswordLength);
    const Bytes other = passwordRecord(0x00, 0x01, 4);
    // csaRecordFirst swaps records 1 and 3; the record in the middle keeps its place.
    addRecordEf({}, kEfPwdd,
                {o.csaRecordFirst ? csa : other, passwordRecord(0x00, 0x02, 4),
                 o.csaRecordFirst ? other : csa});
    addDf({}, kDfSig, sigcard::dfSigName());
    addRecordEf({kDfSig}, kEfPwdd,
                {passwordRecord(kSignaturePinRef, 0x00, o.minSignaturePinLength)});
    addEf({kDfSig}, kEfSsd, makeEfSsd(o));
    // The order of the records matters: keyRecordWithCounter adds m_signatures to record 1,
    // m_keyUses[1] to record 2 and m_keyUses[2] to record 3.
    addRecordEf({kDfSig}, kEfKeyd,
                {keyRecord(kKeyRefs[0], o.signatureKey->modulusLength(), o.keyUsageCounter),
                 keyRecord(kKeyRefs[1], authenticationKey().modulusLength(), o.keyUsageCounter),
                 keyRecord(kKeyRefs[2], keyEnciphermentKey().modulusLength(), o.keyUsageCounter)});
    addEf({kDfSig}, kEfDm, Bytes{'Z', 'O', 'R', 'V', 'A', '-', 'D', 'M'}, kSignaturePinRef);
    addResettingCodes();
    for (uint16_t fid : kCertificateFiles) {
        // Placeholders until certificates are loaded: an empty DER sequence in a larger file.
        Bytes cert(kCertificateFileSize, 0x00);
        cert[0] = 0x30;
        // Only the first certificate file takes the configured certificate, and it is then exactly
        // as long as that certificate, without the zero filling of the placeholders.
        if (fid == kCertificateFiles[0] && !o.firstCertificate.empty()) {
            cert = o.firstCertificate;
        }
        addEf({kDfSig}, fid, cert);
    }
    // Room for a reference longer than one READ BINARY.
    addEf({kDfSig}, kReferenceFile, Bytes(512, 0x00));
    // The PIN is held as its 8-byte format-2 block, the CSA password as its bare characters.
    // changeReference and resetRetryCounter rely on this difference when they split or convert new
    // values.
    addPin(kSignaturePinRef, formatTwoPinBlock(o.signaturePin), o.retries);
    addPin(kCsaPasswordRef, Bytes(o.csaPassword.begin(), o.csaPassword.end()), o.retries);
    addSessionFiles();
    addRecordFiles();
    addKeyFiles();
}

void SignatureCard::addResettingCodes() {
    const SignatureCardOptions& o = m_cardOptions;
    if (o.resettingCodes.empty() || o.resettingCodes.size() > 6) {
        throw std::invalid_argument("1 to 6 resetting codes");
    }
    std::vector<Bytes> records;
    // Code n gets record n + 1, but RESET RETRY COUNTER and resettingCodeRetriesLeft count from
    // zero: the second code is described by 83 02 80 02 and chosen by a high nibble of 1 in P1.
    // Each code has its own retry counter.
    for (size_t n = 0; n < o.resettingCodes.size(); ++n) {
        const std::string& code = o.resettingCodes[n];
        if (code.size() > 12) throw std::invalid_argument("resetting codes of 4 to 12 digits");
        records.push_back(
            passwordRecord(0x80, static_cast<uint8_t>(n + 1), o.resettingCodeMinimum));
        m_resettingCodes.push_back({formatTwoPinBlock(code), o.retries});
    }
    // The resetting codes of the signature PIN in DF_SIG, of the CSA password in the MF.
    addRecordEf({kDfSig}, kEfRcd, records);
    addRecordEf({}, kEfRcd, std::move(records));
    // Where the card keeps the CSA password: written by UPDATE RECORD, never read.
    addRecordEf({}, kEfPwd, {Bytes(8, 0x00)}, 0, kNoAccess);
}

SignatureCard::~SignatureCard() = default;

Bytes SignatureCard::efIdRecord() const { return makeEfId(m_cardOptions.osVersion); }
Bytes SignatureCard::efGdo() const { return makeEfGdo(); }
Bytes SignatureCard::efSsd() const { return *efData({kDfSig, kEfSsd}); }

unsigned SignatureCard::signatures() const {
    std::lock_guard lock(m_mutex);
    return m_signatures;
}

unsigned SignatureCard::restores(uint8_t se) const {
    std::lock_guard lock(m_mutex);
    // Environments 1 and 2 have their counters at se - 1, where restore increments them; another
    // number gives 0 instead of reading outside the array.
    return se == 1 || se == 2 ? m_restores[se - 1] : 0;
}

unsigned SignatureCard::hashCommands() const {
    std::lock_guard lock(m_mutex);
    return m_hashCommands;
}

// n counts from zero, like the high nibble of P1 in RESET RETRY COUNTER; beyond the configured
// codes the result is empty, which differs from 0, a blocked code.
std::optional<uint8_t> SignatureCard::resettingCodeRetriesLeft(size_t n) const {
    std::lock_guard lock(m_mutex);
    if (n >= m_resettingCodes.size()) return std::nullopt;
    return m_resettingCodes[n].left;
}

void SignatureCard::setSigningTime(std::chrono::microseconds t) {
    std::lock_guard lock(m_mutex);
    m_signingTime = t;
}

std::optional<Apdu> SignatureCard::parse(std::span<const uint8_t> raw) const {
    return parseExtendedApdu(raw);
}

// Clears what a session built up: algorithms, hash, chain, challenge and PIN state, with
// environment 1 active again. The counts of signatures, restores and hash commands stay, and so do
// the tries left on the resetting codes.
void SignatureCard::resetState() {
    FileSystemCard::resetState();
    m_hashRef = m_signatureRef = m_hashOf = 0;
    m_hash.clear();
    m_pinVerified = false;
    m_signaturesSincePin = 0;
    m_chain.reset();
    startEnvironment(1);
    m_challenge.clear();
}

Bytes SignatureCard::process(const Apdu& a) {
    const bool psoHash = a.ins == 0x2A && a.p1 == 0x90 && a.p2 == 0xA0;
    // CLA 10 marks a chain that goes on; CLA 00 with an object 80 is its last or sole command,
    // while CLA 00 with an object 90 carries a finished value and goes to hash. This has to come
    // before the reset below, as chainedHash still needs m_chain.
    if (psoHash && (a.cla == 0x10 || (a.cla == 0x00 && !a.data.empty() && a.data[0] == 0x80))) {
        return chainedHash(a);
    }
    // Any other command ends a chain of PSO HASH commands.
    m_chain.reset();
    // Must come before the switch: keyCommand hands out injected answers, calls process again for
    // secure-messaging classes with CLA set to 00, and runs the commands that set a new secret
    // itself so that it can mark the secret as in use. An empty result means the command goes on
    // here.
    if (auto answer = keyCommand(a)) return *answer;
    // chainedHash counts its own commands and has returned by now, so no command counts twice.
    if (psoHash && a.cla == 0x00) ++m_hashCommands;
    if (a.cla == 0x00) {
        switch (a.ins) {
            case 0x20:
                return verify(a);
            case 0x22:
                return manageSecurityEnvironment(a);
            case 0x24:
                return changeReference(a);
            case 0x2C:
                return resetRetryCounter(a);
            case 0xDC:
                return updatePasswordRecord(a);
            case 0x2A:
                if (a.p1 == 0x90 && a.p2 == 0xA0) return hash(a);
                if (a.p1 == 0x9E && a.p2 == 0x9A) return computeSignature(a);
                return statusWord(kWrongP1P2);
            case 0xB0:
                return readBinary(a);
            case 0xA2:
                return seekRecord(a);
            case 0xB2:
                return readRecordOrCounter(a);
            default:
                break;
        }
    }
    return FileSystemCard::process(a);
}

Bytes SignatureCard::readBinary(const Apdu& a) {
    Bytes answer = FileSystemCard::process(a);
    const Bytes* ef = currentEfData();
    const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
    // With the top bit of P1 set, P1 is not the high part of an offset, so the base class's answer
    // stands as it is.
    if (!ef || a.p1 & 0x80) return answer;
    // From the start a whole file of up to Ne bytes comes with 90 00; a read further on that
    // runs into the end of the file gets what is left (perhaps nothing) and 62 82.
    const Bytes end = statusWord(kEndOfFile);
    if (offset == 0 && answer.size() >= 2 && std::equal(end.begin(), end.end(), answer.end() - 2)) {
        answer.resize(answer.size() - 2);
        return withStatus(answer, kOk);
    }
    // Reading exactly at the end counts as end of file, not as a bad offset: on the 512-byte
    // reference file, offset 0200 gives 62 82 without data, while 0201 keeps the base class's
    // answer.
    if (offset > 0 && offset == ef->size() && answer == statusWord(kOffsetOutside)) return end;
    return answer;
}

Bytes SignatureCard::verify(const Apdu& a) {
    const bool signaturePin = a.p1 == 0x00 && a.p2 == kSignaturePinRef;
    // A block the reader built wrongly is refused without costing a try.
    if (signaturePin && !a.data.empty() && !wellFormedPinBlock(a.data)) {
        return statusWord(kWrongData);
    }
    Bytes answer = FileSystemCard::process(a);
    // A VERIFY without data only asks for the state, so it must leave the flag and the count
    // alone. One with data restarts the signature count, and a wrong PIN takes back an earlier
    // verification.
    if (signaturePin && !a.data.empty()) {
        m_pinVerified = answer == statusWord(kOk);
        m_signaturesSincePin = 0;
    }
    return answer;
}

Bytes SignatureCard::manageSecurityEnvironment(const Apdu& a) {
    if (a.p1 == 0xF3) return restore(a);
    if (a.p1 != 0x41 || (a.p2 != 0xAA && a.p2 != 0xB6)) return statusWord(kFunctionNotSupported);
    if (a.data.size() != 3 || a.data[0] != 0x80 || a.data[1] != 0x01) return statusWord(kWrongData);
    const uint8_t ref = a.data[2];
    if (a.p2 == 0xAA) {
        if (!isHashRef(ref)) return statusWord(kWrongData);
        m_hashRef = ref;
        // A hash made under the earlier choice must not outlive it. Choosing the signature
        // algorithm below keeps the hash, so that step may come before or after hashing;
        // computeSignature checks that the two match.
        m_hash.clear();
    } else {
        if (!signatureAlgorithm(ref)) return statusWord(kWrongData);
        m_signatureRef = ref;
    }
    return statusWord(kOk);
}

Bytes SignatureCard::hash(const Apdu& a) {
    if (currentDfName() != sigcard::dfSigName() || m_hashRef == 0) {
        return statusWord(kConditionsNotSatisfied);
    }
    // The whole hash value in a data object 90; hashing on the card is not offered.
    HashAlgorithm h{};
    for (const SignatureAlgorithm& s : kSignatureAlgorithms) {
        if (s.ht == m_hashRef) h = s.hash;
    }
    const size_t n = hashLength(h);
    // The object must fill the data exactly: for SHA-256 that is 90 20 and 32 bytes, 34 in all.
    // One length byte is enough for these hash lengths.
    if (a.data.size() != n + 2 || a.data[0] != 0x90 || a.data[1] != n) {
        return statusWord(kWrongData);
    }
    m_hash.assign(a.data.begin() + 2, a.data.end());
    m_hashOf = m_hashRef;
    return statusWord(kOk);
}

Bytes SignatureCard::computeSignature(const Apdu& a) {
    if (!a.data.empty() || !a.le) return statusWord(kWrongLength);
    if (currentDfName() != sigcard::dfSigName()) return statusWord(kConditionsNotSatisfied);
    const SignatureAlgorithm* alg = signatureAlgorithm(m_signatureRef);
    // m_hashOf names the algorithm the stored value belongs to; a signature algorithm built on
    // another hash is refused even though a value is present.
    if (!alg || m_hash.empty() || m_hashOf != alg->ht) return statusWord(kConditionsNotSatisfied);
    if (!m_pinVerified) return statusWord(kSecurityNotSatisfied);
    const size_t length = m_cardOptions.signatureKey->modulusLength();
    // This card's old operating system answers only a short Le.
    if (*a.le < length || (m_cardOptions.osVersion == 0x01 && *a.le > 256)) {
        return statusWord(kWrongLength);
    }
    const auto signature = m_cardOptions.signatureKey->sign(alg->hash, alg->padding, m_hash);
    if (m_signingTime.count() > 0) std::this_thread::sleep_for(m_signingTime);
    if (!signature) return statusWord(kWrongData);
    // A hash serves one signature, and the next needs a new PSO HASH. A failed signing returned
    // above, with the hash and both counts unchanged.
    m_hash.clear();
    ++m_signatures;
    ++m_signaturesSincePin;
    const uint8_t max = m_cardOptions.maxSignatureCounter;
    // With a maximum of 3 the third signature still succeeds and the fourth needs a new VERIFY.
    // The verification is recorded here and in the base class, so both have to be dropped.
    if (max != 0 && m_signaturesSincePin >= max) {
        m_pinVerified = false;
        dropVerification(kSignaturePinRef);
    }
    return withStatus(*signature, kOk);
}

}  // namespace zv::sim

namespace zv::sim {
namespace {

constexpr uint16_t kReferenceNotFound = 0x6A88;

// What the card tells of itself in EF 01 02 of the MF: its serial number and a version record.
Bytes makeInitInfo() {
    Bytes r{0x5A, 0x0A};
    const Bytes sn = iccsn();
    r.insert(r.end(), sn.begin(), sn.end());
    append(r, {0x5F, 0x20, 0x06, 'Z', 'O', 'R', 'V', 'A', ' ', 0xC0, 0x02, 0x02, 0x00});
    return r;
}

// One data object filling the whole command data: tag, a BER length of one or two bytes, value.
bool singleObject(const Bytes& data, uint8_t& tag, Bytes& value) {
    // Accepts a short length or the 81 form, so at most 255 value bytes; 80 03 followed by three
    // bytes passes, a byte more or less does not. tag and value are written only on success.
    if (data.size() < 2) return false;
    size_t at = 2;
    size_t length = data[1];
    if (data[1] == 0x81) {
        if (data.size() < 3) return false;
        length = data[2];
        at = 3;
    } else if (data[1] > 0x7F) {
        return false;
    }
    if (data.size() - at != length) return false;
    tag = data[0];
    value.assign(data.begin() + static_cast<std::ptrdiff_t>(at), data.end());
    return true;
}

// The digits of a well-formed format-2 block.
std::string blockDigits(const Bytes& b) {
    // The caller must have passed the block through wellFormedPinBlock: a count of 15 would index
    // b[8], one past the block.
    std::string digits;
    const unsigned n = b[0] & 0x0F;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned nibble = (i % 2 == 0 ? b[1 + i / 2] >> 4 : b[1 + i / 2]) & 0x0F;
        digits.push_back(static_cast<char>('0' + nibble));
    }
    return digits;
}

}  // namespace

Bytes SignatureCard::initInfo() const { return makeInitInfo(); }

void SignatureCard::addSessionFiles() { addEf({}, kEfInitInfo, makeInitInfo()); }

Bytes SignatureCard::restore(const Apdu& a) {
    // Back to the environment's start: no algorithm and no hash.
    if (!a.data.empty()) return statusWord(kWrongLength);
    if (a.p2 != 0x01 && a.p2 != 0x02) return statusWord(kReferenceNotFound);
    ++m_restores[a.p2 - 1];
    // startEnvironment covers the authentication, decipherment and device state but not the hash
    // and signature choice, which is why those are cleared separately. A verified PIN stays
    // verified.
    startEnvironment(a.p2);
    m_hashRef = m_signatureRef = m_hashOf = 0;
    m_hash.clear();
    return statusWord(kOk);
}

Bytes SignatureCard::chainedHash(const Apdu& a) {
    ++m_hashCommands;
    const bool more = a.cla == 0x10;
    // The chain is taken out of the member first, so an early return with an error ends it; it is
    // put back only when more commands are to follow.
    std::optional<HashChain> chain = std::move(m_chain);
    m_chain.reset();
    if (currentDfName() != sigcard::dfSigName() || m_hashRef == 0) {
        return statusWord(kConditionsNotSatisfied);
    }
    HashAlgorithm h{};
    for (const SignatureAlgorithm& s : kSignatureAlgorithms) {
        if (s.ht == m_hashRef) h = s.hash;
    }
    uint8_t tag = 0;
    Bytes value;
    if (!singleObject(a.data, tag, value)) return statusWord(kWrongData);
    if (tag == 0x90) {
        // The start of a chain: from the beginning, or from the host's intermediate value and
        // its counter of the bits hashed into it.
        if (!more) return statusWord(kWrongData);
        if (value.empty()) {
            m_chain = HashChain::fresh(h);
        } else {
            // The last 8 bytes are the bit counter and those before them the intermediate value:
            // 40 bytes split into 32 and 8. HashChain::resume can still decline the pair, which
            // leaves no chain open.
            if (value.size() < 8) return statusWord(kWrongData);
            const std::span<const uint8_t> all(value);
            m_chain = HashChain::resume(h, all.first(value.size() - 8), all.last(8));
            if (!m_chain) return statusWord(kWrongData);
        }
        return statusWord(kOk);
    }
    if (tag != 0x80) return statusWord(kWrongData);
    // The opening object 90 is optional: without a running chain the data are hashed from the
    // beginning, so a lone CLA 00 command with object 80 hashes a whole message.
    if (!chain) chain = HashChain::fresh(h);
    chain->update(value);
    if (more) {
        m_chain = std::move(chain);
        return statusWord(kOk);
    }
    // The result is kept as if hash had received it, ready for computeSignature, and is also
    // returned to the host.
    m_hash = chain->finish();
    m_hashOf = m_hashRef;
    return respond(a, m_hash);
}

Bytes SignatureCard::changeReference(const Apdu& a) {
    // A new value the card cannot use is refused before it costs the old one a try: a PIN
    // block built wrongly, or a value shorter than the card's minimum.
    if (a.p1 == 0x00 && a.p2 == kSignaturePinRef) {
        if (a.data.size() != 16) return statusWord(kWrongLength);
        const Bytes oldBlock(a.data.begin(), a.data.begin() + 8);
        const Bytes newBlock(a.data.begin() + 8, a.data.end());
        if (!wellFormedPinBlock(oldBlock) || !wellFormedPinBlock(newBlock) ||
            (newBlock[0] & 0x0F) < m_cardOptions.minSignaturePinLength ||
            (newBlock[0] & 0x0F) > 12) {
            return statusWord(kWrongData);
        }
    } else if (a.p1 == 0x00 && a.p2 == kCsaPasswordRef) {
        // Old and new password arrive joined without a separator, so the length of the held one
        // tells where the new one starts: with 6 characters held, 14 bytes mean a new password of
        // 8. Data no longer than the held value go to the base class unchecked.
        const Bytes* current = heldPinValue(kCsaPasswordRef);
        const size_t n = current ? current->size() : 0;
        if (a.data.size() > n) {
            const size_t fresh = a.data.size() - n;
            if (fresh < m_cardOptions.minCsaPasswordLength || fresh > 8) {
                return statusWord(kWrongData);
            }
        }
    }
    return FileSystemCard::process(a);
}

Bytes SignatureCard::resetRetryCounter(const Apdu& a) {
    // P1: the resetting code's number in the high nibble; low nibble 0 the code and a new
    // value, 1 the code alone, 3 no data (a command the application secured itself).
    if (a.p2 != kSignaturePinRef && a.p2 != kCsaPasswordRef) return statusWord(kWrongP1P2);
    if (a.le) return statusWord(kWrongLength);
    const unsigned n = a.p1 >> 4;
    const unsigned mode = a.p1 & 0x0F;
    if (mode == 3) {
        if (n != 0 || !a.data.empty()) return statusWord(kWrongP1P2);
        resetPin(a.p2, std::nullopt);
        return statusWord(kOk);
    }
    if (mode > 1) return statusWord(kWrongP1P2);
    if (a.data.size() != (mode == 0 ? 16u : 8u)) return statusWord(kWrongLength);
    if (n >= m_resettingCodes.size()) return statusWord(kDataNotFound);
    ResettingCode& code = m_resettingCodes[n];
    if (code.left == 0) return statusWord(kBlocked);
    const Bytes given(a.data.begin(), a.data.begin() + 8);
    if (!wellFormedPinBlock(given)) return statusWord(kWrongData);
    if (given != code.block) {
        --code.left;
        // A wrong code with 3 tries left answers 63 C2; once none are left the check above refuses
        // even the right code.
        return statusWord(static_cast<uint16_t>(0x63C0 | code.left));
    }
    std::optional<Bytes> value;
    if (mode == 0) {
        const Bytes block(a.data.begin() + 8, a.data.end());
        const uint8_t minimum = a.p2 == kSignaturePinRef ? m_cardOptions.minSignaturePinLength
                                                         : m_cardOptions.minCsaPasswordLength;
        // The new value comes as a format-2 block for both references, but their maxima differ: 12
        // digits for the PIN, 8 for the CSA password.
        if (!wellFormedPinBlock(block) || (block[0] & 0x0F) < minimum ||
            (block[0] & 0x0F) > (a.p2 == kSignaturePinRef ? 12u : 8u)) {
            return statusWord(kWrongData);
        }
        if (a.p2 == kSignaturePinRef) {
            value = block;
        } else {
            // The CSA password is held as characters, so the block 26 12 34 56 FF FF FF FF becomes
            // the six bytes 31 to 36.
            const std::string digits = blockDigits(block);
            value = Bytes(digits.begin(), digits.end());
        }
    }
    // Restored only after the new value has passed its checks: the right code with an unusable new
    // value neither costs a try nor refills the counter.
    code.left = m_cardOptions.retries;
    resetPin(a.p2, value);
    return statusWord(kOk);
}

Bytes SignatureCard::updatePasswordRecord(const Apdu& a) {
    // The special handling applies while EF_PWD is the selected file; UPDATE RECORD on another
    // file is ordinary record access.
    if (currentEfId() != kEfPwd) return FileSystemCard::process(a);
    // Record 1, addressed by number; the value is the new CSA password.
    if (a.p1 != 0x01 || a.p2 != 0x04) return statusWord(kWrongP1P2);
    if (a.data.empty() || a.data.size() > 8 || a.le) return statusWord(kWrongLength);
    resetPin(kCsaPasswordRef, a.data);
    return statusWord(kOk);
}

}  // namespace zv::sim
