#include "ct_api.h"

#include <cxxabi.h>  // __cxa_atexit

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <shared_mutex>
#include <system_error>

#include "BlockLink.h"
#include "Command.h"
#include "NativeCommands.h"
#include "Port.h"
#include "PortEnumeration.h"
#include "Protokol.h"
#include "SerialLinks.h"
#include "TerminalFiles.h"
#include "ct_api_services.h"
#include "ct_pcsc.h"
#include "zv/platform/clock.h"
#include "zv/platform/power.h"
#include "zv/platform/threads.h"

extern "C" void* __dso_handle;  // this library, for exit handlers bound to it

CTContext CTContextTable[kCtContextCount];

namespace {

using std::chrono::milliseconds;
using zv::platform::currentClock;

// ---- Table bookkeeping ---------------------------------------------------------------------

enum SlotState : int32_t { SLOT_FREE = 0, SLOT_OPENING, SLOT_OPEN, SLOT_CLOSING };

// The table lock: slot states, terminal numbers and call counts. See the lock order at
// CTContextTable.
std::mutex g_tableMutex;
std::condition_variable g_tableChanged;

std::size_t IndexOf(const CTContext& entry) {
    return static_cast<std::size_t>(&entry - CTContextTable);
}

// The power thread's messages. Its wait for the next one has no time limit, so it does not run
// on the process clock (a virtual clock would move on while it waits).
struct PowerQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<zv::platform::ThreadMessage> messages;

    void Post(uint32_t message, uintptr_t wParam = 0, intptr_t lParam = 0) {
        {
            std::lock_guard guard(mutex);
            messages.push_back({message, wParam, lParam});
        }
        cv.notify_all();
    }

    zv::platform::ThreadMessage Get() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return !messages.empty(); });
        const auto m = messages.front();
        messages.pop_front();
        return m;
    }
};

// What the table keeps beside each entry: the slot's state and the CT_data calls working on it
// (guarded by the table lock), the wait of a WAIT FOR FREEZE, and the power thread.
struct EntryControl {
    int32_t slotState = 0;
    int32_t callsInside = 0;
    std::atomic<bool> closing{false};  // set by CT_close before it ends a WAIT FOR FREEZE
    // A WAIT FOR FREEZE sleeps here between its polls, so that CT_close or another CT_data
    // ends it at once.
    std::mutex freezeMutex;
    std::condition_variable freezeWake;
    zv::platform::Thread powerThread;
    PowerQueue powerQueue;
    zv::platform::Event powerStart{zv::platform::Event::Reset::Auto};
    int32_t powerStartMissed = 0;
};
EntryControl g_control[kCtContextCount];

EntryControl& ControlOf(const CTContext& entry) { return g_control[IndexOf(entry)]; }

// Marks an entry as worked on by one CT_data call; CT_close waits until no call is inside.
class CallGuard {
  public:
    explicit CallGuard(CTContext* entry) : m_entry(entry) {}
    ~CallGuard() {
        if (!m_entry) return;
        std::lock_guard guard(g_tableMutex);
        if (--ControlOf(*m_entry).callsInside == 0) g_tableChanged.notify_all();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;

  private:
    CTContext* m_entry;
};

// The terminals whose CT_data runs on this thread, innermost first. Work that a wait runs on the
// waiting thread (a scheduled action, a dispatched message) may call CT_data or CT_close again:
// on one of these terminals that call would wait for this very thread (its mutex, its call
// count), so it is answered busy instead.
class DataMark {
  public:
    explicit DataMark(const CTContext* entry) : m_entry(entry), m_outer(t_innermost) {
        t_innermost = this;
    }
    ~DataMark() { t_innermost = m_outer; }
    DataMark(const DataMark&) = delete;
    DataMark& operator=(const DataMark&) = delete;

    static bool Running(const CTContext* entry) {
        for (const DataMark* m = t_innermost; m; m = m->m_outer) {
            if (m->m_entry == entry) return true;
        }
        return false;
    }

