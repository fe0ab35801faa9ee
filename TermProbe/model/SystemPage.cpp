/*
 * Turns what the platform layer reports about the machine into text lines and appends them to the
 * system section of the DiagnosisManager. CollectSystemPage drives the run and fixes the report's
 * order: version, folders, processor, drives, file versions, then WMI through CollectWmi. The text
 * builders between them keep no state and take their input as arguments or read it from the
 * platform, so the version, hardware and value texts can be tried with made-up records. Two texts
 * also go back to the caller for the page's own controls. A source that fails leaves its lines out
 * or puts an error line in their place, and the collection goes on.
 */
#include "SystemPage.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "Diagnosis.h"
#include "FileVersion.h"
#include "Texts.h"
#include "zv/platform/registry.h"
#include "zv/platform/strings.h"

namespace zv::termprobe {
namespace {

namespace p = zv::platform;
namespace w = zv::platform::wmi;

// The arguments go straight to snprintf, so each must match its conversion exactly; callers cast
// wherever the width could differ.
template <class... A>
std::string format(const char* f, A... a) {
    // The result is cut at 511 characters. Texts of open length, such as paths, WMI strings and
    // service packs, are therefore joined with + and only numbers and short pieces pass through
    // here.
    char buffer[512];
    std::snprintf(buffer, sizeof buffer, f, a...);
    return buffer;
}

// One suite value and its sentence; the mask is compared as a whole, not bit by bit.
struct SuiteRow {
    std::uint16_t mask;
    const char* text;
};
// Since the match is exact, the order of the rows does not matter, but two rows must not share a
// mask, or the later one would be unreachable.
constexpr SuiteRow kSuites[] = {
    {0x4, "Microsoft BackOffice components are installed."},
    {0x400, "Windows Server 2003, Web Edition is installed."},
    {0x4000, "Windows Server 2003, Compute Cluster Edition is installed."},
    {0x80,
     "Windows Server 2008 Datacenter, Windows Server 2003, Datacenter Edition, or Windows 2000 "
     "Datacenter Server is installed."},
    {0x2,
     "Windows Server 2008 Enterprise, Windows Server 2003, Enterprise Edition, or Windows 2000 "
     "Advanced Server is installed."},
    {0x40, "Windows XP Embedded is installed."},
    {0x200,
     "Windows Vista Home Premium, Windows Vista Home Basic, or Windows XP Home Edition is "
     "installed."},
    {0x100,
     "Remote Desktop is supported (interactive session). This value is set unless application "
     "server mode."},
    {0x1,
     "Microsoft Small Business Server was once installed, but may have been upgraded to another "
     "version of Windows."},
    {0x20, "Microsoft Small Business Server (restrictive client license in force)."},
    {0x2000, "Windows Storage Server 2003 R2 or Windows Storage Server 2003is installed."},
    {0x10,
     "Terminal Services. If VER_SUITE_TERMINAL is set but VER_SUITE_SINGLEUSERTS is not set, "
     "system in application server mode."},
    {0x8000, "Windows Home Server"},
};

// Indexed by the drive type number. The null entries at 0 and 1 mark types that get no line, so
// DriveLines must test the entry before using it.
constexpr const char* kDriveTypeNames[] = {nullptr,        nullptr,        "DRIVE_REMOVABLE",
                                           "DRIVE_FIXED",  "DRIVE_REMOTE", "DRIVE_CDROM",
                                           "DRIVE_RAMDISK"};

// Gives the ProductOptions value that tells workstation from server when the extended version
// record is not available. A missing key, a missing value or a value that is not a string all give
// "", which WindowsVersionText takes as no edition word.
std::string productTypeFromRegistry() {
    p::HKEY key{};
    if (p::regOpenKey(p::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                      p::KEY_READ, &key) != p::ERROR_SUCCESS) {
        return {};
    }
    char value[80] = {};
    // One byte less than the buffer is offered, so the zero at the end survives even when the
    // stored string has no terminator.
    std::uint32_t size = sizeof value - 1;
    std::uint32_t type = 0;
    std::string text;
    if (p::regQueryValue(key, "ProductType", &type, reinterpret_cast<std::uint8_t*>(value),
                         &size) == p::ERROR_SUCCESS &&
        (type == p::REG_SZ || type == p::REG_EXPAND_SZ)) {
        // The length comes from the first zero byte and not from size, which may count the
        // terminator as well.
        text.assign(value, strnlen(value, sizeof value));
    }
    // Reached on success and failure of the query alike, so the opened key is released on both
    // ways.
    p::regCloseKey(key);
    return text;
}

// A single result code and its name, for the codes too scattered to be indexed.
struct ResultName {
    std::uint32_t code;
    const char* name;
};
// Success codes, searched one by one; the failure codes form an unbroken run and are indexed in
// the next table.
constexpr ResultName kResultNames[] = {
    {0, "WBEM_NO_ERROR"},
    {1, "WBEM_S_FALSE"},
    {0x40001, "WBEM_S_ALREADY_EXISTS"},
    {0x40002, "WBEM_S_RESET_TO_DEFAULT"},
    {0x40003, "WBEM_S_DIFFERENT"},
    {0x40005, "WBEM_S_NO_MORE_DATA"},
};
// WBEM_E_FAILED (0x80041001) on, in the order of the published WBEMSTATUS values.
constexpr const char* kErrorNames[] = {
    "WBEM_E_FAILED",
    "WBEM_E_NOT_FOUND",
    "WBEM_E_ACCESS_DENIED",
    "WBEM_E_PROVIDER_FAILURE",
    "WBEM_E_TYPE_MISMATCH",
    "WBEM_E_OUT_OF_MEMORY",
    "WBEM_E_INVALID_CONTEXT",
    "WBEM_E_INVALID_PARAMETER",
    "WBEM_E_NOT_AVAILABLE",
    "WBEM_E_CRITICAL_ERROR",
    "WBEM_E_INVALID_STREAM",
    "WBEM_E_NOT_SUPPORTED",
    "WBEM_E_INVALID_SUPERCLASS",
    "WBEM_E_INVALID_NAMESPACE",
    "WBEM_E_INVALID_OBJECT",
    "WBEM_E_INVALID_CLASS",
    "WBEM_E_PROVIDER_NOT_FOUND",
    "WBEM_E_INVALID_PROVIDER_REGISTRATION",
    "WBEM_E_PROVIDER_LOAD_FAILURE",
    "WBEM_E_INITIALIZATION_FAILURE",
    "WBEM_E_TRANSPORT_FAILURE",
    "WBEM_E_INVALID_OPERATION",
    "WBEM_E_INVALID_QUERY",
    "WBEM_E_INVALID_QUERY_TYPE",
    "WBEM_E_ALREADY_EXISTS",
    "WBEM_E_OVERRIDE_NOT_ALLOWED",
    "WBEM_E_PROPAGATED_QUALIFIER",
    "WBEM_E_PROPAGATED_PROPERTY",
    "WBEM_E_UNEXPECTED",
    "WBEM_E_ILLEGAL_OPERATION",
    "WBEM_E_CANNOT_BE_KEY",
    "WBEM_E_INCOMPLETE_CLASS",
    "WBEM_E_INVALID_SYNTAX",
    "WBEM_E_NONDECORATED_OBJECT",
    "WBEM_E_READ_ONLY",
    "WBEM_E_PROVIDER_NOT_CAPABLE",
    "WBEM_E_CLASS_HAS_CHILDREN",
    "WBEM_E_CLASS_HAS_INSTANCES",
    "WBEM_E_QUERY_NOT_IMPLEMENTED",
    "WBEM_E_ILLEGAL_NULL",
    "WBEM_E_INVALID_QUALIFIER_TYPE",
    "WBEM_E_INVALID_PROPERTY_TYPE",
    "WBEM_E_VALUE_OUT_OF_RANGE",
    "WBEM_E_CANNOT_BE_SINGLETON",
};
// WmiResultName indexes the table with code - 0x80041001 up to 0x8004102C, which is 0x2C (44)
// entries. Adding or dropping a name without changing that range would stop the build here instead
// of reading past the end.
static_assert(std::size(kErrorNames) == 0x2C);

// The system's message texts for the codes a locator's creation gives.
struct MessageText {
    // The HRESULT as unsigned, so that it compares directly with the hexadecimal constants below.
    std::uint32_t code;
    const char* de;
    const char* en;
};
// The texts carry their own line end, unlike the hexadecimal digits that stand in for a code not
// listed here.
constexpr MessageText kMessages[] = {
    {0x80040154, "Klasse nicht registriert\r\n", "Class not registered\r\n"},
    {0x80070005, "Zugriff verweigert\r\n", "Access is denied.\r\n"},
    {0x8007000E, "Nicht genügend Speicher verfügbar, um diesen Vorgang abzuschließen.\r\n",
     "Not enough memory resources are available to complete this operation.\r\n"},
    {0x800401F0, "CoInitialize wurde nicht aufgerufen.\r\n",
     "CoInitialize has not been called.\r\n"},
};

// Picks the text in the language current at the time of the call. An unlisted code gives nullopt,
// so the caller can tell "no text" from an empty one and write the number instead.
std::optional<std::string> systemMessageText(std::uint32_t code) {
    for (const MessageText& m : kMessages) {
        if (m.code == code) return p::currentLanguage() == p::Language::German ? m.de : m.en;
    }
    return std::nullopt;
}

// Compared without regard to case against each service's Name; the other services are left out of
// the report.
constexpr const char* kServicesOfInterest[] = {"SCardSvr", "SCardDrv",
                                               "ZORVA Vault Shield Control1", "Zorva_TPDI"};
// Written in this order behind the service name; a property the object lacks is skipped.
constexpr const char* kServiceProperties[] = {"StartMode", "Started", "PathName"};
// Each class gets its own query and heading, in this order.
constexpr const char* kDeviceClasses[] = {"Win32_USBController", "Win32_PnPEntity",
                                          "Win32_PCMCIAController", "Win32_MotherboardDevice",
                                          "Win32_SerialPort"};

// The lambda takes unsigned char because toupper is undefined for negative values, which a plain
// char holding a non-ASCII byte can have.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The error line of a query; false when even that append failed.
bool appendQueryError(DiagnosisManager& m, const std::string& query, w::HRESULT r) {
    // A return of 1 from AppendLine counts as success; anything else makes the caller show its
    // message box.
    return m.AppendLine(kSystemPage,
                        "Error on ExecQuery <" + query + "> -> " + WmiResultName(r) + "\r\n") == 1;
}

}  // namespace

// Names are relative to the folder being searched, so the "drivers\\" entries reach its subfolder.
// The same driver is listed with and without it because it may lie in either place. The array size
// is repeated in the header's declaration and both must change together.
const char* const kSystemFileList[41] = {
    "scarddlg.dll",
    "scardssp.dll",
    "scardsvr.exe",
    "winscard.dll",
    "drivers\\smclib.sys",
    "smclib.sys",
    "smclib.vxd",
    "zorveda.vxd",
    "zorvedap.vxd",
    "zorveda.sys",
    "drivers\\zorveda.sys",
    "zorva_q7.sys",
    "drivers\\zorva_q7.sys",
    "zorusb.sys",
    "drivers\\zorusb.sys",
    "zorusb2k.sys",
    "drivers\\zorusb2k.sys",
    "zorvdusb.sys",
    "drivers\\zorvdusb.sys",
    "zorq7usb.sys",
    "drivers\\zorq7usb.sys",
    "zorvd2zav.sys",
    "drivers\\zorvd2zav.sys",
    "zorvaccid.sys",
    "drivers\\zorvaccid.sys",
    "vaskccid.sys",
    "drivers\\vaskccid.sys",
    "r5_tevo.sys",
    "drivers\\r5_tevo.sys",
    "zvlscryp.sys",
    "drivers\\zvlscryp.sys",
    "usbccid.sys",
    "drivers\\usbccid.sys",
    "gina.dll",
    "plakora.dll",
    "zor2kgina.dll",
    "zorntgina.dll",
    "zornotify.dll",
    "nexpeerd.exe",
    "nexhostd.exe",
    "subauth.dll",
};

// A mask with several bits set matches no row: 0x100 gives the Remote Desktop sentence, while
// 0x300 gives "". WindowsVersionText therefore prints the number beside the description.
std::string SuiteMaskDescription(std::uint16_t mask) {
    for (const SuiteRow& r : kSuites) {
        if (r.mask == mask) return r.text;
    }
    return {};
}

// Works in three steps for the NT family: system name from major and minor version, edition word,
// then service pack, build and suite mask. The 9x family and Win32s return early with just the
// name. An unknown platform, or a 9x record whose major version is not 4, gives "".
std::string WindowsVersionText(const p::OsVersionInfo& v, bool extended,
                               const std::function<std::string()>& productType) {
    std::string text;
    // The release letter of Windows 95 and 98 stands at index 1, behind a leading blank, as in "
    // B". The size test keeps a shorter string from being read past its end.
    const char second = v.csdVersion.size() > 1 ? v.csdVersion[1] : '\0';
    switch (v.platformId) {
        case p::VER_PLATFORM_WIN32s:
            return "Microsoft Win32s ";
        case p::VER_PLATFORM_WIN32_WINDOWS:
            if (v.majorVersion != 4) return {};
            if (v.minorVersion == 0) {
                text = "Microsoft Windows 95 ";
                if (second == 'C' || second == 'B') text += "OSR2 ";
            } else if (v.minorVersion == 10) {
                text = "Microsoft Windows 98 ";
                if (second == 'A') text += "SE ";
            } else if (v.minorVersion == 90) {
                text = "Microsoft Windows Me ";
            }
            return text;
        case p::VER_PLATFORM_WIN32_NT:
            break;
        default:
            return {};
    }
    // The name is chosen from the version number alone, so client and server systems sharing a
    // number share a name. A pair without a branch is written as numbers, for example 6.1 as
    // "MajorVersion=6, MinorVersion=1".
    if (v.majorVersion <= 4) {
        text = "Microsoft Windows NT ";
    } else if (v.majorVersion == 5 && v.minorVersion == 0) {
        text = "Microsoft Windows 2000 ";
    } else if (v.majorVersion == 5 && v.minorVersion == 1) {
        text = "Microsoft Windows XP ";
    } else if (v.majorVersion == 5 && v.minorVersion == 2) {
        text = "Windows Server 2003 ";
    } else if (v.majorVersion == 6 && v.minorVersion == 0) {
        text = "Windows Vista / Windows Server 2008 ";
    } else {
        text = format("MajorVersion=%ld, MinorVersion=%ld", static_cast<long>(v.majorVersion),
                      static_cast<long>(v.minorVersion));
    }
    // Product type and suite mask are used only when the extended record was read; otherwise the
    // registry value decides the edition.
    if (extended) {
        if (v.productType == p::VER_NT_WORKSTATION) {
            text += (v.suiteMask & 0x200) ? "Personal " : "Professional ";
        } else if (v.productType == p::VER_NT_SERVER) {
            // The 0x80 bit is tested before 0x2, so a mask with both, 0x82, reads "DataCenter
            // Server ".
            text += (v.suiteMask & 0x80)  ? "DataCenter Server "
                    : (v.suiteMask & 0x2) ? "Advanced Server "
                                          : "Server ";
        }
    } else {
        // An empty function is allowed and counts as an empty value. It is called only on this
        // branch, so the registry is not read when the extended record was there.
        const std::string type = productType ? productType() : std::string();
        if (strcasecmp(type.c_str(), "WINNT") == 0) {
            text += "Professional ";
        } else if (strcasecmp(type.c_str(), "LANMANNT") == 0) {
            text += "Server ";
        } else if (strcasecmp(type.c_str(), "SERVERNT") == 0) {
            text += "Advanced Server ";
        } else if (!type.empty()) {
            // A value that is not known goes into the report as it is, so support still sees it.
            text += type + " ";
        }
    }
    // Only the low 16 bits are kept as the build number.
    const int build = static_cast<int>(v.buildNumber & 0xFFFF);
    // From version 5 on, the name already tells the version: "Service Pack 3 (Build 2600)". Up to
    // 4 the number is added: "version 4.0 Service Pack 6 (Build 1381)".
    if (v.majorVersion > 4) {
        text += v.csdVersion + format(" (Build %d)", build);
    } else {
        text += format("version %d.%d ", static_cast<int>(v.majorVersion),
                       static_cast<int>(v.minorVersion)) +
                v.csdVersion + format(" (Build %d)", build);
    }
    text += "\r\nwSuiteMask = " + SuiteMaskDescription(v.suiteMask) +
            format(" (0x%lx)", static_cast<unsigned long>(v.suiteMask));
    return text;
}

// Tries the extended record first and the plain one after that; the flag handed on must say which
// one filled v, since it decides which fields are trusted. When both calls fail the text is empty.
std::string WindowsVersionText() {
    p::OsVersionInfo v;
    if (p::getVersionEx(true, &v)) return WindowsVersionText(v, true, productTypeFromRegistry);
    if (p::getVersionEx(false, &v)) return WindowsVersionText(v, false, productTypeFromRegistry);
    return {};
}

// Split into several format calls that are joined, so each stays far below the buffer's limit. The
// casts give the addresses and the mask the widths that %lx and %llu expect.
std::string HardwareText(const p::SystemInfo& s) {
    return "Hardware information:\r\n" +
           format("\tOEM ID: %u\r\n\tNumber of Processors: %u\r\n", s.oemId, s.numberOfProcessors) +
           format("\tPage size: %u\r\n\tProcessor Type: %u\r\n", s.pageSize, s.processorType) +
           format("\tMinimum app address: %lx\r\n\tMaximum app address: %lx\r\n",
                  static_cast<unsigned long>(s.minimumApplicationAddress),
                  static_cast<unsigned long>(s.maximumApplicationAddress)) +
           format("\tActive processor mask: %llu\r\n",
                  static_cast<unsigned long long>(s.activeProcessorMask));
}

// Asks for the type of every letter's root. Type 3 for C gives "drive C:\=DRIVE_FIXED"; types 0
// and 1 and numbers beyond the table give no line, so the result may be empty.
std::vector<std::string> DriveLines() {
    std::vector<std::string> lines;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const std::string root = format("%c:\\", letter);
        const std::uint32_t type = p::driveType(root);
        if (type < std::size(kDriveTypeNames) && kDriveTypeNames[type]) {
            lines.push_back("drive " + root + "=" + kDriveTypeNames[type]);
        }
    }
    return lines;
}

