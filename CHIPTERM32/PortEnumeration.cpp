/*
 * Scans the machine for ports and writes what it finds into a caller's buffer as a run of
 * zero-ended texts, then offers such a list to the user in a modal dialog. EnumeratePorts wraps
 * the buffer in a PortList and passes it to a probe loop or to the PC/SC listing;
 * PortChooseByDialog chains three scans into one list. The dialog's callbacks report the choice by
 * marking an item in a DialogSlot, and the name returned points into the caller's list. PC/SC
 * scopes and slots are shared by the process, each under its own mutex, while loaded texts rotate
 * per thread.
 */
#include "PortEnumeration.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CTVariant.h"
#include "PCSCMisc.h"
#include "PortTypes.h"
#include "Settings.h"
#include "TraceLog.h"
#include "zv/platform/device.h"
#include "zv/platform/registry.h"
#include "zv/platform/serial.h"
#include "zv/platform/strings.h"

namespace {

namespace pc = zv::platform::pcsc;
namespace zp = zv::platform;

constexpr const char* kSource = "PortEnumeration";
constexpr int kDevicesPerClass = 32;
// A found device is listed once per type, in this order, so one COM port gives four entries. The
// dialog preselects its first line, which makes the first type here the default choice for the
// first port found.
constexpr int kListedProtocolTypes[] = {PROTOCOL_UNKNOWN, PROTOCOL_BLOCK, PROTOCOL_NATIVE,
                                        PROTOCOL_NO_READER};

// With the constant off, the body is discarded, but the arguments at the call are still evaluated.
template <class... Args>
void trace(const char* format, Args... args) {
    if constexpr (ctvariant::kTracesPortEnumeration) {
        LogPrint(TraceLevelDetail, kSource, format, args...);
    }
}

// The list being written: its end (the final zero) and its limit.
class PortList {
  public:
    // Without append the whole buffer is zeroed, which already is a valid empty list. With append
    // the walk hops from text to text until it meets a zero where a text would start: for "COM1",
    // "COM2" and the final zero, m_end goes 0, 5, 10, and the next text overwrites that final
    // zero.
    PortList(char* buffer, std::size_t size, bool append) : m_buffer(buffer), m_size(size) {
        if (!buffer || size == 0) return;
        if (!append) {
            std::memset(buffer, 0, size);
            return;
        }
        while (m_end < size && buffer[m_end] != '\0') {
            m_end += strnlen(buffer + m_end, size - m_end) + 1;
        }
        // With m_end at the last byte, add() finds no room for even one character, and close()
        // puts the zero there.
        if (m_end >= size) m_end = size - 1;  // an unterminated list ends where its room does
    }

    // Adds a text when it fits together with the final zero; an empty text would end the list.
    void add(const std::string& text) {
        if (!m_buffer || m_size == 0 || text.empty()) return;
        // The 2 counts the text's own zero and the final one: "COM1" in an empty buffer needs 0 +
        // 4 + 2 = 6 bytes. A text that does not fit is skipped without a sign to the caller, and a
        // shorter one after it may still go in.
        if (m_end + text.size() + 2 > m_size) return;
        std::memcpy(m_buffer + m_end, text.c_str(), text.size() + 1);
        m_end += text.size() + 1;
        m_buffer[m_end] = '\0';
    }

    // add() leaves the list ended already, so this matters for an appended list that came in
    // unterminated and took no new text.
    void close() {
        if (m_buffer && m_size > 0) m_buffer[m_end] = '\0';
    }