  private:
    static thread_local const DataMark* t_innermost;
    const CTContext* m_entry;
    const DataMark* m_outer;
};
thread_local const DataMark* DataMark::t_innermost = nullptr;

// Finds an open terminal and counts the caller in.
CTContext* EnterOpenEntry(uint16_t ctn) {
    std::lock_guard guard(g_tableMutex);
    for (auto& e : CTContextTable) {
        if (ControlOf(e).slotState == SLOT_OPEN && e.terminalNumber == ctn) {
            ++ControlOf(e).callsInside;
            return &e;
        }
    }
    return nullptr;
}

void WakeFreezeWait(CTContext& entry) {
    EntryControl& c = ControlOf(entry);
    {
        std::lock_guard guard(c.freezeMutex);
        entry.waitForFreezeActive = 0;
    }
    c.freezeWake.notify_all();
}

// Per-terminal state starts afresh for each CT_init; the mutex and the table bookkeeping stay.
void ClearTerminalState(CTContext& e) {
    e.cardEngine = CardEngineState{};
    e.selectedTerminalFile = 0;
    e.freezeEventSet = 0;
    e.freezeFlag2 = 0;
    e.waitForFreezeActive = 0;
    e.freezeProbeRunning = 0;
    e.resetDone = 0;
    e.protocolType = PROTOCOL_UNKNOWN;
    e.ResponseTimeout = 0;
    e.portOpen = 0;
    e.ReaderStatus = 0;
    e.LastKey = 0;
    e.KeyEvent = 0;
    e.flag1 = e.display = e.keypad = e.AlphaDisplay = 0;
    e.CardExchangeMode = e.VerifyPending = e.ModifyPending = 0;
    e.cardClockKHz = 4000;
    e.CardProtocol = e.PinFormat = e.PinPosition = e.NewPinPosition = e.PinTimeout = 0;
    e.ReaderPinAnswer = 0;
    e.popup = 0;
    e.useOnlyDefaultProtocol = 0;
    e.resetRunning = 0;
    e.identityCached = 0;
    e.cachedIdentity[0] = e.cachedIdentity[1] = 0;
    e.cachedIdentityLength = 0;
    std::memset(e.readerName, 0, sizeof e.readerName);
    std::memset(e.readerSerialNumber, 0, sizeof e.readerSerialNumber);
    e.pcscPort = 0;
    e.memoryCard = MemoryCardState{};
    ProtocolWorkBuffer(&e, 0);
    ctsvc::ClosePromptDialog(&e);
    e.currentCommand = nullptr;
    e.currentCommandLength = 0;
    e.AdaptInsertionPosition = e.AdaptPIN2Block = 0;
    e.makersReader = e.nativeReader = 0;
    e.class3Reader = e.proReader = 0;
    std::memset(e.readerIdentification, 0, sizeof e.readerIdentification);
    e.interfaceFlag = 0;
    e.portClass = PORT_COM;
    e.portRecord = PortDriverState{.owner = &e};
    e.linkTimeoutRef = &e.ResponseTimeout;
    e.speedIndex = 0;
    e.stopBits = 1;
    e.parity = 1;
}

// ---- Library start and end -----------------------------------------------------------------

std::mutex g_attachMutex;
std::atomic<bool> g_attached{false};
void* g_module = nullptr;

void Attach(void* instance);
void Detach();

void EnsureAttached() {
    if (g_attached.load(std::memory_order_acquire)) return;
    std::lock_guard guard(g_attachMutex);
    if (!g_attached.load(std::memory_order_relaxed)) {
        Attach(nullptr);
        g_attached.store(true, std::memory_order_release);
    }
}

// Unloading the library (or ending the process) must not leave a power thread running. The
// detach runs as an exit handler, registered once the services it uses (trace, settings, power
// subscriptions, threads) exist, so that it runs before their own clean-up.
void UnloadLibrary() {
    std::lock_guard guard(g_attachMutex);
    if (g_attached.load(std::memory_order_relaxed)) {
        Detach();
        g_attached.store(false, std::memory_order_release);
    }
}

// Bound to this library, so that it runs at dlclose as well as at exit. glibc's atexit does the
// same, but a sanitizer's atexit interceptor drops the binding and then calls unloaded code.
void RegisterUnload(std::once_flag& once) {
    std::call_once(
        once, [] { abi::__cxa_atexit([](void*) { UnloadLibrary(); }, nullptr, &__dso_handle); });
}

std::once_flag g_unloadAfterAttach;
std::once_flag g_unloadAfterPowerThread;

// Every entry point writes its trace with the log open and closes it before it returns.
class TraceScope {
  public:
    TraceScope() { ctsvc::LogOpen(); }
    ~TraceScope() { ctsvc::LogClose(); }
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;
};

// ---- Forwarding to another CT-API library ----------------------------------------------------

std::shared_mutex g_forwardMutex;
CTForwarding g_forward{};
// Inside a forwarded call on this thread. A library that binds its own CT-API calls back to
// ours would otherwise be forwarded to again, without end.
thread_local bool t_forwarding = false;

class ForwardedCall {
  public:
    ForwardedCall() { t_forwarding = true; }
    ~ForwardedCall() { t_forwarding = false; }
    ForwardedCall(const ForwardedCall&) = delete;
    ForwardedCall& operator=(const ForwardedCall&) = delete;
};

// ---- Power thread ----------------------------------------------------------------------------

constexpr uint32_t kWmPowerThreadEnd = 1258;
constexpr milliseconds kPowerThreadWait{3000};

using namespace zv::platform;  // the power event codes

struct PowerEventText {
    uint32_t code;
    const char* text;
};

constexpr PowerEventText kPowerEventTexts[] = {
    {PBT_APMQUERYSUSPEND, "Request for permission to suspend."},
    {PBT_APMQUERYSUSPENDFAILED, "Suspension request denied."},
    {PBT_APMSUSPEND, "System is suspending operation."},
    {PBT_APMRESUMECRITICAL, "Operation resuming after critical suspension."},
    {PBT_APMRESUMESUSPEND, "Operation resuming after suspension."},
    {PBT_APMBATTERYLOW, "Battery power is low."},
    {PBT_APMPOWERSTATUSCHANGE, "Power status has changed."},
    {PBT_APMOEMEVENT, "OEM-defined event occurred."},
    {PBT_APMRESUMEAUTOMATIC, "Operation resuming automatically after event."},
};

const char* PowerText(uint32_t code) {
    for (const auto& t : kPowerEventTexts) {
        if (t.code == code) return t.text;
    }
    return "Other Message";
}

void PowerThread(CTContext* entry) {
    EntryControl& control = ControlOf(*entry);
    const zv::platform::ThreadId self = zv::platform::currentThreadId();
    PowerQueue& queue = control.powerQueue;
    // What the hidden window did: query-suspend is answered at once, everything else is handed
    // to this thread's queue.
    zv::platform::PowerSubscription subscription =
        zv::platform::subscribePower([&queue](uint32_t event, uintptr_t data) {
            queue.Post(zv::platform::WM_POWERBROADCAST, event, static_cast<intptr_t>(data));
            return event == PBT_APMQUERYSUSPEND &&
                   ctsvc::GetOption(OptionDenyStandbyOrHibernationRequest) == 1;
        });
    control.powerStart.set();

    for (;;) {
        const zv::platform::ThreadMessage msg = queue.Get();
        if (msg.message == kWmPowerThreadEnd || msg.message == zv::platform::WM_QUIT) break;
        if (msg.message != zv::platform::WM_POWERBROADCAST) continue;
        TraceScope trace;
        const auto code = static_cast<uint32_t>(msg.wParam);
        char data[32];
        std::snprintf(data, sizeof data, "(%lX)", static_cast<long>(msg.lParam));
        ctsvc::LogPrint(6, "\t\t\tWM_POWERBROADCAST: %s - %s\r\n", PowerText(code), data);
        if (code == PBT_APMRESUMESUSPEND) {
            if (ctsvc::GetOption(OptionResetAfterStandbyOrHibernation) != 0) {
                ctsvc::LogPrint(
                    6, "\t\t\t// no reinit after suspesion, because of registry settings\r\n");
            } else {
                std::lock_guard guard(entry->mutex);
                ProtocolReinit(entry);
            }
        }
    }

    subscription.reset();
    TraceScope trace;
    ctsvc::LogPrint(6, "\t\t\tExit Power Thread(%lx)\n", static_cast<unsigned long>(self));
}

void StartPowerThread(CTContext& entry) {
    ctsvc::LogPrint(6, "\t\t\t//preparing to start Power Thread for port %d\n", entry.portNumber);
    EntryControl& control = ControlOf(entry);
    control.powerStart.reset();
    {
        std::lock_guard guard(control.powerQueue.mutex);
        control.powerQueue.messages.clear();
    }
    try {
        control.powerThread = zv::platform::Thread([&entry] { PowerThread(&entry); });
    } catch (const std::system_error& e) {
        ctsvc::LogPrint(1, "\t// ERROR: could not start power thread (error = 0x%lx)\n",
                        static_cast<unsigned long>(e.code().value()));
        return;
    }
    const auto id = static_cast<long>(control.powerThread.id());
    const long index = static_cast<long>(IndexOf(entry));
    ctsvc::LogPrint(6,
                    "\t\t\t//waiting for Power Thread (%ld) with ID = (%ld) to signal start "
                    "event (%ld)\n",
                    index, id, index);
    control.powerStartMissed = 0;
    if (control.powerThread.finished()) {
        ctsvc::LogPrint(6, "\t\t\t//GetExitCodeThread = %ld", 0L);
        return;
    }
    const bool started = control.powerStart.wait(kPowerThreadWait) == zv::platform::WAIT_OBJECT_0;
    RegisterUnload(g_unloadAfterPowerThread);
    if (!started) {
        control.powerStartMissed = 1;
        ctsvc::LogPrint(6,
                        "\t\t\t//Power Thread (%ld) with ID = (%ld) did not respond within (%ld "
                        "msec)\n\t\t\t// perhaps called on DllMain? May cause problems on "
                        "suspension mode\n",
                        index, id, static_cast<long>(kPowerThreadWait.count()));
    }
}

// Ends the power thread with its private message. A thread that has not ended within the
// wait is logged and still joined: it never outlives its terminal.
void StopPowerThread(CTContext& entry) {
    EntryControl& control = ControlOf(entry);
    if (!control.powerThread.joinable()) return;
    control.powerQueue.Post(kWmPowerThreadEnd);
    const bool ended = control.powerThread.joinFor(kPowerThreadWait);
    ctsvc::LogPrint(6, "\n\t\t/* Waiting for power thread with return value 0x%08X */\n",
                    ended ? zv::platform::WAIT_OBJECT_0 : zv::platform::WAIT_TIMEOUT);
    if (!ended) control.powerThread.join();
}

void Attach(void* instance) {
    CTInstallLayers();
    g_module = instance;
    ctsvc::LogCreate(g_module);
    TraceScope trace;
    for (auto& e : CTContextTable) {
        e.inUse = 0;
        e.terminalNumber = 0;
        e.portOpen = 0;
        e.linkTimeoutRef = &e.ResponseTimeout;
    }
    std::string path, original, internal, version;
    if (ctsvc::ModuleVersion(&path, &original, &internal, &version)) {
        ctsvc::LogPrint(1, "/* %s [%s]", path.c_str(), original.c_str());
        ctsvc::LogPrint(1, " - %s", internal.c_str());
        ctsvc::LogPrint(1, " Version [%s] loaded", version.c_str());
        ctsvc::LogPrint(4, "%s", "");
        ctsvc::LogPrint(1, " (HINSTANCE = %lx) */\n", reinterpret_cast<unsigned long>(g_module));
    }
    const std::string program = ctsvc::ProgramPath();
    if (!program.empty()) {
        ctsvc::LogPrint(1, "/* DLL_PROCESS_ATTACH by %s", program.c_str());
        ctsvc::LogPrint(4, "%s", "");
        ctsvc::LogPrint(1, " */\n");
    }
    RegisterUnload(g_unloadAfterAttach);
}

void Detach() {
    TraceScope trace;
    for (auto& e : CTContextTable) {
        StopPowerThread(e);
        std::lock_guard guard(g_tableMutex);
        e.inUse = 0;
        e.resetDone = 0;
        ControlOf(e).slotState = SLOT_FREE;
        ControlOf(e).callsInside = 0;
    }
    ctsvc::LogPrint(1, "/* DLL_PROCESS_DETACH */\r\n");
}

// The slot a CT_init has taken. Unless the terminal opens, the slot is given back on every way
// out, an exception (an allocation failure) too, with a port it had opened closed again: else
// the terminal number would stay "in use" for the life of the process.
class OpeningSlot {
  public:
    explicit OpeningSlot(CTContext& entry) : m_entry(entry) {}
    OpeningSlot(const OpeningSlot&) = delete;
    OpeningSlot& operator=(const OpeningSlot&) = delete;

