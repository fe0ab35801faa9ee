/*
 * Runs PIN entry on a CCID reader's own pad, as a layer over a protocol handler given as the
 * template's base. PreHandleIoctl sees a request early and completes it, holds it or lets it go on
 * with its code translated; HandleVendorIoctl then parses the record and runs the PIN command
 * directly or starts it interactively. The reply of an interactive command either completes a held
 * finish request through FinishWith or stays with the device until FinishFromStoredReply fetches
 * it. m_state ties these paths together, and m_lock covers the key queue and the hand-over between
 * state and held request. SetClassDescriptor must come before Initialize, which builds the feature
 * list from it.
 */
#include "KPinPadProtocolHandler.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "KCcidCommand.h"
#include "KCcidUsbDevice.h"
#include "zv/kclass/kclass.h"

namespace zorccid {

namespace {

constexpr UCHAR kKeyMessage = 0xA0;
constexpr UCHAR kKeyFinished = 0x40;  // what a key poll reads once the PIN command is over

UCHAR* bytesOf(void* p) { return static_cast<UCHAR*>(p); }

// The data of the slot's last reply, bounded by what was stored.
ULONG replyData(const UCHAR* reply, ULONG length, const UCHAR** data) {
    *data = nullptr;
    // A reply shorter than a header gives length 0 and a null data pointer, so callers test the
    // length before they copy.
    if (!reply || length < kHeaderLength) return 0;
    *data = reply + kHeaderLength;
    // The length field comes from the reader and may exceed what was stored: with the 10-byte CCID
    // header, a 14-byte reply that claims 300 data bytes yields 4.
    return std::min<ULONG>(ReplyHeader::Length(reply), length - kHeaderLength);
}

// A DWORD of a key that is only opened, never made: false when the key cannot be opened.
bool readKeyDword(PCWSTR path, PCWSTR name, ULONG fallback, ULONG* value) {
    *value = fallback;
    UNICODE_STRING p;
    RtlInitUnicodeString(&p, path);
    OBJECT_ATTRIBUTES a;
    InitializeObjectAttributes(&a, &p, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &a))) return false;
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    // A value too long for the spare room makes the query fail, which leaves the fallback in
    // place.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 8];
    ULONG got = 0;
    if (NT_SUCCESS(
            ZwQueryValueKey(key, &n, KeyValuePartialInformation, buffer, sizeof buffer, &got))) {
        auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
        // A value that is absent, of another type or not 4 bytes long keeps the fallback, and the
        // function still returns true because the key itself was opened.
        if (info->Type == REG_DWORD && info->DataLength == 4) *value = le32(info->Data);
    }
    ZwClose(key);
    return true;
}

// The device type is the upper half of a control code: 0x220004 gives 0x22, which is
// FILE_DEVICE_UNKNOWN.
ULONG deviceType(ULONG code) { return code >> 16; }

// The answer side of a buffered request. The system buffer is shared by input and output and can
// be null, so users check it before writing.
struct IrpBuffers {
    UCHAR* buffer;
    ULONG outLength;
};
IrpBuffers buffersOf(PIRP irp) {
    PIO_STACK_LOCATION s = IoGetCurrentIrpStackLocation(irp);
    return {static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer),
            s->Parameters.DeviceIoControl.OutputBufferLength};
}

}  // namespace

// ---- KRequestHolder ---------------------------------------------------------------------------

KRequestHolder::KRequestHolder() {
    // The lock and the back pointer are set before the cancel-safe queue exists, since its
    // callbacks reach the holder through them.
    KeInitializeSpinLock(&m_lock);
    m_csq.self = this;
    IoCsqInitializeEx(&m_csq.csq, Insert, Remove, Peek, Acquire, Release, CompleteCancelled);
}

// A request still held is completed as cancelled, so that its sender is not left waiting on a
// holder that is gone.
KRequestHolder::~KRequestHolder() {
    if (PIRP irp = Take()) KCompleteRequest(irp, STATUS_CANCELLED);
}

// One request at most. The failure travels back through IoCsqInsertIrpEx to Hold, and a refused
// request stays with the caller, who must complete it.
NTSTATUS KRequestHolder::Insert(PIO_CSQ csq, PIRP irp, PVOID) {
    KRequestHolder* h = Self(csq);
    if (h->m_irp) return STATUS_DEVICE_BUSY;
    h->m_irp = irp;
    return STATUS_SUCCESS;
}