  private:
    char* m_buffer;
    std::size_t m_size;
    std::size_t m_end = 0;
};

// The port name of a device; empty when it would not fit the 512 bytes a port name has (a
// reader name from a device can be that long), since a cut one would name another device.
std::string portName(int portClass, const std::string& device, int type, int popup) {
    char text[512];
    // The description lives in a buffer of the thread that the next PortNameDescription call
    // overwrites, so it is consumed here at once.
    const int n = std::snprintf(text, sizeof text, "%s;%s;%i;%d;%s", PortClassName(portClass),
                                device.c_str(), type, popup,
                                PortNameDescription(portClass, device.c_str(), type, nullptr, 0));
    // snprintf returns the length the whole text needs without its zero, so 511 still fits and 512
    // already means a cut.
    return n >= 0 && static_cast<std::size_t>(n) < sizeof text ? text : "";
}

// Whether a device of the class is there. COM ports are looked at without being opened, so that
// a reader on them sees no pulse of its modem lines.
uint32_t probeDevice(int portClass, const std::string& device) {
    if (portClass == PORT_COM) return zp::probeSerialPort(device);
    zp::Device d;
    return zp::Device::open(device, d);
}

// Tries the 32 indexes in turn, without stopping at a gap, since COM1 and COM7 may exist with
// nothing between them. A device that is there but cannot be opened is traced and left out of the
// list.
void listDevices(int portClass, const char* stem, PortList& list, bool plain) {
    int found = 0;
    for (int i = 0; i < kDevicesPerClass; ++i) {
        char device[300];
        // Index 3 with stem "COM" gives "COM3"; for the USB class, stem "USBVEDA" gives
        // "\\.\USBVEDA3".
        PortDeviceName(portClass, stem, i, device, sizeof device);
        const uint32_t rc = probeDevice(portClass, device);
        if (rc == zp::ERROR_SUCCESS) {
            // Counts devices, not entries written, so a full buffer does not lead to the "could
            // not find ports" trace below.
            ++found;
            if (plain) {
                list.add(device);
            } else {
                for (int type : kListedProtocolTypes)
                    list.add(portName(portClass, device, type, 1));
            }
        } else if (rc != zp::ERROR_FILE_NOT_FOUND) {
            // A number with no device behind it is the ordinary case and stays silent; other
            // errors are worth a trace, as they explain why an existing port is not listed.
            const char* text = zp::winErrorText(rc);
            trace("// EnumeratePorts: could not open %s because (0x%lX): %s ", device,
                  static_cast<unsigned long>(rc), text ? text : "");
        }
    }
    list.close();
    if (found == 0) {
        trace("// EnumeratePorts: could not find ports with type %ld\r\n",
              static_cast<long>(portClass));
    }
}

// Null for a code outside the table; the caller then traces the number itself.
const char* scardText(ScResult rc) {
    struct Text {
        ScResult rc;
        const char* text;
    };
    static constexpr Text kTexts[] = {
        {pc::kScardENoService, "The Smart Card Resource Manager is not running."},
        {pc::kScardENoReadersAvailable, "Cannot find a smart card reader."},
        {pc::kScardENoMemory, "Not enough memory available to complete this command."},
        {pc::kScardEInvalidHandle, "The supplied handle was invalid."},
        {pc::kScardEInvalidParameter,
         "One or more of the supplied parameters could not be "
         "properly interpreted."},
        {pc::kScardFInternalError, "An internal consistency check failed."},
        {pc::kScardFCommError, "An internal communications error has been detected."},
    };
    for (const Text& t : kTexts) {
        if (t.rc == rc) return t.text;
    }
    return nullptr;
}

// The library of the first PC/SC listing stays loaded for the process: the reader-list dialog
// uses its entry points without loading one.
std::once_flag g_pcscLoad;

// Guards the vector behind scopesLocked(), whose callers must hold it for as long as they use the
// returned reference.
std::mutex g_scopesMutex;
std::vector<uint32_t>& scopesLocked() {
    static std::vector<uint32_t> scopes{pc::kScopeUser};
    return scopes;
}
// Returns a copy, so the lock is not held during the resource-manager calls of listReaders; a
// change made meanwhile counts from the next listing.
std::vector<uint32_t> enumerationScopes() {
    std::lock_guard lock(g_scopesMutex);
    return scopesLocked();
}

// Lists readers in three steps: load the library once, establish a context in the first scope that
// accepts, then split the returned multi-string. The exits before a context exists just close the
// list; from there on, the code runs through to the common release at the end.
void listReaders(PortList& list, bool plain) {
    std::call_once(g_pcscLoad, [] {
        // A module loaded elsewhere is kept. The load's result is not looked at here: the test of
        // the entry points below decides whether the listing can go on.
        if (g_PCSCEntryPoints.module == 0) PCSCLoadPCSCLibrary();
    });
    const pc::EntryPoints& fn = g_PCSCEntryPoints.fn;
    if (!fn.SCardListReadersA || !fn.SCardEstablishContext) {
        trace(
            "// EnumeratePorts: condition (CTAPI_SCardListReaders && "
            "CTAPI_SCardEstablishContext) not full filled for PORT_PCSC\r\n");
        list.close();
        return;
    }
    auto failed = [](const char* call, ScResult rc) {
        if (const char* text = scardText(rc)) {
            if (std::strcmp(call, "CTAPI_SCardEstablishContext") == 0) {
                trace("EnumeratePorts: PORT_PCSC - %s returns  <%s>\n", call, text);
            } else {
                trace("EnumeratePorts: PORT_PCSC - %s returns <%s>\n", call, text);
            }
        } else {
            trace("// EnumeratePorts: PORT_PCSC - %s returns  0x%08lX \r\n", call,
                  static_cast<unsigned long>(static_cast<uint32_t>(rc)));
        }
    };
    ScContext context = 0;
    ScResult rc = pc::kScardENoService;
    for (const uint32_t scope : enumerationScopes()) {
        rc = fn.SCardEstablishContext(scope, nullptr, nullptr, &context);
        if (rc == pc::kScardSuccess) break;
    }
    // rc is that of the last scope tried, so the trace shows its error and not those of earlier
    // scopes.
    if (rc != pc::kScardSuccess) {
        failed("CTAPI_SCardEstablishContext", rc);
        list.close();
        return;
    }
    char* readers = nullptr;
    uint32_t length = pc::kAutoAllocate;
    // With auto-allocation the library allocates the list itself and writes its address through
    // this parameter, hence the cast from char** to char*. On return, length holds the size of the
    // list in characters, final zero included.
    rc = fn.SCardListReadersA(context, nullptr, reinterpret_cast<char*>(&readers), &length);
    if (rc != pc::kScardSuccess) {
        // No return here: the context is established and must still be released below.
        failed("CTAPI_SCardListReaders", rc);
    } else if (readers) {
        // The list is walked only within what the library said it holds.
        std::size_t at = 0;
        while (at < length && readers[at] != '\0') {
            const std::size_t n = strnlen(readers + at, length - at);
            // A name that runs to the end of length without a zero is dropped: with length 4 and
            // "ABCD", n is 4 and 0 + 4 >= 4 ends the walk.
            if (at + n >= length) break;
            const std::string reader(readers + at, n);
            // A reader's name comes from the device: one holding a ';' would add fields to its
            // port name, so only its plain name is listed.
            if (plain) {
                list.add(reader);
            } else if (reader.find(';') == std::string::npos) {
                list.add(portName(PORT_PCSC, reader, PROTOCOL_PCSC, 1));
            }
            at += n + 1;
        }
    }
    // The list was allocated under this context, so it is given back before the context is
    // released.
    if (readers && fn.SCardFreeMemory) fn.SCardFreeMemory(context, readers);
    if (fn.SCardReleaseContext) fn.SCardReleaseContext(context);
    list.close();
}

// ---- System version -------------------------------------------------------------------------

bool systemVersion(WindowsVersionInfo* info) {
    *info = WindowsVersionInfo{};
    // Through WindowsVersionText this record yields code 0 and the text "Professional  (Build
    // 19045)": no branch there names major version 10, and the empty service text leaves two
    // spaces.
    info->major = 10;
    info->minor = 0;
    info->build = 19045;
    info->platformId = kPlatformNT;
    info->productType = 1;
    return true;
}

// Null selects systemVersion. Atomic, so that the source can be exchanged while other threads ask
// for the version.
std::atomic<WindowsVersionSource> g_versionSource{nullptr};

// Bits of suiteMask, of which several may be set; a server with both 0x0080 and 0x0002 is named
// DataCenter, because that bit is tested first.
constexpr uint16_t kSuitePersonal = 0x0200;
constexpr uint16_t kSuiteEnterprise = 0x0002;
constexpr uint16_t kSuiteDataCenter = 0x0080;
constexpr uint8_t kWorkstation = 1;

// Edition word, with its trailing space, for version records that carry no product type of their
// own. Empty when the key or value cannot be read or holds another word, so the caller can append
// the result unconditionally.
std::string productTypeEdition() {
    zp::HKEY key{};
    if (zp::regOpenKey(zp::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\ProductOptions",
                       zp::KEY_READ, &key) != zp::ERROR_SUCCESS) {
        return "";
    }
    char value[80] = {};
    // One byte is held back for the zero written below, since registry data need not be
    // zero-terminated.
    uint32_t size = sizeof value - 1;
    uint32_t type = 0;
    std::string edition;
    if (zp::regQueryValue(key, "ProductType", &type, reinterpret_cast<uint8_t*>(value), &size) ==
        zp::ERROR_SUCCESS) {
        value[std::min<uint32_t>(size, sizeof value - 1)] = '\0';
        if (strcasecmp(value, "WINNT") == 0) edition = "Professional ";
        if (strcasecmp(value, "LANMANNT") == 0) edition = "Server ";
        if (strcasecmp(value, "SERVERNT") == 0) edition = "Advanced Server ";
    }
    // Reached on success and failure of the query alike, so the key does not stay open.
    zp::regCloseKey(key);
    return edition;
}

// ---- Texts ----------------------------------------------------------------------------------

constexpr zp::StringEntry kTexts[] = {
    {5104, "attach port index %i ", nullptr},
    {5105, "please select a reader...", nullptr},
    {5106, "do not show dialog again", nullptr},
};

// LoadText calls this on each use, so no start-up step is needed; call_once lets one thread
// register while others wait for it.
void registerTexts() {
    static std::once_flag once;
    std::call_once(once, [] { zp::registerStringTable(kTexts); });
}

}  // namespace

