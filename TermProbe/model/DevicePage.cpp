/*
 * Lists the present devices whose hardware ids match the given patterns, as section text and as
 * tree items. RunDriverStep drives the listing: ListMatchingDevices packs one zero-ended entry per
 * match into a fixed buffer, with the property text from PropertyLines, and ListingEntries cuts
 * the buffer up again by the returned count. DeviceTree reads line ends and tabs back out of such
 * entries, so the tabs PropertyLines writes set the depth in the tree.
 */
#include "DevicePage.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "Diagnosis.h"
#include "FileVersion.h"
#include "Texts.h"
#include "zv/platform/registry.h"
#include "zv/platform/sysinfo.h"

namespace zv::termprobe {
namespace {

namespace p = zv::platform;

// The index is the problem number, so the order must not change and a new name goes at the end.
constexpr const char* kProblemNames[] = {
    "ENABLED",
    "NOT_CONFIGURED",
    "DEVLOADER_FAILED",
    "OUT_OF_MEMORY",
    "ENTRY_IS_WRONG_TYPE",
    "LACKED_ARBITRATOR",
    "BOOT_CONFIG_CONFLICT",
    "FAILED_FILTER",
    "DEVLOADER_NOT_FOUND",
    "INVALID_DATA",
    "FAILED_START",
    "LIAR",
    "NORMAL_CONFLICT",
    "NOT_VERIFIED",
    "NEED_RESTART",
    "REENUMERATION",
    "PARTIAL_LOG_CONF",
    "UNKNOWN_RESOURCE",
    "REINSTALL",
    "REGISTRY",
    "VXDLDR",
    "WILL_BE_REMOVED",
    "DISABLED",
    "DEVLOADER_NOT_READY",
    "DEVICE_NOT_THERE",
    "MOVED",
    "TOO_EARLY",
    "NO_VALID_LOG_CONF",
    "FAILED_INSTALL",
    "HARDWARE_DISABLED",
    "CANT_SHARE_IRQ",
    "FAILED_ADD",
    "DISABLED_SERVICE",
    "TRANSLATION_FAILED",
    "NO_SOFTCONFIG",
    "BIOS_TABLE",
    "IRQ_TRANSLATION_FAILED",
};
static_assert(std::size(kProblemNames) == 37);

struct PropertyRow {
    std::uint32_t spdrp;
    const char* name;
};
// The order here is the order of the lines in an entry; a property not in the table is never
// written.
constexpr PropertyRow kProperties[] = {
    {p::SPDRP_DEVICEDESC, "DEVICEDESC"},
    {p::SPDRP_HARDWAREID, "HARDWAREID"},
    {p::SPDRP_COMPATIBLEIDS, "COMPATIBLEIDS"},
    {p::SPDRP_SERVICE, "SERVICE"},
    {p::SPDRP_CLASS, "CLASS"},
    {p::SPDRP_CLASSGUID, "CLASSGUID"},
    {p::SPDRP_DRIVER, "DRIVER"},
    {p::SPDRP_CONFIGFLAGS, "CONFIGFLAGS"},
    {p::SPDRP_MFG, "MFG"},
    {p::SPDRP_FRIENDLYNAME, "FRIENDLYNAME"},
    {p::SPDRP_LOCATION_INFORMATION, "LOCATION_INFORMATION"},
    {p::SPDRP_PHYSICAL_DEVICE_OBJECT_NAME, "PHYSICAL_DEVICE_OBJECT_NAME"},
    {p::SPDRP_CAPABILITIES, "CAPABILITIES"},
    {p::SPDRP_UI_NUMBER, "UI_NUMBER"},
    {p::SPDRP_UPPERFILTERS, "UPPERFILTERS"},
    {p::SPDRP_LOWERFILTERS, "LOWERFILTER"},
};

// A property larger than this cannot be read.
constexpr std::size_t kPropertyLimit = 512;
constexpr std::size_t kListingSize = 32000;
constexpr std::size_t kTreeLineLimit = 511;

std::string zeroEnded(const std::vector<std::uint8_t>& d) {
    const auto* c = reinterpret_cast<const char*>(d.data());
    return std::string(c, strnlen(c, d.size()));
}

// Takes the service's name as its driver's file name: service "abc" leads to drivers\abc.sys below
// the system directory.
std::string serviceVersion(const std::string& service) {
    const std::string file =
        p::systemFilePath(p::systemDirectory(), "drivers\\" + service + ".sys");
    return fileVersionValue(file, 3, kVersionValueOnly);
}

}  // namespace

// Each text ends in its own written zero, and the zero the language adds to the literal is the
// empty text that ends the list. Without the last \0 the walk in ListMatchingDevices would run
// past the array.
const char kDevicePatterns[] =
    "SERENUM\\ZOR*\0USB\\VID_E7A2*\0PCMCIA\\ZORVA*\0USB\\VID_04B4&PID_8613*\0"
    "USB\\VID_0000&PID_0000*\0";

bool HardwareIdMatches(std::string_view pattern, std::string_view id) {
    if (pattern == "*") return true;
    if (pattern.size() == id.size() && strncasecmp(pattern.data(), id.data(), id.size()) == 0) {
        return true;
    }
    const auto star = pattern.find('*');
    if (star == std::string_view::npos || star == 0) return false;
    // The length test keeps the comparison inside the id. For "SERENUM\ZOR*" star is 11, so only
    // the first 11 characters are compared and "serenum\zor12" matches; whatever follows the star
    // in a pattern is ignored.
    return id.size() >= star && strncasecmp(pattern.data(), id.data(), star) == 0;
}

std::string ProblemName(std::uint32_t problem) {
    return problem < std::size(kProblemNames) ? kProblemNames[problem] : "";
}

std::string PropertyLines(const p::DeviceRecord& d) {
    std::string out;
    for (const PropertyRow& row : kProperties) {
        const auto prop = d.property(row.spdrp);
        if (!prop || prop->data.size() > kPropertyLimit) continue;
        const std::string name = row.name;
        switch (prop->type) {
            case p::REG_SZ: {
                const std::string v = zeroEnded(prop->data);
                if (!v.empty()) out += "\t" + name + "=\"" + v + "\"\r\n";
                break;
            }
            case p::REG_BINARY: {
                out += "\t" + name + "=";
                for (std::size_t i = 0; i < prop->data.size(); ++i) {
                    char hex[4];
                    std::snprintf(hex, sizeof hex, "%02X", prop->data[i]);
                    out += (i ? " " : "") + std::string(hex);
                }
                out += "\r\n";
                break;
            }
            case p::REG_DWORD: {
                // The break leaves the switch, so a value under four bytes gives no line and the
                // next property follows.
                if (prop->data.size() < 4) break;
                // The bytes are stored lowest first: 10 00 00 00 gives 0x00000010. The top byte is
                // cast before the shift to keep it out of the sign bit of an int.
                const std::uint32_t v = prop->data[0] | prop->data[1] << 8 | prop->data[2] << 16 |
                                        static_cast<std::uint32_t>(prop->data[3]) << 24;
                char text[16];
                std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(v));
                out += "\t" + name + "=" + text + "\r\n";
                break;
            }
            case p::REG_MULTI_SZ: {
                out += "\t" + name + "=";
                bool first = true;
                for (const std::string& item : p::multiTextItems(prop->data)) {
                    // Ends the list at an item that starts with a line end, which would break up
                    // the property's line. Only the loop is left, so the line is still closed.
                    if (item.front() == '\r' || item.front() == '\n') break;
                    out += (first ? "\"" : ",\"") + item + "\"";
                    first = false;
                }
                out += "\r\n";
                break;
            }
            default:
                break;
        }
        // Runs after the switch so that the version stands directly below the SERVICE line; an
        // empty version adds nothing.
        if (row.spdrp == p::SPDRP_SERVICE && prop->type == p::REG_SZ) {
            const std::string service = zeroEnded(prop->data);
            const std::string version = service.empty() ? "" : serviceVersion(service);
            if (!version.empty()) out += "\tSERVICEVERSION=" + version + "\r\n";
        }
    }
    return out;
}