    void Open() {
        std::lock_guard guard(g_tableMutex);
        m_entry.inUse = 1;
        ControlOf(m_entry).closing = false;
        ControlOf(m_entry).slotState = SLOT_OPEN;
        m_open = true;
    }

    ~OpeningSlot() {
        if (m_open) return;
        try {
            StopPowerThread(m_entry);
            std::lock_guard guard(m_entry.mutex);
            if (m_entry.portOpen) CTClosePort(&m_entry);
        } catch (...) {
            // The slot is given back all the same.
        }
        std::lock_guard guard(g_tableMutex);
        ControlOf(m_entry).slotState = SLOT_FREE;
        m_entry.terminalNumber = 0;
    }

  private:
    CTContext& m_entry;
    bool m_open = false;
};

// ---- CT_data helpers -------------------------------------------------------------------------

// Result of CT_data for a negative InternalStatus.
int CtResultOf(int status) {
    switch (status) {
        case IS_ABORT:
        case IS_OVERFLOW:
        case IS_TIMEOUT:
            return CTAPI_ERR_CT;
        case IS_FATAL:
        case IS_CHECKSUM:
        case IS_PROTOCOL:
            return CTAPI_ERR_TRANS;
        case IS_INVALID:
            return CTAPI_ERR_INVALID;
        default:
            return CTAPI_ERR_HTSI;
    }
}

bool Begins(const uint8_t* command, uint16_t lenc, std::initializer_list<uint8_t> head) {
    if (lenc < head.size()) return false;
    return std::equal(head.begin(), head.end(), command);
}

// A failure of CT_data: no answer bytes.
char Fail(uint16_t* lenr, int result) {
    *lenr = 0;
    return static_cast<char>(result);
}

// The caller's buffer cannot take a status word.
bool TooSmall(const uint16_t* lenr) {
    if (*lenr >= 2) return false;
    ctsvc::LogPrint(1, "\n< (-1) // ERROR lr < 2\n");
    return true;
}

// An answer of status word only that the host builds itself. The caller's buffer is checked
// first: a buffer too small for it fails the call.
char HostStatus(uint8_t* response, uint16_t* lenr, uint8_t sw1, uint8_t sw2, const char* note) {
    if (TooSmall(lenr)) return Fail(lenr, CTAPI_ERR_INVALID);
    response[0] = sw1;
    response[1] = sw2;
    *lenr = 2;
    ctsvc::LogPrint(1, "\n< (0) [2] %02x %02x %s\n", sw1, sw2, note);
    return CTAPI_OK;
}

void SwapAddresses(uint8_t* dad, uint8_t* sad) {
    *dad = *sad;
    *sad = 1;
}

void ResetInterfaceSettings(CTContext& e) {
    e.selectedTerminalFile = 0;
    e.speedIndex = 0;
    e.parity = 1;
    e.stopBits = 1;
    e.interfaceFlag = 0;
}

// Walks the data objects of a command from byte 5 on. An object whose value would run past the
// command ends the walk.
template <typename Visit>
void WalkDataObjects(const uint8_t* command, uint16_t lenc, Visit visit) {
    std::size_t i = 5;
    while (i + 1 < lenc) {
        const uint8_t tag = command[i];
        const std::size_t len = command[i + 1];
        if (i + 2 + len > lenc) break;
        if (!visit(tag, command + i + 2, len)) return;
        i += len + 2;
    }
}

// ---- Terminal-held files -------------------------------------------------------------------

// Answers SELECT FILE and READ BINARY of the four files the terminal itself holds. Returns
// true when the command was answered (with *result set).
bool AnswerHeldFile(CTContext& e, uint8_t* dad, uint8_t* sad, const uint8_t* command, uint16_t lenc,
                    uint16_t* lenr, uint8_t* response, char* result) {
    int held;
    {
        // The selected file is the terminal's, shared by every thread that calls it.
        std::lock_guard guard(e.mutex);
        held = TerminalHeldFileCommand(&e, dad, sad, command, lenc, lenr, response);
    }
    if (held == 0) return false;
    *result = held > 0 ? static_cast<char>(CTAPI_OK) : Fail(lenr, CTAPI_ERR_INVALID);
    return true;
}

// ---- WAIT FOR FREEZE -----------------------------------------------------------------------

// Sleeps one poll interval; false when the wait was ended meanwhile.
bool FreezePollSleep(CTContext& e) {
    EntryControl& c = ControlOf(e);
    std::unique_lock lock(c.freezeMutex);
    return !currentClock().waitFor(lock, c.freezeWake, milliseconds(1000),
                                   [&] { return e.waitForFreezeActive == 0; });
}

bool FreezeOccurred(CTContext& e, int state) {
    std::lock_guard guard(e.mutex);
    return (state != 0) == (e.freezeEventSet != 0);
}

char WaitForFreeze(CTContext& e, unsigned seconds, uint16_t* lenr, uint8_t* response) {
    ctsvc::LogPrint(1, " - WAIT FOR FREEZE (%d Sec.)", seconds);
    {
        // A CT_close that has begun ends this wait before it starts.
        EntryControl& c = ControlOf(e);
        std::lock_guard guard(c.freezeMutex);
        e.waitForFreezeActive = c.closing ? 0 : 1;
    }
    auto answer = [&](uint8_t sw1, uint8_t sw2, const char* note) {
        response[0] = sw1;
        response[1] = sw2;
        *lenr = 2;
        ctsvc::LogPrint(1, "\n< (0) [2] %02x %02x %s\n", sw1, sw2, note);
        return static_cast<char>(CTAPI_OK);
    };
    bool silent;
    {
        std::lock_guard guard(e.mutex);  // a block-protocol reset on another thread sets it
        silent = e.portRecord.DsrSilent != 0;
    }
    if (silent) {
        int s = ReadFreezeState(IndexOf(e));
        if (s < 0) return Fail(lenr, CTAPI_ERR_INVALID);
        if (FreezeOccurred(e, s)) return answer(0x64, 0xF0, "// Ereignis schon eingetreten");
        const bool limited = seconds > 0;
        if (!FreezePollSleep(e)) return answer(0x90, 0x00, "");
        for (;;) {
            if (e.waitForFreezeActive == 0) return answer(0x90, 0x00, "");
            ctsvc::LogPrint(1, "\n[polling]");
            if (limited) --seconds;
            s = ReadFreezeState(IndexOf(e));
            if (s < 0) return Fail(lenr, CTAPI_ERR_INVALID);
            if (FreezeOccurred(e, s)) return answer(0x90, 0x00, "// Freeze eingetreten");
            FreezePollSleep(e);
            if (limited && seconds == 0) break;
        }
        return e.waitForFreezeActive ? answer(0x62, 0xF0, "") : answer(0x90, 0x00, "");
    }
    const int r = PortWaitDSR(&e, static_cast<int>(seconds));
    if (r == -1) return answer(0x64, 0xF0, "");
    if (r == -2) return answer(0x62, 0xF0, "");
    if (r < 0) {
        ctsvc::LogPrint(1, "\n< (%d) // Abbruch durch CT Close\n", CTAPI_ERR_HTSI);
        return Fail(lenr, CTAPI_ERR_HTSI);
    }
    return answer(0x90, 0x00, "");
}

// ---- SET INTERFACE and FREEZE --------------------------------------------------------------

struct InterfaceChange {
    bool changed = false;
    bool refused = false;
};

InterfaceChange ReadSetInterface(CTContext& e, const uint8_t* command, uint16_t lenc) {
    InterfaceChange c;
    std::lock_guard guard(e.mutex);  // the link reads the settings under it
    WalkDataObjects(command, lenc, [&](uint8_t tag, const uint8_t* value, std::size_t len) {
        if (len == 0) return true;
        if (tag == 0x11) {
            if (value[0] > PortMaxSpeedIndex(&e)) {
                c.refused = true;
                return false;
            }
            e.speedIndex = value[0];
            c.changed = true;
        } else if (tag == 0x12) {
            for (std::size_t i = 0; i < len; ++i) {
                switch (value[i]) {
                    case 0:
                        e.stopBits = 1, e.parity = 1, e.speedIndex = 0;
                        break;
                    case 1:
                        e.stopBits = 1;
                        break;
                    case 2:
                        e.stopBits = 2;
                        break;
                    case 3:
                        e.parity = 0;
                        break;
                    case 4:
                        e.parity = 1;
                        break;
                    case 5:
                        e.parity = 2;
                        break;
                    default:
                        continue;
                }
                c.changed = true;
            }
        } else if (tag == 0x13) {
            e.interfaceFlag = value[0] != 0;
            c.changed = true;
        }
        return true;
    });
    return c;
}

void ReadFreeze(CTContext& e, const uint8_t* command, uint16_t lenc) {
    std::lock_guard guard(e.mutex);  // the freeze probe of another caller reads the flags
    WalkDataObjects(command, lenc, [&](uint8_t tag, const uint8_t* value, std::size_t len) {
        if (tag != 0x30) return true;
        for (std::size_t i = 0; i < len; ++i) {
            if (value[i] == 1) e.freezeEventSet = 1;
            if (value[i] == 2) e.freezeFlag2 = 1;
            if (value[i] == 3) e.freezeEventSet = 0;
            if (value[i] == 4) e.freezeFlag2 = 0;
        }
        return true;
    });
}

char DataOnEntry(CTContext& e, uint8_t* dad, uint8_t* sad, uint16_t lenc, const uint8_t* command,
                 uint16_t* lenr, uint8_t* response) {
    // Step by step as a terminal command is looked at: the address, the terminal's own files,
    // the host-side commands, the resets, then the reader.
    if (*dad >= 8) {
        if (TooSmall(lenr)) return Fail(lenr, CTAPI_ERR_INVALID);
        response[0] = 0x6F;
        response[1] = 0x81;
        *lenr = 2;
        ctsvc::LogPrint(1, "\n< (0) [%d] ", *lenr);
        ctsvc::LogDump(1, response, 2, TraceBytes::Plain());
        ctsvc::LogPrint(1, "// ERROR incorrect DAD\n");
        return CTAPI_OK;
    }
    const bool toTerminal = *dad == 1 && *sad == 2;
    char result = CTAPI_OK;
    if (toTerminal && AnswerHeldFile(e, dad, sad, command, lenc, lenr, response, &result)) {
        return result;
    }

    // A new command ends a WAIT FOR FREEZE that another thread runs on this terminal; a running
    // freeze probe holds the entry's mutex, so taking it waits for the probe's end.
    WakeFreezeWait(e);
    if (e.freezeProbeRunning) std::lock_guard wait(e.mutex);

    InterfaceChange change;
    if (toTerminal && lenc > 5) {
        if (Begins(command, lenc, {0x80, 0x60, 0x00, 0x00})) {
            ctsvc::LogPrint(1, " - SET_INTERFACE für CT/HOST Schnittstelle");
            if (TooSmall(lenr)) return Fail(lenr, CTAPI_ERR_INVALID);
            change = ReadSetInterface(e, command, lenc);
            if (change.refused) {
                SwapAddresses(dad, sad);
                return HostStatus(response, lenr, 0x90, 0x00, "// don't change settings");
            }
        } else if (Begins(command, lenc, {0x80, 0x70, 0x00, 0x00})) {
            ctsvc::LogPrint(1, " - FREEZE");
            ReadFreeze(e, command, lenc);
        }
    }

    if (toTerminal && lenc == 4 && Begins(command, lenc, {0x80, 0x71})) {
        if (TooSmall(lenr)) return Fail(lenr, CTAPI_ERR_INVALID);
        return WaitForFreeze(e, command[2] * 60u + command[3], lenr, response);
    }

    if (toTerminal && (lenc == 4 || lenc == 5) &&
        (Begins(command, lenc, {0x20, 0x10, 0x00, 0x00}) ||
         Begins(command, lenc, {0x20, 0x11, 0x00, 0x00}))) {
        if (TooSmall(lenr)) return Fail(lenr, CTAPI_ERR_INVALID);
        if (lenc == 5 && command[4] != 0) {
            ctsvc::LogPrint(1, " - RESET CT");
            return HostStatus(response, lenr, 0x6C, 0x00, "// Fehler Le");
        }
        ctsvc::LogPrint(1, " - RESET CT");
        int r;
        bool hostAnswers = false;
        {
            std::lock_guard guard(e.mutex);
            e.resetDone = 1;
            r = ProtocolReset(&e);
            if (r >= 0) {
                ResetInterfaceSettings(e);
                hostAnswers = e.portRecord.DsrSilent && e.protocolType != PROTOCOL_NATIVE;
            }
        }
        if (r < 0) {
            ctsvc::LogPrint(1, "\n< (-1) // Error Reset\n");
            return Fail(lenr, CTAPI_ERR_INVALID);
        }
        if (hostAnswers) {
            SwapAddresses(dad, sad);
            return HostStatus(response, lenr, 0x90, 0x00, "// OK (Kein IR Leser)");
        }
    }

    {
        // The first command resets the reader; a second caller waits for that reset.
        std::lock_guard guard(e.mutex);
        if (!e.resetDone) {
            e.resetDone = 1;
            const int r = ProtocolReset(&e);
            if (r < 0) {
                ctsvc::LogPrint(1, " - RESET CT\n< (-1) // ERROR no reset - %s\n",
                                InternalStatusText(r));
                return Fail(lenr, CTAPI_ERR_TRANS);
            }
            ResetInterfaceSettings(e);
            if (e.protocolType == PROTOCOL_NATIVE) ctsvc::RefreshTerminalIdentity(&e);
        }
    }

    // The option matters only for this one command: card commands read no setting.
    const bool oldStyle = Begins(command, lenc, {0x20, 0x13, 0x00, 0x46}) &&
                          ctsvc::GetOption(OptionUseOldStyleManufacturerDataObject) != 0;
    ctsvc::LogPrint(1, "\n");

    const uint16_t size = *lenr;
    int v;
    {
        std::lock_guard guard(e.mutex);
        v = ProtocolTransmit(&e, dad, sad, command, lenc, response, lenr);
    }
    // An empty answer or one longer than the buffer is no answer: it fails the call.
    if (v == 0 || v > size) {
        ctsvc::LogPrint(1, "< (%d) // ERROR answer of %d bytes\n", CTAPI_ERR_HTSI, v);
        return Fail(lenr, CTAPI_ERR_HTSI);
    }
    // An answer without a status word: the caller would read it before its buffer.
    if (v == 1) {
        ctsvc::LogPrint(1, "< (%d) // ERROR answer of %d bytes\n", CTAPI_ERR_TRANS, v);
        return Fail(lenr, CTAPI_ERR_TRANS);
    }
    if (v < 0) {
        const int result = CtResultOf(v);
        ctsvc::LogPrint(1, "< (%d) // ERROR %s\n", result, InternalStatusText(v));
        return Fail(lenr, result);
    }
    *lenr = static_cast<uint16_t>(v);
    if (change.changed && v == 2 && response[0] == 0x90 && response[1] == 0x00) {
        std::lock_guard guard(e.mutex);
        LinkSetInterface(&e, e.speedIndex, e.parity, e.stopBits, e.interfaceFlag);
    } else if (oldStyle && OldStyleManufacturerDataObject(response, static_cast<size_t>(v))) {
        ctsvc::LogPrint(
            1, "// UseOldStyleManufactoryDataObject = TRUE changed Response Data to DExxx\n");
    }
    ctsvc::LogPrint(1, "< (0) [%d] ", v);
    ctsvc::LogDump(1, response, static_cast<std::size_t>(v), TraceBytes::Answer(command, lenc));
    ctsvc::LogPrint(1, " //");
    ctsvc::LogPrint(4, "\n");
    return CTAPI_OK;
}

}  // namespace