void SetEnumeratePortsScopes(const std::vector<uint32_t>& scopes) {
    std::lock_guard lock(g_scopesMutex);
    // The stored vector is thus never empty, and listReaders tries at least one scope.
    scopesLocked() = scopes.empty() ? std::vector<uint32_t>{pc::kScopeUser} : scopes;
}

void EnumeratePorts(int portClass, const char* stem, char* buffer, std::size_t size,
                    const void* /*reserved*/, int append, unsigned flags) {
    // The constructor already clears the buffer when append is 0, so an unknown class leaves an
    // empty list and not the caller's old bytes.
    PortList list(buffer, size, append != 0);
    trace("// EnumeratePorts: scanning system for available ports with type = %i\r\n", portClass);
    const bool plain = (flags & kEnumPlainNames) != 0;
    switch (portClass) {
        case PORT_COM:
        case PORT_USB:
            listDevices(portClass, stem ? stem : "", list, plain);
            break;
        case PORT_PCSC:
            listReaders(list, plain);
            break;
        case PORT_NONE:
            // The popup field is 0 here, while scanned devices and readers get 1.
            list.add(plain ? std::string("NONE") : portName(PORT_NONE, "", PROTOCOL_NO_READER, 0));
            list.close();
            break;
        default:
            break;
    }
}

