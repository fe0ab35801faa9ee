// A simulated USB CCID reader: configurable device, configuration, class and string
// descriptors, slots holding card models, CCID 1.1 answers to the driver's commands, the ABORT
// class request with PC_to_RDR_Abort, clock and data-rate lists, slot-change notifications, and
// a script per command (delay, time extensions, split or odd transfers, silence, stalls) with the
// order of replies across slots.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "zv/sim/usb_device.h"

namespace zv::sim {

class CcidKeypad;

// A card in a slot as the reader sees it; the byte-level card models plug in here.
class CcidCard {
  public:
    virtual ~CcidCard() = default;
    // The answer to reset at that voltage (bPowerSelect); empty when the card stays mute.
    virtual std::vector<std::uint8_t> powerOn(std::uint8_t voltage) = 0;
    virtual void powerOff() {}
    // The data of a PC_to_RDR_XfrBlock (wLevelParameter as sent) and the card's answer.
    virtual std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>& data,
                                               std::uint16_t level) = 0;
    // bChainParameter of the reply to the last exchange (APDU-level chaining).
    virtual std::uint8_t chainParameter() const { return 0; }
    // The data of a PC_to_RDR_Secure (bPINOperation, the PIN structure, the APDU) and the
    // answer of the PIN entry with the card.
    virtual std::vector<std::uint8_t> secure(const std::vector<std::uint8_t>& data) {
        return exchange(data, 0);
    }
};

// A card with a fixed ATR that answers every command with its data echoed and 90 00.
class EchoCard : public CcidCard {
  public:
    explicit EchoCard(std::vector<std::uint8_t> atr = {0x3B, 0x02, 0x14, 0x50}) : m_atr(atr) {}
    std::vector<std::uint8_t> powerOn(std::uint8_t) override { return m_atr; }
    std::vector<std::uint8_t> exchange(const std::vector<std::uint8_t>& data,
                                       std::uint16_t) override {
        auto out = data;
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }

  private:
    std::vector<std::uint8_t> m_atr;
};

struct CcidReaderConfig {
    std::uint16_t idVendor = 0xE7A2, idProduct = 0x3001, bcdDevice = 0x0100;
    // Class descriptor fields.
    std::uint16_t bcdCCID = 0x0110;
    std::uint8_t maxSlotIndex = 0;
    std::uint8_t voltageSupport = 0x07;
    std::uint32_t protocols = 0x03;
    std::uint32_t defaultClock = 4000, maximumClock = 12000;
    std::vector<std::uint32_t> clocks;
    std::uint32_t dataRate = 10753, maxDataRate = 344086;
    std::vector<std::uint32_t> dataRates;
    std::uint32_t maxIFSD = 254;
    std::uint32_t synchProtocols = 0;
    std::uint32_t mechanical = 0;
    std::uint32_t features = 0x000204BA;  // short APDU level with automatic parameters
    std::uint32_t maxMessageLength = 271;
    std::uint8_t classGetResponse = 0xFF, classEnvelope = 0xFF;
    std::uint16_t lcdLayout = 0;
    std::uint8_t pinSupport = 0;
    std::uint8_t maxBusySlots = 1;
    // The configuration around it.
    std::uint8_t interfaceClass = 0x0B;
    bool leadingOtherInterface = false;      // an interface of another class comes first
    std::size_t classDescriptorLength = 54;  // fewer bytes make a short one; 0: none at all
    bool interruptIn = true;
    std::vector<std::vector<std::uint8_t>> extraEndpoints;  // endpoint descriptors appended
    bool remoteWakeup = false;
    // Strings; without languages the device has no string descriptors at all.
    std::vector<std::uint16_t> languages{0x0409};
    std::u16string manufacturer = u"ZORVA Systems", product = u"CCID reader", serial = u"1234567";
    bool abortSupported = true;
};

// The maker's ID-token models, product ids 0x301C and 0x301D: one slot, the card fixed in it,
// extended APDU level with automatic parameters, its own product name.
inline constexpr std::uint16_t kIdTokenProductC = 0x301C, kIdTokenProductD = 0x301D;
CcidReaderConfig idTokenReaderConfig(std::uint16_t product);

// The 54 bytes of the class descriptor (cut to classDescriptorLength) and the configuration.
std::vector<std::uint8_t> ccidClassDescriptor(const CcidReaderConfig& config);
std::vector<std::uint8_t> ccidConfiguration(const CcidReaderConfig& config);