int ListMatchingDevices(const char* patterns, char* buffer, std::size_t size) {
    // Cleared first, so each early return leaves an empty text and the zero behind each copied
    // entry is already there.
    if (buffer && size) std::memset(buffer, 0, size);
    const auto source = p::deviceSource();
    if (!source->bindConfigManager()) return 0;
    const auto devices = source->presentDevices();
    if (!devices) return 0;
    std::vector<std::string_view> list;
    for (const char* at = patterns; at && *at; at += std::strlen(at) + 1) list.emplace_back(at);
    int count = 0;
    std::size_t used = 0;
    for (const p::DeviceRecord& d : *devices) {
        const auto ids = d.hardwareIds();
        if (!ids) continue;
        // A device with two matching ids can give two entries, each with its own copy of the
        // property lines.
        for (const std::string& id : *ids) {
            const bool match = std::any_of(list.begin(), list.end(), [&](std::string_view pattern) {
                return HardwareIdMatches(pattern, id);
            });
            if (!match) continue;
            std::string entry = id;
            // With readable parameters the entry gets the problem and the properties: problem 10
            // adds "=FAILED_START", while 40 has no name and adds "=0x00000028". Without them a
            // device is listed by its id alone, and only when it has a problem number.
            if (d.installParamsReadable) {
                if (d.problem) {
                    const std::string name = ProblemName(*d.problem);
                    char number[16];
                    std::snprintf(number, sizeof number, "=0x%08lX",
                                  static_cast<unsigned long>(*d.problem));
                    entry += name.empty() ? number : "=" + name;
                }
                entry += "\r\n" + PropertyLines(d);
            } else if (!d.problem) {
                continue;
            }
            // Only whole entries: what does not fit is left out.
            if (!buffer || used + entry.size() + 1 > size) continue;
            // Room was tested for the entry and its zero, so 10 characters use 11 bytes. An entry
            // left out is not counted, and a later, shorter one may still fit.
            std::memcpy(buffer + used, entry.data(), entry.size());
            used += entry.size() + 1;
            ++count;
        }
    }
    return count;
}