// Each call walks from the front again, so the cost grows with the square of the count.
std::size_t PortListCount(const char* list, std::size_t size) {
    std::size_t n = 0;
    while (PortListEntry(list, size, n)) ++n;
    return n;
}

// Example with the six bytes of "A", "BC" and the final zero: entry 0 is at offset 0, entry 1 at
// 2, and for n = 2 the walk reaches offset 5, finds the zero and returns null.
const char* PortListEntry(const char* list, std::size_t size, std::size_t n) {
    if (!list) return nullptr;
    std::size_t at = 0;
    for (std::size_t i = 0;; ++i) {
        if (at >= size || list[at] == '\0') return nullptr;
        const std::size_t length = strnlen(list + at, size - at);
        if (at + length >= size) return nullptr;  // an entry without its zero is no entry
        if (i == n) return list + at;
        at += length + 1;
    }
}

void SetWindowsVersionSource(WindowsVersionSource source) { g_versionSource.store(source); }

bool CurrentWindowsVersion(WindowsVersionInfo* info) {
    if (!info) return false;
    // Loaded once, so the pointer tested is also the one called, even if another thread sets null
    // in between.
    const WindowsVersionSource source = g_versionSource.load();
    return source ? source(info) : systemVersion(info);
}

// Builds the text from left to right: system name, edition (NT only), then version and build (NT
// only). A system no branch recognises keeps WinCodeNewer and adds no name. The three outputs are
// optional.
int WindowsVersionText(char* text, std::size_t size, const void*, int* code, int* servicePack) {
    WindowsVersionInfo v;
    if (!CurrentWindowsVersion(&v)) return 0;
    // The record may come from an installed source, so the service text is terminated before it is
    // read as a string.
    v.csd[sizeof v.csd - 1] = '\0';
    int c = WinCodeNewer;
    std::string t;
    // Windows 95 and 98 mark their later releases by a letter after a leading space, as in " B".
    // The first character is tested so that bytes behind an empty text are not taken for one.
    const char second = v.csd[0] ? v.csd[1] : '\0';
    if (v.platformId == kPlatformWin32s) {
        c = WinCodeWin32s;
        t = "Microsoft Win32s ";
    } else if (v.platformId == kPlatformWindows) {
        if (v.major == 4 && v.minor == 0) {
            c = WinCode95;
            t = "Microsoft Windows 95 ";
            if (second == 'B' || second == 'C') t += "OSR2 ";
        } else if (v.major == 4 && v.minor == 10) {
            c = WinCode98;
            t = "Microsoft Windows 98 ";
            if (second == 'A') {
                c = WinCode98SE;
                t += "SE ";
            }
        } else if (v.major == 4 && v.minor == 90) {
            c = WinCodeMe;
            t = "Microsoft Windows Me ";
        }
    } else if (v.platformId == kPlatformNT) {
        // Versions below 4 are reported with the NT 4 code as well; the text tells them apart by
        // the version number added further down.
        if (v.major <= 4) {
            c = WinCodeNT4;
            t = "Microsoft Windows NT ";
        } else if (v.major == 5 && v.minor == 0) {
            c = WinCode2000;
            t = "Microsoft Windows 2000 ";
        } else if (v.major == 5 && v.minor == 1) {
            c = WinCodeXP;
            t = "Microsoft Windows XP ";
        } else if (v.major == 5 && v.minor == 2) {
            c = WinCodeAfterXP;
            t = "Microsoft Windows higher than XP ";
        }
        if (v.extended) {
            if (v.productType == kWorkstation) {
                t += (v.suiteMask & kSuitePersonal) ? "Personal " : "Professional ";
            } else {
                t += (v.suiteMask & kSuiteDataCenter)   ? "DataCenter Server "
                     : (v.suiteMask & kSuiteEnterprise) ? "Advanced Server "
                                                        : "Server ";
            }
        } else {
            t += productTypeEdition();
        }
        // Large enough for the longest result: csd has at most 127 characters, and the numbers and
        // fixed words add fewer than 50.
        char part[200];
        if (v.major > 4) {
            std::snprintf(part, sizeof part, "%s (Build %d)", v.csd,
                          static_cast<int>(v.build & 0xFFFF));
        } else {
            // NT 4.0 with "Service Pack 6" and build 1381 gives "version 4.0 Service Pack 6 (Build
            // 1381)". Above major 4 the number is left out.
            std::snprintf(part, sizeof part, "version %d.%d %s (Build %d)",
                          static_cast<int>(v.major), static_cast<int>(v.minor), v.csd,
                          static_cast<int>(v.build & 0xFFFF));
        }
        t += part;
    }
    if (code) *code = c;
    if (servicePack) {
        *servicePack = v.extended && v.platformId == kPlatformNT ? v.servicePackMajor : 0;
    }
    if (text && size > 0) std::snprintf(text, size, "%s", t.c_str());
    return 1;
}