// Success codes are searched, the failure range is indexed: 0x80041003 gives index 2,
// "WBEM_E_ACCESS_DENIED". A code in neither place, such as 0x80070005, comes out as "80070005".
std::string WmiResultName(w::HRESULT result) {
    const auto code = static_cast<std::uint32_t>(result);
    for (const ResultName& r : kResultNames) {
        if (r.code == code) return r.name;
    }
    if (code >= 0x80041001 && code <= 0x8004102C) return kErrorNames[code - 0x80041001];
    return format("%x", code);
}

std::string WmiValueText(const w::Variant& v) {
    // Tested before the switch because the array flag is combined with the element type; an array
    // would otherwise match no case and read "<conversion error>".
    if (v.vt & w::VT_ARRAY) return {};
    switch (v.vt) {
        case w::VT_NULL:
            return "<null>";
        case w::VT_I2:
        case w::VT_I4:
            // The same 32 bits signed and unsigned: -1 becomes "-1 (0xFFFFFFFF)".
            return format("%d (0x%X)", static_cast<int>(v.integer),
                          static_cast<unsigned>(v.integer));
        case w::VT_R4:
        case w::VT_R8:
            return format("%10.4f", v.real);
        case w::VT_BSTR:
            // Joined instead of formatted, so a long string is not cut.
            return "\"" + v.text + "\"";
        case w::VT_BOOL:
            return v.boolean ? "TRUE" : "FALSE";
        case w::VT_UI1: {
            const int b = static_cast<int>(v.integer & 0xFF);
            // Codes below 32 are control characters that would disturb the report, so they appear
            // as numbers: 10 gives "10 (0xA)", while 65 gives "'A' (65, 0x41)".
            return b < 32 ? format("%d (0x%X)", b, b) : format("'%c' (%d, 0x%X)", b, b, b);
        }
        case w::VT_DISPATCH:
        case w::VT_UNKNOWN:
            return {};
        default:
            return "<conversion error>";
    }
}