VOID KRequestHolder::Remove(PIO_CSQ csq, PIRP irp) {
    KRequestHolder* h = Self(csq);
    if (h->m_irp == irp) h->m_irp = nullptr;
}

// The queue passes null to ask for the first request, and passes the previous one to ask for its
// successor when that one is already being cancelled. With room for a single request there is no
// successor, hence null.
PIRP KRequestHolder::Peek(PIO_CSQ csq, PIRP irp, PVOID) { return irp ? nullptr : Self(csq)->m_irp; }

VOID KRequestHolder::Acquire(PIO_CSQ csq, PKIRQL irql) {
    KeAcquireSpinLock(&Self(csq)->m_lock, irql);
}

VOID KRequestHolder::Release(PIO_CSQ csq, KIRQL irql) {
    KeReleaseSpinLock(&Self(csq)->m_lock, irql);
}

VOID KRequestHolder::CompleteCancelled(PIO_CSQ, PIRP irp) {
    KCompleteRequest(irp, STATUS_CANCELLED);
}

// After true the request belongs to the queue and may already have been cancelled and completed,
// so the caller must return STATUS_PENDING and leave the request alone.
bool KRequestHolder::Hold(PIRP irp) {
    return NT_SUCCESS(IoCsqInsertIrpEx(&m_csq.csq, irp, nullptr, nullptr));
}

// Null when nothing is held or when cancellation got there first; otherwise the caller now owns
// the request and has to complete it.
PIRP KRequestHolder::Take() { return IoCsqRemoveNextIrp(&m_csq.csq, nullptr); }

// ---- KPinPadHandlerOn ------------------------------------------------------------------------

template <class Base>
KPinPadHandlerOn<Base>::KPinPadHandlerOn(const KPinPadParameters& parameters)
    : m_parameters(parameters) {
    KeInitializeSpinLock(&m_lock);
    m_callbacks.self = this;
}

template <class Base>
KPinPadHandlerOn<Base>::~KPinPadHandlerOn() {
    // The PIN thread must be out before the holders and this object go.
    if (m_state.load() >= kPinModifyPending) AbortPINThread();
    // Both calls also work when no device was ever attached: the release checks m_device for null.
    ReleaseInteractiveReply();
    ClearKeys();
}

// Null leaves the stored bytes as they are. Byte 52 feeds the feature list in Initialize, and
// bytes 50 and 51 feed the PIN properties.
template <class Base>
void KPinPadHandlerOn<Base>::SetClassDescriptor(const UCHAR* descriptor) {
    if (descriptor) std::memcpy(m_classDescriptor, descriptor, kClassDescriptorLength);
}

// Settings are read whatever the base's result, and that result is returned unchanged at the end.
// Without a reader, a slot device or an openable device key, the members keep their initial values
// and the key-press and abort settings count as 0.
template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::Initialize(KSmcReader* reader) {
    const NTSTATUS result = Base::Initialize(reader);
    ULONG noKeypress = 0, noAbort = 0;
    if (PDEVICE_OBJECT pdo = reader ? reader->SlotPdo() : nullptr) {
        KRegistryKey hw;
        if (NT_SUCCESS(hw.OpenDeviceKey(pdo))) {
            m_doMktHandling = hw.ReadDword(u"doMktHandling", 0) == 1;
            // Inverted sense: any value other than 0 turns the support off, while the neighbouring
            // switches need exactly 1 to turn on.
            m_minMaxSupported = hw.ReadDword(u"noMinMaxSupport", 0) == 0;
            m_noPrehandle = hw.ReadDword(u"noPrehandle", 0) == 1;
            m_noStructCheck = hw.ReadDword(u"noStructCheck", 0) == 1;
            m_littleEndian = hw.ReadDword(u"littleEndian", 0) == 1;
            noAbort = hw.ReadDword(u"noAbortFeature", 0);
            noKeypress = hw.ReadDword(u"noKeypress", 0);
            // Cut to one byte, so a registry value of 0x107 acts as 7.
            m_entryValidation = static_cast<UCHAR>(hw.ReadDword(u"bEntryValidationCondition", 7));
        }
    }
    FeatureSettings s;
    s.pinSupport = m_classDescriptor[52];
    s.noKeypress = noKeypress != 0;
    s.noAbortFeature = noAbort != 0;
    s.littleEndian = m_littleEndian;
    s.parametersRead = readKeyDword(m_parameters.key, u"NoMKTReaderDirectOnNoPINPad", 0xFFFFFFFF,
                                    &s.noReaderDirectOnNoPinPad);
    // An unopenable key and an open key without the value are separate cases: the first takes the
    // build's own number, the second the 0xFFFFFFFF fallback above.
    if (!s.parametersRead) s.noReaderDirectOnNoPinPad = m_parameters.valueUnreadable;
    m_features = BuildFeatureList(s);
    return result;
}

