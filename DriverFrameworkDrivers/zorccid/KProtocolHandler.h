// The protocol-handler family of the CCID reader driver: the object of each card slot that
// turns the smart-card library's requests (power, protocol, transmit) and the vendor requests
// into CCID messages. Exported with default visibility for the extension drivers, which derive
// their own handlers: the names, the virtual operations and their order are that interface.
// KSmcReader is the reader object's base (the slot's SMCLIB extension and what the handlers
// need of the slot).
#pragma once

#include <string>

#include "ccid_card.h"
#include "ccid_ioctl.h"
#include "zv/smclib/smclib.h"

#define ZORCCID_EXPORT __attribute__((visibility("default")))

namespace zorccid {

class KCcidUsbDevice;
class KProtocolHandler;

// The reader's byte I/O object; in this driver both operations answer STATUS_NOT_SUPPORTED.
class ZORCCID_EXPORT KByteChannel {
  public:
    virtual ~KByteChannel() = default;
    virtual NTSTATUS Write(const UCHAR* bytes, ULONG length);
    virtual NTSTATUS Read(UCHAR* buffer, ULONG capacity, ULONG* received, ULONG timeoutMs);
};

class ZORCCID_EXPORT KSmcReader {
  public:
    KSmcReader();
    virtual ~KSmcReader();                                          // 0
    virtual NTSTATUS Initialize() = 0;                              // 1
    virtual NTSTATUS Start() { return STATUS_SUCCESS; }             // 2
    virtual void Stop() {}                                          // 3
    virtual bool AtrCheck() { return true; }                        // 4
    virtual NTSTATUS CardPower() = 0;                               // 5
    virtual NTSTATUS Transmit() = 0;                                // 6
    virtual NTSTATUS Eject() { return STATUS_NOT_SUPPORTED; }       // 7
    virtual NTSTATUS Swallow() { return STATUS_NOT_SUPPORTED; }     // 8
    virtual NTSTATUS CardTracking() = 0;                            // 9
    virtual NTSTATUS SetProtocol() = 0;                             // 10
    virtual NTSTATUS Confiscate() { return STATUS_NOT_SUPPORTED; }  // 11
    virtual NTSTATUS VendorRequest();  // 12: the handler's HandleVendorIoctl
    virtual NTSTATUS AtrParse() { return STATUS_NOT_SUPPORTED; }  // 13
    virtual void CancelStopQuery() {}                             // 14
    virtual void StopQuery() {}                                   // 15

    PSMARTCARD_EXTENSION Smartcard() { return &m_smartcard; }
    KByteChannel* ByteChannel() const { return m_channel; }
    KProtocolHandler* Handler() const { return m_handler; }
    // The slot: its CCID device, number and card-slot device, set by the derived reader.
    KCcidUsbDevice* UsbDevice() const { return m_usb; }
    UCHAR SlotNumber() const { return m_slot; }
    PDEVICE_OBJECT SlotPdo() const { return m_slotPdo; }
    const std::string& HardwareId() const { return m_hardwareId; }
    // The card state under the library's spin lock.
    ULONG CardState();
    void SetCardState(ULONG state);

  protected:
    SMARTCARD_EXTENSION m_smartcard{};
    KByteChannel* m_channel = nullptr;
    KProtocolHandler* m_handler = nullptr;
    KCcidUsbDevice* m_usb = nullptr;
    UCHAR m_slot = 0;
    PDEVICE_OBJECT m_slotPdo = nullptr;
    std::string m_hardwareId;
};

// The CCID reply header as the exported operations name it: its ten bytes, read through
// ReplyHeader (ccid_messages.h).
struct USB_CCID_REPLY_HEADER {
    UCHAR bytes[10];
};

class ZORCCID_EXPORT KProtocolHandler {
  public:
    // Whether the request carries data to the card (the APDU is longer than 5 bytes).
    enum _READWRITE { FromCard = 0, ToCard = 1 };

