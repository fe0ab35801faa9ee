// The WDM class library under the CCID driver family, a static library compiled into each
// driver module (each DriverEntry initialises its own copy): devices with one virtual operation
// per major function, the function device's plug-and-play and power state machine with its
// held request queue, registry keys, system threads, USB pipes and requests, wake arming, the
// OS-generation query, and the exception that carries an NTSTATUS to the dispatch routine.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "zv/kernel/wdm.h"
#include "zv/usbd/usb.h"

// One type in every driver module: a failure thrown in one module is caught in another.
class __attribute__((visibility("default"))) KNtStatusException {
  public:
    explicit KNtStatusException(NTSTATUS status) : m_status(status) {}
    virtual ~KNtStatusException();
    NTSTATUS Status() const { return m_status; }

  private:
    NTSTATUS m_status;
};

// Throws a failure status; success passes.
inline void KThrowIfFailed(NTSTATUS status) {
    if (!NT_SUCCESS(status)) throw KNtStatusException(status);
}

// The class library answers "not the Windows 2000 generation" for the system it runs on.
bool KIsWindows2000Generation();

// Sets up the driver object: every major function goes to KDevice::Dispatch, AddDevice as given.
NTSTATUS KDriverInitialize(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath,
                           PDRIVER_ADD_DEVICE addDevice);
// The driver's service key path, as DriverEntry got it.
const UNICODE_STRING& KDriverRegistryPath();

NTSTATUS KCompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information = 0);

// ---- devices -------------------------------------------------------------------------------

class KDevice {
  public:
    KDevice() = default;
    virtual ~KDevice();
    KDevice(const KDevice&) = delete;
    KDevice& operator=(const KDevice&) = delete;

    // Makes the device object whose extension points back at this object (named when a name is
    // given).
    NTSTATUS CreateDeviceObject(PDRIVER_OBJECT driver, ULONG deviceType, ULONG characteristics,
                                PUNICODE_STRING name = nullptr);
    // Runs right after construction in AddDevice; a failure deletes the object.
    virtual NTSTATUS Initialize() { return STATUS_SUCCESS; }
    PDEVICE_OBJECT DeviceObject() const { return m_device; }
    static KDevice* From(PDEVICE_OBJECT device);
    // The driver's MajorFunction entries: the virtual of the major function, with a thrown
    // KNtStatusException completing the request with its status.
    static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp);

    virtual NTSTATUS Create(PIRP irp) { return KCompleteRequest(irp, STATUS_SUCCESS); }
    virtual NTSTATUS Close(PIRP irp) { return KCompleteRequest(irp, STATUS_SUCCESS); }
    virtual NTSTATUS Cleanup(PIRP irp) { return KCompleteRequest(irp, STATUS_SUCCESS); }
    virtual NTSTATUS Read(PIRP irp) { return Unsupported(irp); }
    virtual NTSTATUS Write(PIRP irp) { return Unsupported(irp); }
    virtual NTSTATUS DeviceControl(PIRP irp) { return Unsupported(irp); }
    virtual NTSTATUS InternalDeviceControl(PIRP irp) { return Unsupported(irp); }
    virtual NTSTATUS SystemControl(PIRP irp);
    virtual NTSTATUS Pnp(PIRP irp);
    virtual NTSTATUS Power(PIRP irp);

  protected:
    // Deletes the device object and this object (the end of a removal).
    void DeleteSelf();
    virtual NTSTATUS DispatchRequest(PIRP irp);
    static NTSTATUS Unsupported(PIRP irp) {
        return KCompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST);
    }

  private:
    PDEVICE_OBJECT m_device = nullptr;
};

class KPnpDevice;

// Requests held while a stop or a removal is pending; released they are dispatched again.
class KIrpQueue {
  public:
    explicit KIrpQueue(KPnpDevice* owner);
    ~KIrpQueue();
    void Hold() { m_held = true; }
    bool IsHeld() const { return m_held; }
    // Queues the request when the queue is held (true: it was queued, return STATUS_PENDING).
    bool QueueIfHeld(PIRP irp);
    void Release();
    // Takes the oldest request out of the queue (null when empty); the caller ends it.
    PIRP TakeFirst() { return IoCsqRemoveNextIrp(&m_csq.csq, nullptr); }
    void CancelFileObject(PFILE_OBJECT file);
    void CancelAll(NTSTATUS status);

  private:
    static VOID Insert(PIO_CSQ csq, PIRP irp);
    static VOID Remove(PIO_CSQ csq, PIRP irp);
    static PIRP Peek(PIO_CSQ csq, PIRP irp, PVOID context);
    static VOID Acquire(PIO_CSQ csq, PKIRQL irql);
    static VOID ReleaseLock(PIO_CSQ csq, KIRQL irql);
    static VOID CompleteCancelled(PIO_CSQ csq, PIRP irp);

    struct Csq {  // the queue's IO_CSQ first, so that the routines find the queue