// Needs the locator, then the connection, and stops with "" if either is missing. After that the
// queries are independent: one that fails leaves its error line and the next still runs.
std::string CollectWmi(
    DiagnosisManager& m,
    const std::function<void(const std::string& text, const std::string& caption)>& showError) {
    std::unique_ptr<w::Locator> locator;
    // Negative results are failures. The pointer is tested as well, since it is dereferenced
    // below.
    if (const w::HRESULT r = w::createLocator(&locator); r < 0 || !locator) {
        m.AppendText(kSystemPage, "ConnectServer: ");
        m.AppendLine(kSystemPage, systemMessageText(static_cast<std::uint32_t>(r))
                                      .value_or(format("%lx", static_cast<unsigned long>(
                                                                  static_cast<std::uint32_t>(r)))));
        return {};
    }
    // A failed connection ends the WMI part without a line of its own.
    std::unique_ptr<w::Services> services;
    if (locator->connectServer("\\\\.\\root\\cimv2", &services) < 0 || !services) return {};

    // Called when the error line of a query could not be stored either, so the message box is the
    // last way to tell the user. showError may be empty.
    const auto failedAppend = [&] {
        if (showError) showError("Could not add string information to DiagnosisManager", "Error");
    };
    std::string servicesText;
    const std::string serviceQuery = "select * from Win32_Service";
    std::vector<w::Object> objects;
    if (const w::HRESULT r = services->execQuery("WQL", serviceQuery, &objects); r < 0) {
        if (!appendQueryError(m, serviceQuery, r)) failedAppend();
    } else {
        for (const w::Object& o : objects) {
            const auto name = o.get("Name");
            // An object without a string name cannot be compared and is passed over.
            if (!name || name->vt != w::VT_BSTR) continue;
            const bool wanted =
                std::any_of(std::begin(kServicesOfInterest), std::end(kServicesOfInterest),
                            [&](const char* s) { return upper(s) == upper(name->text); });
            if (!wanted) continue;
            // One line per service, built like: SCardSvr:StartMode="Auto"; Started=TRUE;
            // PathName="...";
            servicesText += name->text + ":";
            for (const char* property : kServiceProperties) {
                if (const auto v = o.get(property)) {
                    servicesText += std::string(property) + "=" + WmiValueText(*v) + "; ";
                }
            }
            servicesText += "\r\n";
        }
        // Appended even when no service matched. The same text is returned for the page's services
        // edit.
        m.AppendLine(kSystemPage, servicesText);
    }

    for (const char* cls : kDeviceClasses) {
        // The heading goes in before the query, so an error line or an empty result can be matched
        // to its class.
        m.AppendLine(kSystemPage, cls);
        const std::string query = std::string("select * from ") + cls;
        // The vector is shared by all queries; clearing it keeps objects of the previous class out
        // of this one.
        objects.clear();
        if (const w::HRESULT r = services->execQuery("WQL", query, &objects); r < 0) {
            if (!appendQueryError(m, query, r)) failedAppend();
            continue;
        }
        std::string collected;
        for (const w::Object& o : objects) {
            const auto description = o.get("Description");
            // A missing or non-string description leaves just the colon, so each device still has
            // its line.
            collected +=
                (description && description->vt == w::VT_BSTR ? description->text : "") + ":";
            if (const auto v = o.get("DeviceID"))
                collected += "DeviceID=" + WmiValueText(*v) + "; ";
            collected += "\r\n";
        }
        if (!collected.empty()) m.AppendLine(kSystemPage, collected);
    }
    return servicesText;
}

