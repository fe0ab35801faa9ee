// The signature session: one C_BnkSeal per opened reader, holding the terminal handle that
// bnk_seal_open hands out, the reader object and the card data of the signature application.
// All sessions of the process live in g_sessionList from the first open of a reader until the
// library is unloaded (or an open of it fails). The exports find a session by terminal or card
// handle and call one operation of it, on the caller's thread.
//
// Sessions are shared-owned: the list holds one reference and every call in progress another,
// so a session dropped from the list (or cleared at unload) lives until the calls on it end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reader/Results.h"
#include "reader/SessionServices.h"
#include "reader/SmartcardReader.h"
#include "zv/platform/threads.h"

namespace zv::bnkseal {

class C_BnkSeal;
struct CardData;
struct SecureMessagingList;
class Frame;
using SessionPtr = std::shared_ptr<C_BnkSeal>;

// The sessions of the process, in order of creation. Its mutex guards only the list: it is held
// while the list is read or changed, never while a session is called.
class C_SessionList {
  public:
    std::vector<SessionPtr> snapshot() const;
    void append(SessionPtr session);
    void drop(const C_BnkSeal* session);
    std::vector<SessionPtr> takeAll();
    std::size_t size() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<SessionPtr> m_sessions;
};

// Built after the services of the card operations (configuration, trace, activation ID).
C_SessionList& g_sessionList();
// Builds the session module's statics in their order: configuration, trace log, activation
// ID, session list. The library's start calls it before anything else.
void initSessionStatics();

inline constexpr const char* kSessionClass = "C_BNKSEAL";
inline constexpr const char* kApiSpecVersion = "2.0";
inline constexpr const char* kVendor = "ZORVA Systems GmbH";

class C_BnkSeal : public C_BnkSealStatics {
  public:
    // Finds the reader (KT_NAME, or a reader of ours), makes its reader object and replaces
    // readerName with the reader's full name. Throws C_NoReaderException, or what the reader
    // class throws.
    C_BnkSeal(std::string& readerName, int ctHandle);
    ~C_BnkSeal();
    C_BnkSeal(const C_BnkSeal&) = delete;
    C_BnkSeal& operator=(const C_BnkSeal&) = delete;

    // ---- Lookups, without a lock -------------------------------------------------------------
    static SessionPtr getBnkSealByCtHandle(int ctHandle);
    // A card handle of 0 finds the first session whose application is not initialised.
    static SessionPtr getBnkSealByCardHandle(int cardHandle);

    // ---- The session frame ----------------------------------------------------------------------
    static C_BnkSealResult open(std::string& readerName, int& ctHandle, std::string& apiVersion,
                                std::string& readerVersion, std::string& vendor);
    static C_BnkSealResult close(int ctHandle);
    // Deletes every session: once, when the library is unloaded.
    static void clear();
    static C_BnkSealResult card_available(int ctHandle);
    // The information text, with a session's three reader lines when one is given.
    static std::string getinfo(const C_BnkSeal* session);

    // ---- Signature application start and end -----------------------------------------------
    // keyFlag receives 0 or 1 (1 also on a reader error); it may be null.
    static C_BnkSealResult init_signature_application(int ctHandle, int& cardHandle,
                                                      C_Bytelist& efId, C_Bytelist& efGdo,
                                                      std::uint8_t* keyFlag);
    C_BnkSealResult fini_signature_application();
    C_BnkSealResult alive();
    C_BnkSealResult getInitInfo(C_Bytelist& initInfo);
    // Inside a locked operation; throw what TransparentCmd throws.
    void restoreSE1();
    void restoreSE2();

    // ---- Digital signature and hash ------------------------------------------------------------
    C_BnkSealResult digital_signature(const C_Bytelist& oid, const C_Bytelist& hash,
                                      C_Bytelist& signature);
    C_BnkSealResult hash(const C_Bytelist& oid, const C_Bytelist& data,
                         const C_Bytelist& intermediateHash, const C_Bytelist& counter,
                         C_Bytelist& hashValue);