// What the reader does with one command.
struct CcidScript {
    std::chrono::milliseconds delay{0};  // virtual time before the answer
    unsigned timeExtensions = 0;         // time-extension replies before the answer
    std::uint8_t extensionMultiplier = 1;
    bool split = false;             // the answer in two bulk-IN transfers
    bool silent = false;            // no answer (an abort may still end it)
    bool silentAfterAbort = false;  // neither the aborted command nor the abort is answered
    std::optional<std::vector<std::uint8_t>> raw;   // this transfer instead of the answer
    bool stall = false;                             // the bulk-IN endpoint stalls instead
    std::optional<std::uint8_t> error;              // the answer fails with this bError
    std::optional<std::vector<std::uint8_t>> data;  // the answer carries this data instead
};

class CcidReaderModel : public UsbDeviceModel {
  public:
    static constexpr std::uint8_t kBulkOut = 0x01, kBulkIn = 0x82, kInterruptIn = 0x83;
    // schedule runs an action after virtual time (the virtual clock's at); now reads it.
    using Schedule = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
    using Now = std::function<std::chrono::milliseconds()>;

    explicit CcidReaderModel(CcidReaderConfig config = {}, Schedule schedule = nullptr,
                             Now now = nullptr);
    const CcidReaderConfig& config() const { return m_config; }

    void insertCard(std::uint8_t slot, std::shared_ptr<CcidCard> card, bool notify = true);
    void removeCard(std::uint8_t slot, bool notify = true);
    // The next commands, in order of arrival, follow these scripts.
    void script(CcidScript s);
    // The replies of the next count commands are held and sent in reverse order.
    void holdReplies(unsigned count);
    void hardwareError(std::uint8_t slot);
    // A PIN pad: PC_to_RDR_Secure runs an entry on it against the card in the slot (instead of
    // CcidCard::secure). With keyMessages each key typed is an interrupt-IN message A0 <key>
    // before the reply. An entry that waits out its time-out answers that much virtual time
    // later when the reader has a schedule.
    void setKeypad(std::shared_ptr<CcidKeypad> keypad, bool keyMessages = false);
    void vendorNotification(std::vector<std::uint8_t> message);

    struct Command {
        std::uint8_t type = 0, slot = 0, seq = 0;
        std::vector<std::uint8_t> message;
        std::chrono::milliseconds at{0};
    };
    std::vector<Command> commands() const;
    // One message answered at once, for a front other than the USB one (recorded as the USB
    // commands are; no script applies): the reply, a bad-length status for a malformed one.
    std::vector<std::uint8_t> answerMessage(const std::vector<std::uint8_t>& message);
    // (slot, bSeq) of each ABORT class request.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> abortRequests() const;
    // The virtual time of each ABORT class request.
    std::vector<std::chrono::milliseconds> abortRequestTimes() const;
    bool waitForCommands(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  protected:
    UsbResult onOut(std::uint8_t endpoint, const std::vector<std::uint8_t>& data) override;
    UsbResult onRequest(const SetupPacket& setup, std::vector<std::uint8_t>& data) override;

  private:
    struct Slot {
        std::shared_ptr<CcidCard> card;
        bool powered = false;
        std::vector<std::uint8_t> protocolData{0x11, 0x00, 0x00, 0x0A, 0x00};
        std::uint8_t protocol = 0;
        // The command the reader is busy with (a silent or delayed one), for an abort.
        std::optional<std::uint8_t> busySeq;
        std::uint8_t busyType = 0;
        bool busySilentAfterAbort = false;
    };
    std::vector<std::uint8_t> answer(const std::vector<std::uint8_t>& message);
    Command commandOf(const std::vector<std::uint8_t>& message) const;
    std::uint8_t iccStatus(const Slot& s) const;
    void send(std::vector<std::uint8_t> bytes);
    void deliver(std::vector<std::uint8_t> reply, const CcidScript& s);
    void notifySlots(std::uint8_t changedSlot);

    CcidReaderConfig m_config;
    Schedule m_schedule;
    Now m_now;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_cv;
    std::vector<Slot> m_slots;
    std::deque<CcidScript> m_scripts;
    unsigned m_holdCount = 0;
    std::vector<std::vector<std::uint8_t>> m_held;
    std::vector<Command> m_commands;
    std::vector<std::pair<std::uint8_t, std::uint8_t>> m_aborts;
    std::vector<std::chrono::milliseconds> m_abortTimes;
    std::shared_ptr<CcidKeypad> m_keypad;
    bool m_keyMessages = false;
    // Of the last entry, for the keys' messages and the reply's delay.
    std::vector<std::uint8_t> m_typedKeys;
    std::chrono::milliseconds m_keypadWait{0};
};

}  // namespace zv::sim