    KProtocolHandler() = default;
    KProtocolHandler(const KProtocolHandler&) = default;
    KProtocolHandler& operator=(const KProtocolHandler&) = default;
    virtual ~KProtocolHandler();                                 // 0
    virtual UCHAR GetReaderState() = 0;                          // 1
    virtual ULONG T0RequestPrefix() { return 0; }                // 2
    virtual ULONG T1RequestPrefix() { return 0; }                // 3
    virtual NTSTATUS Initialize(KSmcReader* reader);             // 4
    virtual void PowerReturned() {}                              // 5
    virtual NTSTATUS PowerCardDown() = 0;                        // 6
    virtual NTSTATUS PowerCardUp() = 0;                          // 7
    virtual NTSTATUS ProtocolSet() { return STATUS_SUCCESS; }    // 8
    virtual NTSTATUS SetProtocol(ULONG protocols);               // 9
    virtual NTSTATUS ReaderStarted() { return STATUS_SUCCESS; }  // 10
    virtual void ReaderStopped() {}                              // 11
    virtual NTSTATUS Transmit();                                 // 12
    virtual NTSTATUS TransmitT0(_READWRITE direction);           // 13
    virtual NTSTATUS TransmitT1(_READWRITE direction);           // 14
    virtual NTSTATUS WarmReset() = 0;                            // 15
    virtual NTSTATUS PowerCardDownOnIDToken() = 0;               // 16

    // Deletes the object through its virtual destructor.
    void JustShootMe() { delete this; }

    KSmcReader* Reader() const { return m_reader; }
    ULONG Protocol() const { return m_protocol; }
    ULONG BaseWaitMs() const { return m_baseWait; }
    ULONG CharacterWaitMs() const { return m_characterWait; }
    void SetWaits(ULONG baseMs, ULONG characterMs) {
        m_baseWait = baseMs;
        m_characterWait = characterMs;
    }

  protected:
    // The waits after a protocol was set, from the library's times.
    void SetProtocolWaits(ULONG protocol);

    KSmcReader* m_reader = nullptr;
    KByteChannel* m_channel = nullptr;
    ULONG m_protocol = 0;
    ULONG m_baseWait = 1000;
    ULONG m_characterWait = 0;
};

class ZORCCID_EXPORT KCcidProtocolHandler : public KProtocolHandler {
  public:
    KCcidProtocolHandler() = default;
    KCcidProtocolHandler(const KCcidProtocolHandler&) = default;
    KCcidProtocolHandler& operator=(const KCcidProtocolHandler&) = default;
    ~KCcidProtocolHandler() override;

    UCHAR GetReaderState() override;
    NTSTATUS Initialize(KSmcReader* reader) override;
    NTSTATUS PowerCardDown() override;
    NTSTATUS PowerCardUp() override;
    NTSTATUS SetProtocol(ULONG protocols) override;
    NTSTATUS WarmReset() override;
    NTSTATUS PowerCardDownOnIDToken() override;
    virtual void HandleNotification(UCHAR* message, ULONG length);  // 17
    virtual bool PreHandleIoctl(PIRP irp, LONG& status);            // 18
    virtual NTSTATUS HandleVendorIoctl(ULONG code, void* in, ULONG inLength, void* out,
                                       ULONG outLength, ULONG& returned);  // 19
    virtual NTSTATUS SetOperatingMode(ULONG mode);                         // 20
    virtual NTSTATUS ModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE* pin, UCHAR* apdu, ULONG length,
                               ULONG& returned) = 0;  // 21
    virtual NTSTATUS VerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE* pin, UCHAR* apdu, ULONG length,
                               ULONG& returned) = 0;                        // 22
    virtual NTSTATUS MapCcidErrorToNtStatus(USB_CCID_REPLY_HEADER* reply);  // 23
    virtual NTSTATUS SetOperatingModeDuringReset(UCHAR& bPowerSelect);      // 24

    NTSTATUS EscapeCommand(const UCHAR* bytes, ULONG length);
    void GetClockAndRateFromPPS();

    KCcidUsbDevice* Device() const { return m_device; }
    UCHAR Slot() const { return m_bSlot; }
    const AtrInterface& Atr() const { return m_atr; }
    const UCHAR* ProtocolData() const { return m_protocolData; }
    ULONG Clock() const { return m_clock; }
    ULONG DataRate() const { return m_dataRate; }
    UCHAR PowerSelect() const { return m_bPowerSelect; }

  protected:
    bool ParseAtr(const UCHAR* atr, ULONG length);
    // One command to the slot, waited for (0: no limit); true when the reader processed it.
    // The reply is in the slot's reply buffer.
    bool Send(UCHAR type, const UCHAR* data, ULONG length, UCHAR byte7, USHORT level,
              ULONG timeoutMs, bool* made = nullptr);
    const UCHAR* Reply() const;
    ULONG ReplyLength() const;
    NTSTATUS MapReply();
    // The reply's data (an ATR, a card's answer) moved to the start of the library's reply
    // buffer, its length the buffer's BufferLength.
    void KeepReplyData();
    NTSTATUS PowerOff(bool updateState);
    NTSTATUS Negotiate(ULONG protocols, UCHAR fidi);

    KCcidUsbDevice* m_device = nullptr;
    ULONG m_reserved = 0;
    UCHAR m_bSlot = 0;
    UCHAR m_protocolData[7] = {};
    ULONG m_clock = 0;
    ULONG m_dataRate = 0;
    AtrInterface m_atr;
    UCHAR m_bPowerSelect = 0;
};

