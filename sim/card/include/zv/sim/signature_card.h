// A banking signature card with the signature application of the German banks: the files the
// signature library reads (EF_ID, EF_GDO, EF_PWDD, DF_SIG with EF_SSD, EF_KEYD, EF_DM, EF_RCD and
// the certificate files), the signature PIN (reference 81, format-2 PIN block) and the CSA
// password (reference 03, ASCII) with retry counters, their changes (CHANGE REFERENCE DATA) and
// resets (RESET RETRY COUNTER with a resetting code, or without data; UPDATE RECORD of the CSA
// password in EF_PWD), MSE SET / RESTORE, PSO HASH and PSO COMPUTE DIGITAL SIGNATURE with a real
// RSA key, in short and extended length. T=1.
//
// A signature needs the signature PIN verified since the last reset; a card whose EF_SSD limits
// the signatures per PIN entry drops the verification once that many are made. A READ BINARY
// from the start of a file gets the whole file (up to Ne bytes) and 90 00; one further on that
// runs into the end of the file gets what is left, perhaps nothing, and 62 82.
//
//   auto card = std::make_shared<zv::sim::SignatureCard>(
//       zv::sim::SignatureCardOptions{.maxSignatureCounter = 3,
//                                     .signatureKey = zv::sim::RsaKey::shared(2048)});
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zv/sim/filesystem_card.h"
#include "zv/sim/hash_chain.h"
#include "zv/sim/rsa_key.h"

