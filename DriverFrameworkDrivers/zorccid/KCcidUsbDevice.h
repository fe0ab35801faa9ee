// The function device on a CCID reader's USB device: settings, unit number, handler source,
// the USB configuration with the class descriptor, one card-slot child per slot, the power
// between the children and the device, and the command queue with its send and receive
// threads (KCcidQueue.cpp).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "KCcidCommand.h"
#include "KMiniDriver.h"
#include "ccid_messages.h"
#include "ccid_slot.h"
#include "zv/kclass/kclass.h"

namespace zorccid {

class KCcidSlotPdo;
class CallerScope;

// The maker's vendor id, a build setting.
#ifndef ZORCCID_VENDOR_ID
#define ZORCCID_VENDOR_ID 0xE7A2
#endif
inline constexpr USHORT kVendorId = ZORCCID_VENDOR_ID;
inline constexpr ULONG kSlotDeviceType = 0x2BAD0022;

class KCcidUsbDevice : public KPnpDevice {
  public:
    explicit KCcidUsbDevice(PDRIVER_OBJECT driver) : m_driver(driver) {}
    ~KCcidUsbDevice() override;

    NTSTATUS Initialize() override;

    // ---- the queue ----
    UCHAR QueueCommand(KCcidCommand* c);
    bool SendCommandAndWait(KCcidCommand* c, ULONG timeoutMs);
    NTSTATUS StartInteractiveCommand(KCcidCommand* c, ULONG timeoutMs,
                                     KCcidInteractiveHandler* handler);
    // The stored reply of the last interactive command that its handler kept (empty if none).
    std::vector<UCHAR> InteractiveReply();
    void ReleaseInteractiveReply();
    void AbortSlot(UCHAR slot);
    void FailCommand(KCcidCommand* c);
    void FailAllCommands();
    void FailDevice(NTSTATUS status);
    void OnInterrupt(const UCHAR* data, ULONG length);

    // ---- slots ----
    // The reader device of a slot; its reply buffer (null: the device's own).
    NTSTATUS AttachSlot(UCHAR slot, KCcidSlotClient* client, UCHAR* replyBuffer, ULONG capacity);
    // The slot has no reader device any more once this returns: calls into it have ended.
    // With a client given, only that one leaves (another attached since stays).
    void DetachSlot(UCHAR slot, KCcidSlotClient* client = nullptr);
    // The slot's last reply (header and data) and its length.
    const UCHAR* Reply(UCHAR slot) const;
    ULONG ReplyLength(UCHAR slot) const;
    ULONG SlotCount() const { return m_class.SlotCount(); }

    // ---- what the device knows ----
    const CcidClassDescriptor& ClassDescriptor() const { return m_class; }
    ULONG UnitNo() const { return m_unitNo; }
    USHORT IdVendor() const { return m_idVendor; }
    USHORT IdProduct() const { return m_idProduct; }
    USHORT BcdDevice() const { return m_bcdDevice; }
    const std::u16string& SerialNumber() const { return m_serial; }
    const std::vector<USHORT>& Languages() const { return m_languages; }
    const std::vector<ULONG>& Clocks() const { return m_clocks; }
    const std::vector<ULONG>& DataRates() const { return m_dataRates; }
    bool BuiltIn() const { return m_builtIn; }
    bool SharedOpen() const { return m_sharedOpen; }
    bool AbortSupported() const { return m_abortSupported; }
    bool TimeExtensionsSupported() const { return m_timeExtensionsSupported; }
    // The prefix of the card-slot ids: the mini driver's name, else "ZORCCID".
    const char* IdPrefix() const {
        return m_mini.serviceName.empty() ? "ZORCCID" : m_mini.serviceName.c_str();
    }
    // The bound mini driver's factory (null: none); the reader device makes its handler there.
    KMiniDriverFactory* MiniDriverFactory() const { return m_mini.factory; }
    ULONG MiniDriverVersion() const { return m_mini.version; }
    bool HasChild(const KCcidSlotPdo* pdo) const;
    KCcidSlotPdo* Child(UCHAR slot) const {
        return slot < m_children.size() ? m_children[slot] : nullptr;
    }

    // Power between the card-slot devices and this device.
    NTSTATUS ChildPowerRequest(UCHAR slot, PIRP irp);
    NTSTATUS ChildWaitWake(UCHAR slot, PIRP irp);

    // The reader of a unit (for tests and the reader devices).
    static KCcidUsbDevice* FindByUnit(ULONG unit);

  protected:
    NTSTATUS OnStartDevice() override;
    void OnStopDevice() override;
    void OnRestarted() override;
    void OnWaitWakeComplete(NTSTATUS status) override;
    NTSTATUS OnQueryDeviceRelations(PIRP irp) override;