class ZORCCID_EXPORT KTpduProtocolHandler : public KCcidProtocolHandler {
  public:
    NTSTATUS TransmitT0(_READWRITE direction) override;
    NTSTATUS TransmitT1(_READWRITE direction) override;
    NTSTATUS ModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE*, UCHAR*, ULONG, ULONG&) override {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS VerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE*, UCHAR*, ULONG, ULONG&) override {
        return STATUS_NOT_SUPPORTED;
    }
};

class ZORCCID_EXPORT KCharacterProtocolHandler : public KCcidProtocolHandler {
  public:
    NTSTATUS TransmitT0(_READWRITE direction) override;
    NTSTATUS TransmitT1(_READWRITE direction) override;
    NTSTATUS ModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE*, UCHAR*, ULONG, ULONG&) override {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS VerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE*, UCHAR*, ULONG, ULONG&) override {
        return STATUS_NOT_SUPPORTED;
    }

  protected:
    NTSTATUS WriteAndRead(const UCHAR* out, ULONG outLength, UCHAR* in, ULONG capacity,
                          ULONG expected, ULONG* received, ULONG timeoutMs);
    // The T=0 machine or the T=1 block read on the library's request, into its reply.
    NTSTATUS RunCharacterExchange(bool t1, bool toCard);
};

// Short APDUs in XfrBlock messages, with CCID chaining and the ID-token models' own answers.
class ZORCCID_EXPORT KApduProtocolHandler : public KCcidProtocolHandler {
  public:
    NTSTATUS Transmit() override;
    // The reader's own PIN entry in one PC_to_RDR_Secure; the card's response goes to the
    // library's reply buffer.
    NTSTATUS ModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE* pin, UCHAR* apdu, ULONG length,
                       ULONG& returned) override;
    NTSTATUS VerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE* pin, UCHAR* apdu, ULONG length,
                       ULONG& returned) override;
    virtual bool HandleFinishIRP(USB_CCID_REPLY_HEADER*) { return false; }  // 25

  protected:
    NTSTATUS SecurePin(UCHAR operation, const UCHAR* structure, ULONG structureLength,
                       const UCHAR* apdu, ULONG length, ULONG& returned);
    // The command in parts of at most dwMaxCCIDMessageLength - 10 bytes, the response parts
    // collected (at most maxResponse bytes); extra is the per-message time-out's constant.
    NTSTATUS Exchange(const UCHAR* command, ULONG n, ULONG lc, ULONG le, ULONG extra,
                      ULONG maxResponse, std::vector<UCHAR>* response);
    // The I/O header and the response into the caller's reply buffer.
    NTSTATUS Answer(const std::vector<UCHAR>& response);
};

// Short and extended APDUs; short ones go the short way.
class ZORCCID_EXPORT KExtendedApduProtocolHandler : public KApduProtocolHandler {
  public:
    NTSTATUS Transmit() override;
};

}  // namespace zorccid