// ---- keys ------------------------------------------------------------------------------------

template <class Base>
void KPinPadHandlerOn<Base>::QueueKey(UCHAR key) {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    if (m_keyCount < kMaxQueuedKeys) m_keys[m_keyCount++] = key;
    KeReleaseSpinLock(&m_lock, irql);
}

// Answers the held key request, if there is one, with the oldest key. With no key queued it still
// completes the request, with a byte of 0, so a poll returns at once instead of waiting for a key
// press.
template <class Base>
void KPinPadHandlerOn<Base>::CompleteKeyRequest() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    // Request and key are taken under one lock, so two callers cannot hand out the same key. The
    // holder's own lock nests inside m_lock; keep that order.
    PIRP irp = m_keyHolder.Take();
    UCHAR key = 0;
    if (irp && m_keyCount) {
        key = m_keys[0];
        // The count drops first and then serves as the number of bytes to move: with 3 keys, 2
        // move down and index 2 is zeroed.
        std::memmove(m_keys, m_keys + 1, --m_keyCount);
        m_keys[m_keyCount] = 0;
    }
    KeReleaseSpinLock(&m_lock, irql);
    // Completion waits until the spin lock is released, because completion routines must not run
    // under it.
    if (!irp) return;
    const IrpBuffers b = buffersOf(irp);
    if (!b.buffer || b.outLength < 1) {
        KCompleteRequest(irp, STATUS_BUFFER_TOO_SMALL);
        return;
    }
    b.buffer[0] = key;
    KCompleteRequest(irp, STATUS_SUCCESS, 1);
}

// Overwrites the key bytes as well as resetting the count, so no pressed key stays in memory after
// the PIN command.
template <class Base>
void KPinPadHandlerOn<Base>::ClearKeys() {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    std::fill(std::begin(m_keys), std::end(m_keys), UCHAR{0});
    m_keyCount = 0;
    KeReleaseSpinLock(&m_lock, irql);
}

// Takes a two-byte key message and ignores it while no PIN command is running. The key is queued
// before the request is looked for, so a held request finds it.
template <class Base>
void KPinPadHandlerOn<Base>::HandleNotification(UCHAR* message, ULONG length) {
    if (!message || length < 2 || message[0] != kKeyMessage || m_state.load() == kPinIdle) return;
    QueueKey(message[1]);
    CompleteKeyRequest();
}

// ---- interactive state -----------------------------------------------------------------------

template <class Base>
std::vector<UCHAR> KPinPadHandlerOn<Base>::GetInteractiveReply() {
    return this->m_device ? this->m_device->InteractiveReply() : std::vector<UCHAR>{};
}

template <class Base>
void KPinPadHandlerOn<Base>::ReleaseInteractiveReply() {
    if (this->m_device) this->m_device->ReleaseInteractiveReply();
}

// Refused unless an interactive command is pending. The state is left as it is here: it changes
// when the command's end arrives through FinishWith or InteractiveDone.
template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::AbortPINThread() {
    if (!this->m_device || m_state.load() < kPinModifyPending) return STATUS_INVALID_DEVICE_REQUEST;
    this->m_device->AbortSlot(this->m_bSlot);
    return STATUS_SUCCESS;
}

template <class Base>
void KPinPadHandlerOn<Base>::ResetInteractive() {
    ReleaseInteractiveReply();
    ClearKeys();
    m_state = kPinIdle;
}

