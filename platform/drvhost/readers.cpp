/*
 * Asks a driver host which smart-card readers it has and writes their pcscd configuration entries.
 * One short connection lists the reader links; then each link is opened on a connection of its own
 * and asked for vendor, type and unit, which make up the friendly name. Failures stay with their
 * reader as a status, so one busy or silent reader does not hide the others. Only the first
 * connection failing yields an empty result, which looks the same as a host without readers.
 */
#include "zv/drvhost/readers.h"

#include <algorithm>

#include "zv/drvhost/client.h"

namespace zv::drvhost {
namespace {

constexpr std::uint32_t kGetAttribute = 0x00310008;  // IOCTL_SMARTCARD_GET_ATTRIBUTE
constexpr std::uint32_t kVendorName = 0x00010100;    // SCARD_ATTR_VENDOR_NAME
constexpr std::uint32_t kIfdType = 0x00010101;       // SCARD_ATTR_VENDOR_IFD_TYPE
constexpr std::uint32_t kDeviceUnit = 0x7FFF0001;    // SCARD_ATTR_DEVICE_UNIT
constexpr std::uint32_t kMaxText = 256;

// The attribute id inside the ioctl input is little-endian, unlike the big-endian fields of the
// socket protocol around it.
std::vector<std::uint8_t> le32(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
}

// Sends one attribute request and waits for it. On failure status holds the reason; out is left
// alone unless a reply came. A negative status counts as failure, and that includes warnings such
// as STATUS_BUFFER_OVERFLOW, so a cut-off text is not used.
bool attribute(HostClient& c, std::uint32_t id, std::chrono::milliseconds timeout,
               std::vector<std::uint8_t>& out, std::int32_t& status) {
    const std::uint32_t rid = c.nextId();
    if (!c.sendIoctl(rid, kGetAttribute, le32(id), kMaxText)) {
        status = kStatusDeviceNotConnected;
        return false;
    }
    auto r = c.wait(rid, timeout);
    // Both a time-out and a connection that ended while waiting arrive here as no reply, and both
    // are reported as a time-out. The cancel keeps the request from staying pending in the driver.
    if (!r) {
        c.cancel(rid);
        status = kStatusIoTimeout;
        return false;
    }
    status = r->status;
    out = std::move(r->data);
    return status >= 0;
}

// An attribute text up to its NUL, with nothing in it that would end a reader.conf value.
std::string text(const std::vector<std::uint8_t>& v) {
    // Without a NUL the whole buffer is the text.
    std::string s(v.begin(), std::find(v.begin(), v.end(), 0));
    for (char& ch : s) {
        if (ch == '"' || static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    }
    return s;
}

}  // namespace

std::vector<HostReader> hostReaders(const std::string& socketPath,
                                    std::chrono::milliseconds timeout) {
    std::vector<HostReader> out;
    std::vector<std::string> links;
    {
        HostClient lister;
        if (!lister.connect(socketPath)) return out;
        links = lister.list(kSmartcardReaderClass);
    }
    for (const auto& link : links) {
        HostReader r;
        r.link = link;
        // A connection carries one open only, so each reader gets a new client, closed at the end
        // of its turn.
        HostClient c;
        if (!c.connect(socketPath)) {
            r.status = kStatusDeviceNotConnected;
        } else if ((r.status = c.open(link, 3)) >= 0) {
            std::vector<std::uint8_t> vendor, type, unit;
            // The chain stops at the first failure, leaving that status in r.status and the name
            // empty. The time-out applies to each request, so one reader can take almost three
            // times as long.
            if (attribute(c, kVendorName, timeout, vendor, r.status) &&
                attribute(c, kIfdType, timeout, type, r.status) &&
                attribute(c, kDeviceUnit, timeout, unit, r.status)) {
                // The unit number is little-endian: 02 00 00 00 gives 2. A reply shorter than four
                // bytes counts as unit 0.
                const std::uint32_t n =
                    unit.size() >= 4 ? static_cast<std::uint32_t>(unit[0] | unit[1] << 8 |
                                                                  unit[2] << 16 | unit[3] << 24)
                                     : 0;
                r.friendlyName = text(vendor) + " " + text(type) + " " + std::to_string(n);
            }
        }
        out.push_back(std::move(r));
    }
    return out;
}

// The trailing blank line lets entries be joined as they are. The name is expected from
// hostReaders, where quotes and control characters have already become spaces.
std::string readerConfEntry(const HostReader& reader, const std::string& socketPath,
                            const std::string& libPath) {
    // pcscd takes a link's '\\', '?' and '#' only inside quotes.
    return "FRIENDLYNAME \"" + reader.friendlyName + "\"\nDEVICENAME \"" + socketPath + ":" +
           reader.link + "\"\nLIBPATH " + libPath + "\n\n";
}

}  // namespace zv::drvhost