        IO_CSQ csq;
        KIrpQueue* self;
    } m_csq;
    static KIrpQueue* Self(PIO_CSQ csq) { return reinterpret_cast<Csq*>(csq)->self; }
    KPnpDevice* m_owner;
    KSPIN_LOCK m_lock;
    LIST_ENTRY m_list;
    std::atomic<bool> m_held{false};
};

// A function device on a physical device object, with the default plug-and-play state machine
// and power handling.
class KPnpDevice : public KDevice {
  public:
    KPnpDevice();
    ~KPnpDevice() override;

    NTSTATUS Attach(PDEVICE_OBJECT pdo);
    PDEVICE_OBJECT Pdo() const { return m_pdo; }
    PDEVICE_OBJECT Lower() const { return m_lower; }
    const DEVICE_CAPABILITIES& Capabilities() const { return m_caps; }
    KIrpQueue& Queue() { return m_queue; }
    bool IsStarted() const { return m_state == State::Started; }
    bool IsRemoving() const {
        return m_state == State::SurpriseRemoved || m_state == State::Removed;
    }
    DEVICE_POWER_STATE DevicePower() const { return m_power; }

    NTSTATUS Pnp(PIRP irp) override;
    NTSTATUS Power(PIRP irp) override;
    NTSTATUS Cleanup(PIRP irp) override;

    NTSTATUS PassDown(PIRP irp);
    NTSTATUS ForwardAndWait(PIRP irp);

    // Asks the stack for a device power state of its own; done runs with the status.
    using PowerDone = void (*)(KPnpDevice* device, NTSTATUS status, PVOID context);
    NTSTATUS RequestDevicePower(DEVICE_POWER_STATE state, PowerDone done, PVOID context);

    // Arms the device for waking the system (a wait-wake request down the stack); the end of
    // that request reaches OnWaitWakeComplete, at any IRQL.
    NTSTATUS ArmForWake();
    void DisarmWake();
    bool CanWakeSystem() const {
        return m_caps.SystemWake != PowerSystemUnspecified &&
               m_caps.DeviceWake != PowerDeviceUnspecified;
    }

  protected:
    virtual NTSTATUS OnStartDevice() { return STATUS_SUCCESS; }
    virtual void OnStopDevice() {}
    // The device-state notification: started again after a stop.
    virtual void OnRestarted() {}
    // The D0 notification: the device is back in working power (passive level).
    virtual void OnDevicePowerD0() {}
    virtual void OnWaitWakeComplete(NTSTATUS) {}
    virtual NTSTATUS OnQueryDeviceRelations(PIRP irp) { return PassDown(irp); }
    NTSTATUS DispatchRequest(PIRP irp) override;

  private:
    enum class State {
        Added,
        Started,
        StopPending,
        Stopped,
        RemovePending,
        SurpriseRemoved,
        Removed
    };
    static NTSTATUS PowerUpDone(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static VOID PowerD0Work(PDEVICE_OBJECT, PVOID context);
    static NTSTATUS WakeDone(PDEVICE_OBJECT, PIRP irp, PVOID context);
    static NTSTATUS SystemPowerDone(PDEVICE_OBJECT, PIRP irp, PVOID context);
    void StopIfStarted();

    PDEVICE_OBJECT m_pdo = nullptr;
    PDEVICE_OBJECT m_lower = nullptr;
    DEVICE_CAPABILITIES m_caps{};
    std::atomic<State> m_state{State::Added};
    State m_stateBeforeQuery = State::Added;
    bool m_everStopped = false;
    KIrpQueue m_queue;
    IO_REMOVE_LOCK m_removeLock{};
    DEVICE_POWER_STATE m_power = PowerDeviceD0;
    PIO_WORKITEM m_powerWork = nullptr;
    std::atomic<bool> m_powerWorkQueued{false};
    KEVENT m_powerWorkIdle;  // signalled while the D0 work item is not queued
    PIRP m_wakeIrp = nullptr;
    KEVENT m_wakeDone;
    std::atomic<bool> m_wakeArmed{false};
};

// ---- child devices of a bus -----------------------------------------------------------------

// A paged-pool wide string of the text with two zero characters after it, as QUERY_ID answers;
// 0 without memory.
ULONG_PTR KAllocateIdString(const std::string& text);
// Passes a child's plug-and-play request, in a request of its own, to the top of the parent's
// stack, and completes the child's with its answer: a status other than STATUS_NOT_SUPPORTED is
// taken; STATUS_NOT_SUPPORTED keeps the child's own, except that the configuration and
// bus-information requests then fail with STATUS_UNSUCCESSFUL; a successful QUERY_CAPABILITIES
// gets uiNumber.
NTSTATUS KForwardToParentStack(PDEVICE_OBJECT child, PDEVICE_OBJECT parentPdo, PIRP irp,
                               ULONG uiNumber);
// TargetDeviceRelation answered with the child itself.
NTSTATUS KAnswerTargetRelation(PDEVICE_OBJECT child, PIRP irp);

// ---- threads and registry ----------------------------------------------------------------

class KSystemThread {
  public:
    KSystemThread() = default;
    ~KSystemThread() { Join(); }
    KSystemThread(const KSystemThread&) = delete;
    KSystemThread& operator=(const KSystemThread&) = delete;
    NTSTATUS Start(PKSTART_ROUTINE routine, PVOID context);
    // Waits for the thread's end (it must be told to end first).
    void Join();
    bool Running() const { return m_thread != nullptr; }