// Hands the end of an interactive command to a waiting finish or abort request. True means the
// request was answered and the state is idle; false means nobody was waiting, and the state now
// says done so that a later finish can collect the stored reply.
template <class Base>
bool KPinPadHandlerOn<Base>::FinishWith(const UCHAR* reply, ULONG length) {
    KIRQL irql;
    KeAcquireSpinLock(&m_lock, &irql);
    PIRP irp = m_finishHolder.Take();
    if (!irp) {
        // Kept for a later finish; lowered here, under the lock a finish request takes.
        const ULONG s = m_state.load();
        // Subtracting 16 moves a state from the range of 32 and above, which PreHandleIoctl treats
        // as running, into 16 to 31, which it treats as done.
        if (s >= kPinModifyPending) m_state = s - 16;
        KeReleaseSpinLock(&m_lock, irql);
        return false;
    }
    KeReleaseSpinLock(&m_lock, irql);
    const IrpBuffers b = buffersOf(irp);
    ULONG returned = 0;
    const NTSTATUS s =
        PinAnswer(reply, length, m_minMaxSupported, b.buffer, b.outLength, &returned);
    ClearKeys();
    // Idle before the completion: the sender may issue its next request as soon as this one
    // completes, and that request must not meet the old state.
    m_state = kPinIdle;
    KCompleteRequest(irp, s, NT_SUCCESS(s) ? returned : 0);
    return true;
}

// The device's report that the command is over; finished means that nothing is left to collect.
// Otherwise the state is lowered unless FinishWith has already done so, and the comparison keeps
// 16 from being subtracted twice.
template <class Base>
void KPinPadHandlerOn<Base>::Callbacks::InteractiveDone(bool finished) {
    if (finished) {
        self->m_state = kPinIdle;
        return;
    }
    const ULONG s = self->m_state.load();
    if (s >= kPinModifyPending) self->m_state = s - 16;
}

// Passes on the header alone, so the answer to a waiting request is built from status and error
// without data bytes. A null reply returns false and changes nothing.
template <class Base>
bool KPinPadHandlerOn<Base>::HandleFinishIRP(USB_CCID_REPLY_HEADER* reply) {
    return reply && FinishWith(reply->bytes, kHeaderLength);
}

// ---- requests before the library -------------------------------------------------------------

