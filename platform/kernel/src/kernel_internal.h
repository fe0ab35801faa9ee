// What the kernel's modules share: the per-thread state (IRQL, the driver whose code runs), the
// dispatcher lock, driver and device records and the stop.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "zv/kernel/host.h"
#include "zv/kernel/wdm.h"

namespace zv::platform {
class Clock;
}

namespace zv::kernel::detail {

// Dispatcher object types, in DISPATCHER_HEADER.Type.
inline constexpr UCHAR kEventNotification = 0;
inline constexpr UCHAR kEventSynchronization = 1;
inline constexpr UCHAR kMutant = 2;
inline constexpr UCHAR kSemaphore = 5;
inline constexpr UCHAR kThread = 6;
inline constexpr UCHAR kTimerNotification = 8;
inline constexpr UCHAR kTimerSynchronization = 9;

struct DriverRecord;
struct DeviceNode;

struct ThreadState {
    KIRQL irql = PASSIVE_LEVEL;
    DriverRecord* driver = nullptr;  // whose code runs on this thread now
    PKTHREAD thread = nullptr;       // the kernel thread object, for system threads
    std::vector<PKMUTEX> mutexes;    // owned, for abandonment at thread end
    int criticalRegion = 0;
};
ThreadState& self();

// Runs a driver's code with that driver named as the current one.
class DriverScope {
  public:
    explicit DriverScope(DriverRecord* d) : m_saved(self().driver) { self().driver = d; }
    ~DriverScope() { self().driver = m_saved; }
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

  private:
    DriverRecord* m_saved;
};

// Sets the IRQL for a kernel-driven call (a DPC at DISPATCH_LEVEL) and restores it.
class IrqlScope {
  public:
    explicit IrqlScope(KIRQL irql) : m_saved(self().irql) { self().irql = irql; }
    ~IrqlScope() { self().irql = m_saved; }
    IrqlScope(const IrqlScope&) = delete;
    IrqlScope& operator=(const IrqlScope&) = delete;

  private:
    KIRQL m_saved;
};

// Stops the host: the report names the fault and the driver whose code runs.
[[noreturn]] void stop(const std::string& fault, DriverRecord* driver = nullptr);

// One lock for every dispatcher object, the timer list and the DPC queue's signalling.
std::mutex& dispatcherLock();
void signalWaiters();  // under dispatcherLock

// A loaded driver.
struct DriverRecord {
    std::string service;     // service name, as in the registry
    std::string imagePath;   // the module file in the store
    void* module = nullptr;  // dlopen handle
    void* base = nullptr;    // load address, to find the driver of a routine
    PDRIVER_OBJECT object = nullptr;
    std::u16string driverName;    // "\Driver\<service>"
    std::u16string registryPath;  // the service key, as DriverEntry got it
    std::atomic<int> threads{0};  // system threads running
    bool unloading = false;
};

DriverRecord* driverOfAddress(const void* address);
DriverRecord* driverOfObject(PDRIVER_OBJECT object);
std::vector<DriverRecord*> allDrivers();  // under no lock: the loader's list at the call
std::string driverName(const DriverRecord* d);

// ---- time, in 100-ns units ---------------------------------------------------------------------
zv::platform::Clock& kclock();
ULONGLONG interruptTime();
LONGLONG systemTime();
// A timeout argument of a wait: nothing for no limit, else milliseconds from now (0: poll).
std::optional<std::int64_t> timeoutMs(const LARGE_INTEGER* timeout);
ULONG timeIncrement();

// ---- queues run by the kernel's threads ---------------------------------------------------------
void startExecutive(const KernelOptions& options);
void stopExecutive();
// Whether a timer, DPC, work item or thread of the driver is still there (for the unload check);
// empty when none, else what is left.
std::string leftoversOf(const DriverRecord* d);
void joinFinishedThreads();
// At shutdown, when every driver is gone: also the threads that have signalled their end but not
// yet left their body, so that none is left unjoined.
void joinAllThreads();
void waitForIdleQueues();
// Requests the driver allocated and did not free, for the unload check.
std::string ioLeftoversOf(const DriverRecord* d);

// ---- objects ------------------------------------------------------------------------------------
// Reference-counted kernel objects; the destroy routine runs when the count reaches 0.
void registerObject(void* object, std::function<void()> destroy);
// What the last dereference of a known object does from now on.
void setObjectDestroy(void* object, std::function<void()> destroy);
bool isObject(void* object);
void referenceObject(void* object);
void dereferenceObject(void* object);

// Handles: small numbers in a table; close runs at ZwClose.
HANDLE newHandle(void* object, int kind, std::function<void()> close);
void* handleObject(HANDLE h, int kind);
inline constexpr int kHandleThread = 1;
inline constexpr int kHandleKey = 2;

// ---- pool ---------------------------------------------------------------------------------------
std::size_t poolBlocksOf(const DriverRecord* d);

// ---- strings ------------------------------------------------------------------------------------
std::u16string toU16(const UNICODE_STRING* s);
std::u16string u16FromUtf8(const std::string& s);
std::string utf8FromU16(const std::u16string& s);
bool equalNoCase(const std::u16string& a, const std::u16string& b);
std::u16string upper(std::u16string s);
// A counted string in paged pool of the caller's driver (freed by RtlFreeUnicodeString).
NTSTATUS makeUnicodeString(const std::u16string& text, PUNICODE_STRING out);

// ---- I/O and plug and play, for the loader and the host
// ------------------------------------------
void ioStart();
void ioStop();
std::size_t devicesOf(const DriverRecord* d);
void pnpStart();
void pnpStop();
NTSTATUS loadDriver(const std::string& service, DriverRecord** out);
NTSTATUS loadBuiltinDriver(const std::string& service, PDRIVER_INITIALIZE entry);
NTSTATUS unloadDriver(DriverRecord* d, bool fromZwUnload);
void unloadAllDrivers();
const KernelOptions& options();

// ---- registry -----------------------------------------------------------------------------------
// A path below HKLM for "\Registry\Machine\..." (case-insensitive); nothing for other names.
std::optional<std::string> machineSubkey(const std::u16string& objectName);
// Read helpers on HKLM subkeys (UTF-8 values).
std::optional<std::string> readString(const std::string& key, const std::string& value);
std::optional<ULONG> readDword(const std::string& key, const std::string& value);
std::vector<std::string> readMultiString(const std::string& key, const std::string& value);
bool writeString(const std::string& key, const std::string& value, const std::string& data);
bool writeMultiString(const std::string& key, const std::string& value,
                      const std::vector<std::string>& data);
bool writeDword(const std::string& key, const std::string& value, ULONG data);
// Opens HKLM\subkey as a kernel handle.
NTSTATUS openKeyHandle(const std::string& subkey, bool create, PHANDLE out);

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr const char* kEnumKey = "SYSTEM\\CurrentControlSet\\Enum";

}  // namespace zv::kernel::detail

// The kernel's thread object; drivers see only the pointer.
struct _KTHREAD {
    DISPATCHER_HEADER Header;  // first, so that a wait finds the signal state
    std::thread thread;
    zv::kernel::detail::DriverRecord* owner = nullptr;
    PKSTART_ROUTINE start = nullptr;
    PVOID context = nullptr;
    NTSTATUS exitStatus = STATUS_SUCCESS;
    std::atomic<bool> finished{false};
    bool joined = false;
    KPRIORITY priority = 8;
};