  private:
    struct SlotEntry {
        KCcidSlotClient* client = nullptr;
        UCHAR* reply = nullptr;
        ULONG capacity = 0;
        ULONG length = 0;
        std::vector<UCHAR> own;
        UCHAR cardState = 0xFF;
        std::atomic<bool> abortPending{false};
        UCHAR abortSeq = 0;
        DEVICE_POWER_STATE power = PowerDeviceD0;
        PIRP waitWake = nullptr;
        LONG clientCalls = 0;  // calls into the client running now, under the slot lock
        KEVENT clientIdle;     // signalled while none runs
    };
    // The slot's client for one call, kept until the scope ends: DetachSlot waits for it.
    class ClientCall {
      public:
        ClientCall(KCcidUsbDevice* device, UCHAR slot);
        ~ClientCall();
        ClientCall(const ClientCall&) = delete;
        ClientCall& operator=(const ClientCall&) = delete;
        KCcidSlotClient* operator->() const { return m_client; }
        explicit operator bool() const { return m_client != nullptr; }

      private:
        KCcidUsbDevice* m_device;
        SlotEntry* m_entry = nullptr;
        KCcidSlotClient* m_client = nullptr;
    };
    struct PinThread;

    NTSTATUS StartUsb();
    void StopUsb();
    void StoreReply(UCHAR slot, const UCHAR* bytes, ULONG length);
    void StoreFailure(UCHAR slot, UCHAR seq, UCHAR status, UCHAR error);
    bool UnlinkInFlight(KCcidCommand* c);
    // The next command to send (an abort message first); abortOnly: no other.
    KCcidCommand* PopPending(bool roomInFlight = true, bool abortOnly = false);
    // The end of a wait: the time-out's and the short-reply rule on the slot's reply, and its
    // card-state code passed on when it changed; copy receives the reply when asked.
    UCHAR FinishReply(KCcidCommand* c, bool timedOut, std::vector<UCHAR>* copy);
    // The waiter's end after the abort: the command leaves the queue as card mute.
    void GiveUp(KCcidCommand* c);
    ULONG ExtensionMs(UCHAR slot, UCHAR multiplier) const;
    ULONG BusyLimit() const;
    void Acquire(KMUTEX* m);
    static VOID SendThread(PVOID self);
    static VOID ReceiveThread(PVOID self);
    static VOID PinThreadBody(PVOID context);
    static void InterruptHandler(PVOID self, const UCHAR* data, ULONG length);
    void ReceiveLoop();
    void SendLoop();
    NTSTATUS ReadMore(ULONG* have, ULONG want);
    static VOID WakeCancel(PDEVICE_OBJECT device, PIRP irp);
    void ReleaseUnit();

    PDRIVER_OBJECT m_driver;
    KUsbLowerDevice m_usb;
    KUsbPipe m_bulkIn, m_bulkOut;
    KUsbInterruptPipe m_interrupt;
    bool m_hasInterrupt = false;
    std::vector<UCHAR> m_configuration;
    UCHAR m_interfaceNumber = 0;
    CcidClassDescriptor m_class;
    bool m_haveClocks = false, m_haveDataRates = false, m_haveLanguages = false;
    std::vector<ULONG> m_clocks, m_dataRates;
    std::vector<USHORT> m_languages;
    USHORT m_idVendor = 0, m_idProduct = 0, m_bcdDevice = 0;
    std::u16string m_serial;
    ULONG m_unitNo = 0;
    bool m_builtIn = false, m_sharedOpen = false;
    ULONG m_builtInUnit = 0;  // the bit taken in the built-in mask (0: none)
    KMiniDriverBinding m_mini;
    std::vector<KCcidSlotPdo*> m_children;

    // Settings.
    ULONG m_readDelay = 0, m_timeoutDelta = 5000, m_emvWaitTime = 1000000;
    bool m_abortSupported = true, m_timeExtensionsSupported = true;

    // Queue state. Lock order: send mutex, then interactive mutex; the spin locks alone.
    KSPIN_LOCK m_pendingLock, m_inFlightLock, m_slotLock;
    LIST_ENTRY m_pending, m_inFlight;
    std::atomic<LONG> m_inFlightCount{0};
    UCHAR m_sequence = 0;
    KMUTEX m_sendMutex, m_interactiveMutex;
    KEVENT m_sendEvent, m_receiveEvent, m_stopEvent;
    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_failed{false};
    std::vector<UCHAR> m_receive;
    std::vector<std::unique_ptr<SlotEntry>> m_slots;  // made at the first start, kept after
    KTIMER m_holdTimer;
    std::atomic<bool> m_holdArmed{false};
    KSystemThread m_sendThread, m_receiveThread;
    PinThread* m_pin = nullptr;
    std::atomic<bool> m_queueRunning{false};
    // Callers inside the queue's operations; the device goes only once none is left.
    KSPIN_LOCK m_callersLock;
    LONG m_callers = 0;
    bool m_initialized = false;
    KEVENT m_callersIdle;
    friend class CallerScope;
};

}  // namespace zorccid