// Does not return null: an id without a string gives an empty text, so callers can use the result
// directly as a string or a format.
const char* LoadText(uint32_t id) {
    registerTexts();
    thread_local char buffers[32][512];
    thread_local unsigned next = 0;
    next = (next + 1) % 32;
    char* buffer = buffers[next];
    // The copy below brings no zero of its own. Clearing the buffer and copying at most 511 bytes
    // is what terminates the text.
    std::memset(buffer, 0, sizeof buffers[0]);
    if (const auto text = zp::loadString(id)) {
        const std::size_t n = zp::utf8FitLength(*text, sizeof buffers[0] - 1);
        std::memcpy(buffer, text->data(), n);
    }
    return buffer;
}

// ---- The reader-select dialog ----------------------------------------------------------------

namespace {

namespace form = zv::platform::form;
using namespace std::chrono_literals;

constexpr std::size_t kDisplayChars = 127;
constexpr auto kUntouchedDialog = 20000ms;
// Shared by the three scans of PortChooseByDialog; entries that find no more room are missing from
// the dialog.
constexpr std::size_t kChooserListSize = 64000;

// Held while a slot is claimed or given back. The other fields of a claimed slot are used without
// it, by the dialog that owns the slot.
std::mutex g_slotMutex;
DialogSlot g_slots[kDialogSlots];

// A slot counts as valid only at its own address, so a copied DialogSlot fails the test, as does a
// released one, whose self is null again.
bool slotValid(const DialogSlot* slot) { return slot && slot->self == slot && slot->inUse; }

uint32_t doNotAsk() {
    // The 0 stands when the read sets nothing, which means the dialog is shown.
    uint32_t v = 0;
    RegistryGetOption(OptionDoNotAskForNotExistingPorts, &v);
    return v;
}

}  // namespace