template <class Base>
bool KPinPadHandlerOn<Base>::PreHandleIoctl(PIRP irp, LONG& status) {
    if (m_noPrehandle || !irp) return false;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // A reference, so the translated code is written back into the request and later stages see
    // it. With m_noPrehandle set, the translation is skipped too.
    ULONG& code = stack->Parameters.DeviceIoControl.IoControlCode;
    code = TranslatePinPadCode(code);
    const ULONG s = m_state.load();
    auto complete = [&](NTSTATUS st) {
        status = st;
        KCompleteRequest(irp, st);
        return true;
    };
    switch (code) {
        case IOCTL_CCID_VERIFY_PIN_FINISH:
        case IOCTL_CCID_MODIFY_PIN_FINISH: {
            const bool verify = code == IOCTL_CCID_VERIFY_PIN_FINISH;
            const ULONG pending = verify ? kPinVerifyPending : kPinModifyPending;
            const ULONG done = verify ? kPinVerifyDone : kPinModifyDone;
            KIRQL irql;
            // State test and hold form one step under the lock FinishWith takes. Without it, a
            // reply arriving in between would find no request and the finish would then wait for a
            // reply that had already come.
            KeAcquireSpinLock(&m_lock, &irql);
            if (m_state.load() == pending) {
                const bool held = m_finishHolder.Hold(irp);
                KeReleaseSpinLock(&m_lock, irql);
                if (!held) return complete(STATUS_DEVICE_BUSY);
                status = STATUS_PENDING;
                return true;
            }
            KeReleaseSpinLock(&m_lock, irql);
            // The reply is already stored, so the request goes on and FinishFromStoredReply
            // answers it.
            if (m_state.load() == done) return false;
            // Neither pending nor done for this kind, for example a modify finish after a verify
            // start: stored reply and keys are dropped and the state returns to idle.
            ResetInteractive();
            return complete(STATUS_INVALID_DEVICE_REQUEST);
        }
        case IOCTL_CCID_GET_KEY_PRESSED:
            if (s < 16) return complete(STATUS_INVALID_DEVICE_REQUEST);
            // The end marker queues behind keys not yet read. With two keys left, the first two
            // polls return those keys and the third returns 0x40.
            if (s < 32) QueueKey(kKeyFinished);
            if (!m_keyHolder.Hold(irp)) return complete(STATUS_DEVICE_BUSY);
            status = STATUS_PENDING;
            // The request has to be in the holder first, since this call takes it from there; it
            // is normally completed before the method returns, yet the status must stay pending.
            CompleteKeyRequest();
            return true;
        case IOCTL_CCID_ABORT: {
            if (s < 16) return complete(STATUS_INVALID_DEVICE_REQUEST);
            // The command has already ended, so the abort request goes on and collects the stored
            // reply like a finish.
            if (s < 32) return false;
            // Held before the abort goes out, so that its reply finds the request.
            if (!m_finishHolder.Hold(irp)) return complete(STATUS_SUCCESS);
            status = STATUS_PENDING;
            const NTSTATUS a = AbortPINThread();
            if (!NT_SUCCESS(a)) {
                // The request may have been completed or cancelled meanwhile; Take then gives
                // null, and it is not completed a second time.
                if (PIRP back = m_finishHolder.Take()) KCompleteRequest(back, a);
            }
            return true;
        }
        default:
            // Codes of other device types, such as the smart card library's own, pass even during
            // PIN entry. The rest are refused while a command is pending, and otherwise end a done
            // state by discarding its uncollected reply.
            if (deviceType(code) != FILE_DEVICE_UNKNOWN) return false;
            if (s >= 32) return complete(STATUS_INVALID_DEVICE_REQUEST);
            if (s != kPinIdle) ResetInteractive();
            return false;
    }
}

// ---- vendor requests -------------------------------------------------------------------------

template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::EscapeAnswer(const UCHAR* bytes, ULONG length, UCHAR* out,
                                              ULONG outLength, ULONG& returned, ULONG cutTail) {
    const NTSTATUS s = this->EscapeCommand(bytes, length);
    if (s == STATUS_INVALID_PARAMETER) return WrongParametersAnswer(out, outLength, &returned);
    if (!NT_SUCCESS(s)) return s;
    const UCHAR* data = nullptr;
    ULONG n = replyData(this->Reply(), this->ReplyLength(), &data);
    // Data no longer than the tail gives 0 instead of wrapping round below zero.
    n = n > cutTail ? n - cutTail : 0;
    n = std::min(n, out ? outLength : 0);
    if (n) std::memmove(out, data, n);
    returned = n;
    return STATUS_SUCCESS;
}

// The first request also asks the reader for its status and adds the PACE feature if the answer
// names it and the list lacks it.
template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::FeatureRequest(UCHAR* out, ULONG outLength, ULONG& returned) {
    NTSTATUS probe = STATUS_SUCCESS;
    if (!m_probed) {
        // Set before the command goes out, so a failed probe is not repeated: that request returns
        // the probe's error, and later ones return the list as it stands.
        m_probed = true;
        probe = this->EscapeCommand(kGetStatusEscape, sizeof kGetStatusEscape);
        if (NT_SUCCESS(probe)) {
            const UCHAR* data = nullptr;
            const ULONG n = replyData(this->Reply(), this->ReplyLength(), &data);
            if (StatusNamesPace(data, n) && !m_features.Has(FEATURE_EXECUTE_PACE)) {
                m_paceFound = true;
                m_features.Append(FEATURE_EXECUTE_PACE, IOCTL_CCID_EXECUTE_PACE);
            }
        }
    }
    const NTSTATUS s = WriteFeatureList(m_features, out, outLength, &returned);
    // Replaces the list just written to the output buffer with the wrong-parameters answer.
    if (probe == STATUS_INVALID_PARAMETER) return WrongParametersAnswer(out, outLength, &returned);
    if (!NT_SUCCESS(probe)) return probe;
    return s;
}