    // ---- Authentication and decryption --------------------------------------------------------
    // 3 / 00 01 when a buffer of length cannot hold the authentication key's modulus.
    C_BnkSealResult CHECK_LENGTHSKCHAUT(std::uint32_t length) const;
    // The card's token over data of at most 40 % of the modulus, with padding 05 or the one
    // the caller chose; the CSA password is asked for when the card wants it.
    C_BnkSealResult cs_authentication(const C_Bytelist& data, C_Bytelist& token);
    C_BnkSealResult cs_authentication_selPad(int padding, const C_Bytelist& data,
                                             C_Bytelist& token);
    // At most 254 bytes, deciphered with SK.CH.KE (SK.CH.AUT without a key of its own).
    C_BnkSealResult decrypt(const C_Bytelist& cryptogram, C_Bytelist& plaintext);
    C_BnkSealResult get_challenge(C_Bytelist& challenge);
    // Device authentication, in this order: the card's certificate, the card's token over
    // the host's random (and the card's challenge), the host's token.
    C_BnkSealResult icc_ifd_init(C_Bytelist& certificate);
    C_BnkSealResult icc_aut(const C_Bytelist& ifdCertificate, const C_Bytelist& keyReference,
                            const C_Bytelist& rndIfd, C_Bytelist& rndIcc, C_Bytelist& token);
    C_BnkSealResult ifd_aut(const C_Bytelist& token);
    C_BnkSealResult mutual_aut_init(C_Bytelist& rnd);
    C_BnkSealResult mutual_aut(const C_Bytelist& data, C_Bytelist& answer);

    // ---- Public keys, key usage counters and key information ---------------------------------
    // Key types 0, 2, 4 (the modulus and exponent objects) and 6-8 (the whole file).
    C_BnkSealResult read_public_key(int keyType, C_Bytelist& keyData);
    // Counter types 0, 2 and 4.
    C_BnkSealResult read_key_usage_counter(int counterType, std::uint32_t* counter);
    // B0 EE with the low bytes of p1 and p2.
    C_BnkSealResult get_key_info(int p1, int p2, C_Bytelist& keyInfo);

    // ---- Key-agreement keys and secure messaging ---------------------------------------------
    // A SELECT FILE, then READ BINARY (or, for any file, also READ RECORD and SELECT FILE)
    // commands in class 0C or 08: records receives the answer of each after the first.
    C_BnkSealResult read_public_key_ka(const std::vector<C_Bytelist>& commands,
                                       std::vector<C_Bytelist>& records);
    C_BnkSealResult read_secure_messaging(const std::vector<C_Bytelist>& commands,
                                          std::vector<C_Bytelist>& records);
    // A SELECT FILE, then UPDATE BINARY (or, for any file, also UPDATE RECORD and SELECT FILE).
    C_BnkSealResult write_public_key_ka(const std::vector<C_Bytelist>& commands);
    C_BnkSealResult write_secure_messaging(const std::vector<C_Bytelist>& commands);

    // ---- Card state operations and user time-out ---------------------------------------------
    // connected receives 1 unless the CSA password's record shows no account (03).
    C_BnkSealResult card_account_connected(std::uint8_t* connected);
    C_BnkSealResult get_prot_data(C_Bytelist& data);
    // The card reset in the reader; it needs init_signature_application again.
    C_BnkSealResult reset_signature_card();
    // The seconds of PIN entry for every reader of the process, from milliseconds.
    static C_BnkSealResult set_user_timeout(int milliseconds);
    // ---- Passwords and PINs --------------------------------------------------------------------
    C_BnkSealResult change_CSA_password();
    // The old password is typed in a PC dialog and sent as Windows-1252 bytes.
    C_BnkSealResult change_alphanum_CSA_password();
    C_BnkSealResult change_signature_PIN();
    // Takes the session lock again when an operation that holds it calls it.
    C_BnkSealResult verify_CSA_password();
    C_BnkSealResult reset_CSA_init(C_Bytelist& random);
    C_BnkSealResult reset_CSA_password(const C_Bytelist& first, const C_Bytelist& second);
    C_BnkSealResult reset_signature_PIN();
    C_BnkSealResult reset_PINorPWD_RC(const C_Bytelist& pinOrPwd, const C_Bytelist& newPinOrPwd,
                                      const C_Bytelist& numberRc);
    // The byte outputs are written only on success.
    C_BnkSealResult get_PIN_change_state(const C_Bytelist& p2, std::uint8_t* state);
    C_BnkSealResult get_fbz_csa_password(std::uint8_t* counter);
    C_BnkSealResult get_fbz_signature_pin(std::uint8_t* counter);

    // ---- Display message and notepad -----------------------------------------------------------
    // The first 8 bytes of message go to the card, blanks from a zero byte on.
    C_BnkSealResult change_display_message(const C_Bytelist& message);
    C_BnkSealResult read_display_message(C_Bytelist& message);
    // Records 1 to 254.
    C_BnkSealResult read_notepad(int record, C_Bytelist& contents);
    C_BnkSealResult write_notepad(int record, C_Bytelist contents);