  private:
    PKTHREAD m_thread = nullptr;
};

class KRegistryKey {
  public:
    KRegistryKey() = default;
    ~KRegistryKey() { CloseKey(); }
    KRegistryKey(const KRegistryKey&) = delete;
    KRegistryKey& operator=(const KRegistryKey&) = delete;
    NTSTATUS OpenDeviceKey(PDEVICE_OBJECT pdo);     // the hardware (device parameters) key
    NTSTATUS OpenPath(const UNICODE_STRING& path);  // "\Registry\Machine\..." (made if absent)
    ULONG ReadDword(PCWSTR name, ULONG fallback, bool* present = nullptr) const;
    NTSTATUS WriteDword(PCWSTR name, ULONG value) const;
    // REG_SZ as UTF-16 without the terminating zero; empty when absent.
    std::u16string ReadString(PCWSTR name) const;
    void CloseKey();

  private:
    HANDLE m_key = nullptr;
};

// Milliseconds as a relative kernel time-out (100-ns units, negative).
inline LARGE_INTEGER KRelativeMs(ULONG ms) {
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    return t;
}
void KSleepMs(ULONG ms);

// ---- USB ---------------------------------------------------------------------------------------

class KUsbPipe {
  public:
    KUsbPipe() = default;
    void Bind(PDEVICE_OBJECT lower, const USBD_PIPE_INFORMATION& info);
    void Unbind() { m_handle = nullptr; }
    bool Bound() const { return m_handle != nullptr; }
    UCHAR Address() const { return m_address; }
    // A whole transfer, waiting without limit; IN transfers may end short.
    NTSTATUS Transfer(PVOID buffer, ULONG length, ULONG* transferred);
    // Clears a stall (the reset-pipe request).
    NTSTATUS Reset();
    // Ends the pipe's running transfers as cancelled.
    NTSTATUS Abort();

  protected:
    PDEVICE_OBJECT m_lower = nullptr;
    USBD_PIPE_HANDLE m_handle = nullptr;
    UCHAR m_address = 0;
    UCHAR m_type = 0;
};

// An interrupt pipe read continuously by a thread of its own, one transfer at a time; each
// completed transfer goes to the handler at passive level.
class KUsbInterruptPipe : public KUsbPipe {
  public:
    using Handler = void (*)(PVOID context, const UCHAR* data, ULONG length);
    ~KUsbInterruptPipe() { StopReading(); }
    NTSTATUS StartReading(Handler handler, PVOID context, ULONG length);
    void StopReading();

  private:
    static VOID ReadLoop(PVOID self);
    KSystemThread m_thread;
    Handler m_handler = nullptr;
    PVOID m_context = nullptr;
    std::vector<UCHAR> m_buffer;
    std::atomic<bool> m_stop{false};
};

// The USB device below a function device: descriptors, configuration and control requests.
class KUsbLowerDevice {
  public:
    void Initialize(PDEVICE_OBJECT lower) { m_lower = lower; }
    PDEVICE_OBJECT Lower() const { return m_lower; }
    NTSTATUS SubmitUrb(PURB urb);
    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT language, ULONG length,
                           std::vector<UCHAR>* out);
    // The whole configuration descriptor of that index (at most 64 KiB).
    NTSTATUS GetConfigurationDescriptor(UCHAR index, std::vector<UCHAR>* out);
    // Selects the configuration with the interface given; bulk pipes get maxBulkTransfer as
    // their transfer limit. pipes receives the interface's pipes.
    NTSTATUS SelectConfiguration(std::vector<UCHAR> configuration, UCHAR interfaceNumber,
                                 ULONG maxBulkTransfer, std::vector<USBD_PIPE_INFORMATION>* pipes);
    NTSTATUS Deconfigure();
    bool Configured() const { return m_configured; }
    // function: URB_FUNCTION_CLASS_INTERFACE and the like. length: in, the buffer's room; out,
    // the bytes moved.
    NTSTATUS ControlRequest(USHORT function, bool in, UCHAR request, USHORT value, USHORT index,
                            PVOID buffer, ULONG* length);
    NTSTATUS GetPortStatus(ULONG* bits);

  private:
    PDEVICE_OBJECT m_lower = nullptr;
    std::vector<UCHAR> m_configuration;  // kept while selected: the URB pointed into it
    bool m_configured = false;
};
