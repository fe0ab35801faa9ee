/*
 * Plays a card reader with one slot: a card can be inserted, swapped or pulled while power, APDU,
 * control, attribute and protocol requests are answered as Reply values. One mutex guards the card
 * pointer, the swap flag, the handler and attribute tables and the exchange log. Calls into a card
 * or a control handler run outside that mutex, on a shared_ptr or a copied handler taken under it.
 * power(), transmit() and control() each append their request and reply to the log at the end,
 * while attribute() and setProtocol() leave no entry.
 */
#include "zv/sim/reader.h"

#include <exception>
#include <utility>

namespace zv::sim {

namespace {

// String attributes carry their terminating NUL, as Windows drivers return them, so that C
// callers may print the buffer as it came.
Bytes attributeText(const std::string& s) {
    Bytes b(s.begin(), s.end());
    b.push_back(0);
    return b;
}

}  // namespace

SimReader::SimReader(ReaderInfo info) : m_info(std::move(info)) {
    // An empty text gets no table entry, so attribute() answers NotSupported for it and not an
    // empty string.
    if (!m_info.vendor.empty()) m_attributes[kAttrVendorName] = attributeText(m_info.vendor);
    if (!m_info.ifdType.empty()) m_attributes[kAttrVendorIfdType] = attributeText(m_info.ifdType);
    if (!m_info.serial.empty()) m_attributes[kAttrVendorIfdSerial] = attributeText(m_info.serial);
}

SimReader::~SimReader() = default;

void SimReader::insertCard(std::shared_ptr<SimCard> card) {
    std::shared_ptr<SimCard> old;
    {
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_card, std::move(card));
        // True just when one card replaced another. Filling an empty slot is no swap, and
        // present() then reports the card at once.
        m_swapped = old && m_card;
    }
    // Powered off after the lock is released, so the card's code does not run while the slot's
    // mutex is held.
    if (old) old->powerOff();
}

std::shared_ptr<SimCard> SimReader::removeCard() {
    std::shared_ptr<SimCard> old;
    {
        std::lock_guard lock(m_mutex);
        old = std::exchange(m_card, nullptr);
        m_swapped = false;
    }
    if (old) old->powerOff();
    return old;
}

std::shared_ptr<SimCard> SimReader::card() const {
    std::lock_guard lock(m_mutex);
    return m_card;
}

void SimReader::onControl(uint32_t code, ControlHandler handler) {
    std::lock_guard lock(m_mutex);
    m_handlers[code] = std::move(handler);
}

void SimReader::clearControl(uint32_t code) {
    std::lock_guard lock(m_mutex);
    m_handlers.erase(code);
}

void SimReader::setAttribute(uint32_t tag, Bytes value) {
    std::lock_guard lock(m_mutex);
    m_attributes[tag] = std::move(value);
}

std::vector<Exchange> SimReader::exchanges() const {
    std::lock_guard lock(m_mutex);
    return m_exchanges;
}

void SimReader::clearExchanges() {
    std::lock_guard lock(m_mutex);
    m_exchanges.clear();
}

void SimReader::record(Exchange e) {
    std::lock_guard lock(m_mutex);
    m_exchanges.push_back(std::move(e));
}

bool SimReader::present() const {
    std::lock_guard lock(m_mutex);
    // The poll consumes the flag: after a swap the first call says the slot is empty and the next
    // one sees the new card, so a polling caller notices the change.
    if (std::exchange(m_swapped, false)) return false;
    return m_card != nullptr;
}

Reply SimReader::power(PowerAction action) {
    auto c = card();
    Reply r;
    if (!c) {
        r = Reply::error(Status::NoCard);
    } else if (action == PowerAction::Down) {
        c->powerOff();
    } else if (action == PowerAction::Reset && c->powered()) {
        r = Reply::ok(c->reset());
    } else {
        r = Reply::ok(c->powerOn());
    }
    record({Exchange::Kind::Power, static_cast<uint32_t>(action), {}, r});
    return r;
}

Reply SimReader::transmit(std::span<const uint8_t> apdu) {
    auto c = card();
    Reply r;
    if (!c) {
        r = Reply::error(Status::NoCard);
    } else if (Bytes answer = c->transmit(apdu); answer.empty()) {
        // A mute card, or one without power: the reader sees no answer in time.
        r = Reply::error(Status::CommError);
    } else {
        r = Reply::ok(std::move(answer));
    }
    record({Exchange::Kind::Transmit, 0, Bytes(apdu.begin(), apdu.end()), r});
    return r;
}

Reply SimReader::control(const ControlRequest& request) {
    // The handler is copied and then called without the lock. It may therefore use the reader
    // itself, even replace its own entry, without blocking on the mutex.
    ControlHandler handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_handlers.find(request.code);
        if (it != m_handlers.end()) handler = it->second;
    }
    Reply r = Reply::error(Status::NotSupported);
    if (handler) {
        try {
            r = handler(request);
        } catch (const std::exception&) {
            r = Reply::error(Status::CommError);
        }
    }
    record({Exchange::Kind::Control, request.code, request.input, r});
    return r;
}

Reply SimReader::attribute(uint32_t tag) const {
    // The ATR comes from the card and needs power. These two tags are decided before the table is
    // looked at, so a value stored for them by setAttribute() is not returned.
    if (tag == kAttrAtrString || tag == kTagIfdAtr) {
        auto c = card();
        if (!c || !c->powered()) return Reply::error(Status::NotSupported);
        return Reply::ok(c->atr());
    }
    std::lock_guard lock(m_mutex);
    auto it = m_attributes.find(tag);
    if (it == m_attributes.end()) return Reply::error(Status::NotSupported);
    return Reply::ok(it->second);
}

Reply SimReader::setProtocol(Protocol p) {
    auto c = card();
    if (!c) return Reply::error(Status::NoCard);
    // Nothing is negotiated here: the request succeeds only if the card already speaks that
    // protocol.
    if (c->protocol() != p) return Reply::error(Status::ProtocolNotSupported);
    return Reply::ok();
}

}  // namespace zv::sim