// Answers from the reply kept by the device. Both ways out reset to idle, so a stored reply can be
// collected once and a second finish is refused.
template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::FinishFromStoredReply(UCHAR* out, ULONG outLength,
                                                       ULONG& returned) {
    const std::vector<UCHAR> reply = GetInteractiveReply();
    if (reply.empty()) {
        ResetInteractive();
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    const NTSTATUS s = PinAnswer(reply.data(), static_cast<ULONG>(reply.size()), m_minMaxSupported,
                                 out, outLength, &returned);
    ResetInteractive();
    return s == STATUS_INVALID_PARAMETER ? WrongParametersAnswer(out, outLength, &returned) : s;
}

// Takes a CT-BCS PIN command, converts it to the CCID structure and APDU, and runs it as a direct
// verify or modify. Input that is not such a command succeeds without doing anything and leaves
// returned as it was.
template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::ReaderDirect(const UCHAR* in, ULONG inLength, UCHAR* out,
                                              ULONG outLength, ULONG& returned) {
    if (!IsCtbcsPinCommand(in, inLength)) return STATUS_SUCCESS;
    CtbcsPinCommand c;
    NTSTATUS s = ConvertCtbcsPinCommand(in, inLength, &c);
    if (NT_SUCCESS(s)) {
        const ULONG n = static_cast<ULONG>(c.apdu.size());
        if (c.modify) {
            USB_CCID_PIN_MODIFY_STRUCTURE pin;
            std::memcpy(pin.bytes, c.structure, sizeof pin.bytes);
            s = ModifyPin(&pin, c.apdu.data(), n, returned);
        } else {
            USB_CCID_PIN_VERIFY_STRUCTURE pin;
            std::memcpy(pin.bytes, c.structure, sizeof pin.bytes);
            s = VerifyPin(&pin, c.apdu.data(), n, returned);
        }
    }
    if (s == STATUS_INVALID_PARAMETER) return WrongParametersAnswer(out, outLength, &returned);
    return NT_SUCCESS(s) ? STATUS_SUCCESS : s;
}

// Bad parameters are mostly reported as an answer in the output buffer rather than as a failed
// request; wrong and orWrong do that conversion.
template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::HandleVendorIoctl(ULONG code, void* inBuffer, ULONG inLength,
                                                   void* outBuffer, ULONG outLength,
                                                   ULONG& returned) {
    UCHAR* in = bytesOf(inBuffer);
    UCHAR* out = bytesOf(outBuffer);
    // A missing buffer counts as empty, so the parsers and writers below can rely on the length
    // alone.
    if (!in) inLength = 0;
    if (!out) outLength = 0;
    // Without MKT handling the bytes go to the reader unchanged as an escape command.
    if (code == IOCTL_CCID_MCT_READER_DIRECT && !m_doMktHandling) code = IOCTL_CCID_ESCAPE;
    auto wrong = [&] { return WrongParametersAnswer(out, outLength, &returned); };
    auto orWrong = [&](NTSTATUS s) { return s == STATUS_INVALID_PARAMETER ? wrong() : s; };
    switch (code) {
        case IOCTL_CCID_ESCAPE:
            if (!inLength) return wrong();
            return EscapeAnswer(in, inLength, out, outLength, returned, 0);
        case IOCTL_CCID_VERIFY_PIN_DIRECT:
        case IOCTL_CCID_VERIFY_PIN_START: {
            PinRecord r;
            if (!ParsePinVerifyRecord(in, inLength, &r)) return wrong();
            USB_CCID_PIN_VERIFY_STRUCTURE pin;
            // Copied out of the request, so that the structure can be altered without changing the
            // caller's bytes; the APDU is still used in place at the offset the parser found.
            std::memcpy(pin.bytes, r.structure, sizeof pin.bytes);
            UCHAR* apdu = in + r.apduOffset;
            return orWrong(code == IOCTL_CCID_VERIFY_PIN_DIRECT
                               ? VerifyPin(&pin, apdu, r.apduLength, returned)
                               : InteractiveVerifyPin(&pin, apdu, r.apduLength, returned));
        }
        case IOCTL_CCID_MODIFY_PIN_DIRECT:
        case IOCTL_CCID_MODIFY_PIN_START: {
            PinRecord r;
            if (!ParsePinModifyRecord(in, inLength, &r)) return wrong();
            USB_CCID_PIN_MODIFY_STRUCTURE pin;
            std::memcpy(pin.bytes, r.structure, sizeof pin.bytes);
            UCHAR* apdu = in + r.apduOffset;
            return orWrong(code == IOCTL_CCID_MODIFY_PIN_DIRECT
                               ? ModifyPin(&pin, apdu, r.apduLength, returned)
                               : InteractiveModifyPin(&pin, apdu, r.apduLength, returned));
        }
        case IOCTL_CCID_VERIFY_PIN_FINISH:
        case IOCTL_CCID_MODIFY_PIN_FINISH:
        case IOCTL_CCID_ABORT:
            return FinishFromStoredReply(out, outLength, returned);
        case IOCTL_CCID_MCT_READER_DIRECT:
            return ReaderDirect(in, inLength, out, outLength, returned);
        case IOCTL_CCID_IFD_PIN_PROPERTIES:
            // Bytes 50 and 51 are the CCID display layout, low byte first: 0x10 0x02 is read as
            // 0x0210.
            return WritePinProperties(le16(m_classDescriptor + 50), m_entryValidation, out,
                                      outLength, &returned);
        case IOCTL_CCID_EXECUTE_PACE: {
            std::vector<UCHAR> escape;
            if (!BuildPaceEscape(in, inLength, &escape)) return wrong();
            return EscapeAnswer(escape.data(), static_cast<ULONG>(escape.size()), out, outLength,
                                returned, 2);
        }
        case IOCTL_SMARTCARD_GET_FEATURE_REQUEST:
            return FeatureRequest(out, outLength, returned);
        default:
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// ---- PIN operations --------------------------------------------------------------------------

template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::AnswerFromReply(ULONG& returned) {
    PSMARTCARD_EXTENSION e = this->m_reader->Smartcard();
    return PinAnswer(this->Reply(), this->ReplyLength(), m_minMaxSupported,
                     e->IoRequest.ReplyBuffer,
                     e->IoRequest.ReplyBuffer ? e->IoRequest.ReplyBufferLength : 0, &returned);
}

// The direct form. The state is non-idle around the base call, so HandleNotification queues keys
// meanwhile. A failure such as a time-out becomes a PIN answer from the slot's reply, while
// STATUS_INVALID_PARAMETER is returned as it is for the caller to convert.
template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::VerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE* pin, UCHAR* apdu,
                                           ULONG length, ULONG& returned) {
    if (!pin) return STATUS_INVALID_PARAMETER;
    UCHAR* s = pin->bytes;
    if (!m_noStructCheck && !VerifyStructureAcceptable(s)) return STATUS_INVALID_PARAMETER;
    m_state = kPinDirect;
    NTSTATUS r = Base::VerifyPin(pin, apdu, length, returned);
    m_state = kPinIdle;
    if (!NT_SUCCESS(r) && r != STATUS_INVALID_PARAMETER) r = AnswerFromReply(returned);
    return r;
}

template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::ModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE* pin, UCHAR* apdu,
                                           ULONG length, ULONG& returned) {
    if (!pin) return STATUS_INVALID_PARAMETER;
    UCHAR* s = pin->bytes;
    // Judged before the normalising step, which rewrites the structure and could otherwise hide
    // what was wrong with it.
    const bool acceptable = m_noStructCheck || ModifyStructureAcceptable(s);
    NormaliseModifyStructure(s);
    if (!acceptable) return STATUS_INVALID_PARAMETER;
    m_state = kPinDirect;
    NTSTATUS r = Base::ModifyPin(pin, apdu, length, returned);
    m_state = kPinIdle;
    if (!NT_SUCCESS(r) && r != STATUS_INVALID_PARAMETER) r = AnswerFromReply(returned);
    return r;
}

// Builds and starts the PC_to_RDR_Secure command that both interactive forms share. Success means
// that it was started; the outcome comes later through the callbacks.
template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::StartSecurePin(UCHAR operation, const UCHAR* structure,
                                                ULONG structureLength, const UCHAR* apdu,
                                                ULONG length, ULONG pendingState) {
    PSMARTCARD_EXTENSION e = this->m_reader->Smartcard();
    if (length && !apdu) return STATUS_INVALID_PARAMETER;
    // Under T=0 the APDU must also have a form that protocol can carry.
    if (e->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_T0 && !PinApduFitsT0(apdu, length))
        return STATUS_INVALID_PARAMETER;
    const std::vector<UCHAR> data = SecureData(operation, structure, structureLength, apdu, length);
    // As for the direct form: a command the reader cannot take in one message is refused.
    const ULONG maxMessage = this->m_device->ClassDescriptor().MaxMessageLength();
    // A descriptor maximum of 0 sets no limit. With a maximum of 271 and the 10-byte header, 261
    // data bytes pass and 262 are refused.
    if (data.size() > kMaxMessageLength || (maxMessage && kHeaderLength + data.size() > maxMessage))
        return STATUS_INVALID_PARAMETER;
    KCcidCommand* c =
        KCcidCommand::Make(PC_to_RDR_Secure, this->m_bSlot, static_cast<ULONG>(data.size()));
    if (!c) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(c->Data(), data.data(), data.size());
    // The structure's first byte carries the entry time-out; the reader's minimum wait and its
    // abort support also shape the result.
    const ULONG timeout =
        PinTimeoutMs(structure[0], MinimumWaitMs(), this->m_device->AbortSupported());
    // Pending before the command goes: its reply may come before the start returns.
    m_state = pendingState;
    const NTSTATUS s = this->m_device->StartInteractiveCommand(c, timeout, &m_callbacks);
    // The start request itself is finished here, while the command runs on and keeps the pending
    // state.
    if (s == STATUS_PENDING) return STATUS_SUCCESS;
    m_state = kPinIdle;
    // Success without a PIN thread: the device failed and the command with it.
    return NT_SUCCESS(s) ? STATUS_DEVICE_NOT_CONNECTED : s;
}

template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::InteractiveVerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE* pin,
                                                      UCHAR* apdu, ULONG length, ULONG& returned) {
    // A start has no answer bytes yet; they are delivered with the finish request.
    returned = 0;
    if (!pin) return STATUS_INVALID_PARAMETER;
    UCHAR* s = pin->bytes;
    if (!m_noStructCheck && !VerifyStructureAcceptable(s)) return STATUS_INVALID_PARAMETER;
    return StartSecurePin(kPinOperationVerify, s, kVerifyStructureLength, apdu, length,
                          kPinVerifyPending);
}

