// An ISO/IEC 7816-4 file-system card: MF, DFs, transparent and record EFs by file id, SELECT,
// READ BINARY, UPDATE BINARY, READ RECORD, VERIFY and CHANGE REFERENCE DATA with retry counters
// and, under T=0, GET RESPONSE.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "zv/sim/card.h"

namespace zv::sim {

class FileSystemCard : public SimCard {
  public:
    struct Options {
        Protocol protocol = Protocol::T1;
        // Empty: makeAtr(protocol).
        Bytes atr;
    };

    FileSystemCard();
    explicit FileSystemCard(Options options);
    ~FileSystemCard() override;

    // Building the card. A path lists the file ids from below the MF ({} is the MF). Adding to
    // a path that names no DF, or a file id twice in one DF, throws std::invalid_argument.
    void addDf(const std::vector<uint16_t>& parent, uint16_t fid, Bytes name = {});
    // pinRef 0: free access; else READ and UPDATE need that PIN verified since power-on.
    void addEf(const std::vector<uint16_t>& parent, uint16_t fid, Bytes data, uint8_t pinRef = 0);
    // A record EF (linear, variable length): READ RECORD by number, the first record being 1. A
    // short EF id (1 to 30; 0 for none) lets READ RECORD reach it without a SELECT.
    void addRecordEf(const std::vector<uint16_t>& parent, uint16_t fid, std::vector<Bytes> records,
                     uint8_t shortId = 0, uint8_t pinRef = 0);
    // A PIN by its reference (VERIFY's P2), compared byte for byte. CHANGE REFERENCE DATA takes
    // the current value followed by the new one.
    void addPin(uint8_t ref, Bytes value, uint8_t maxRetries = 3);

    // Inspection for tests.
    std::optional<Bytes> efData(const std::vector<uint16_t>& path) const;
    // Nothing for an unknown reference.
    std::optional<uint8_t> retriesLeft(uint8_t ref) const;
    std::optional<Bytes> pinValue(uint8_t ref) const;

    Bytes atr() const override;
    Protocol protocol() const override;
    bool powered() const override;
    Bytes powerOn() override;
    void powerOff() override;
    Bytes reset() override;
    Bytes transmit(std::span<const uint8_t> apdu) override;

  protected:
    // One well-formed APDU of a powered card, under m_mutex. Card models built on this one
    // answer their own instructions and hand the rest to this.
    virtual Bytes process(const Apdu& apdu);
    // Back to the state after a reset, under m_mutex.
    virtual void resetState();
    // Answers data to a command: under T=0 a command with data or without Le gets 61 xx and the
    // data wait for GET RESPONSE; under T=1 a command without Le gets 90 00 alone; otherwise the
    // data (cut to Ne) and 90 00.
    Bytes respond(const Apdu& apdu, Bytes data);
    // How a command APDU is read: the short form only, unless a card model takes the extended one.
    virtual std::optional<Apdu> parse(std::span<const uint8_t> raw) const;
    // The current DF's name (empty for the MF or an unnamed DF) and the current EF's contents
    // (nothing without a current transparent EF), under m_mutex.
    Bytes currentDfName() const;
    const Bytes* currentEfData() const;
    // Ends a PIN's verified state, as a card does when the use it granted is spent.
    void dropVerification(uint8_t ref);
    // The file id of the current EF (nothing without one), under m_mutex.
    std::optional<uint16_t> currentEfId() const;
    // A PIN's retry counter back to its maximum, with a new value when one is given (not
    // verified afterwards); false for an unknown reference. Under m_mutex.
    bool resetPin(uint8_t ref, const std::optional<Bytes>& newValue);
    // A PIN's value by its reference, under m_mutex; null for an unknown reference.
    const Bytes* heldPinValue(uint8_t ref) const;
    // A PIN's tries left by its reference, under m_mutex; nothing for an unknown reference.
    std::optional<uint8_t> pinTriesLeft(uint8_t ref) const;
    // Whether a PIN was verified since power-on and its use not spent, under m_mutex.
    bool pinVerified(uint8_t ref) const;

    mutable std::mutex m_mutex;

  private:
    struct Node;
    struct Pin {
        Bytes value;
        uint8_t max = 3;
        uint8_t left = 3;
        bool verified = false;
    };

    Node* find(const std::vector<uint16_t>& path) const;
    // The DF at parent, where fid is still free; throws otherwise.
    Node* freeSlot(const std::vector<uint16_t>& parent, uint16_t fid) const;
    Bytes select(const Apdu& apdu);
    Bytes readBinary(const Apdu& apdu);
    Bytes updateBinary(const Apdu& apdu);
    Bytes readRecord(const Apdu& apdu);
    // UPDATE RECORD by number, the record replaced by the command's data.
    Bytes updateRecord(const Apdu& apdu);
    // The record P1 / P2 name, with the access it needs; a refusal's status word otherwise.
    Bytes addressRecord(const Apdu& apdu, Bytes*& record);
    Bytes verify(const Apdu& apdu);
    Bytes changeReferenceData(const Apdu& apdu);
    Bytes getResponse(const Apdu& apdu);
    bool accessAllowed(const Node& ef) const;
    static Bytes controlParameters(const Node& n);

    Options m_options;
    std::unique_ptr<Node> m_mf;
    std::map<uint8_t, Pin> m_pins;
    bool m_powered = false;
    Node* m_currentDf = nullptr;
    Node* m_currentEf = nullptr;
    Bytes m_pending;
};

// A ready-made card for tests and the demo: under the MF an EF 2F00 ("ZORVA SIM" in ASCII),
// a DF 5000 named D2 76 00 00 05 01 holding EF 5001 (16 bytes 00 to 0F, free) and EF 5002
// (8 bytes 'S' 'E' 'C' 'R' 'E' 'T' 0 0, needing PIN 81); PIN 81 is "1234" in ASCII, 3 tries.
std::shared_ptr<FileSystemCard> makeDemoCard(Protocol p = Protocol::T1);
// The demo card's files and PIN, on a card of another kind.
void addDemoFiles(FileSystemCard& card);

// One session with a fresh demo card, in hex: select by name, a wrong and the right PIN, reads
// before and after the PIN and an update, an unknown instruction; each with its answer.
struct DemoCardStep {
    const char* command;
    const char* answer;
};
inline constexpr DemoCardStep kDemoCardFlow[] = {
    {"00 A4 04 0C 06 D2 76 00 00 05 01", "90 00"},
    {"00 A4 02 0C 02 50 02", "90 00"},
    {"00 B0 00 00 08", "69 82"},
    {"00 20 00 81 04 31 31 31 31", "63 C2"},
    {"00 20 00 81 04 31 32 33 34", "90 00"},
    {"00 B0 00 00 08", "53 45 43 52 45 54 00 00 90 00"},
    {"00 D6 00 06 02 21 21", "90 00"},
    {"00 B0 00 04 04", "45 54 21 21 90 00"},
    {"00 CA 00 00 00", "6D 00"},
};

}  // namespace zv::sim