// ---- Exports -------------------------------------------------------------------------------

extern "C" CTAPI_EXPORT char CT_init(unsigned short ctn, unsigned short pn) {
    try {
        EnsureAttached();
        if (t_forwarding) return CTAPI_ERR_HTSI;
        {
            std::shared_lock forward(g_forwardMutex);
            if (g_forward.init) {
                ForwardedCall call;
                return g_forward.init(ctn, pn);
            }
        }
        TraceScope trace;
        ctsvc::LogPrint(1, "CT_INIT(%d, %d) // ", ctn, pn);
        ctsvc::LogPrint(4, "%s", "");
        ctsvc::LogPrint(1, "\n");

        CTContext* entry = nullptr;
        {
            std::lock_guard guard(g_tableMutex);
            for (auto& e : CTContextTable) {
                if (ControlOf(e).slotState != SLOT_FREE && e.terminalNumber == ctn) {
                    ctsvc::LogPrint(1, "< (-1) // ERROR ctn %d in use\n", ctn);
                    return CTAPI_ERR_INVALID;
                }
            }
            for (auto& e : CTContextTable) {
                if (ControlOf(e).slotState == SLOT_FREE) {
                    entry = &e;
                    break;
                }
            }
            if (!entry) {
                ctsvc::LogPrint(1, "< (-1) // ERROR no free terminal for ctn %d\n", ctn);
                return CTAPI_ERR_INVALID;
            }
            ControlOf(*entry).slotState = SLOT_OPENING;
            entry->terminalNumber = ctn;
            entry->portNumber = pn;
        }
        OpeningSlot opening(*entry);
        {
            std::lock_guard guard(entry->mutex);
            ClearTerminalState(*entry);
            if (CTOpenPort(entry, pn) == 0) {
                ctsvc::LogPrint(1, "< (-1) // ERROR open comport %d\n", pn);
                return CTAPI_ERR_INVALID;
            }
        }
        StartPowerThread(*entry);
        ResetInterfaceSettings(*entry);
        entry->freezeProbeRunning = 0;
        entry->resetDone = 0;
        TerminalFilesNoteInit(ctn, pn);
        opening.Open();
        ctsvc::LogPrint(1, "< (0) // OK\n");
        return CTAPI_OK;
    } catch (...) {
        return CTAPI_ERR_HTSI;
    }
}