template <class Base>
NTSTATUS KPinPadHandlerOn<Base>::InteractiveModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE* pin,
                                                      UCHAR* apdu, ULONG length, ULONG& returned) {
    returned = 0;
    if (!pin) return STATUS_INVALID_PARAMETER;
    UCHAR* s = pin->bytes;
    const bool acceptable = m_noStructCheck || ModifyStructureAcceptable(s);
    NormaliseModifyStructure(s);
    if (!acceptable) return STATUS_INVALID_PARAMETER;
    return StartSecurePin(kPinOperationModify, s, kModifyStructureLength, apdu, length,
                          kPinModifyPending);
}

// The template's bodies live in this source file, so each base in use needs its instantiation
// here; another base without one would fail to link.
template class KPinPadHandlerOn<KExtendedApduProtocolHandler>;
template class KPinPadHandlerOn<KApduProtocolHandler>;

// ---- this driver's build ---------------------------------------------------------------------

namespace {
// The number used for an unopenable key equals the missing-value fallback in Initialize, so in
// this build parametersRead alone tells the two cases apart.
constexpr KPinPadParameters kZorccidParameters = {
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\ZORCCID\\Parameters", 0xFFFFFFFF};
}  // namespace

KPinPadProtocolHandler::KPinPadProtocolHandler()
    : KPinPadHandlerOn<KExtendedApduProtocolHandler>(kZorccidParameters) {}

// Null when memory runs out. The descriptor is stored here so that it is in place before the
// handler's Initialize, and the caller receives the new object.
KCcidProtocolHandler* MakeBuiltInPinPadHandler(const UCHAR* classDescriptor) {
    auto* h = new (std::nothrow) KPinPadProtocolHandler();
    if (h) h->SetClassDescriptor(classDescriptor);
    return h;
}

}  // namespace zorccid
