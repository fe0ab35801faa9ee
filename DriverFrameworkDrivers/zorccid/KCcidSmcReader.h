// The reader object of one card slot: the smart-card library's extension with the reader's
// attributes, the library's callbacks (card power, protocol, transmit, tracking, mechanical
// functions, vendor requests), the card-state bookkeeping that completes tracking requests,
// and the reactions to slot changes. The reader device makes it and hands it the slot.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "KProtocolHandler.h"

namespace zorccid {

// Hooks around card tracking; empty in this driver.
class ZORCCID_EXPORT KCardTracker {
  public:
    virtual ~KCardTracker() = default;
    virtual void TrackingStarted() {}
    virtual void TrackingEnded() {}
};

// What the reader device knows of the slot when it makes the reader.
struct KCcidReaderSetup {
    PDEVICE_OBJECT readerDevice = nullptr;  // the reader device (the library's device object)
    PDEVICE_OBJECT slotPdo = nullptr;       // the card-slot device
    KCcidUsbDevice* usb = nullptr;
    UCHAR slot = 0;
    std::string hardwareId;    // the card-slot device's first hardware id
    std::string manufacturer;  // its Manufacturer and DeviceDescription properties (ANSI)
    std::string description;
};

class ZORCCID_EXPORT KCcidSmcReader : public KSmcReader {
  public:
    KCcidSmcReader(const KCcidReaderSetup& setup, KByteChannel* channel, KProtocolHandler* handler,
                   KCardTracker* tracker);
    ~KCcidSmcReader() override;

    NTSTATUS Initialize() override;
    NTSTATUS Start() override;
    void Stop() override;
    NTSTATUS CardPower() override;
    NTSTATUS Transmit() override;
    NTSTATUS Eject() override;
    NTSTATUS Swallow() override;
    NTSTATUS CardTracking() override;
    NTSTATUS SetProtocol() override;
    NTSTATUS Confiscate() override;
    NTSTATUS VendorRequest() override;
    NTSTATUS AtrParse() override { return STATUS_NOT_SUPPORTED; }
    virtual NTSTATUS LockCard();    // 16
    virtual NTSTATUS UnlockCard();  // 17
    // The vendor requests that reach the handler's PIN and mode operations; in is the whole
    // request (structure, then the APDU), the answer goes to the library's reply buffer.
    virtual NTSTATUS ModifyPinRequest(const UCHAR* in, ULONG inLength, ULONG& returned);  // 18
    virtual NTSTATUS OperatingModeRequest(ULONG mode);                                    // 19
    virtual NTSTATUS VerifyPinRequest(const UCHAR* in, ULONG inLength, ULONG& returned);  // 20

    // A slot card-state code (0 no card, 1 failed, 2 inactive, 6 active) applied under the
    // library's spin lock; a held tracking request that it answers completes.
    void UpdateCardState(UCHAR code);
    // NotifySlotChange: insertion or removal.
    void PresenceChanged(bool present);
    // The USB device is going: a power-down sends nothing.
    void SetRemoving(bool removing) { m_removing = removing; }
    // The held tracking request ends (the reader device's cleanup, its removal).
    void CancelTracking(NTSTATUS status);
    // The reader device is back in working power: the slot's state is read again.
    void PowerReturned();

    ULONG ReaderIndex() const { return m_index; }
    UCHAR FirstOfferedProtocol() const { return m_firstProtocol; }
    bool InverseConvention() const { return m_inverse; }
    bool TrackingHeld();

  private:
    static KCcidSmcReader* Of(PSMARTCARD_EXTENSION e) {
        return reinterpret_cast<KCcidSmcReader*>(e->ReaderExtension);
    }
    static NTSTATUS OnPower(PSMARTCARD_EXTENSION e) { return Of(e)->CardPower(); }
    static NTSTATUS OnTransmit(PSMARTCARD_EXTENSION e) { return Of(e)->Transmit(); }
    static NTSTATUS OnEject(PSMARTCARD_EXTENSION e) { return Of(e)->Eject(); }
    static NTSTATUS OnSwallow(PSMARTCARD_EXTENSION e) { return Of(e)->Swallow(); }
    static NTSTATUS OnTracking(PSMARTCARD_EXTENSION e) { return Of(e)->CardTracking(); }
    static NTSTATUS OnSetProtocol(PSMARTCARD_EXTENSION e) { return Of(e)->SetProtocol(); }
    static NTSTATUS OnConfiscate(PSMARTCARD_EXTENSION e) { return Of(e)->Confiscate(); }
    static NTSTATUS OnVendor(PSMARTCARD_EXTENSION e) { return Of(e)->VendorRequest(); }
    static NTSTATUS OnAtrParse(PSMARTCARD_EXTENSION e) { return Of(e)->AtrParse(); }
    static VOID OnCancel(PDEVICE_OBJECT device, PIRP irp);

    KCcidProtocolHandler* Ccid() const;
    NTSTATUS Mechanical(UCHAR function);
    void SetWaits(ULONG base, ULONG character);
    // Completes the held request (under the library's spin lock, taken here).
    void CompleteTracking(NTSTATUS status);

    KCcidReaderSetup m_setup;
    KCardTracker* m_tracker;
    PIRP m_held = nullptr;  // the tracking holder, under the library's spin lock
    bool m_initialized = false;
    bool m_trackingPresence = false;
    bool m_inverse = false;
    UCHAR m_firstProtocol = 0;
    ULONG m_presentState = SCARD_SWALLOWED;
    ULONG m_swallowedState = SCARD_SWALLOWED;
    ULONG m_index = 0;
    std::atomic<bool> m_removing{false};
    std::vector<ULONG> m_clocks, m_rates;  // the lists the library points at
    UNICODE_STRING m_interface{};          // the smart-card reader interface's link
};

}  // namespace zorccid