extern "C" CTAPI_EXPORT char CT_data(unsigned short ctn, unsigned char* dad, unsigned char* sad,
                                     unsigned short lenc, unsigned char* command,
                                     unsigned short* lenr, unsigned char* response) {
    try {
        EnsureAttached();
        if (t_forwarding) {
            if (lenr) *lenr = 0;
            return CTAPI_ERR_HTSI;
        }
        {
            std::shared_lock forward(g_forwardMutex);
            if (g_forward.data) {
                ForwardedCall call;
                return g_forward.data(ctn, dad, sad, lenc, command, lenr, response);
            }
        }
        if (!lenr) return CTAPI_ERR_INVALID;
        if (!dad || !sad || (!command && lenc) || (!response && *lenr)) {
            return Fail(lenr, CTAPI_ERR_INVALID);
        }
        TraceScope trace;
        ctsvc::LogPrint(1, "CT_DATA(%d, %d,%d) [%d] ", ctn, *dad, *sad, lenc);
        ctsvc::LogDump(1, command, lenc, TraceBytes::Command());
        ctsvc::LogPrint(1, " //");
        ctsvc::LogPrint(4, "%s", "");

        CTContext* entry = EnterOpenEntry(ctn);
        CallGuard inside(entry);
        if (!entry) {
            ctsvc::LogPrint(1, "\n< (-1) // ERROR incorrect ctn\n");
            return Fail(lenr, CTAPI_ERR_INVALID);
        }
        if (DataMark::Running(entry)) {
            ctsvc::LogPrint(1, "\n< (%d) // ERROR terminal busy\n", CTAPI_ERR_CT);
            return Fail(lenr, CTAPI_ERR_CT);
        }
        DataMark mark(entry);
        return DataOnEntry(*entry, dad, sad, lenc, command, lenr, response);
    } catch (...) {
        if (lenr) *lenr = 0;
        return CTAPI_ERR_HTSI;
    }
}