    // ---- Certificates --------------------------------------------------------------------------
    // Inside a locked operation; throw C_BnkSealException.
    C_Bytelist read_cert_data(const C_Bytelist& fileId);
    C_Bytelist read_cert_ref_data(const C_Bytelist& fileId);
    // input: activation ID, file identifier, number of parts, each part with its 2-byte length.
    C_BnkSealResult load_cert_data_transparent(const C_Bytelist& input);
    C_BnkSealResult load_certificate(unsigned type, const std::vector<C_Bytelist>& parts);
    C_BnkSealResult load_certificate_reference(unsigned type, const C_Bytelist& reference);
    C_BnkSealResult read_certificate(unsigned type, C_Bytelist& certificate);
    C_BnkSealResult read_certificate_reference(unsigned type, C_Bytelist& reference);

    // ---- Reader events, without a session or a lock --------------------------------------------
    // state: 0 wait while a card is in, 1 while the reader is empty, else report at once; it
    // receives 0 (a card), 1 (empty) or the reader's raw state. timeoutMs 0 waits without end.
    static C_BnkSealResult wait_reader_event(const std::string& readerName, std::uint32_t timeoutMs,
                                             std::uint32_t& state);
    // Ends every wait pending in the process.
    static C_BnkSealResult cancel_wait_reader_event(const std::string& readerName);

    // ---- Transparent card commands and file reading, inside a locked operation -----------------
    // The response without its status word; a reader error or a status word other than 90 00
    // and 62 82 throws C_BnkSealException 5.
    C_Bytelist TransparentCmd(const C_Bytelist& apdu);
    // The selected transparent file, in chunks of 256 bytes.
    C_Bytelist read_bin();
    // alreadyRead completed up to total bytes.
    C_Bytelist read_binary(C_Bytelist alreadyRead, std::size_t total);
    // The length of one stored BER-TLV object with a one-byte tag; a malformed length throws
    // C_BnkSealException 3 with errorBytes.
    static std::size_t tlvObjectLength(const C_Bytelist& object, const C_Bytelist& errorBytes);

    // ---- What the exports read without a lock ----------------------------------------------
    int ctHandle() const { return m_CtHandle; }
    int cardHandle() const { return m_CardHandle.load(); }
    bool isOpen() const { return m_isOpen.load(); }
    int openCount() const;
    const std::string& readerName() const { return m_readerName; }
    std::uint16_t modLengthSKCHDS() const;
    std::uint16_t modLengthSKCHAUT() const;
    std::uint16_t modLengthSKCHKE() const;
    std::uint8_t keyFlag() const;
    static int getSupportedPaddingCount(const C_BnkSeal& session);
    static int getSupportedPadding(const C_BnkSeal& session, unsigned index);
    C_SmartcardReader& reader() { return *m_reader; }
    zv::platform::RecursiveMutex& sessionMutex() { return m_sessionMutex; }

  private:
    C_BnkSealResult authenticate(std::uint8_t padding, const C_Bytelist& data, C_Bytelist& token);
    // The command; a 69 82 answer verifies the CSA password once and sends it again.
    C_Bytelist behindCsaPassword(Frame& frame, const C_Bytelist& apdu, const char* verifyFailed);
    C_BnkSealResult sendCommandList(const SecureMessagingList& list,
                                    const std::vector<C_Bytelist>& commands,
                                    std::vector<C_Bytelist>* records);
    void takeCardData(const CardData& d);
    void forgetCardData();

    std::atomic<bool> m_isOpen{false};
    zv::platform::RecursiveMutex m_sessionMutex;
    int m_openCount = 0;  // changed only under the global lock
    const int m_CtHandle;
    std::string m_readerName;
    std::unique_ptr<C_SmartcardReader> m_reader;
    std::string m_readerVersion;
    std::string m_vendor;
    std::atomic<int> m_CardHandle{0};
    // The card fields are written under the session lock (and their own mutex) and read by
    // the operations under the session lock, by the exports under their own mutex.
    mutable std::mutex m_cardFieldsMutex;
    C_Bytelist m_activationID;
    C_Bytelist m_EF_ID;
    C_Bytelist m_EF_GDO;
    C_Bytelist m_EF_SSD;
    std::uint16_t m_modLengthSKCHDS = 0;
    std::uint16_t m_modLengthSKCHAUT = 0;
    std::uint16_t m_modLengthSKCHKE = 0;
    std::uint8_t m_minCSAPwdLength = 0;
    std::uint8_t m_keyFlag = 0;
    std::uint8_t m_SE2Active = 1;
    std::vector<int> m_supportedPaddings;
    // EF_ID byte 23 of this session's card: it picks the Le of this reader's signatures (the
    // process-wide m_ChipcardOSVersion would let the last card initialised pick every card's).
    std::uint8_t m_cardOSVersion = 0xFF;
    // Whether the constructor took a reference to the process's PC/SC context.
    bool m_contextTaken = false;
};

}  // namespace zv::bnkseal
