/*
 * Simulates a USB CCID reader: it builds the descriptors from a config, takes commands on the bulk
 * OUT endpoint and queues replies on bulk IN. onOut records a message and takes the next script,
 * answer works out the reply and changes the slot, and deliver sends it at once, late, split or
 * held back. answerMessage gives a caller the reply directly, without scripts or endpoints. Slots,
 * scripts and records are shared under m_lock, which is released before bytes are queued on an
 * endpoint.
 */
#include "zv/sim/ccid_reader.h"

#include <algorithm>
#include <utility>

#include "zv/sim/ccid_keypad.h"

namespace zv::sim {
namespace {

// USB and CCID fields go low byte first: 0x0110 is stored as 10 01.
void putLe16(std::vector<std::uint8_t>& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putLe32(std::vector<std::uint8_t>& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The caller makes sure that b holds at least at + 4 bytes.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Command and reply codes of the CCID messages.
constexpr std::uint8_t kPowerOn = 0x62, kPowerOff = 0x63, kGetSlotStatus = 0x65, kXfrBlock = 0x6F,
                       kSetParameters = 0x61, kGetParameters = 0x6C, kSetRate = 0x73,
                       kEscape = 0x6B, kSecure = 0x69, kMechanical = 0x71, kAbort = 0x72;
constexpr std::uint8_t kDataBlock = 0x80, kSlotStatus = 0x81, kParameters = 0x82,
                       kEscapeReply = 0x83, kRateReply = 0x84;
// The command status fills the top two bits of the status byte and the card status the low two, so
// a failure on an empty slot reads 0x40 | 2 = 0x42.
constexpr std::uint8_t kFailed = 0x40, kTimeExtension = 0x80;
// A bad slot or length is reported as the offset of the field at fault: the length starts at byte
// 1 and the slot is byte 5.
constexpr std::uint8_t kErrAborted = 0xFF, kErrMute = 0xFE, kErrBadSlot = 5, kErrBadLength = 1,
                       kErrNotSupported = 0;

// Writes the ten-byte header, then the data. The length field counts the data alone, so 3 data
// bytes give a 13-byte message with length 3.
std::vector<std::uint8_t> reply(std::uint8_t type, std::uint8_t slot, std::uint8_t seq,
                                std::uint8_t status, std::uint8_t error, std::uint8_t chain,
                                const std::vector<std::uint8_t>& data = {}) {
    std::vector<std::uint8_t> r{type};
    putLe32(r, static_cast<std::uint32_t>(data.size()));
    r.insert(r.end(), {slot, seq, status, error, chain});
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

}  // namespace

CcidReaderConfig idTokenReaderConfig(std::uint16_t product) {
    CcidReaderConfig c;
    c.idProduct = product;
    c.features = 0x000404BA;
    c.maxMessageLength = 271;
    c.product = product == kIdTokenProductD ? u"ID token D" : u"ID token C";
    return c;
}

// The order of the pushes is the layout a driver parses, so a field moved here shifts all that
// follow it.
std::vector<std::uint8_t> ccidClassDescriptor(const CcidReaderConfig& c) {
    std::vector<std::uint8_t> d{54, 0x21};
    putLe16(d, c.bcdCCID);
    d.push_back(c.maxSlotIndex);
    d.push_back(c.voltageSupport);
    putLe32(d, c.protocols);
    putLe32(d, c.defaultClock);
    putLe32(d, c.maximumClock);
    d.push_back(static_cast<std::uint8_t>(c.clocks.size()));
    putLe32(d, c.dataRate);
    putLe32(d, c.maxDataRate);
    d.push_back(static_cast<std::uint8_t>(c.dataRates.size()));
    putLe32(d, c.maxIFSD);
    putLe32(d, c.synchProtocols);
    putLe32(d, c.mechanical);
    putLe32(d, c.features);
    putLe32(d, c.maxMessageLength);
    d.push_back(c.classGetResponse);
    d.push_back(c.classEnvelope);
    putLe16(d, c.lcdLayout);
    d.push_back(c.pinSupport);
    d.push_back(c.maxBusySlots);
    // classDescriptorLength can shorten the descriptor but not lengthen it. The first byte is then
    // set to the real size: a length of 20 gives 20 bytes that begin with 20, while 60 still gives
    // 54.
    d.resize(std::min<std::size_t>(d.size(), c.classDescriptorLength));
    if (!d.empty()) d[0] = static_cast<std::uint8_t>(d.size());
    return d;
}

std::vector<std::uint8_t> ccidConfiguration(const CcidReaderConfig& c) {
    std::vector<std::uint8_t> body;
    std::uint8_t interfaces = 1;
    std::uint8_t number = 0;
    // The other interface takes number 0 and moves the CCID one to number 1, so a driver has to
    // find it by its descriptors and not by its number.
    if (c.leadingOtherInterface) {
        auto other = interfaceDescriptorBytes(number++, 0, 0xFF);
        body.insert(body.end(), other.begin(), other.end());
        ++interfaces;
    }
    // Must agree with the list built in eps below: two bulk endpoints, the interrupt one if
    // configured, and the extra ones. With interrupt and one extra, that is 4.
    const std::uint8_t endpoints =
        static_cast<std::uint8_t>(2 + (c.interruptIn ? 1 : 0) + c.extraEndpoints.size());
    auto iface = interfaceDescriptorBytes(number, endpoints, c.interfaceClass);
    body.insert(body.end(), iface.begin(), iface.end());
    // The class descriptor belongs between the interface descriptor and its endpoints; a length of
    // 0 leaves it out.
    if (c.classDescriptorLength) {
        auto cd = ccidClassDescriptor(c);
        body.insert(body.end(), cd.begin(), cd.end());
    }
    std::vector<std::vector<std::uint8_t>> eps{
        endpointDescriptorBytes(CcidReaderModel::kBulkOut, 2, 64),
        endpointDescriptorBytes(CcidReaderModel::kBulkIn, 2, 64)};
    if (c.interruptIn)
        eps.push_back(endpointDescriptorBytes(CcidReaderModel::kInterruptIn, 3, 8, 16));
    for (const auto& e : c.extraEndpoints) eps.push_back(e);
    for (const auto& e : eps) body.insert(body.end(), e.begin(), e.end());
    return configurationBytes(body, interfaces, c.remoteWakeup);
}

// The base class is built first, while config is still whole; after the move into m_config the
// body may read only m_config. String indexes 1, 2 and 3 are announced under the same conditions
// as the strings are set below, so no index points to a missing string.
CcidReaderModel::CcidReaderModel(CcidReaderConfig config, Schedule schedule, Now now)
    : UsbDeviceModel(
          deviceDescriptorBytes(config.idVendor, config.idProduct, config.bcdDevice,
                                config.languages.empty() ? 0 : 1, config.languages.empty() ? 0 : 2,
                                config.languages.empty() || config.serial.empty() ? 0 : 3),
          ccidConfiguration(config)),
      m_config(std::move(config)),
      m_schedule(std::move(schedule)),
      m_now(std::move(now)),
      m_slots(m_config.maxSlotIndex + 1u) {
    if (!m_config.languages.empty()) {
        setLanguages(m_config.languages);
        setString(1, m_config.manufacturer);
        setString(2, m_config.product);
        if (!m_config.serial.empty()) setString(3, m_config.serial);
    }
}

// Gives the card status bits: 0 active, 1 present but unpowered, 2 no card. It takes no lock, so
// callers hold m_lock.
std::uint8_t CcidReaderModel::iccStatus(const Slot& s) const {
    if (!s.card) return 2;
    return s.powered ? 0 : 1;
}

void CcidReaderModel::send(std::vector<std::uint8_t> bytes) { queueIn(kBulkIn, std::move(bytes)); }

// Takes m_lock itself, which is why insertCard and removeCard call it only after their own guard
// is gone.
void CcidReaderModel::notifySlots(std::uint8_t changed) {
    if (!m_config.interruptIn) return;
    std::vector<std::uint8_t> msg{0x50};
    {
        std::lock_guard guard(m_lock);
        // Two bits per slot, rounded up to whole bytes: 4 slots need one byte, 5 need two.
        msg.resize(1 + (m_slots.size() * 2 + 7) / 8, 0);
        // The lower bit of each pair says that a card is present, the upper that the slot changed.
        // With two slots, a card put in slot 1 alone sets bits 2 and 3, and the message is 50 0C.
        for (std::size_t n = 0; n < m_slots.size(); ++n) {
            if (m_slots[n].card)
                msg[1 + (2 * n) / 8] |= static_cast<std::uint8_t>(1 << (2 * n % 8));
            if (n == changed)
                msg[1 + (2 * n + 1) / 8] |= static_cast<std::uint8_t>(1 << ((2 * n + 1) % 8));
        }
    }
    queueIn(kInterruptIn, std::move(msg));
}

// A new card starts unpowered, so transfers to it fail as mute until a power-on succeeds. With
// notify false the slot changes without telling the driver.
void CcidReaderModel::insertCard(std::uint8_t slot, std::shared_ptr<CcidCard> card, bool notify) {
    {
        std::lock_guard guard(m_lock);
        if (slot >= m_slots.size()) return;
        m_slots[slot].card = std::move(card);
        m_slots[slot].powered = false;
    }
    if (notify) notifySlots(slot);
}

void CcidReaderModel::removeCard(std::uint8_t slot, bool notify) {
    {
        std::lock_guard guard(m_lock);
        if (slot >= m_slots.size()) return;
        m_slots[slot].card.reset();
        m_slots[slot].powered = false;
    }
    if (notify) notifySlots(slot);
}

// Scripts are used up in order, one per bulk OUT message other than an abort.
void CcidReaderModel::script(CcidScript s) {
    std::lock_guard guard(m_lock);
    m_scripts.push_back(std::move(s));
}

// The next `count` replies are kept back by deliver and then sent together, last one first.
// Replies still held from an earlier call are dropped.
void CcidReaderModel::holdReplies(unsigned count) {
    std::lock_guard guard(m_lock);
    m_holdCount = count;
    m_held.clear();
}

void CcidReaderModel::hardwareError(std::uint8_t slot) {
    if (m_config.interruptIn) queueIn(kInterruptIn, {0x51, slot, 0, 0x01});
}

// With a keypad set, answer gives Secure messages to it and not to the card's own secure().
// keyMessages decides whether the keys pressed are notified to the driver.
void CcidReaderModel::setKeypad(std::shared_ptr<CcidKeypad> keypad, bool keyMessages) {
    std::lock_guard guard(m_lock);
    m_keypad = std::move(keypad);
    m_keyMessages = keyMessages;
}

void CcidReaderModel::vendorNotification(std::vector<std::uint8_t> message) {
    if (m_config.interruptIn) queueIn(kInterruptIn, std::move(message));
}

std::vector<CcidReaderModel::Command> CcidReaderModel::commands() const {
    std::lock_guard guard(m_lock);
    return m_commands;
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> CcidReaderModel::abortRequests() const {
    std::lock_guard guard(m_lock);
    return m_aborts;
}

std::vector<std::chrono::milliseconds> CcidReaderModel::abortRequestTimes() const {
    std::lock_guard guard(m_lock);
    return m_abortTimes;
}

// Sleeps on m_cv, which is notified after each recorded message. count is the total recorded so
// far, not a number of further messages; false means the limit passed first.
bool CcidReaderModel::waitForCommands(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_lock);
    return m_cv.wait_for(lock, limit, [&] { return m_commands.size() >= count; });
}

// The reply to one well-formed message, with the slot's state changed.
std::vector<std::uint8_t> CcidReaderModel::answer(const std::vector<std::uint8_t>& m) {
    // Needs a full header and a matching length field; both callers check this before the call.
    const std::uint8_t type = m[0], slotNo = m[5], seq = m[6];
    const std::vector<std::uint8_t> data(m.begin() + 10, m.end());
    std::lock_guard guard(m_lock);
    // Has to come before the lookup in m_slots; the status says "no card" as there is no slot to
    // ask.
    if (slotNo >= m_slots.size())
        return reply(kSlotStatus, slotNo, seq, kFailed | 2, kErrBadSlot, 0);
    Slot& s = m_slots[slotNo];
    // The card status is read when the lambda runs, so a failure reports the slot as it is at that
    // moment.
    auto failed = [&](std::uint8_t code, std::uint8_t error) {
        return reply(code, slotNo, seq, static_cast<std::uint8_t>(kFailed | iccStatus(s)), error,
                     0);
    };
    switch (type) {
        case kPowerOn: {
            if (!s.card) return failed(kDataBlock, kErrMute);
            auto atr = s.card->powerOn(m[7]);
            // An empty ATR stands for a card that did not respond.
            if (atr.empty()) return failed(kDataBlock, kErrMute);
            s.powered = true;
            return reply(kDataBlock, slotNo, seq, 0, 0, 0, atr);
        }
        case kPowerOff:
            // The card is told only if it was on, so repeated power-offs reach it once; the reply
            // is a success either way.
            if (s.card && s.powered) s.card->powerOff();
            s.powered = false;
            return reply(kSlotStatus, slotNo, seq, iccStatus(s), 0, 0);
        case kGetSlotStatus:
        case kMechanical:
            return reply(kSlotStatus, slotNo, seq, iccStatus(s), 0, 0);
        case kAbort:
            return reply(kSlotStatus, slotNo, seq, iccStatus(s), 0, 0);
        case kXfrBlock:
        case kSecure: {
            if (!s.card || !s.powered) return failed(kDataBlock, kErrMute);
            // The level parameter is low byte first: bytes 02 01 mean 0x0102.
            const std::uint16_t level = static_cast<std::uint16_t>(m[8] | (m[9] << 8));
            if (type == kSecure && m_keypad) {
                auto entry = m_keypad->enter(data, *s.card);
                // Left in members for onOut, which picks them up after this call and turns them
                // into key notifications and a delay.
                m_typedKeys = std::move(entry.keys);
                m_keypadWait = entry.waited;
                if (entry.error) return failed(kDataBlock, entry.error);
                return reply(kDataBlock, slotNo, seq, 0, 0, 0, entry.data);
            }
            auto answer = type == kSecure ? s.card->secure(data) : s.card->exchange(data, level);
            return reply(kDataBlock, slotNo, seq, 0, 0, s.card->chainParameter(), answer);
        }
        case kSetParameters:
            // Protocol 0 takes 5 bytes of parameters and protocol 1 takes 7. The error 10 is the
            // offset where those bytes start.
            if (m[7] > 1 || data.size() != (m[7] ? 7u : 5u)) return failed(kParameters, 10);
            s.protocol = m[7];
            s.protocolData = data;
            // Setting is answered like getting, with the values just stored.
            [[fallthrough]];
        case kGetParameters:
            return reply(kParameters, slotNo, seq, iccStatus(s), 0, s.protocol, s.protocolData);
        case kSetRate:
            // The data is two 4-byte values, clock and data rate, which go back unchanged as the
            // values in force.
            if (data.size() != 8) return failed(kRateReply, kErrBadLength);
            return reply(kRateReply, slotNo, seq, iccStatus(s), 0, 0, data);
        case kEscape:
            return reply(kEscapeReply, slotNo, seq, iccStatus(s), 0, 0, data);
        default:
            return failed(kSlotStatus, kErrNotSupported);
    }
}

// The work sits in a lambda that owns a copy of the script, as it may run from the scheduler after
// this call has returned. It also holds `this`, so the model must outlive what it has scheduled.
void CcidReaderModel::deliver(std::vector<std::uint8_t> r, const CcidScript& s) {
    auto out = [this, s](std::vector<std::uint8_t> bytes) {
        {
            std::lock_guard guard(m_lock);
            // Only the reply with the awaited sequence number frees the slot; a reply to another
            // command leaves it busy.
            if (bytes.size() >= 7 && m_slots.size() > bytes[5]) {
                auto& slot = m_slots[bytes[5]];
                if (slot.busySeq == bytes[6]) slot.busySeq.reset();
            }
            // With a count of 2, the first reply is stored and the call ends. The second brings
            // the list to the count, leaves bytes empty and so passes the direct send to reach the
            // loop below, which sends the second reply and then the first.
            if (m_holdCount) {
                m_held.push_back(std::move(bytes));
                if (m_held.size() < m_holdCount) return;
                m_holdCount = 0;
                bytes.clear();
            }
        }
        if (!bytes.empty()) {
            // The cut keeps the header whole and halves the data: a 30-byte reply goes out as 20
            // and 10 bytes. A reply without data is not split.
            if (s.split && bytes.size() > 10) {
                const std::size_t first = 10 + (bytes.size() - 10) / 2;
                send(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + first));
                send(std::vector<std::uint8_t>(bytes.begin() + first, bytes.end()));
            } else {
                send(std::move(bytes));
            }
            return;
        }
        std::vector<std::vector<std::uint8_t>> held;
        {
            std::lock_guard guard(m_lock);
            // Swapped out under the lock so that sending can happen without it.
            held.swap(m_held);
        }
        for (auto it = held.rbegin(); it != held.rend(); ++it) send(std::move(*it));
    };
    // Without a scheduler, a delayed reply goes out at once.
    if (s.delay.count() > 0 && m_schedule) {
        m_schedule(s.delay, [out, r] { out(r); });
    } else {
        out(std::move(r));
    }
}

// Takes no lock, so it can be called with m_lock held or not. A message under 7 bytes is recorded
// without type, slot and sequence number.
CcidReaderModel::Command CcidReaderModel::commandOf(const std::vector<std::uint8_t>& m) const {
    Command c;
    c.message = m;
    c.at = m_now ? m_now() : std::chrono::milliseconds(0);
    if (m.size() >= 7) {
        c.type = m[0];
        c.slot = m[5];
        c.seq = m[6];
    }
    return c;
}

// For a transport other than USB: the reply is returned, not queued, and scripts, holds and delays
// do not apply.
std::vector<std::uint8_t> CcidReaderModel::answerMessage(const std::vector<std::uint8_t>& m) {
    {
        std::lock_guard guard(m_lock);
        m_commands.push_back(commandOf(m));
        m_cv.notify_all();
    }
    // The size is tested first, since le32 would read past the end of a shorter message.
    if (m.size() < 10 || le32(m, 1) != m.size() - 10) {
        const std::uint8_t slot = m.size() > 5 ? m[5] : 0, seq = m.size() > 6 ? m[6] : 0;
        return reply(kSlotStatus, slot, seq, kFailed | 1, kErrBadLength, 0);
    }
    return answer(m);
}

// The steps run in a fixed order: record, script overrides, length check, abort, time extensions,
// busy mark, answer, delivery. UsbResult::Ok means only that the transfer was taken; failures of
// the command travel in the reply.
UsbResult CcidReaderModel::onOut(std::uint8_t ep, const std::vector<std::uint8_t>& m) {
    if (ep != kBulkOut) return UsbResult::Stall;
    CcidScript s;
    const Command c = commandOf(m);
    {
        std::lock_guard guard(m_lock);
        m_commands.push_back(c);
        m_cv.notify_all();
        // The abort message is the reader's own business: no script applies to it.
        if (!(m.size() >= 1 && m[0] == kAbort) && !m_scripts.empty()) {
            s = std::move(m_scripts.front());
            m_scripts.pop_front();
        }
    }
    // A scripted stall or raw reply ends the handling here: the command is recorded but neither
    // slot nor card sees it.
    if (s.stall) {
        stall(kBulkIn);
        return UsbResult::Ok;
    }
    if (s.raw) {
        send(*s.raw);
        return UsbResult::Ok;
    }
    if (m.size() < 10 || le32(m, 1) != m.size() - 10) {
        const std::uint8_t slot = m.size() > 5 ? m[5] : 0, seq = m.size() > 6 ? m[6] : 0;
        deliver(reply(kSlotStatus, slot, seq, kFailed | 1, kErrBadLength, 0), s);
        return UsbResult::Ok;
    }
    if (m[0] == kAbort) {
        // The aborted command ends first with CMD_ABORTED, then the abort itself is answered.
        std::optional<std::uint8_t> busy;
        bool silent = false;
        std::uint8_t busyType = 0;
        {
            std::lock_guard guard(m_lock);
            if (m[5] < m_slots.size()) {
                busy = m_slots[m[5]].busySeq;
                busyType = m_slots[m[5]].busyType;
                silent = m_slots[m[5]].busySilentAfterAbort;
                // Cleared before anything is sent, so that a delayed answer still waiting in the
                // scheduler finds the slot no longer busy and drops itself.
                m_slots[m[5]].busySeq.reset();
            }
        }
        // Neither the aborted command nor the abort gets a reply, which leaves the driver to its
        // own time-out.
        if (silent) return UsbResult::Ok;
        if (busy) {
            // The closing message has the reply type the aborted command would have had, as the
            // driver is waiting for that one.
            const std::uint8_t code = busyType == kSetParameters || busyType == kGetParameters
                                          ? kParameters
                                      : busyType == kEscape ? kEscapeReply
                                                            : kDataBlock;
            send(reply(code, m[5], *busy, kFailed | 0, kErrAborted, 0));
        }
        send(answer(m));
        return UsbResult::Ok;
    }
    // Each extension repeats the command's slot and sequence number and carries the multiplier in
    // the error byte. They go out before the answer is even worked out.
    for (unsigned i = 0; i < s.timeExtensions; ++i) {
        std::uint8_t icc;
        {
            std::lock_guard guard(m_lock);
            icc = m[5] < m_slots.size() ? iccStatus(m_slots[m[5]]) : 2;
        }
        send(reply(m[0] == kSetParameters || m[0] == kGetParameters ? kParameters : kDataBlock,
                   m[5], m[6], static_cast<std::uint8_t>(kTimeExtension | icc),
                   s.extensionMultiplier, 0));
    }
    // Marked before the answer is made, so that an abort arriving in the meantime finds which
    // command to end.
    if (s.silent || s.delay.count() > 0) {
        std::lock_guard guard(m_lock);
        if (m[5] < m_slots.size()) {
            m_slots[m[5]].busySeq = m[6];
            m_slots[m[5]].busyType = m[0];
            m_slots[m[5]].busySilentAfterAbort = s.silentAfterAbort;
        }
    }
    // Returns before answer, so the card does not get the command and the slot stays marked busy.
    if (s.silent) return UsbResult::Ok;
    auto r = answer(m);
    std::vector<std::uint8_t> keys;
    std::chrono::milliseconds waited{0};
    {
        std::lock_guard guard(m_lock);
        if (m_keyMessages) keys = m_typedKeys;
        m_typedKeys.clear();
        // Read and reset in one step, so that one entry's wait cannot delay the next command.
        waited = std::exchange(m_keypadWait, std::chrono::milliseconds(0));
        // The longer wait counts: a script delay of 1 s under a key wait of 30 s becomes 30 s.
        // Without a scheduler nothing can wait, and the answer follows at once.
        if (waited > s.delay && m_schedule && m[5] < m_slots.size()) {
            // The entry waits out its time-out; an abort may end it first.
            s.delay = waited;
            m_slots[m[5]].busySeq = m[6];
            m_slots[m[5]].busyType = m[0];
            m_slots[m[5]].busySilentAfterAbort = false;
        }
    }
    // Queued before any delay starts, so the driver sees the keys while the answer is still
    // pending.
    if (m_config.interruptIn) {
        for (std::uint8_t k : keys) queueIn(kInterruptIn, {0xA0, k});
    }
    if (s.error || s.data) {
        // Drops the real data but keeps type, slot and sequence number, so the reply still matches
        // its command. A scripted error also keeps the card bits: status 0x01 becomes 0x41.
        r.resize(10);
        if (s.error) {
            r[7] = static_cast<std::uint8_t>(kFailed | (r[7] & 0x03));
            r[8] = *s.error;
        }
        if (s.data) r.insert(r.end(), s.data->begin(), s.data->end());
        // The length field has to follow the replaced data, or the driver would wait for bytes
        // that do not come.
        const auto n = static_cast<std::uint32_t>(r.size() - 10);
        for (int i = 0; i < 4; ++i) r[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }
    if (s.delay.count() > 0) {
        // A delayed answer that an abort already ended is not sent any more.
        const std::uint8_t slot = m[5], seq = m[6];
        auto schedule = m_schedule;
        if (schedule) {
            schedule(s.delay, [this, r, slot, seq, s] {
                bool still;
                {
                    std::lock_guard guard(m_lock);
                    // The number differs once an abort has cleared it or a later command has
                    // marked the slot.
                    still = slot < m_slots.size() && m_slots[slot].busySeq == seq;
                }
                CcidScript now = s;
                // With the delay left in, deliver would schedule the answer a second time; split
                // and hold still apply.
                now.delay = std::chrono::milliseconds(0);
                if (still) deliver(r, now);
            });
            return UsbResult::Ok;
        }
    }
    deliver(std::move(r), s);
    return UsbResult::Ok;
}

// Serves class requests only; the mask picks out the type bits of bmRequestType.
UsbResult CcidReaderModel::onRequest(const SetupPacket& s, std::vector<std::uint8_t>& data) {
    if ((s.bmRequestType & 0x60) != 0x20) return UsbResult::Stall;
    switch (s.bRequest) {
        case 1: {  // ABORT
            if (!m_config.abortSupported) return UsbResult::Stall;
            std::lock_guard guard(m_lock);
            // The low byte is the slot and the high byte the sequence number: 0x0502 is slot 2,
            // sequence 5. The request is only recorded; the slot is freed by the abort message on
            // bulk OUT.
            m_aborts.emplace_back(static_cast<std::uint8_t>(s.wValue & 0xFF),
                                  static_cast<std::uint8_t>(s.wValue >> 8));
            m_abortTimes.push_back(m_now ? m_now() : std::chrono::milliseconds(0));
            return UsbResult::Ok;
        }
        case 2:    // GET_CLOCK_FREQUENCIES
        case 3: {  // GET_DATA_RATES
            const auto& list = s.bRequest == 2 ? m_config.clocks : m_config.dataRates;
            data.clear();
            for (auto v : list) putLe32(data, v);
            // The host's wLength caps the list: three 4-byte rates asked for with length 8 give
            // the first two.
            data.resize(std::min<std::size_t>(data.size(), s.wLength));
            return UsbResult::Ok;
        }
        default:
            return UsbResult::Stall;
    }
}

}  // namespace zv::sim