form::Layout SelectDialogLayout() {
    using form::Kind;
    // The empty message and "Param 1" are replaced by SelectPortDialogInit. The status line stays
    // empty in the reader-select dialog.
    return {"Please select one of...",
            267,
            161,
            {
                {form::kOk, Kind::DefaultButton, 150, 140, 50, 14, "OK"},
                {form::kCancel, Kind::Button, 205, 140, 50, 14, "Abbrechen"},
                {kSelectMessage, Kind::Label, 10, 5, 245, 20, ""},
                {kSelectList, Kind::List, 10, 30, 245, 95, ""},
                {kSelectStatus, Kind::Label, 10, 130, 245, 10, ""},
                {kSelectOption, Kind::Check, 10, 144, 125, 10, "Param 1", false},
            }};
}

// Null when the 16 slots are taken; SelectPortDialog then returns null, just as after a cancel.
DialogSlot* DialogSlotAcquire() {
    std::lock_guard guard(g_slotMutex);
    for (DialogSlot& s : g_slots) {
        if (!s.inUse) {
            s = DialogSlot{};
            s.inUse = 1;
            // Valid for the life of the process, because the slots sit in a static array and do
            // not move.
            s.self = &s;
            return &s;
        }
    }
    return nullptr;
}

void DialogSlotRelease(DialogSlot* slot) {
    std::lock_guard guard(g_slotMutex);
    // Resetting also clears self, so a second release before the slot is taken again does nothing.
    // The reset drops the items with their display texts.
    if (slot && slot->self == slot) *slot = DialogSlot{};
}

int DialogSlotStoreWindow(DialogSlot* slot, form::View* window) {
    if (!slotValid(slot)) return 0;
    slot->window = window;
    return 1;
}

void SelectPortDialogInit(form::View& view, DialogSlot* slot) {
    // Storing the window doubles as the validity test: a bad slot leaves the view untouched.
    if (!DialogSlotStoreWindow(slot, &view)) return;
    char caption[600];
    // The loaded string is the format and must keep its single %i for the port index.
    std::snprintf(caption, sizeof caption, LoadText(5104), static_cast<int>(slot->portIndex));
    // The template's caption string 5051 is empty in both languages: the index stays shown.
    view.setCaption(caption);
    // Items go in with their order unchanged, so a line number in the list is also the index into
    // slot->items, which SelectPortDialogProc relies on.
    for (const DialogSlotItem& item : slot->items) view.addItem(kSelectList, item.display);
    view.setText(kSelectMessage, LoadText(5105));
    // With a first line selected, OK works at once without a click in the list.
    if (!slot->items.empty()) view.select(kSelectList, 0);
    view.setText(kSelectOption, LoadText(5106));
    view.setChecked(kSelectOption, doNotAsk() != 0);
    view.setTimer(kUntouchedDialog);
}

// Returning nullopt keeps the dialog open; any value ends it. The -1 for an invalid slot matches
// no button, so SelectPortDialog treats it as no choice.
form::Outcome SelectPortDialogProc(form::View& view, DialogSlot* slot, const form::Event& e) {
    if (!slotValid(slot)) return -1;
    // Common exit for buttons, double click and time-out. OK without a selected line marks no
    // item, and SelectPortDialog then returns null.
    auto end = [&](int button) -> form::Outcome {
        if (button == form::kOk) {
            const int line = view.selected(kSelectList);
            if (line >= 0 && static_cast<std::size_t>(line) < slot->items.size()) {
                slot->items[static_cast<std::size_t>(line)].selected = 1;
            }
        }
        // Saved on each way out through here, so a tick in the box counts even when the dialog is
        // cancelled or times out.
        RegistrySetOption(OptionDoNotAskForNotExistingPorts, view.checked(kSelectOption) ? 1 : 0);
        view.killTimer();
        return button;
    };
    switch (e.kind) {
        case form::EventKind::Timer:
            return end(form::kCancel);
        case form::EventKind::DoubleClick:
            if (e.control == kSelectList) return end(form::kOk);
            break;
        case form::EventKind::Selection:
            // Choosing a line stops the countdown for good, as no event starts it again. Ticking
            // the box does not stop it.
            if (e.control == kSelectList) view.killTimer();
            break;
        case form::EventKind::Click:
            if (e.control == form::kOk || e.control == form::kCancel) return end(e.control);
            break;
        default:
            break;
    }
    return std::nullopt;
}

