// The reader device on one card-slot device: what the smart-card service and PC/SC
// applications open. It owns the slot's protocol handler, reader object, tracker and byte
// channel, registers the reader interfaces, keeps the shared-open rule, and hands device-control
// requests to the handler first and then to the smart-card library. As the slot's client of the
// USB device's queue it hears of card-state and presence changes.
#pragma once

#include <atomic>
#include <memory>

#include "KCcidSmcReader.h"
#include "ccid_slot.h"
#include "zv/kclass/kclass.h"

namespace zorccid {

class KCcidSlotPdo;

// The handler of a slot whose reader has a PIN pad handled in the driver (null: none is built
// in; the exchange level decides then). Gets the reader's 54-byte class descriptor.
KCcidProtocolHandler* CreatePinPadProtocolHandler(const UCHAR* classDescriptor);

// The handler by the reader's exchange level (dwFeatures).
KCcidProtocolHandler* CreateProtocolHandlerForLevel(ULONG exchangeLevel);

class KCcidReaderFdo : public KPnpDevice, public KCcidSlotClient {
  public:
    explicit KCcidReaderFdo(KCcidSlotPdo* slotPdo);
    ~KCcidReaderFdo() override;

    // AddDevice on a card-slot device of this driver.
    static NTSTATUS Add(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo);

    NTSTATUS Initialize() override;

    NTSTATUS Create(PIRP irp) override;
    NTSTATUS Close(PIRP irp) override;
    NTSTATUS Cleanup(PIRP irp) override;
    NTSTATUS DeviceControl(PIRP irp) override;
    NTSTATUS InternalDeviceControl(PIRP irp) override { return PassDown(irp); }
    NTSTATUS Read(PIRP irp) override { return PassDown(irp); }
    NTSTATUS Write(PIRP irp) override { return PassDown(irp); }
    NTSTATUS Pnp(PIRP irp) override;

    // ---- the queue's slot client ----
    ULONG SelectedProtocol() const override;
    ULONG BlockWaitingTimeUs() const override;
    ULONG WorkWaitingTimeUs() const override;
    void CardStateChanged(UCHAR code) override;
    void PresenceChanged(bool present) override;
    void FailRequests(NTSTATUS status) override;
    void HandleNotification(const UCHAR* message, ULONG length) override;

    KCcidSmcReader* Reader() const { return m_reader.get(); }
    KCcidProtocolHandler* Handler() const { return m_handler; }
    LONG OpenCount() const { return m_opens.load(); }

  protected:
    NTSTATUS OnStartDevice() override;
    void OnStopDevice() override;
    void OnDevicePowerD0() override;

  private:
    // Work on the reader object between the removal's start and its end.
    class Active {
      public:
        explicit Active(KCcidReaderFdo* fdo);
        ~Active();
        Active(const Active&) = delete;
        Active& operator=(const Active&) = delete;
        bool Admitted() const { return m_admitted; }

      private:
        KCcidReaderFdo* m_fdo;
        bool m_admitted;
    };
    struct PresenceWork;
    static VOID PresenceWorkRoutine(PDEVICE_OBJECT, PVOID context);

    // The removal starts: no new work, the running work ends, the slot is left.
    void Leave();
    void SetInterfaces(bool enable);

    KCcidSlotPdo* m_slotPdo;
    KCcidUsbDevice* m_usb;
    UCHAR m_slot;
    std::atomic<LONG> m_opens{0};
    std::unique_ptr<KCardTracker> m_tracker;
    std::unique_ptr<KByteChannel> m_channel;
    KCcidProtocolHandler* m_handler = nullptr;  // deleted through JustShootMe
    std::unique_ptr<KCcidSmcReader> m_reader;
    bool m_attached = false;
    UNICODE_STRING m_driverInterface{};
    // Work on the reader object: the count, its end, and the removal's flag.
    KSPIN_LOCK m_activeLock;
    LONG m_active = 0;
    bool m_leaving = false;
    KEVENT m_idle;
};

}  // namespace zorccid