std::vector<std::string> ListingEntries(const char* buffer, std::size_t size, int count) {
    std::vector<std::string> out;
    std::size_t at = 0;
    // The count ends the walk, not an empty text; the test on at and strnlen keep the reads within
    // size even when count is too high.
    for (int i = 0; i < count && at < size; ++i) {
        const std::size_t n = strnlen(buffer + at, size - at);
        out.emplace_back(buffer + at, n);
        at += n + 1;
    }
    return out;
}

std::vector<TreeItem> DeviceTree(const std::vector<std::string>& entries) {
    std::vector<TreeItem> items;
    int lastTop = -1;
    int lastDeep = -1;  // the item inserted last at depth 1 or 2
    for (const std::string& entry : entries) {
        std::size_t at = 0;
        while (at <= entry.size()) {
            // Cuts at CR and LF separately, so "\r\n" yields an empty piece between them, which is
            // dropped below. With no line end left, at becomes size + 1 and ends the loop.
            std::size_t end = entry.find_first_of("\r\n", at);
            if (end == std::string::npos) end = entry.size();
            const std::string line = entry.substr(at, end - at);
            at = end + 1;
            int depth = 0;
            std::string text;
            for (char c : line) {
                if (c == '\t') {
                    ++depth;
                } else {
                    text.push_back(c);
                }
            }
            if (text.empty() || depth > 2) continue;
            if (text.size() > kTreeLineLimit) text.resize(kTreeLineLimit);
            // Parents stand earlier in the list than their children: "X\r\n\tMFG=..." as first
            // entry gives X as item 0 and the MFG line with parent 0.
            if (depth == 0) {
                items.push_back({text, -1});
                lastTop = static_cast<int>(items.size()) - 1;
            } else if (depth == 1) {
                if (lastTop < 0) continue;
                items.push_back({text, lastTop});
                lastDeep = static_cast<int>(items.size()) - 1;
            } else {
                if (lastDeep < 0) continue;
                items.push_back({text, lastDeep});
                lastDeep = static_cast<int>(items.size()) - 1;
            }
        }
    }
    return items;
}

std::vector<std::string> RunDriverStep(DiagnosisManager& m) {
    std::vector<char> buffer;
    // Tries 32000 bytes, then 16000, 8000 and so on. If not even one byte can be had, the buffer
    // stays empty, nothing is listed and the step reports no device.
    for (std::size_t size = kListingSize; size > 0 && buffer.empty(); size /= 2) {
        try {
            buffer.resize(size);
        } catch (const std::bad_alloc&) {
        }
    }
    const int count = ListMatchingDevices(kDevicePatterns, buffer.data(), buffer.size());
    std::vector<std::string> entries = ListingEntries(buffer.data(), buffer.size(), count);
    for (const std::string& e : entries) m.AppendLine(kDriverPage, e);
    // The message goes into the returned entries too, so a tree made from them shows the same text
    // as the section.
    if (entries.empty()) {
        const std::string none = text(ids::NoPnpDevice);
        m.AppendLine(kDriverPage, none);
        entries.push_back(none);
    }
    return entries;
}

}  // namespace zv::termprobe
