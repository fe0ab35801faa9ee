/*
 * Sits between a driver and a USB device and writes one text line for each CCID message on the two
 * bulk endpoints, while passing the calls and data on unchanged. submit reports commands as they
 * are handed over and wraps the completion of bulk IN transfers. replyTransfer then joins the
 * transfers of a long reply, so that only its first one gives a line. m_replyLeft carries the
 * bytes still expected from one transfer to the next.
 */
#include "zv/sim/ccid_tap.h"

#include <cstdio>

namespace zv::sim {
namespace {

using zv::usbd::UsbResult;

constexpr std::size_t kHeader = 10;

// Reads four bytes from `at` on, so callers first check for a whole header.
std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 |
           static_cast<std::uint32_t>(b[at + 3]) << 24;
}

struct MessageName {
    std::uint8_t type;
    const char* name;
};
constexpr MessageName kNames[] = {
    {0x62, "PC_to_RDR_IccPowerOn"},
    {0x63, "PC_to_RDR_IccPowerOff"},
    {0x65, "PC_to_RDR_GetSlotStatus"},
    {0x6F, "PC_to_RDR_XfrBlock"},
    {0x61, "PC_to_RDR_SetParameters"},
    {0x6C, "PC_to_RDR_GetParameters"},
    {0x6D, "PC_to_RDR_ResetParameters"},
    {0x73, "PC_to_RDR_SetDataRateAndClockFrequency"},
    {0x6B, "PC_to_RDR_Escape"},
    {0x6E, "PC_to_RDR_IccClock"},
    {0x6A, "PC_to_RDR_T0APDU"},
    {0x69, "PC_to_RDR_Secure"},
    {0x71, "PC_to_RDR_Mechanical"},
    {0x72, "PC_to_RDR_Abort"},
    {0x80, "RDR_to_PC_DataBlock"},
    {0x81, "RDR_to_PC_SlotStatus"},
    {0x82, "RDR_to_PC_Parameters"},
    {0x83, "RDR_to_PC_Escape"},
    {0x84, "RDR_to_PC_DataRateAndClockFrequency"},
};

std::string typeName(std::uint8_t type) {
    for (const auto& n : kNames) {
        if (n.type == type) return n.name;
    }
    // An unlisted type is shown by its number, so 0x90 reads "message 90".
    char text[24];
    std::snprintf(text, sizeof text, "message %02X", type);
    return text;
}

// bmCommandStatus and bmICCStatus in words.
const char* commandStatus(std::uint8_t status) {
    // Each text but the first ends in a comma and a space, as the card status is printed right
    // after it: 0x41 gives "failed, card inactive" and 0x00 just "card active".
    switch (status >> 6) {
        case 0:
            return "";
        case 1:
            return "failed, ";
        case 2:
            return "time extension, ";
        default:
            return "bad status, ";
    }
}
const char* cardStatus(std::uint8_t status) {
    switch (status & 0x03) {
        case 0:
            return "card active";
        case 1:
            return "card inactive";
        case 2:
            return "no card";
        default:
            return "bad card status";
    }
}

}  // namespace

// The direction picks the layout, because only replies have a status and an error byte. The caller
// passes the start of a message, not a later piece of it.
std::string ccidMessageLine(bool toReader, const std::vector<std::uint8_t>& m) {
    const char* way = toReader ? ">" : "<";
    char text[160];
    if (m.size() < kHeader) {
        std::snprintf(text, sizeof text, "%s short message, %zu bytes", way, m.size());
        return text;
    }
    // This is the length the message declares; the transfer at hand may hold fewer bytes.
    const std::uint32_t length = le32(m, 1);
    const std::string name = typeName(m[0]);
    if (toReader) {
        std::snprintf(text, sizeof text, "%s %-24s slot %u seq %3u, %u data bytes", way,
                      name.c_str(), m[5], m[6], length);
    } else {
        std::snprintf(text, sizeof text,
                      "%s %-24s slot %u seq %3u status %02X error %02X (%s%s), %u data bytes", way,
                      name.c_str(), m[5], m[6], m[7], m[8], commandStatus(m[7]), cardStatus(m[7]),
                      length);
    }
    return text;
}

CcidTap::CcidTap(std::shared_ptr<zv::usbd::UsbDevice> device, Line line, std::uint8_t bulkOut,
                 std::uint8_t bulkIn)
    : m_device(std::move(device)), m_line(std::move(line)), m_bulkOut(bulkOut), m_bulkIn(bulkIn) {}

UsbResult CcidTap::control(const zv::usbd::SetupPacket& setup, std::vector<std::uint8_t>& data) {
    return m_device->control(setup, data);
}
UsbResult CcidTap::setConfiguration(std::uint8_t value) {
    return m_device->setConfiguration(value);
}
UsbResult CcidTap::setInterface(std::uint8_t interface, std::uint8_t alternate) {
    return m_device->setInterface(interface, alternate);
}
// The id is the one submit returned, which came from m_device, so no translation is needed.
void CcidTap::cancel(std::uint64_t id) { m_device->cancel(id); }
UsbResult CcidTap::clearHalt(std::uint8_t endpoint) { return m_device->clearHalt(endpoint); }
UsbResult CcidTap::resetPort() { return m_device->resetPort(); }
void CcidTap::detached() { m_device->detached(); }

void CcidTap::replyTransfer(const std::vector<std::uint8_t>& data) {
    {
        std::lock_guard guard(m_lock);
        // A reply of 100 data bytes is 110 bytes long. A first transfer of 64 gives the line and
        // leaves 46; the next one of 46 brings the count to 0 without a line, and the transfer
        // after that starts a new message.
        if (m_replyLeft > 0) {
            // The minimum keeps the unsigned count from wrapping when a transfer brings more than
            // was expected.
            m_replyLeft -= std::min(m_replyLeft, data.size());
            return;
        }
        // A transfer too short for a header leaves the count at 0 and is reported as a short
        // message.
        if (data.size() >= kHeader) {
            const std::size_t whole = kHeader + std::size_t{le32(data, 1)};
            m_replyLeft = whole > data.size() ? whole - data.size() : 0;
        }
    }
    // Called after the lock is released, so a slow line writer does not hold it.
    m_line(ccidMessageLine(false, data));
}

std::uint64_t CcidTap::submit(std::uint8_t endpoint, std::vector<std::uint8_t> out,
                              std::size_t inLength, Done done) {
    // Written before the device gets the transfer, so a command's line precedes that of its reply.
    if (endpoint == m_bulkOut) m_line(ccidMessageLine(true, out));
    // Other endpoints, such as interrupt and control data, need no wrapping and keep their own
    // completion.
    if (endpoint != m_bulkIn) return m_device->submit(endpoint, std::move(out), inLength, done);
    // Told before the driver gets it, so that a line is out before the answer it led to.
    return m_device->submit(endpoint, std::move(out), inLength,
                            [this, done](UsbResult r, std::vector<std::uint8_t> data) {
                                // Failed and empty transfers carry no message bytes, so they
                                // neither give a line nor change the count; the driver is told of
                                // them all the same. The lambda holds `this`, so the tap must
                                // outlive its pending transfers.
                                if (r == UsbResult::Ok && !data.empty()) replyTransfer(data);
                                done(r, std::move(data));
                            });
}

}  // namespace zv::sim
