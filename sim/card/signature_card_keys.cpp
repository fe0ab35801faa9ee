// The signature card's keys beside signing: the public-key files and the card's certificate, the
// client-server authentication with SK.CH.AUT and the decipherment (both behind the CSA
// password), random numbers, the device authentication with card-verifiable certificates (their
// structure checked, not their cryptography), the mutual authentication, key information, the
// protocol data, usage counters that count each key's use, secrets not yet in use, commands of
// the secure-messaging classes taken as they stand, and answers a test injects.
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "zv/sim/signature_card.h"

namespace zv::sim {
namespace {

using namespace sigcard;

constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kWrongData = 0x6A80;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kReferenceNotFound = 0x6A88;
constexpr uint16_t kInsNotSupported = 0x6D00;

constexpr uint16_t kEfAutKey = 0x0E02;
constexpr uint16_t kEfKeKey = 0x0E03;
constexpr uint16_t kEfDsKey = 0x0E04;
constexpr uint16_t kEfAgreementKey = 0xB000;
constexpr uint16_t kEfCardCertificate = 0x2F03;
constexpr uint8_t kAutKeyRef = 0x82;
constexpr uint8_t kKeKeyRef = 0x83;
constexpr size_t kChallengeLength = 8;
// The device authentication's INTERNAL AUTHENTICATE: the IFD's random number and 8 bytes of the
// key reference.
constexpr size_t kDeviceChallengeLength = 16;
// The padding bytes of MSE SET AT that the card's EF_SSD offers (its A1 records): PKCS #1 v1.5
// on the data as they stand, and on a SHA-256 value in a DigestInfo.
constexpr uint8_t kRawPadding = 0x05;
constexpr uint8_t kSha256Padding = 0x46;

Bytes tlv(std::initializer_list<uint8_t> tag, const Bytes& value) {
    Bytes out(tag);
    const size_t n = value.size();
    if (n >= 256) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else if (n >= 128) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.push_back(static_cast<uint8_t>(n));
    }
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The modulus (81) and the exponent (82) of a key, followed by an object the readers of a key
// file leave out.
Bytes publicKeyObjects(const RsaKey& key) {
    return join({tlv({0x81}, key.modulus()), tlv({0x82}, key.publicExponent())});
}

// One data object at the start of data, with a tag of one or two bytes and a BER length of up
// to three bytes: its whole length, or 0 when it does not fit.
size_t objectLength(std::span<const uint8_t> data, size_t tagLength) {
    if (data.size() < tagLength + 1) return 0;
    size_t at = tagLength;
    size_t length = data[at++];
    if (length == 0x81 || length == 0x82) {
        const size_t bytes = length & 0x0F;
        if (data.size() < at + bytes) return 0;
        length = 0;
        for (size_t i = 0; i < bytes; ++i) length = length << 8 | data[at++];
    } else if (length > 0x7F) {
        return 0;
    }
    return data.size() - at < length ? 0 : at + length;
}

Bytes randomBytes(size_t n) {
    Bytes out(n);
    if (RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("no random");
    return out;
}

bool secureMessagingClass(uint8_t cla) { return cla == 0x0C || cla == 0x08; }

}  // namespace

Bytes SignatureCard::certificateAuthorityReference() {
    return {'D', 'E', 'Z', 'O', 'R', 'V', '0', '1'};
}

const RsaKey& SignatureCard::authenticationKey() const {
    const SignatureCardOptions& o = m_cardOptions;
    return o.authenticationKey ? *o.authenticationKey : *o.signatureKey;
}

const RsaKey& SignatureCard::keyEnciphermentKey() const {
    const SignatureCardOptions& o = m_cardOptions;
    return o.ownKeyEnciphermentKey && o.keyEnciphermentKey ? *o.keyEnciphermentKey
                                                           : authenticationKey();
}

Bytes SignatureCard::keyFile(uint16_t fid) const {
    const Bytes trailer = tlv({0x5F, 0x20}, {'Z', 'O', 'R', 'V', 'A'});
    switch (fid) {
        case kEfAutKey:
            return join({publicKeyObjects(authenticationKey()), trailer});
        case kEfKeKey:
            return join({publicKeyObjects(keyEnciphermentKey()), trailer});
        case kEfDsKey:
            return join({publicKeyObjects(*m_cardOptions.signatureKey), trailer});
        case kEfAgreementKey:
            return join({tlv({0x7F, 0x49}, publicKeyObjects(keyEnciphermentKey())), trailer});
        case kEfCardCertificate: {
            // Card-verifiable: the signature (the authority's, here made with the signature key),
            // the public key's remainder and the CAR.
            const Bytes remainder(58, 0x5A);
            const auto signature =
                m_cardOptions.signatureKey->signRaw(hashOf(HashAlgorithm::Sha1, remainder));
            if (!signature) throw std::logic_error("the card's certificate cannot be signed");
            return tlv({0x7F, 0x21},
                       join({tlv({0x5F, 0x37}, *signature), tlv({0x5F, 0x38}, remainder),
                             tlv({0x42}, certificateAuthorityReference())}));
        }
        default:
            throw std::invalid_argument("no key file of that id");
    }
}

unsigned SignatureCard::authentications() const {
    std::lock_guard lock(m_mutex);
    return m_authentications;
}

unsigned SignatureCard::decipherments() const {
    std::lock_guard lock(m_mutex);
    return m_decipherments;
}

uint8_t SignatureCard::authenticationPadding() const {
    std::lock_guard lock(m_mutex);
    return m_authenticationPadding;
}

Bytes SignatureCard::lastChallenge() const {
    std::lock_guard lock(m_mutex);
    return m_challenge;
}

void SignatureCard::injectAnswer(uint8_t ins, uint16_t sw, Bytes data) {
    std::lock_guard lock(m_mutex);
    m_injected.emplace_back(ins, withStatus(data, sw));
}

void SignatureCard::addKeyFiles() {
    for (uint16_t fid : {kEfAutKey, kEfDsKey, kEfAgreementKey}) addEf({kDfSig}, fid, keyFile(fid));
    if (m_cardOptions.ownKeyEnciphermentKey) addEf({kDfSig}, kEfKeKey, keyFile(kEfKeKey));
    addEf({}, kEfCardCertificate, keyFile(kEfCardCertificate));
    m_notInUse = m_cardOptions.secretsNotInUse;
}

void SignatureCard::startEnvironment(uint8_t se) {
    m_environment = se;
    m_authenticationPadding = m_decipherKey = 0;
    m_verifyReference.clear();
    m_deviceAuthentication = m_ifdCertificate = false;
}

std::optional<Bytes> SignatureCard::keyCommand(const Apdu& a) {
    const auto injected = std::ranges::find(m_injected, a.ins, &std::pair<uint8_t, Bytes>::first);
    if (injected != m_injected.end()) {
        Bytes answer = std::move(injected->second);
        m_injected.erase(injected);
        return answer;
    }
    // Secure messaging is the caller's business: the card takes the command as it stands.
    if (secureMessagingClass(a.cla)) {
        Apdu plain = a;
        plain.cla = 0x00;
        return process(plain);
    }
    if (a.cla == 0xB0 && a.ins == 0xEE) {
        if (!m_cardOptions.keyInfoCommand) return statusWord(kInsNotSupported);
        // P2 names a key as EF_KEYD does: 82 SK.CH.DS, 83 SK.CH.AUT, 84 SK.CH.KE.
        if (a.p1 != 0x00 || a.p2 < 0x82 || a.p2 > 0x84) return statusWord(kReferenceNotFound);
        const RsaKey& key = a.p2 == 0x82   ? *m_cardOptions.signatureKey
                            : a.p2 == 0x83 ? authenticationKey()
                                           : keyEnciphermentKey();
        const unsigned bits = key.bits();
        return respond(a, {0x83, 0x01, a.p2, 0x02, 0x02, static_cast<uint8_t>(bits >> 8),
                           static_cast<uint8_t>(bits)});
    }
    if (a.cla != 0x00) return std::nullopt;
    switch (a.ins) {
        case 0x22:
            return keyEnvironment(a);
        case 0x88:
            return internalAuthenticate(a);
        case 0x82:
            return externalAuthenticate(a);
        case 0x84:
            if (a.p1 != 0 || a.p2 != 0) return statusWord(kWrongP1P2);
            if (!a.le || !a.data.empty()) return statusWord(kWrongLength);
            m_challenge = randomBytes(kChallengeLength);
            return respond(a, m_challenge);
        case 0xCA:
            if (a.p1 != 0xDF || a.p2 != 0x20) return statusWord(kReferenceNotFound);
            return respond(a, tlv({0xDF, 0x20}, m_cardOptions.protocolData));
        case 0x2A:
            if (a.p1 == 0x80 && a.p2 == 0x86) return decipher(a);
            if (a.p1 == 0x00 && a.p2 == 0xAE) return verifyCertificate(a);
            return std::nullopt;
        case 0xB2:
            if (currentEfId() == kEfKeyd && currentDfName() == dfSigName()) {
                return keyRecordWithCounter(a);
            }
            return std::nullopt;
        case 0x20: {
            // A secret not yet in use tells so to a VERIFY without data.
            const bool notInUse = std::ranges::find(m_notInUse, a.p2) != m_notInUse.end();
            const auto left = pinTriesLeft(a.p2);
            if (!notInUse || !a.data.empty() || a.p1 != 0 || !left || *left == 0) {
                return std::nullopt;
            }
            return statusWord(static_cast<uint16_t>(0x63D0 | *left));
        }
        case 0x24:
        case 0x2C:
        case 0xDC: {
            // The first change, or a reset with a new value, puts a secret in use.
            const bool newValue = a.ins == 0x24 || (a.ins == 0x2C && (a.p1 & 0x0F) == 0) ||
                                  (a.ins == 0xDC && currentEfId() == kEfPwd);
            if (!newValue) return std::nullopt;
            const uint8_t ref = a.ins == 0xDC ? kCsaPasswordRef : a.p2;
            Bytes answer = a.ins == 0x24   ? changeReference(a)
                           : a.ins == 0x2C ? resetRetryCounter(a)
                                           : updatePasswordRecord(a);
            if (answer == statusWord(kOk)) std::erase(m_notInUse, ref);
            return answer;
        }
        default:
            return std::nullopt;
    }
}

std::optional<Bytes> SignatureCard::keyEnvironment(const Apdu& a) {
    const uint16_t p1p2 = static_cast<uint16_t>(a.p1 << 8 | a.p2);
    if (p1p2 != 0x41A4 && p1p2 != 0x41B8 && p1p2 != 0x81B6 && p1p2 != 0xC1A4) return std::nullopt;
    const Bytes& d = a.data;
    if (a.le) return statusWord(kWrongLength);
    if (p1p2 == 0x41A4 || p1p2 == 0x41B8) {
        // 84 01 <key> 80 01 <algorithm>
        if (d.size() != 6 || d[0] != 0x84 || d[1] != 0x01 || d[3] != 0x80 || d[4] != 0x01) {
            return statusWord(kWrongData);
        }
        if (p1p2 == 0x41A4) {
            if (d[2] != kAutKeyRef) return statusWord(kReferenceNotFound);
            if (d[5] != kRawPadding && d[5] != kSha256Padding) return statusWord(kWrongData);
            m_authenticationPadding = d[5];
            return statusWord(kOk);
        }
        if (d[5] != 0x1A) return statusWord(kWrongData);
        const bool keKey = d[2] == kKeKeyRef && m_cardOptions.ownKeyEnciphermentKey;
        if (d[2] != kAutKeyRef && !keKey) return statusWord(kReferenceNotFound);
        m_decipherKey = d[2];
        return statusWord(kOk);
    }
    // The device authentication's environment, SE 2.
    if (m_environment != 2) return statusWord(kConditionsNotSatisfied);
    const size_t first = objectLength(d, 1);
    if (first == 0 || d[0] != 0x83) return statusWord(kWrongData);
    if (p1p2 == 0x81B6) {
        if (first != d.size()) return statusWord(kWrongData);
        m_verifyReference.assign(d.begin() + 2, d.end());
        m_ifdCertificate = false;
        return statusWord(kOk);
    }
    // 83 <key reference> 84 01 05, the key of a verified IFD certificate.
    const Bytes tail(d.begin() + static_cast<std::ptrdiff_t>(first), d.end());
    if (tail != Bytes{0x84, 0x01, 0x05}) return statusWord(kWrongData);
    if (!m_ifdCertificate) return statusWord(kConditionsNotSatisfied);
    m_deviceAuthentication = true;
    return statusWord(kOk);
}

Bytes SignatureCard::internalAuthenticate(const Apdu& a) {
    if (a.p1 != 0 || a.p2 != 0) return statusWord(kWrongP1P2);
    if (!a.le || a.data.empty()) return statusWord(kWrongLength);
    if (m_deviceAuthentication) {
        if (a.data.size() != kDeviceChallengeLength) return statusWord(kWrongLength);
        const auto token = authenticationKey().signRaw(a.data);
        return token ? respond(a, *token) : statusWord(kWrongData);
    }
    if (m_authenticationPadding == 0) return statusWord(kConditionsNotSatisfied);
    if (!pinVerified(kCsaPasswordRef)) return statusWord(kSecurityNotSatisfied);
    const auto token =
        m_authenticationPadding == kRawPadding
            ? authenticationKey().signRaw(a.data)
            : authenticationKey().sign(HashAlgorithm::Sha256, RsaPadding::Pkcs1V15, a.data);
    if (!token) return statusWord(kWrongData);
    ++m_keyUses[1];
    ++m_authentications;
    return respond(a, *token);
}

Bytes SignatureCard::decipher(const Apdu& a) {
    if (!a.le || a.data.size() < 2) return statusWord(kWrongLength);
    if (a.data[0] != 0x81) return statusWord(kWrongData);
    if (m_decipherKey == 0) return statusWord(kConditionsNotSatisfied);
    if (!pinVerified(kCsaPasswordRef)) return statusWord(kSecurityNotSatisfied);
    const bool keKey = m_decipherKey == kKeKeyRef;
    const RsaKey& key = keKey ? keyEnciphermentKey() : authenticationKey();
    const auto plain = key.decrypt(std::span<const uint8_t>(a.data).subspan(1));
    if (!plain) return statusWord(kWrongData);
    ++m_keyUses[keKey ? 2 : 1];
    ++m_decipherments;
    return respond(a, *plain);
}

Bytes SignatureCard::verifyCertificate(const Apdu& a) {
    if (a.le) return statusWord(kWrongLength);
    if (m_environment != 2 || m_verifyReference.empty()) {
        return statusWord(kConditionsNotSatisfied);
    }
    // The certificate's signature (5F 37) and the public key's remainder (5F 38), nothing more.
    const std::span<const uint8_t> d(a.data);
    const size_t signature = objectLength(d, 2);
    if (signature == 0 || d[0] != 0x5F || d[1] != 0x37) return statusWord(kWrongData);
    const auto rest = d.subspan(signature);
    const size_t remainder = objectLength(rest, 2);
    if (remainder != rest.size() || rest[0] != 0x5F || rest[1] != 0x38) {
        return statusWord(kWrongData);
    }
    m_ifdCertificate = true;
    return statusWord(kOk);
}

Bytes SignatureCard::externalAuthenticate(const Apdu& a) {
    if (a.p1 != 0 || (a.p2 != 0x00 && a.p2 != 0x12)) return statusWord(kWrongP1P2);
    if (a.data.empty()) return statusWord(kWrongLength);
    if (m_environment != 2 || m_challenge.empty()) return statusWord(kConditionsNotSatisfied);
    if (a.p2 == 0x00) {
        // The IFD's token answers the card's challenge under the key of its certificate.
        if (a.le) return statusWord(kWrongLength);
        if (!m_deviceAuthentication) return statusWord(kConditionsNotSatisfied);
        m_challenge.clear();
        return statusWord(kOk);
    }
    // Mutual: the card's own random number, then the challenge it answers.
    if (!a.le) return statusWord(kWrongLength);
    Bytes answer = randomBytes(kChallengeLength);
    answer.insert(answer.end(), m_challenge.begin(), m_challenge.end());
    m_challenge.clear();
    return respond(a, answer);
}

Bytes SignatureCard::keyRecordWithCounter(const Apdu& a) {
    Bytes answer = FileSystemCard::process(a);
    const auto& start = m_cardOptions.keyUsageCounter;
    // Record n by number; its counter object 91 04 closes it.
    if (!start || a.p1 < 1 || a.p1 > 3 || a.p2 != 0x04 || answer.size() < 8 ||
        answer[answer.size() - 2] != 0x90 || answer[answer.size() - 8] != 0x91) {
        return answer;
    }
    const uint32_t uses = a.p1 == 1 ? m_signatures : m_keyUses[a.p1 - 1];
    const uint32_t n = *start + uses;
    for (size_t i = 0; i < 4; ++i) {
        answer[answer.size() - 6 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
    }
    return answer;
}

}  // namespace zv::sim
