// The handler of readers with a keypad: the PC/SC feature list and its control codes, PIN
// verification and modification directly or interactively (start, key presses, finish, abort),
// the PIN properties, PACE and the escape, and the reader-direct code that carries the CT-BCS PIN
// commands. One build stands on the extended-APDU handler (this driver), one on the short-APDU
// handler (the extension driver); both come from the one template.
#pragma once

#include <atomic>

#include "KProtocolHandler.h"
#include "ccid_ioctl.h"
#include "ccid_messages.h"
#include "ccid_slot.h"
#include "pinpad_records.h"

namespace zorccid {

// A cancel-safe place for one request.
class ZORCCID_EXPORT KRequestHolder {
  public:
    KRequestHolder();
    ~KRequestHolder();  // a request still held ends as cancelled
    KRequestHolder(const KRequestHolder&) = delete;
    KRequestHolder& operator=(const KRequestHolder&) = delete;
    // Marks the request pending and keeps it; false (nothing done) when one is held already.
    bool Hold(PIRP irp);
    // The held request, out of the holder (null when none or being cancelled).
    PIRP Take();

  private:
    static NTSTATUS Insert(PIO_CSQ csq, PIRP irp, PVOID context);
    static VOID Remove(PIO_CSQ csq, PIRP irp);
    static PIRP Peek(PIO_CSQ csq, PIRP irp, PVOID context);
    static VOID Acquire(PIO_CSQ csq, PKIRQL irql);
    static VOID Release(PIO_CSQ csq, KIRQL irql);
    static VOID CompleteCancelled(PIO_CSQ csq, PIRP irp);
    struct Csq {  // the IO_CSQ first, so that the routines find the holder
        IO_CSQ csq;
        KRequestHolder* self;
    } m_csq;
    static KRequestHolder* Self(PIO_CSQ csq) { return reinterpret_cast<Csq*>(csq)->self; }
    KSPIN_LOCK m_lock;
    PIRP m_irp = nullptr;
};

// Where a build reads its driver-wide setting, and what an unreadable key means.
struct KPinPadParameters {
    PCWSTR key;             // the service's Parameters key
    ULONG valueUnreadable;  // NoMKTReaderDirectOnNoPINPad when the key cannot be read
};

// Interactive states.
inline constexpr ULONG kPinIdle = 0;
inline constexpr ULONG kPinDirect = 1;
inline constexpr ULONG kPinModifyDone = 17;
inline constexpr ULONG kPinVerifyDone = 18;
inline constexpr ULONG kPinModifyPending = 33;
inline constexpr ULONG kPinVerifyPending = 34;

inline constexpr ULONG kMaxQueuedKeys = 64;

template <class Base>
class ZORCCID_EXPORT KPinPadHandlerOn : public Base {
  public:
    explicit KPinPadHandlerOn(const KPinPadParameters& parameters);
    ~KPinPadHandlerOn() override;  // 0

    NTSTATUS Initialize(KSmcReader* reader) override;                // 4
    void HandleNotification(UCHAR* message, ULONG length) override;  // 17
    // Takes a request (true; status is its status, STATUS_PENDING when held; every other
    // request it took is completed) or leaves it to the smart-card library (false).
    bool PreHandleIoctl(PIRP irp, LONG& status) override;  // 18
    NTSTATUS HandleVendorIoctl(ULONG code, void* in, ULONG inLength, void* out, ULONG outLength,
                               ULONG& returned) override;  // 19
    NTSTATUS ModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE* pin, UCHAR* apdu, ULONG length,
                       ULONG& returned) override;  // 21
    NTSTATUS VerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE* pin, UCHAR* apdu, ULONG length,
                       ULONG& returned) override;  // 22
    // The reply header alone (its data is not known here); the queue's PIN thread hands the
    // whole reply through the interactive callbacks.
    bool HandleFinishIRP(USB_CCID_REPLY_HEADER* reply) override;  // 25
    virtual NTSTATUS InteractiveModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE* pin, UCHAR* apdu,
                                          ULONG length, ULONG& returned);  // 26
    virtual NTSTATUS InteractiveVerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE* pin, UCHAR* apdu,
                                          ULONG length, ULONG& returned);  // 27

    // The reader's class descriptor (54 bytes), copied by the maker of the handler.
    void SetClassDescriptor(const UCHAR* descriptor);
    const FeatureList& Features() const { return m_features; }
    ULONG InteractiveState() const { return m_state.load(); }
    UCHAR EntryValidationCondition() const { return m_entryValidation; }

    // The stored reply of a finished interactive operation, its release, and the abort of a
    // pending one.
    std::vector<UCHAR> GetInteractiveReply();
    void ReleaseInteractiveReply();
    NTSTATUS AbortPINThread();

  protected:
    NTSTATUS StartSecurePin(UCHAR operation, const UCHAR* structure, ULONG structureLength,
                            const UCHAR* apdu, ULONG length, ULONG pendingState);
    // The PIN answer of the slot's last reply into the library's reply buffer.
    NTSTATUS AnswerFromReply(ULONG& returned);
    NTSTATUS ReaderDirect(const UCHAR* in, ULONG inLength, UCHAR* out, ULONG outLength,
                          ULONG& returned);
    NTSTATUS FeatureRequest(UCHAR* out, ULONG outLength, ULONG& returned);
    NTSTATUS EscapeAnswer(const UCHAR* bytes, ULONG length, UCHAR* out, ULONG outLength,
                          ULONG& returned, ULONG cutTail);
    NTSTATUS FinishFromStoredReply(UCHAR* out, ULONG outLength, ULONG& returned);
    // The PIN thread's end of an interactive command.
    bool FinishWith(const UCHAR* reply, ULONG length);
    void QueueKey(UCHAR key);
    void CompleteKeyRequest();
    void ClearKeys();
    void ResetInteractive();
    bool PinCommandDone();

    struct Callbacks : KCcidInteractiveHandler {
        KPinPadHandlerOn* self = nullptr;
        bool HandleFinishIRP(const UCHAR* reply, ULONG length) override {
            return self->FinishWith(reply, length);
        }
        void InteractiveDone(bool finished) override;
    } m_callbacks;

    KPinPadParameters m_parameters;
    KRequestHolder m_keyHolder, m_finishHolder;
    KSPIN_LOCK m_lock;  // keys, their count, the key holder, the state moves of a finish
    UCHAR m_keys[kMaxQueuedKeys] = {};
    ULONG m_keyCount = 0;
    FeatureList m_features;
    UCHAR m_classDescriptor[kClassDescriptorLength] = {};
    bool m_doMktHandling = false, m_minMaxSupported = true, m_noPrehandle = false;
    bool m_noStructCheck = false, m_littleEndian = false;
    UCHAR m_entryValidation = 7;
    std::atomic<ULONG> m_state{kPinIdle};
    bool m_probed = false, m_paceFound = false;
};

extern template class KPinPadHandlerOn<KExtendedApduProtocolHandler>;
extern template class KPinPadHandlerOn<KApduProtocolHandler>;

// This driver's build: extended APDUs, the ZORCCID Parameters key.
class ZORCCID_EXPORT KPinPadProtocolHandler
    : public KPinPadHandlerOn<KExtendedApduProtocolHandler> {
  public:
    KPinPadProtocolHandler();
};

// The handler the reader device takes for a reader bound to built-in PIN-pad handling, with a
// copy of the class descriptor; null without memory.
ZORCCID_EXPORT KCcidProtocolHandler* MakeBuiltInPinPadHandler(const UCHAR* classDescriptor);

}  // namespace zorccid