// The order of the appends is the order in the report. WMI comes last, so everything else is
// already stored when its queries run.
SystemPageTexts CollectSystemPage(
    DiagnosisManager& m,
    const std::function<void(const std::string& text, const std::string& caption)>& showError) {
    SystemPageTexts texts;
    const std::string version = WindowsVersionText();
    const std::string windows = p::windowsDirectory();
    const std::string system = p::systemDirectory();
    m.AppendLine(kSystemPage, "WindowsVersion=" + version);
    // The page shows version and both folders as one text, while the report receives them as three
    // separate lines.
    texts.versionGroup = "WindowsVersion=" + version + "\r\nWindowsDirectory=" + windows +
                         "\r\nSystemDirectory=" + system;
    m.AppendLine(kSystemPage, "WindowsDirectory=" + windows);
    m.AppendLine(kSystemPage, "SystemDirectory=" + system);
    m.AppendLine(kSystemPage, "ProcessorInfo=" + HardwareText(p::getSystemInfo()));
    const auto drives = DriveLines();
    for (const std::string& line : drives) m.AppendLine(kSystemPage, line);
    // The separating blank line is left out when there is no drive to separate.
    if (!drives.empty()) m.AppendLine(kSystemPage, "\r\n");
    // Each name is tried in both folders, so a file present in both is listed twice, under its two
    // paths.
    for (const std::string& folder : {windows, system}) {
        for (const char* name : kSystemFileList) {
            const std::string path = p::systemFilePath(folder, name);
            char probe[2];
            // Asks for value 0 just to learn whether the file yields version information. The
            // return code is all that counts, hence the tiny buffer. Files without it are left
            // out, including their path.
            if (GetFileVersionValue(path, 0, kVersionNameValue, probe, sizeof probe) != 0) continue;
            m.AppendLine(kSystemPage, path);
            for (int i = 0; i < kVersionValueCount; ++i) {
                // The tab indents the values below the path they belong to.
                m.AppendText(kSystemPage, "\t");
                m.AppendLine(kSystemPage, fileVersionValue(path, i, kVersionNameValue));
            }
        }
    }
    texts.services = CollectWmi(m, showError);
    return texts;
}

}  // namespace zv::termprobe