const char* SelectPortDialog(const char* list, std::size_t size, int portIndex, unsigned flags) {
    if (doNotAsk() && !(flags & kSelectEvenIfNotAsked)) return nullptr;
    DialogSlot* slot = DialogSlotAcquire();
    if (!slot) return nullptr;
    // Gives the slot back on every return below. The returned name survives this, because it
    // points into the caller's list and not into the slot.
    struct Release {
        DialogSlot* s;
        ~Release() { DialogSlotRelease(s); }
    } release{slot};
    slot->portIndex = portIndex;
    const std::size_t n = PortListCount(list, size);
    for (std::size_t i = 0; i < n; ++i) {
        // Not null, as i is below the count taken from the same list and size.
        const char* name = PortListEntry(list, size, i);
        char description[kDisplayChars + 1];
        // Field 4 is the description, the last of the five fields, so the list must hold full port
        // names and not plain device names.
        PortNameGetField(4, name, description, sizeof description);
        slot->items.push_back({description, name, 0});
    }
    slot->count = static_cast<uint16_t>(std::min<std::size_t>(n, UINT16_MAX));
    form::View view(SelectDialogLayout());
    const int result = form::runModal(
        view, [slot](form::View& v) { SelectPortDialogInit(v, slot); },
        [slot](form::View& v, const form::Event& e) { return SelectPortDialogProc(v, slot, e); });
    if (result != form::kOk) return nullptr;
    // At most one item is marked, since the marking also ends the dialog.
    for (const DialogSlotItem& item : slot->items) {
        if (item.selected) return item.portName;
    }
    return nullptr;
}

int PortChooseByDialog(int portIndex, char* portName, std::size_t size) {
    if (!portName || size == 0) return 0;
    std::vector<char> list(kChooserListSize);
    // This scan starts the list with append 0; the next two pass 1 so as to add to it. Their order
    // is the order of the lines in the dialog.
    EnumeratePorts(PORT_COM, "COM", list.data(), list.size(), nullptr, 0, 0);
    EnumeratePorts(PORT_USB, "USBVEDA", list.data(), list.size(), nullptr, 1, 0);
    EnumeratePorts(PORT_PCSC, "", list.data(), list.size(), nullptr, 1, 0);
    const char* chosen = SelectPortDialog(list.data(), list.size(), portIndex, 0);
    if (!chosen) return 0;
    // Copied while list is alive, because chosen points into it and the vector goes away on
    // return.
    std::snprintf(portName, size, "%s", chosen);
    return 1;
}

int SetDialogTexts(form::View* window, const DialogTextRow* table) {
    if (!window || !table) return 0;
    int set = 0;
    // The table must end with control id -1, as nothing else stops the walk.
    for (const DialogTextRow* row = table; row->control != -1; ++row) {
        // A copy of at most 255 bytes, so later LoadText calls cannot change it.
        const std::string text(LoadText(row->stringId), 0, 255);
        if (window->has(row->control)) {
            window->setText(row->control, text);
            ++set;
        } else {
            // Caption rows are not counted in the result.
            window->setCaption(text);
        }
    }
    return set;
}

// A null list counts as 0; any other must contain a row of length 0, since no size bounds the
// walk.
std::size_t CommandTableCount(const CommandTableRow* list) {
    std::size_t n = 0;
    while (list && list[n].length != 0) ++n;
    return n;
}

// Bytes 0x12 and 0x34 give 0x26. Null or a length of 0 gives 0, and running over data followed by
// its own XOR byte gives 0 too.
uint8_t XorOfBytes(const uint8_t* bytes, std::size_t length) {
    uint8_t x = 0;
    for (std::size_t i = 0; bytes && i < length; ++i) x ^= bytes[i];
    return x;
}
