// Simulated readers: a name and vendor attributes, one card slot, and answers to control codes
// that each test sets up. The server calls the transport side from its threads; the test
// scripts the reader from its own thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "zv/sim/card.h"

namespace zv::sim {

// What a reader answers besides data. Transports map these to their own codes (IFD handler
// results), so the numbers are part of the simulator's wire protocol.
enum class Status : uint8_t {
    Ok = 0,
    NoCard = 1,
    NotSupported = 2,
    InsufficientBuffer = 3,
    CommError = 4,
    Timeout = 5,
    ProtocolNotSupported = 6,
    Cancelled = 7,  // the user cancelled on the keypad
};

struct Reply {
    Status status = Status::Ok;
    Bytes data;

    static Reply ok(Bytes d = {}) { return Reply{Status::Ok, std::move(d)}; }
    static Reply error(Status s) { return Reply{s, {}}; }
};

enum class PowerAction : uint8_t { Up = 0, Down = 1, Reset = 2 };

struct ReaderInfo {
    // The reader.conf FRIENDLYNAME; pcscd lists the reader as "<name> 00 00".
    std::string name;
    // The SCARD_ATTR_VENDOR_NAME, _VENDOR_IFD_TYPE and _VENDOR_IFD_SERIAL_NO attributes; empty
    // ones are not offered.
    std::string vendor;
    std::string ifdType;
    std::string serial;
};

// One control request as the driver receives it: the code unchanged, the input, and the size
// of the answer buffer. Through pcscd that is always pcscd's own buffer (64 KiB); pcsc-lite
// itself fails a call whose answer does not fit the caller's buffer.
struct ControlRequest {
    uint32_t code = 0;
    Bytes input;
    size_t outputSize = 0;
};

using ControlHandler = std::function<Reply(const ControlRequest&)>;

// One thing the reader was asked, in order, for assertions.
struct Exchange {
    enum class Kind { Power, Transmit, Control };
    Kind kind;
    // PowerAction for Power, the control code for Control.
    uint32_t code = 0;
    Bytes input;
    Reply reply;
};

class SimReader {
  public:
    explicit SimReader(ReaderInfo info);
    virtual ~SimReader();
    SimReader(const SimReader&) = delete;
    SimReader& operator=(const SimReader&) = delete;

    const ReaderInfo& info() const { return m_info; }

    // The card slot. A card taken out loses power. pcscd notices a change at its next presence
    // poll (about every 400 ms). Inserting into an occupied slot takes the old card out first,
    // and the next presence poll sees the slot empty once, as a swap by hand would show.
    void insertCard(std::shared_ptr<SimCard> card);
    std::shared_ptr<SimCard> removeCard();
    std::shared_ptr<SimCard> card() const;

    // A handler per control code; a code without one is answered NotSupported. Handlers run on
    // a server thread without the reader's lock, so they may call back into the reader.
    void onControl(uint32_t code, ControlHandler handler);
    void clearControl(uint32_t code);
    // Attributes by SCARD_ATTR_* tag, beside the vendor ones of ReaderInfo and the ATR.
    void setAttribute(uint32_t tag, Bytes value);

    std::vector<Exchange> exchanges() const;
    void clearExchanges();

    // The transport side. present() is the driver's presence poll (it shows a swap once as an
    // empty slot); card() is the model's own view.
    virtual bool present() const;
    virtual Reply power(PowerAction action);
    virtual Reply transmit(std::span<const uint8_t> apdu);
    virtual Reply control(const ControlRequest& request);
    // The ATR tags (SCARD_ATTR_ATR_STRING and the IFD handler's TAG_IFD_ATR) answer the ATR of
    // a powered card.
    virtual Reply attribute(uint32_t tag) const;
    virtual Reply setProtocol(Protocol p);

  protected:
    void record(Exchange e);

  private:
    const ReaderInfo m_info;
    mutable std::mutex m_mutex;
    std::shared_ptr<SimCard> m_card;
    mutable bool m_swapped = false;
    std::map<uint32_t, ControlHandler> m_handlers;
    std::map<uint32_t, Bytes> m_attributes;
    std::vector<Exchange> m_exchanges;
};

// SCARD_ATTR_* tags the readers answer.
inline constexpr uint32_t kAttrVendorName = 0x00010100;
inline constexpr uint32_t kAttrVendorIfdType = 0x00010101;
inline constexpr uint32_t kAttrVendorIfdSerial = 0x00010103;
inline constexpr uint32_t kAttrAtrString = 0x00090303;
inline constexpr uint32_t kTagIfdAtr = 0x0303;

}  // namespace zv::sim