extern "C" CTAPI_EXPORT char CT_close(unsigned short ctn) {
    try {
        EnsureAttached();
        if (t_forwarding) return CTAPI_ERR_HTSI;
        {
            std::shared_lock forward(g_forwardMutex);
            if (g_forward.close) {
                ForwardedCall call;
                return g_forward.close(ctn);
            }
        }
        TraceScope trace;
        ctsvc::LogPrint(1, "CT_CLOSE(%d) //", ctn);
        ctsvc::LogPrint(4, "%s", "");

        CTContext* entry = nullptr;
        {
            std::unique_lock lock(g_tableMutex);
            for (auto& e : CTContextTable) {
                if (ControlOf(e).slotState == SLOT_OPEN && e.terminalNumber == ctn) {
                    entry = &e;
                    break;
                }
            }
            if (!entry) {
                ctsvc::LogPrint(1, "\n< (-1) // Error wrong ctn\n");
                return CTAPI_ERR_INVALID;
            }
            if (DataMark::Running(entry)) {
                ctsvc::LogPrint(1, "\n< (%d) // ERROR terminal busy\n", CTAPI_ERR_CT);
                return CTAPI_ERR_CT;
            }
            // No new call finds the terminal now; a running WAIT FOR FREEZE ends with 90 00,
            // and the port closes only after every call on it has returned.
            ControlOf(*entry).slotState = SLOT_CLOSING;
            ControlOf(*entry).closing = true;
            lock.unlock();
            WakeFreezeWait(*entry);
            lock.lock();
            g_tableChanged.wait(lock, [&] { return ControlOf(*entry).callsInside == 0; });
        }
        StopPowerThread(*entry);
        {
            std::lock_guard guard(entry->mutex);
            ctsvc::ClosePromptDialog(entry);
            CTClosePort(entry);
        }
        entry->inUse = 0;
        TerminalFilesNoteClose();
        {
            std::lock_guard guard(g_tableMutex);
            ControlOf(*entry).slotState = SLOT_FREE;
            entry->terminalNumber = 0;
        }
        ctsvc::LogPrint(1, "\n< (0) // OK\n");
        return CTAPI_OK;
    } catch (...) {
        return CTAPI_ERR_HTSI;
    }
}

