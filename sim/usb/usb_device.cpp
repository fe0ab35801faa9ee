/*
 * Answers control requests from stored descriptors, matches IN transfers with the data queued for
 * them, and logs what happens. For an endpoint either chunks wait in m_data or reads wait in
 * m_reads, not both: submit takes the oldest chunk or parks a read, and queueIn serves the oldest
 * read or stores the chunk. One mutex guards all this state. It is released before the onOut and
 * onRequest hooks and before a transfer's done callback, so these can call back into the model.
 * After detached the model finishes new transfers as Gone.
 */
#include "zv/sim/usb_device.h"

#include <algorithm>

namespace zv::sim {

UsbDeviceModel::UsbDeviceModel(std::vector<std::uint8_t> device, std::vector<std::uint8_t> config)
    : m_device(std::move(device)), m_configuration(std::move(config)) {}

void UsbDeviceModel::setLanguages(std::vector<std::uint16_t> languages) {
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * languages.size()), 3};
    for (auto l : languages) {
        d.push_back(static_cast<std::uint8_t>(l));
        d.push_back(static_cast<std::uint8_t>(l >> 8));
    }
    std::lock_guard guard(m_mutex);
    m_strings[0] = d;
}

void UsbDeviceModel::setString(std::uint8_t index, const std::u16string& text) {
    // The length byte covers these two header bytes and two bytes for each UTF-16 unit: AB gives
    // 06 03 41 00 42 00. It has to fit one byte, so 126 units are the most. Index 0 would replace
    // the language list.
    std::vector<std::uint8_t> d{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char16_t c : text) {
        d.push_back(static_cast<std::uint8_t>(c));
        d.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    std::lock_guard guard(m_mutex);
    m_strings[index] = d;
}

// Takes the mutex itself, so it must not be called with the mutex held; submit and queueIn append
// to m_log directly where they already hold it.
void UsbDeviceModel::addLog(UsbLogEntry e) const {
    std::lock_guard guard(m_mutex);
    m_log.push_back(std::move(e));
    m_logCv.notify_all();
}

std::vector<UsbLogEntry> UsbDeviceModel::log() const {
    std::lock_guard guard(m_mutex);
    return m_log;
}

// Tests the log first and then after each wake-up; false means the limit passed. pred runs with
// the mutex held, so it may look at its argument but not call log() or pendingReads(), which would
// lock again.
bool UsbDeviceModel::waitForLog(const std::function<bool(const std::vector<UsbLogEntry>&)>& pred,
                                std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_logCv.wait_for(lock, limit, [&] { return pred(m_log); });
}

std::uint8_t UsbDeviceModel::configurationValue() const {
    std::lock_guard guard(m_mutex);
    return m_configurationValue;
}

UsbResult UsbDeviceModel::standard(const SetupPacket& s, std::vector<std::uint8_t>& data) {
    // Serves only GET_DESCRIPTOR (6) addressed to the device (0x80). The high byte of wValue is
    // the type and the low byte the index: 0x0302 asks for string 2.
    if (s.bRequest != 6 || s.bmRequestType != 0x80) return UsbResult::Stall;
    const std::uint8_t type = s.wValue >> 8, index = s.wValue & 0xFF;
    std::lock_guard guard(m_mutex);
    const std::vector<std::uint8_t>* d = nullptr;
    if (type == 1 && index == 0) d = &m_device;
    if (type == 2 && index == 0) d = &m_configuration;
    if (type == 3) {
        // A device without a language list has no string descriptors at all.
        auto it = m_strings.find(index);
        if (it != m_strings.end() && m_strings.count(0)) d = &it->second;
    }
    if (!d) return UsbResult::Stall;
    data.assign(d->begin(), d->begin() + std::min<std::size_t>(d->size(), s.wLength));
    return UsbResult::Ok;
}

UsbResult UsbDeviceModel::control(const SetupPacket& s, std::vector<std::uint8_t>& data) {
    {
        std::lock_guard guard(m_mutex);
        if (m_gone) return UsbResult::Gone;
    }
    // Bits 5 and 6 of bmRequestType tell the kind: 0x80 is standard, while 0x21 (class) and 0xC0
    // (vendor) go to the hook. The log entry is made afterwards, so it holds the answer in data.
    const UsbResult r = (s.bmRequestType & 0x60) == 0 ? standard(s, data) : onRequest(s, data);
    addLog({UsbLogEntry::Kind::Control, 0, s, data, r});
    return r;
}

UsbResult UsbDeviceModel::onRequest(const SetupPacket&, std::vector<std::uint8_t>&) {
    return UsbResult::Stall;
}

UsbResult UsbDeviceModel::onOut(std::uint8_t, const std::vector<std::uint8_t>&) {
    return UsbResult::Ok;
}

UsbResult UsbDeviceModel::setConfiguration(std::uint8_t value) {
    {
        std::lock_guard guard(m_mutex);
        if (m_gone) return UsbResult::Gone;
        m_configurationValue = value;
    }
    addLog({UsbLogEntry::Kind::SetConfiguration, value, {}, {}, UsbResult::Ok});
    return UsbResult::Ok;
}

UsbResult UsbDeviceModel::setInterface(std::uint8_t interface, std::uint8_t alternate) {
    addLog({UsbLogEntry::Kind::SetInterface, interface, {}, {alternate}, UsbResult::Ok});
    return UsbResult::Ok;
}

// Ids start at 1. Except for a parked read, done runs before this returns, so the caller does not
// have the id yet when it is called.
std::uint64_t UsbDeviceModel::submit(std::uint8_t ep, std::vector<std::uint8_t> out,
                                     std::size_t inLength, Done done) {
    std::unique_lock lock(m_mutex);
    const std::uint64_t id = ++m_nextId;
    if (m_gone || m_stalled[ep]) {
        const UsbResult r = m_gone ? UsbResult::Gone : UsbResult::Stall;
        m_log.push_back(
            {ep & 0x80 ? UsbLogEntry::Kind::In : UsbLogEntry::Kind::Out, ep, {}, out, r});
        m_logCv.notify_all();
        lock.unlock();
        done(r, {});
        return id;
    }
    if (!(ep & 0x80)) {
        lock.unlock();
        const UsbResult r = onOut(ep, out);
        addLog({UsbLogEntry::Kind::Out, ep, {}, out, r});
        done(r, {});
        return id;
    }
    auto& queue = m_data[ep];
    if (!queue.empty()) {
        auto chunk = std::move(queue.front());
        queue.pop_front();
        // A chunk of 64 bytes for a read of 16 is used up all the same: the caller gets Overrun
        // and no data, and the log keeps the whole chunk.
        const UsbResult r = chunk.size() > inLength ? UsbResult::Overrun : UsbResult::Ok;
        m_log.push_back({UsbLogEntry::Kind::In, ep, {}, chunk, r});
        m_logCv.notify_all();
        lock.unlock();
        done(r, r == UsbResult::Ok ? std::move(chunk) : std::vector<std::uint8_t>{});
        return id;
    }
    // Nothing is logged for a parked read; queueIn logs it when data comes, while stall, cancel
    // and detached end it without an entry.
    m_reads[ep].push_back({id, inLength, std::move(done)});
    m_logCv.notify_all();
    return id;
}

void UsbDeviceModel::queueIn(std::uint8_t ep, std::vector<std::uint8_t> chunk) {
    std::unique_lock lock(m_mutex);
    if (m_gone) return;
    auto& reads = m_reads[ep];
    if (reads.empty()) {
        m_data[ep].push_back(std::move(chunk));
        return;
    }
    Read r = std::move(reads.front());
    reads.pop_front();
    const UsbResult result = chunk.size() > r.length ? UsbResult::Overrun : UsbResult::Ok;
    m_log.push_back({UsbLogEntry::Kind::In, ep, {}, chunk, result});
    m_logCv.notify_all();
    lock.unlock();
    r.done(result, result == UsbResult::Ok ? std::move(chunk) : std::vector<std::uint8_t>{});
}

void UsbDeviceModel::clearIn(std::uint8_t ep) {
    std::lock_guard guard(m_mutex);
    m_data[ep].clear();
}

void UsbDeviceModel::stall(std::uint8_t ep) {
    std::deque<Read> reads;
    {
        std::lock_guard guard(m_mutex);
        m_stalled[ep] = true;
        // Flag and reads change under one lock, so no submit can park a read after the others were
        // taken and miss the stall.
        reads.swap(m_reads[ep]);
    }
    for (auto& r : reads) r.done(UsbResult::Stall, {});
}

std::size_t UsbDeviceModel::pendingReads(std::uint8_t ep) const {
    std::lock_guard guard(m_mutex);
    auto it = m_reads.find(ep);
    return it == m_reads.end() ? 0 : it->second.size();
}

void UsbDeviceModel::cancel(std::uint64_t id) {
    Done done;
    {
        std::lock_guard guard(m_mutex);
        for (auto& [ep, reads] : m_reads) {
            auto it =
                std::find_if(reads.begin(), reads.end(), [&](const Read& r) { return r.id == id; });
            if (it != reads.end()) {
                done = std::move(it->done);
                reads.erase(it);
                break;
            }
        }
    }
    // The callback is still empty if the id is unknown or its transfer has already ended. Taking
    // the read out under the lock makes sure it is finished just once.
    if (done) done(UsbResult::Cancelled, {});
}

UsbResult UsbDeviceModel::clearHalt(std::uint8_t ep) {
    {
        std::lock_guard guard(m_mutex);
        if (m_gone) return UsbResult::Gone;
        m_stalled[ep] = false;
    }
    addLog({UsbLogEntry::Kind::ClearHalt, ep, {}, {}, UsbResult::Ok});
    return UsbResult::Ok;
}

UsbResult UsbDeviceModel::resetPort() {
    addLog({UsbLogEntry::Kind::ResetPort, 0, {}, {}, UsbResult::Ok});
    return UsbResult::Ok;
}

void UsbDeviceModel::detached() {
    std::map<std::uint8_t, std::deque<Read>> reads;
    {
        std::lock_guard guard(m_mutex);
        // Nothing clears this flag again, so a detached model stays gone.
        m_gone = true;
        reads.swap(m_reads);
    }
    for (auto& [ep, list] : reads) {
        for (auto& r : list) r.done(UsbResult::Gone, {});
    }
}

std::vector<std::uint8_t> deviceDescriptorBytes(std::uint16_t vid, std::uint16_t pid,
                                                std::uint16_t rev, std::uint8_t iManufacturer,
                                                std::uint8_t iProduct, std::uint8_t iSerial) {
    // Two-byte fields go low byte first, so 0x1234 becomes 34 12. 0x10 0x01 is USB 1.10, the zeros
    // leave the class to the interfaces, and 16 is endpoint 0's packet size.
    return {18,
            1,
            0x10,
            0x01,
            0,
            0,
            0,
            16,
            static_cast<std::uint8_t>(vid),
            static_cast<std::uint8_t>(vid >> 8),
            static_cast<std::uint8_t>(pid),
            static_cast<std::uint8_t>(pid >> 8),
            static_cast<std::uint8_t>(rev),
            static_cast<std::uint8_t>(rev >> 8),
            iManufacturer,
            iProduct,
            iSerial,
            1};
}

std::vector<std::uint8_t> interfaceDescriptorBytes(std::uint8_t number, std::uint8_t endpoints,
                                                   std::uint8_t cls, std::uint8_t subClass,
                                                   std::uint8_t protocol) {
    return {9, 4, number, 0, endpoints, cls, subClass, protocol, 0};
}

std::vector<std::uint8_t> endpointDescriptorBytes(std::uint8_t address, std::uint8_t type,
                                                  std::uint16_t maxPacket, std::uint8_t interval) {
    return {7,
            5,
            address,
            type,
            static_cast<std::uint8_t>(maxPacket),
            static_cast<std::uint8_t>(maxPacket >> 8),
            interval};
}

std::vector<std::uint8_t> configurationBytes(const std::vector<std::uint8_t>& body,
                                             std::uint8_t interfaces, bool remoteWakeup) {
    // The total covers the 9-byte header and the body: one interface (9) with two endpoints (7
    // each) makes 32, stored as 20 00.
    const std::size_t total = 9 + body.size();
    // Bit 7 of the attributes is always set and 0x20 adds remote wake-up, giving 0xA0; 50 stands
    // for 100 mA in steps of 2.
    std::vector<std::uint8_t> c{9,
                                2,
                                static_cast<std::uint8_t>(total),
                                static_cast<std::uint8_t>(total >> 8),
                                interfaces,
                                1,
                                0,
                                static_cast<std::uint8_t>(0x80 | (remoteWakeup ? 0x20 : 0)),
                                50};
    c.insert(c.end(), body.begin(), body.end());
    return c;
}

}  // namespace zv::sim