namespace zv::sim {

// File ids of the card. DF_SIG is reached by its name; the EFs by their ids in their DF.
namespace sigcard {
inline constexpr uint16_t kEfId = 0x0003;  // records; record 1 is EF_ID (short EF id 23)
inline constexpr uint8_t kEfIdShortId = 23;
inline constexpr uint16_t kEfGdo = 0x2F02;
inline constexpr uint16_t kEfPwdd = 0x0015;  // records, in the MF and in DF_SIG
inline constexpr uint16_t kDfSig = 0xDF01;
inline constexpr uint16_t kEfSsd = 0x1F00;
inline constexpr uint16_t kEfKeyd = 0x0013;  // records 1-3: SK.CH.DS, SK.CH.AUT, SK.CH.KE
inline constexpr uint16_t kEfDm = 0xD000;    // the display message, 8 bytes, behind the PIN
inline constexpr uint16_t kEfRcd = 0x0035;   // resetting-code records
inline constexpr uint16_t kEfPwd =
    0x0012;  // the MF's password file: UPDATE RECORD sets the CSA password
// The certificate files EF_SSD names (A4, A1, AA with 85 and 86) and the key-encipherment
// reference file (AA with 87).
inline constexpr uint16_t kCertificateFiles[] = {0xC000, 0xC001, 0xC100, 0xC101, 0xC200, 0xC201};
inline constexpr uint16_t kReferenceFile = 0x1C50;
inline constexpr size_t kCertificateFileSize = 2048;
inline constexpr uint16_t kEfInitInfo = 0x0102;  // in the MF: what the card tells of itself
inline constexpr uint8_t kSignaturePinRef = 0x81;
inline constexpr uint8_t kCsaPasswordRef = 0x03;
// D2 76 00 00 66 01
Bytes dfSigName();
// The notepad application's name.
Bytes notepadName();
}  // namespace sigcard

// The algorithm references of MSE SET: the signature algorithm (DST) and the hash (HT) it uses.
struct SignatureAlgorithm {
    uint8_t dst;
    uint8_t ht;
    HashAlgorithm hash;
    RsaPadding padding;
};
inline constexpr SignatureAlgorithm kSignatureAlgorithms[] = {
    {0x12, 0x10, HashAlgorithm::Sha1, RsaPadding::Pkcs1V15},
    {0x21, 0x20, HashAlgorithm::Ripemd160, RsaPadding::Pkcs1V15},
    {0x42, 0x40, HashAlgorithm::Sha256, RsaPadding::Pkcs1V15},
    {0x52, 0x50, HashAlgorithm::Sha384, RsaPadding::Pkcs1V15},
    {0x62, 0x60, HashAlgorithm::Sha512, RsaPadding::Pkcs1V15},
    {0x45, 0x40, HashAlgorithm::Sha256, RsaPadding::Pss},
    {0x55, 0x50, HashAlgorithm::Sha384, RsaPadding::Pss},
    {0x65, 0x60, HashAlgorithm::Sha512, RsaPadding::Pss},
};
const SignatureAlgorithm* signatureAlgorithm(uint8_t dst);

struct SignatureCardOptions {
    Protocol protocol = Protocol::T1;
    std::string signaturePin = "123456";  // 4 to 12 digits
    std::string csaPassword = "246810";   // 1 to 8 characters
    uint8_t retries = 3;
    // Signatures per signature-PIN entry, 0 to 15; 0 for no limit.
    uint8_t maxSignatureCounter = 0;
    // EF_ID byte 23, the card's operating-system version: 01 takes PSO COMPUTE DIGITAL
    // SIGNATURE only with a short Le.
    uint8_t osVersion = 0x02;
    uint8_t minSignaturePinLength = 6;  // 0 to 23
    uint8_t minCsaPasswordLength = 6;   // 0 to 23
    // EF_SSD shorter than one READ BINARY, exactly one (256 bytes), or longer than two.
    enum class SsdSize { Short, Exactly256, Long };
    SsdSize ssdSize = SsdSize::Short;
    // Record 1 of the MF's EF_PWDD describes the CSA password; else record 3 does.
    bool csaRecordFirst = false;
    // The resetting codes by number (0 to 5), 4 to 12 digits each, with `retries` tries; record
    // n + 1 of EF_RCD describes code n, with this minimum length.
    std::vector<std::string> resettingCodes = {"12345678", "87654321"};
    uint8_t resettingCodeMinimum = 8;
    // EF_SSD names the key-encipherment file 1C 20 (a key of its own) instead of 1C 50 (none:
    // SK.CH.AUT deciphers).
    bool ownKeyEnciphermentKey = false;
    // Real time a signature takes on top of the key's own arithmetic, as a card's slower
    // processor needs it (0: none).
    std::chrono::microseconds signingTime{0};
    // The keys' usage counters in their EF_KEYD records (tag 91, 4 bytes), from this value on,
    // each counting the key's use; no counters when none.
    std::optional<uint32_t> keyUsageCounter{};
    // The content of the first certificate file (C0 00) in a file of its size; empty for the
    // placeholder.
    Bytes firstCertificate{};
    // SK.CH.DS, required.
    std::shared_ptr<const RsaKey> signatureKey{};
    // SK.CH.AUT (null: the signature key) and, with ownKeyEnciphermentKey, SK.CH.KE (null: the
    // authentication key). EF_KEYD gives their lengths.
    std::shared_ptr<const RsaKey> authenticationKey{};
    std::shared_ptr<const RsaKey> keyEnciphermentKey{};
    // The value of the protocol data object DF 20 (GET DATA).
    Bytes protocolData{0x01, 0x02, 0x03, 0x04};
    // The key-information command B0 EE is known (else 6D 00).
    bool keyInfoCommand = true;
    // Secrets by reference (81, 03) not yet in use: VERIFY without data answers 63 Dx until
    // their first change or reset with a new value.
    std::vector<uint8_t> secretsNotInUse{};
};

class SignatureCard : public FileSystemCard {
  public:
    explicit SignatureCard(SignatureCardOptions options);
    ~SignatureCard() override;

    // The card's files as the library should read them back.
    Bytes efIdRecord() const;
    Bytes efGdo() const;
    Bytes efSsd() const;
    const SignatureCardOptions& options() const { return m_cardOptions; }
    Bytes publicKeyDer() const { return m_cardOptions.signatureKey->publicKeyDer(); }

    // Signatures made since the card was built.
    unsigned signatures() const;
    // Tries left of resetting code n; nothing for a code the card does not have.
    std::optional<uint8_t> resettingCodeRetriesLeft(size_t n) const;
    // MSE RESTORE commands of security environment 1 or 2 since the card was built.
    unsigned restores(uint8_t se) const;
    // PSO HASH commands since the card was built, chained ones included.
    unsigned hashCommands() const;
    Bytes initInfo() const;
    void setSigningTime(std::chrono::microseconds t);