// ---- Inner functions -----------------------------------------------------------------------

namespace {

// Port names are short texts; this holds any that the settings tools write.
constexpr size_t kPortNameSize = 1024;

// Everything the open took besides the port itself. Every terminal, whatever its class or
// whether its protocol type is known yet, holds the port data and a use of the PC/SC library
// from the preparation, so both go on every path.
void releasePortResources(CTContext* entry) {
    ProtocolWorkBuffer(entry, 0);
    PCSCFreePortData(entry);
    entry->protocolType = PROTOCOL_UNKNOWN;
    FreeTreeState(entry);
}

}  // namespace

// ---- The terminal's port ---------------------------------------------------------------

int CTOpenPort(CTContext* entry, int pn) {
    char name[kPortNameSize];
    if (RegistryGetPortName(pn, name, sizeof name) == 1) {
        entry->protocolType = PortNameGetReaderType(name);
    }
    uint32_t value = 1;
    RegistryGetOptionDefault(OptionAdaptInsertionPosition, &value, 1);
    entry->AdaptInsertionPosition = static_cast<int32_t>(value);
    value = 1;
    RegistryGetOptionDefault(OptionAdaptPIN2Block, &value, 1);
    entry->AdaptPIN2Block = static_cast<int32_t>(value);

    try {
        PCSCPreparePortData(entry);
        entry->linkTimeoutRef = &entry->ResponseTimeout;
        if (!entry->portOpen) {
            if (!entry->portData) {
                entry->portData = new (std::nothrow) PortData{};
                if (entry->portData) entry->portData->owner = entry;
            }
            entry->ReaderStatus = 4;
            LinkPrepare(entry);
            entry->portOpen = PortOpen(entry, pn) != 0 ? 1 : 0;
        }
    } catch (...) {
        // An allocation failure: the preparation's port data and library use go all the same.
        if (!entry->portOpen) releasePortResources(entry);
        throw;
    }
    if (!entry->portOpen) releasePortResources(entry);
    return static_cast<int>(entry->portOpen);
}