    // The keys of the signature application beside signing: client-server authentication
    // (INTERNAL AUTHENTICATE, behind the CSA password), decipherment (PSO DECIPHER), random
    // numbers, the device and mutual authentications (card-verifiable certificates checked for
    // their structure only), key information and the protocol data.
    const RsaKey& authenticationKey() const;
    const RsaKey& keyEnciphermentKey() const;
    // The contents of a public-key file (0E 02, 0E 03, 0E 04, B0 00) or of the card's
    // certificate (2F 03).
    Bytes keyFile(uint16_t fid) const;
    // The certification authority reference (tag 42) in the card's certificate.
    static Bytes certificateAuthorityReference();
    // Uses since the card was built: INTERNAL AUTHENTICATE for the client-server authentication,
    // PSO DECIPHER.
    unsigned authentications() const;
    unsigned decipherments() const;
    // The padding of the last MSE SET AT of the authentication key (0: none since a restore).
    uint8_t authenticationPadding() const;
    // The card's last random number (GET CHALLENGE).
    Bytes lastChallenge() const;
    // The next command with this instruction gets these data and this status word instead of
    // its own answer; several wait in order.
    void injectAnswer(uint8_t ins, uint16_t sw, Bytes data = {});
    // The format-2 PIN block of a PIN: 2, its length, the digits, F filling 8 bytes.
    static Bytes formatTwoPinBlock(std::string_view digits);

  protected:
    Bytes process(const Apdu& apdu) override;
    void resetState() override;
    std::optional<Apdu> parse(std::span<const uint8_t> raw) const override;

  private:
    void addResettingCodes();
    Bytes readBinary(const Apdu& apdu);
    Bytes verify(const Apdu& apdu);
    Bytes manageSecurityEnvironment(const Apdu& apdu);
    Bytes hash(const Apdu& apdu);
    Bytes computeSignature(const Apdu& apdu);
    // The secrets' changes and resets.
    Bytes changeReference(const Apdu& apdu);
    Bytes resetRetryCounter(const Apdu& apdu);
    Bytes updatePasswordRecord(const Apdu& apdu);
    // The signature sessions' side of the card: the init-info file, MSE RESTORE of the two
    // security environments, and hashing on the card in chained PSO HASH commands.
    void addSessionFiles();
    // The retry-counter files and the notepad, with their commands (SEEK, the counters read as
    // they stand).
    void addRecordFiles();
    Bytes seekRecord(const Apdu& apdu);
    Bytes readRecordOrCounter(const Apdu& apdu);
    uint8_t csaRecordNumber() const;
    Bytes restore(const Apdu& apdu);
    Bytes chainedHash(const Apdu& apdu);
    // The keys' side (signature_card_keys.cpp): files, commands, and what they leave behind.
    void addKeyFiles();
    std::optional<Bytes> keyCommand(const Apdu& apdu);
    std::optional<Bytes> keyEnvironment(const Apdu& apdu);
    Bytes internalAuthenticate(const Apdu& apdu);
    Bytes decipher(const Apdu& apdu);
    Bytes verifyCertificate(const Apdu& apdu);
    Bytes externalAuthenticate(const Apdu& apdu);
    Bytes keyRecordWithCounter(const Apdu& apdu);
    // A security environment restored: nothing chosen in it yet.
    void startEnvironment(uint8_t se);

    const SignatureCardOptions m_cardOptions;
    uint8_t m_hashRef = 0;       // MSE SET HT
    uint8_t m_signatureRef = 0;  // MSE SET DST
    Bytes m_hash;                // the value of the last PSO HASH
    uint8_t m_hashOf = 0;        // the HT it was given under
    bool m_pinVerified = false;
    unsigned m_signaturesSincePin = 0;
    unsigned m_signatures = 0;
    std::chrono::microseconds m_signingTime;
    struct ResettingCode {
        Bytes block;  // format-2 PIN block
        uint8_t left;
    };
    std::vector<ResettingCode> m_resettingCodes;
    unsigned m_restores[2] = {0, 0};
    unsigned m_hashCommands = 0;
    // A hash being computed by the card, from the first chained PSO HASH to the last.
    std::optional<HashChain> m_chain;
    // The security environment restored last, and what MSE SET chose in it.
    uint8_t m_environment = 1;
    uint8_t m_authenticationPadding = 0;  // 41 A4 with key 82
    uint8_t m_decipherKey = 0;            // 41 B8
    Bytes m_verifyReference;              // 81 B6, the CAR a certificate is checked under
    bool m_deviceAuthentication = false;  // C1 A4
    bool m_ifdCertificate = false;        // PSO VERIFY CERTIFICATE taken
    Bytes m_challenge;
    unsigned m_keyUses[3] = {0, 0, 0};  // by EF_KEYD record
    unsigned m_authentications = 0;
    unsigned m_decipherments = 0;
    std::vector<std::pair<uint8_t, Bytes>> m_injected;
    std::vector<uint8_t> m_notInUse;
};

}  // namespace zv::sim