int CTClosePort(CTContext* entry) {
    entry->portOpen = 0;
    // The port driver's close still needs the port data; it goes afterwards.
    const int result = PortClose(entry);
    releasePortResources(entry);
    return result;
}

namespace {

int pcscManufacturerDataObject(uint8_t* out, size_t size) {
    return ManufacturerDataObject(out, size, kTerminalTypePCSC);
}

constexpr PCSCHostFiles kHostFiles{pcscManufacturerDataObject, TerminalFileSelectedId,
                                   TerminalFileHostAnswer};

}  // namespace

void CTInstallLayers() {
    NativeCommandsAttach();
    g_HostCommandExecute.install(CTCommandExecute);
    g_PCSCCCIDQuery.install(CCIDQueryDriverInfo);
    g_PCSCCapabilityLoader.install(LoadTerminalCapabilities);
    g_PCSCHostFiles.install(&kHostFiles);
    g_PortChooser.install(PortChooseByDialog);
}

int CTDllMain(void* instance, unsigned reason, void*) {
    std::lock_guard guard(g_attachMutex);
    if (reason == CT_DLL_PROCESS_ATTACH && !g_attached.load(std::memory_order_relaxed)) {
        Attach(instance);
        g_attached.store(true, std::memory_order_release);
    } else if (reason == CT_DLL_PROCESS_DETACH && g_attached.load(std::memory_order_relaxed)) {
        Detach();
        g_attached.store(false, std::memory_order_release);
    }
    return 1;
}

const char* InternalStatusText(int status) {
    struct Text {
        int status;
        const char* text;
    };
    static constexpr Text kTexts[] = {
        {IS_OK, "OK"},
        {IS_INVALID, "INVALID"},
        {IS_PROTOCOL, "PROTOCOL"},
        {IS_CHECKSUM, "CHECKSUM"},
        {IS_TIMEOUT, "TIMEOUT"},
        {IS_OVERFLOW, "OVERFLOW"},
        {IS_FATAL, "FATAL"},
        {IS_ABORT, "ABORT"},
        {IS_INTERNAL, "INTERNAL"},
    };
    for (const auto& t : kTexts) {
        if (t.status == status) return t.text;
    }
    // One buffer per thread: terminals on different threads do not overwrite each other's text.
    thread_local char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%d", status);
    return buffer;
}

int ReadFreezeState(std::size_t index) {
    if (index >= kCtContextCount) return -1;
    CTContext& e = CTContextTable[index];
    static const uint8_t kProbe[][7] = {
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x7F, 0x70},
        {0x00, 0xA4, 0x00, 0x00, 0x02, 0x70, 0x21},
        {0x00, 0xB0, 0x00, 0x00, 0x00},
    };
    static const uint16_t kProbeLength[] = {7, 7, 7, 5};
    uint8_t answer[300];
    int length = 0;
    {
        std::lock_guard guard(e.mutex);
        e.freezeProbeRunning = 1;
        for (std::size_t i = 0; i < 4; ++i) {
            uint8_t dad = 1, sad = 2;
            uint16_t size = sizeof answer;
            length = ProtocolTransmit(&e, &dad, &sad, kProbe[i], kProbeLength[i], answer, &size);
            if (length < 0 || length > static_cast<int>(sizeof answer)) {
                e.freezeProbeRunning = 0;
                return -1;
            }
        }
        e.freezeProbeRunning = 0;
    }
    // The card state object 21: its value's last byte of 0, 1 or 2 is the freeze state.
    for (int i = 0; i + 1 < length;) {
        const uint8_t tag = answer[i];
        const int len = answer[i + 1];
        if (tag == 0x21) {
            if (len == 0 || i + 2 + len > length) return -1;
            for (int k = i + 2 + len - 1; k >= i + 2; --k) {
                if (answer[k] <= 2) return answer[k];
            }
            return -1;
        }
        i += len + 2;
    }
    return -1;
}

int CTFindEntry(uint16_t ctn) {
    std::lock_guard guard(g_tableMutex);
    for (std::size_t i = 0; i < kCtContextCount; ++i) {
        const auto& e = CTContextTable[i];
        if (ControlOf(e).slotState == SLOT_OPEN && e.terminalNumber == ctn)
            return static_cast<int>(i);
    }
    return -1;
}

void CTSetForwarding(const CTForwarding* forwarding) {
    std::unique_lock lock(g_forwardMutex);
    g_forward = forwarding ? *forwarding : CTForwarding{};
}
