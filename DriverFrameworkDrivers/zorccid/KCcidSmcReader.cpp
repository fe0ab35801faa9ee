/*
 * Connects one reader slot to the smart-card library. Initialize fills the library's extension
 * with the reader's data and callbacks, and Start publishes the interface once the slot's state is
 * known. Card power-up sets the waits, takes the ATR from the reply buffer and has the library
 * parse it; SetProtocol then chooses among the protocols the card supports. The card state lives
 * in the extension, where UpdateCardState moves it on slot codes and answers a held tracking
 * request when the awaited change happens. CardTracking, OnCancel and CompleteTracking share that
 * request under the library's spin lock, and whoever takes it off completes it.
 */
#include "KCcidSmcReader.h"

#include <algorithm>
#include <cstring>

#include "KCcidCommand.h"
#include "KCcidUsbDevice.h"
#include "ccid_exchange.h"

namespace zorccid {

namespace {

constexpr GUID kSmartcardReaderInterface = {
    0x50DD5230, 0xBA8A, 0x11D1, {0xBF, 0x5D, 0x00, 0x00, 0xF8, 0x05, 0xF5, 0x30}};
constexpr UCHAR kMemoryCardAtr[4] = {0x3B, 0x60, 0x00, 0x00};
constexpr ULONG kMaxAtr = 33;
constexpr ULONG kFeatureAutoActivationAndVoltage = 0x4 | 0x8;

// Raised before use, so the first reader object gets index 1; a number is not given back when its
// reader goes.
std::atomic<ULONG> g_readerIndex{0};

// An attribute text: at most 31 characters of the ANSI string.
void setText(USHORT* length, UCHAR* buffer, const std::string& text) {
    // A 40-character text is cut to 31 characters and its zero goes to buffer[31]; the stored
    // length leaves the zero out.
    const size_t n = std::min<size_t>(text.size(), MAXIMUM_ATTR_STRING_LENGTH - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = 0;
    *length = static_cast<USHORT>(n);
}

std::string ansi(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out.push_back(c < 0x100 ? static_cast<char>(c) : '?');
    return out;
}

}  // namespace

KCcidSmcReader::KCcidSmcReader(const KCcidReaderSetup& setup, KByteChannel* channel,
                               KProtocolHandler* handler, KCardTracker* tracker)
    : m_setup(setup), m_tracker(tracker) {
    m_channel = channel;
    m_handler = handler;
    m_usb = setup.usb;
    m_slot = setup.slot;
    m_slotPdo = setup.slotPdo;
    m_hardwareId = setup.hardwareId;
    m_index = ++g_readerIndex;
}

KCcidSmcReader::~KCcidSmcReader() {
    // Has to precede SmartcardExit, which frees the OsData whose spin lock the tracking code
    // takes.
    CancelTracking(STATUS_CANCELLED);
    if (m_initialized) SmartcardExit(&m_smartcard);
    if (m_interface.Buffer) {
        IoSetDeviceInterfaceState(&m_interface, FALSE);
        RtlFreeUnicodeString(&m_interface);
    }
}

KCcidProtocolHandler* KCcidSmcReader::Ccid() const {
    // Null when the handler is not a CCID one. CardPower and VendorRequest test for that; the PIN
    // and operating-mode methods rely on VendorRequest having done so.
    return dynamic_cast<KCcidProtocolHandler*>(m_handler);
}

NTSTATUS KCcidSmcReader::Initialize() {
    if (!m_setup.readerDevice || !m_channel || !m_handler || !m_tracker || !m_usb)
        return STATUS_INSUFFICIENT_RESOURCES;
    const CcidClassDescriptor& d = m_usb->ClassDescriptor();
    PSMARTCARD_EXTENSION e = &m_smartcard;
    e->Version = SMCLIB_VERSION;
    // The sizes must be set before SmartcardInitialize, which allocates both buffers from them. A
    // descriptor without a message length gets 512 bytes.
    const ULONG buffers = d.MaxMessageLength() ? d.MaxMessageLength() : 512;
    e->SmartcardRequest.BufferSize = buffers;
    e->SmartcardReply.BufferSize = buffers;
    NTSTATUS s = SmartcardInitialize(e);
    if (!NT_SUCCESS(s)) {
        // A failed call may leave OsData allocated. It is freed here because the destructor does
        // so just when m_initialized is set.
        if (e->OsData) SmartcardExit(e);
        return s;
    }
    m_initialized = true;
    setText(&e->VendorAttr.VendorName.Length, e->VendorAttr.VendorName.Buffer,
            m_setup.manufacturer);
    setText(&e->VendorAttr.IfdType.Length, e->VendorAttr.IfdType.Buffer, m_setup.description);
    setText(&e->VendorAttr.IfdSerialNo.Length, e->VendorAttr.IfdSerialNo.Buffer,
            ansi(m_usb->SerialNumber()));
    e->VendorAttr.IfdVersion.VersionMajor = 0xDB;
    e->VendorAttr.IfdVersion.VersionMinor = 12;
    e->VendorAttr.IfdVersion.BuildNumber = 0x1304;
    auto& r = e->ReaderCapabilities;
    r.ReaderType = SCARD_READER_TYPE_USB;
    r.SupportedProtocols = d.Protocols();
    r.MechProperties = d.Mechanical();
    r.Channel = 1;
    // A descriptor value of 0 counts as not given and gets a default, here and for the data rate
    // and the IFSD below.
    r.CLKFrequency = {d.DefaultClock() ? d.DefaultClock() : 3580,
                      d.MaximumClock() ? d.MaximumClock() : 3580};
    r.DataRate = {d.DataRate() ? d.DataRate() : 9600, d.MaxDataRate() ? d.MaxDataRate() : 9600};
    r.MaxIFSD = d.MaxIFSD() ? d.MaxIFSD() : 254;
    r.PowerMgmtSupport = 1;
    // Kept in members because the extension stores pointers into these vectors; changing them
    // later would leave those pointers dangling.
    m_clocks = m_usb->Clocks();
    m_rates = m_usb->DataRates();
    // The count field is one byte: 300 clocks would wrap to 44, so the count is capped at 255.
    r.CLKFrequenciesSupported = {m_clocks.empty() ? nullptr : m_clocks.data(),
                                 static_cast<UCHAR>(std::min<size_t>(m_clocks.size(), 255))};
    r.DataRatesSupported = {m_rates.empty() ? nullptr : m_rates.data(),
                            static_cast<UCHAR>(std::min<size_t>(m_rates.size(), 255))};
    r.CurrentState = SCARD_UNKNOWN;
    e->ReaderFunction[RDF_CARD_POWER] = OnPower;
    e->ReaderFunction[RDF_TRANSMIT] = OnTransmit;
    e->ReaderFunction[RDF_CARD_EJECT] = OnEject;
    e->ReaderFunction[RDF_READER_SWALLOW] = OnSwallow;
    e->ReaderFunction[RDF_CARD_TRACKING] = OnTracking;
    e->ReaderFunction[RDF_SET_PROTOCOL] = OnSetProtocol;
    e->ReaderFunction[RDF_CARD_CONFISCATE] = OnConfiscate;
    e->ReaderFunction[RDF_IOCTL_VENDOR] = OnVendor;
    e->ReaderFunction[RDF_ATR_PARSE] = OnAtrParse;
    // The callbacks receive the extension alone; this pointer leads them back to the object.
    e->ReaderExtension = reinterpret_cast<PREADER_EXTENSION>(this);
    e->OsData->DeviceObject = m_setup.readerDevice;
    s = m_handler->Initialize(this);
    if (!NT_SUCCESS(s)) return s;
    // Where the reader swallows cards, an inserted card is merely present until Swallow takes it
    // in. In other readers insertion already puts it in place, so it counts as swallowed at once.
    m_presentState = (r.MechProperties & SCARD_READER_SWALLOWS) ? SCARD_PRESENT : SCARD_SWALLOWED;
    if (m_setup.slotPdo) {
        // Registered on the card-slot device but still disabled; Start enables it and Stop
        // disables it.
        s = IoRegisterDeviceInterface(m_setup.slotPdo, &kSmartcardReaderInterface, nullptr,
                                      &m_interface);
        if (!NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
}

NTSTATUS KCcidSmcReader::Start() {
    m_handler->ReaderStarted();
    // The slot's state as the reader tells it now.
    UpdateCardState(m_handler->GetReaderState());
    // Enabled last, so that the first caller finds the state just read and not SCARD_UNKNOWN.
    if (m_interface.Buffer) IoSetDeviceInterfaceState(&m_interface, TRUE);
    return STATUS_SUCCESS;
}

void KCcidSmcReader::Stop() {
    if (m_interface.Buffer) IoSetDeviceInterfaceState(&m_interface, FALSE);
    // Code 0 sets the state to absent, which also answers a held wait for the card's removal.
    UpdateCardState(0);
    m_handler->ReaderStopped();
}

void KCcidSmcReader::PowerReturned() {
    if (!m_initialized) return;
    PSMARTCARD_EXTENSION e = &m_smartcard;
    // The whole sequence runs under the library's mutex, so work that takes the same mutex does
    // not see the passing absent state.
    KeWaitForSingleObject(&e->OsData->Mutex, Executive, KernelMode, FALSE, nullptr);
    m_handler->PowerReturned();
    // Codes 2 and 6 do not lower a state. Without this reset, a card that was SCARD_SPECIFIC
    // before the power loss would keep that state although it has lost its power and protocol.
    SetCardState(SCARD_ABSENT);
    UpdateCardState(m_handler->GetReaderState());
    if (TrackingHeld()) m_tracker->TrackingStarted();
    KeReleaseMutex(&e->OsData->Mutex, FALSE);
}

void KCcidSmcReader::SetWaits(ULONG base, ULONG character) { m_handler->SetWaits(base, character); }

NTSTATUS KCcidSmcReader::CardPower() {
    PSMARTCARD_EXTENSION e = &m_smartcard;
    KCcidProtocolHandler* h = Ccid();
    if (!h) return STATUS_INVALID_DEVICE_STATE;
    const ULONG minor = e->MinorIoControlCode;
    if (minor == SCARD_POWER_DOWN) {
        // With the reader gone there is nobody to send the command to, so just the bookkeeping
        // below is done.
        if (!m_removing) {
            const NTSTATUS s = h->PowerCardDown();
            if (!NT_SUCCESS(s)) return s;
        }
        SetCardState(m_swallowedState);
        SetWaits(1000, 0);
        m_firstProtocol = 0;
        return STATUS_SUCCESS;
    }
    // One ID-token model is powered down before each reset.
    if (IdTokenModel(m_hardwareId) == 'D') {
        // A failure here does not end the request: the state stays as it was and the reset goes
        // on.
        if (NT_SUCCESS(h->PowerCardDownOnIDToken())) SetCardState(m_swallowedState);
        SetWaits(1000, 0);
        m_firstProtocol = 0;
    }
    // The clock is in kHz, so dividing a number of clock cycles by it gives milliseconds. At 3580
    // the results are 40000 / 3580 = 11 and 3571200 / 3580 = 997. Below 1000 and above 5000 the
    // values of those limits are used, 40 and 3571 or 8 and 714, which also keeps a clock of 0 out
    // of the division.
    const ULONG f = e->ReaderCapabilities.CLKFrequency.Default;
    ULONG first, character;
    if (f <= 999) {
        first = 40;
        character = 3571;
    } else if (f <= 5000) {
        first = 40000 / f;
        character = 3571200 / f;
    } else {
        first = 8;
        character = 714;
    }
    SetWaits(std::max(MinimumWaitMs(), first), std::max(MinimumWaitMs(), character));
    m_firstProtocol = 0;
    // A warm reset needs a card that has already answered a reset. In SCARD_POWERED or a lower
    // state the request becomes a full power-up.
    if (minor == SCARD_WARM_RESET && CardState() > SCARD_POWERED) {
        if (!NT_SUCCESS(h->WarmReset())) return STATUS_UNRECOGNIZED_MEDIA;
    } else {
        m_inverse = false;
        if (!NT_SUCCESS(h->PowerCardUp())) {
            // The card was left active by the last answer: it goes off again.
            const UCHAR* last = m_usb->Reply(m_slot);
            // The header is read just when the reply is at least that long. The result of the
            // power-down is ignored, as the caller gets the same error either way.
            if (last && m_usb->ReplyLength(m_slot) >= kHeaderLength &&
                ReplyHeader::CommandStatus(last) == 0 && ReplyHeader::IccStatus(last) == 0)
                h->PowerCardDown();
            return STATUS_UNRECOGNIZED_MEDIA;
        }
    }
    // Set before the ATR is parsed, because SmartcardUpdateCardCapabilities moves the state on
    // from here to negotiable or specific.
    SetCardState(SCARD_POWERED);
    const SMARTCARD_REPLY& reply = e->SmartcardReply;
    // An ATR has at most 33 bytes, so a reply of 40 is cut to 33. The local copy keeps the card's
    // own bytes while the extension may hold the substitute.
    const ULONG n = std::min<ULONG>(reply.BufferLength, kMaxAtr);
    UCHAR answer[kMaxAtr];
    if (n) std::memcpy(answer, reply.Buffer, n);
    // A real ATR begins with 0x3B or 0x3F. Four bytes with another start, such as A2 13 10 91, are
    // a memory card's answer; the library and the caller then get the fixed ATR 3B 60 00 00 in its
    // place.
    const bool memoryCard = n == 4 && answer[0] != 0x3B && answer[0] != 0x3F;
    auto& atr = e->CardCapabilities.ATR;
    if (memoryCard) {
        std::memcpy(atr.Buffer, kMemoryCardAtr, 4);
        atr.Length = 4;
    } else {
        if (n) std::memcpy(atr.Buffer, answer, n);
        atr.Length = static_cast<UCHAR>(n);
    }
    // The result is kept and returned at the end, so the caller receives the ATR even when the
    // library cannot parse it.
    const NTSTATUS update = SmartcardUpdateCardCapabilities(e);
    const UCHAR* out = memoryCard ? kMemoryCardAtr : answer;
    const ULONG outLength = memoryCard ? 4 : n;
    // A caller's buffer shorter than the ATR gets nothing of it.
    if (e->IoRequest.ReplyBufferLength < outLength || !e->IoRequest.ReplyBuffer)
        return STATUS_BUFFER_TOO_SMALL;
    if (outLength) std::memcpy(e->IoRequest.ReplyBuffer, out, outLength);
    *e->IoRequest.Information = outLength;
    if (memoryCard) {
        // After the library has parsed the substitute, the card's own four bytes take its place in
        // the extension. The state and the T=0 protocol are set by hand, so no negotiation is
        // needed.
        std::memcpy(atr.Buffer, answer, 4);
        atr.Length = 4;
        SetCardState(SCARD_SPECIFIC);
        e->CardCapabilities.Protocol.Supported = SCARD_PROTOCOL_T0;
        e->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
    }
    if (NT_SUCCESS(update)) {
        // A first byte of 0x3F marks the inverse convention.
        m_inverse = n > 0 && answer[0] == 0x3F;
        m_firstProtocol = h->Atr().firstProtocol;
        // Above negotiable the protocol is already fixed, so the handler is told now without
        // waiting for a SetProtocol request.
        if (CardState() > SCARD_NEGOTIABLE) {
            h->SetProtocol(e->CardCapabilities.Protocol.Selected);
            h->ProtocolSet();
        }
    }
    return update;
}

NTSTATUS KCcidSmcReader::SetProtocol() {
    PSMARTCARD_EXTENSION e = &m_smartcard;
    // The minor code holds the protocols the caller accepts, as a mask. If it accepts T=0 and T=1,
    // the card supports both and m_firstProtocol is 1, then offered is 1 << 1 = 2 and T=1 is
    // chosen. A first protocol of 2 or more gives no offer, and the order T=1, T=0, raw decides.
    const ULONG candidates = e->MinorIoControlCode & e->CardCapabilities.Protocol.Supported;
    const ULONG offered = m_firstProtocol < 2 ? (1u << m_firstProtocol) : 0;
    ULONG choice = 0;
    if (offered & candidates) {
        choice = offered;
    } else if (candidates & SCARD_PROTOCOL_T1) {
        choice = SCARD_PROTOCOL_T1;
    } else if (candidates & SCARD_PROTOCOL_T0) {
        choice = SCARD_PROTOCOL_T0;
    } else if (candidates & SCARD_PROTOCOL_RAW) {
        choice = SCARD_PROTOCOL_RAW;
    }
    if (!choice) return STATUS_NOT_SUPPORTED;
    auto answer = [&] {
        if (e->IoRequest.ReplyBufferLength < 4) return STATUS_BUFFER_TOO_SMALL;
        putLe32(e->IoRequest.ReplyBuffer, choice);
        *e->IoRequest.Information = 4;
        return STATUS_SUCCESS;
    };
    // A repeated request for the protocol in use is answered without a new exchange with the card.
    if (e->CardCapabilities.Protocol.Selected == choice && CardState() == SCARD_SPECIFIC)
        return answer();
    const ULONG etu = e->CardCapabilities.etu;
    // The etu is in microseconds, and the divisions by 1000 give whole milliseconds. An etu of 104
    // gives 104 * 9600 / 1000 = 998 and, with N = 0, 12 * 104 / 1000 = 1; MinimumWaitMs raises
    // results that are too small.
    SetWaits(std::max<ULONG>(MinimumWaitMs(), etu * 9600 / 1000),
             std::max<ULONG>(MinimumWaitMs(), (e->CardCapabilities.N + 12) * etu / 1000));
    const NTSTATUS s = m_handler->SetProtocol(choice);
    // On failure the selected protocol and the card state stay as they were.
    if (!NT_SUCCESS(s)) return s;
    e->CardCapabilities.Protocol.Selected = choice;
    SetCardState(SCARD_SPECIFIC);
    m_handler->ProtocolSet();
    return answer();
}

NTSTATUS KCcidSmcReader::Transmit() { return m_handler->Transmit(); }

// ---- vendor requests ---------------------------------------------------------------------------

namespace {

// The system's default locale as the registry keeps it (hexadecimal text); 0x0409 without one.
USHORT systemLanguage() {
    UNICODE_STRING path;
    RtlInitUnicodeString(&path,
                         u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Nls\\Language");
    OBJECT_ATTRIBUTES a;
    InitializeObjectAttributes(&a, &path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                               nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_READ, &a))) return 0x0409;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"Default");
    // Leaves 32 bytes for the text. A longer value makes the query return an overflow status,
    // which is not a success, and the default language is used.
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + 32] = {};
    ULONG got = 0;
    const NTSTATUS s =
        ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof buffer, &got);
    ZwClose(key);
    if (!NT_SUCCESS(s)) return 0x0409;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (info->Type != REG_SZ) return 0x0409;
    ULONG value = 0, digits = 0;
    const UCHAR* text = info->Data;
    // Reads UTF-16 units of two bytes, low byte first, up to the first character that is not a
    // hexadecimal digit or to eight digits. The text "0407" builds 0, 4, 0x40, 0x407.
    for (ULONG i = 0; i + 1 < info->DataLength && digits < 8; i += 2, ++digits) {
        const char16_t c = static_cast<char16_t>(text[i] | text[i + 1] << 8);
        int v;
        if (c >= u'0' && c <= u'9') {
            v = c - u'0';
        } else if (c >= u'a' && c <= u'f') {
            v = c - u'a' + 10;
        } else if (c >= u'A' && c <= u'F') {
            v = c - u'A' + 10;
        } else {
            break;
        }
        value = value << 4 | static_cast<ULONG>(v);
    }
    return digits ? static_cast<USHORT>(value) : 0x0409;
}

}  // namespace

NTSTATUS KCcidSmcReader::VendorRequest() {
    PSMARTCARD_EXTENSION e = &m_smartcard;
    KCcidProtocolHandler* h = Ccid();
    if (!h) return STATUS_INVALID_DEVICE_STATE;
    const ULONG code = e->MajorIoControlCode;
    const auto* in = static_cast<const UCHAR*>(e->IoRequest.RequestBuffer);
    // A null buffer gets length 0 here and below, so the length checks in the cases also cover
    // null pointers.
    const ULONG inLength = in ? e->IoRequest.RequestBufferLength : 0;
    UCHAR* out = e->IoRequest.ReplyBuffer;
    const ULONG outLength = out ? e->IoRequest.ReplyBufferLength : 0;
    ULONG returned = 0;
    NTSTATUS s;
    switch (code) {
        case IOCTL_CCID_DRIVER_INFO:
            if (outLength < sizeof kDriverInfo) return STATUS_BUFFER_TOO_SMALL;
            std::memcpy(out, kDriverInfo, sizeof kDriverInfo);
            returned = sizeof kDriverInfo;
            s = STATUS_SUCCESS;
            break;
        case IOCTL_CCID_GET_CLASS_DESCRIPTOR:
            if (outLength < kClassDescriptorLength) return STATUS_BUFFER_TOO_SMALL;
            std::memcpy(out, m_usb->ClassDescriptor().Bytes(), kClassDescriptorLength);
            returned = kClassDescriptorLength;
            s = STATUS_SUCCESS;
            break;
        case IOCTL_CCID_VERIFY_PIN:
            // The check protects pinRequest, which copies a whole structure and treats the
            // remaining bytes as the APDU; a shorter input would make that remainder negative.
            s = inLength < USB_CCID_PIN_VERIFY_STRUCTURE::kSize
                    ? STATUS_INVALID_PARAMETER
                    : VerifyPinRequest(in, inLength, returned);
            break;
        case IOCTL_CCID_MODIFY_PIN:
            s = inLength < USB_CCID_PIN_MODIFY_STRUCTURE::kSize
                    ? STATUS_INVALID_PARAMETER
                    : ModifyPinRequest(in, inLength, returned);
            break;
        case IOCTL_CCID_GET_READER_INDEX:
            if (outLength < 4) {
                s = STATUS_INVALID_PARAMETER;
                break;
            }
            putLe32(out, m_index);
            returned = 4;
            s = STATUS_SUCCESS;
            break;
        case IOCTL_CCID_GET_IDENTITY_WORD:
            if (outLength != kIdentityWordRoom) {
                s = STATUS_INVALID_PARAMETER;
                break;
            }
            putLe32(out, kIdentityWord);
            returned = 4;
            s = STATUS_SUCCESS;
            break;
        case IOCTL_CCID_LOCK_CARD:
            s = LockCard();
            break;
        case IOCTL_CCID_UNLOCK_CARD:
            s = UnlockCard();
            break;
        case IOCTL_CCID_SET_OPERATING_MODE:
            s = inLength < 4 ? STATUS_INVALID_PARAMETER : OperatingModeRequest(le32(in));
            break;
        default:
            // Codes not known here are left to the handler, which also reports how much it wrote.
            s = h->HandleVendorIoctl(code, const_cast<UCHAR*>(in), inLength, out, outLength,
                                     returned);
            break;
    }
    // Callers that speak in status words get "wrong parameters" for a request of the wrong
    // size, with success.
    if (s == STATUS_INVALID_PARAMETER) {
        returned = 0;
        // A buffer too small for the status word still gets success, with 0 bytes returned.
        if (outLength >= sizeof kWrongParameters) {
            std::memcpy(out, kWrongParameters, sizeof kWrongParameters);
            returned = sizeof kWrongParameters;
        }
        s = STATUS_SUCCESS;
    }
    // The reported length is capped at the caller's buffer, whatever the handler claims to have
    // returned.
    if (NT_SUCCESS(s) && e->IoRequest.Information)
        *e->IoRequest.Information = std::min(returned, outLength);
    return s;
}

namespace {
// The caller's structure is copied (its language may change on the way to the reader); the
// APDU behind it goes to the handler's operation.
template <class Pin, class Operation>
NTSTATUS pinRequest(KCcidUsbDevice* usb, UCHAR supportBit, const UCHAR* in, ULONG inLength,
                    Operation operation) {
    const CcidClassDescriptor& d = usb->ClassDescriptor();
    // The reader must announce this PIN operation in its descriptor; otherwise nothing is sent.
    if (!(d.PinSupport() & supportBit)) return STATUS_NOT_SUPPORTED;
    Pin pin;
    std::memcpy(pin.bytes, in, sizeof pin.bytes);
    // The language matters just for a reader with a display. The caller's choice is matched there
    // against the reader's languages, with the system's language as a further input.
    if (d.LcdLayout() != 0) {
        UCHAR* lang = pin.bytes + Pin::kLangId;
        putLe16(lang, ReaderLanguage(le16(lang), usb->Languages(), systemLanguage()));
    }
    // Takes what follows the structure; an input of exactly the structure's size gives an empty
    // APDU with length 0.
    std::vector<UCHAR> apdu(in + sizeof pin.bytes, in + inLength);
    return operation(&pin, apdu.data(), static_cast<ULONG>(apdu.size()));
}
}  // namespace

NTSTATUS KCcidSmcReader::VerifyPinRequest(const UCHAR* in, ULONG inLength, ULONG& returned) {
    return pinRequest<USB_CCID_PIN_VERIFY_STRUCTURE>(
        m_usb, kPinSupportVerify, in, inLength,
        [&](USB_CCID_PIN_VERIFY_STRUCTURE* pin, UCHAR* apdu, ULONG n) {
            return Ccid()->VerifyPin(pin, apdu, n, returned);
        });
}

NTSTATUS KCcidSmcReader::ModifyPinRequest(const UCHAR* in, ULONG inLength, ULONG& returned) {
    return pinRequest<USB_CCID_PIN_MODIFY_STRUCTURE>(
        m_usb, kPinSupportModify, in, inLength,
        [&](USB_CCID_PIN_MODIFY_STRUCTURE* pin, UCHAR* apdu, ULONG n) {
            return Ccid()->ModifyPin(pin, apdu, n, returned);
        });
}

NTSTATUS KCcidSmcReader::OperatingModeRequest(ULONG mode) { return Ccid()->SetOperatingMode(mode); }

// The callers pass 1 to take the card in, 2 to eject it, 3 to keep it, 4 to lock and 5 to unlock.
// The command is deleted here after the wait, whether it succeeded or not, and a failed one is
// reported as not supported.
NTSTATUS KCcidSmcReader::Mechanical(UCHAR function) {
    KCcidCommand* c = KCcidCommand::Make(PC_to_RDR_Mechanical, m_slot, 0, function);
    if (!c) return STATUS_INSUFFICIENT_RESOURCES;
    const bool ok = m_usb->SendCommandAndWait(c, 0);
    KCcidCommand::Delete(c);
    return ok ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS KCcidSmcReader::Swallow() {
    if (!(m_usb->ClassDescriptor().Mechanical() & 0x1)) return STATUS_NOT_SUPPORTED;
    const ULONG state = CardState();
    // Above SCARD_PRESENT the card is already in, so there is nothing to do; below it there is no
    // card. Just the state between them sends the command.
    if (state > SCARD_PRESENT) return STATUS_SUCCESS;
    if (state < SCARD_PRESENT) return STATUS_NO_MEDIA;
    const NTSTATUS s = Mechanical(1);
    if (NT_SUCCESS(s)) SetCardState(SCARD_SWALLOWED);
    return s;
}

NTSTATUS KCcidSmcReader::Eject() {
    if (!(m_usb->ClassDescriptor().Mechanical() & 0x2)) return STATUS_NOT_SUPPORTED;
    // A powered card is refused too, as its state is above swallowed; it has to be powered down
    // first.
    if (CardState() != SCARD_SWALLOWED) return STATUS_NO_MEDIA;
    const NTSTATUS s = Mechanical(2);
    // The ejected card still sits in the slot, so it is present and not absent.
    if (NT_SUCCESS(s)) SetCardState(SCARD_PRESENT);
    return s;
}

NTSTATUS KCcidSmcReader::Confiscate() {
    if (!(m_usb->ClassDescriptor().Mechanical() & 0x4)) return STATUS_NOT_SUPPORTED;
    // Unlike Eject, this takes a card in whatever state from present upwards, and afterwards the
    // slot counts as empty.
    if (CardState() < SCARD_PRESENT) return STATUS_NO_MEDIA;
    const NTSTATUS s = Mechanical(3);
    if (NT_SUCCESS(s)) SetCardState(SCARD_ABSENT);
    return s;
}

NTSTATUS KCcidSmcReader::LockCard() {
    if (!(m_usb->ClassDescriptor().Mechanical() & 0x8)) return STATUS_NOT_SUPPORTED;
    // The limit is the state an inserted card gets in this reader: present where the reader
    // swallows cards, swallowed elsewhere.
    if (CardState() < m_presentState) return STATUS_NO_MEDIA;
    return Mechanical(4);
}

NTSTATUS KCcidSmcReader::UnlockCard() {
    if (!(m_usb->ClassDescriptor().Mechanical() & 0x8)) return STATUS_NOT_SUPPORTED;
    // No card state is tested, so a lock can be undone even after the card state went back to
    // absent.
    return Mechanical(5);
}

// ---- tracking --------------------------------------------------------------------------------

NTSTATUS KCcidSmcReader::CardTracking() {
    PSMARTCARD_EXTENSION e = &m_smartcard;
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    // The library stores the request here before it calls back; the checks below decide whether it
    // is held, and one is held at a time.
    PIRP irp = e->OsData->NotificationIrp;
    NTSTATUS refused = STATUS_SUCCESS;
    if (!irp) {
        refused = STATUS_INVALID_DEVICE_STATE;
    } else if (m_held) {
        refused = STATUS_DEVICE_BUSY;
    } else {
        // Set before the cancel routine, which may run as soon as it is installed and finds the
        // object through this field.
        irp->Tail.DriverContext[0] = this;
        IoSetCancelRoutine(irp, OnCancel);
        // The request may have been cancelled before the routine was in place. If the routine can
        // still be taken back, it will not run and the request is refused here. If not, OnCancel
        // is already on its way and waits for this spin lock, so the request is held and OnCancel
        // takes it off again.
        if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
            refused = STATUS_CANCELLED;
        } else {
            m_trackingPresence = e->MajorIoControlCode == IOCTL_SMARTCARD_IS_PRESENT;
            m_held = irp;
        }
    }
    if (refused != STATUS_SUCCESS) e->OsData->NotificationIrp = nullptr;
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    if (refused != STATUS_SUCCESS) return refused;
    m_tracker->TrackingStarted();
    return STATUS_PENDING;
}

VOID KCcidSmcReader::OnCancel(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager calls this with the cancel spin lock held. It is released before the
    // library's lock is taken, so the two are not nested.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* self = static_cast<KCcidSmcReader*>(irp->Tail.DriverContext[0]);
    if (self) {
        PSMARTCARD_EXTENSION e = &self->m_smartcard;
        KIRQL irql;
        KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
        // Cleared just when they still name this request, so that a newer one is left alone.
        if (self->m_held == irp) self->m_held = nullptr;
        if (e->OsData->NotificationIrp == irp) e->OsData->NotificationIrp = nullptr;
        KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    }
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

bool KCcidSmcReader::TrackingHeld() {
    if (!m_smartcard.OsData) return false;
    KIRQL irql;
    KeAcquireSpinLock(&m_smartcard.OsData->SpinLock, &irql);
    const bool held = m_held != nullptr;
    KeReleaseSpinLock(&m_smartcard.OsData->SpinLock, irql);
    return held;
}

void KCcidSmcReader::CompleteTracking(NTSTATUS status) {
    PSMARTCARD_EXTENSION e = &m_smartcard;
    if (!e->OsData) return;
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    PIRP irp = m_held;
    // A request whose cancel routine already runs is the cancel routine's.
    if (irp && !IoSetCancelRoutine(irp, nullptr)) irp = nullptr;
    if (irp) {
        // Taken off under the lock, so a card change and a removal at the same time cannot both
        // complete it.
        m_held = nullptr;
        if (e->OsData->NotificationIrp == irp) e->OsData->NotificationIrp = nullptr;
    }
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    if (!irp) return;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Reached just by the caller that completed the request, and outside the lock.
    m_tracker->TrackingEnded();
}

void KCcidSmcReader::CancelTracking(NTSTATUS status) { CompleteTracking(status); }

void KCcidSmcReader::UpdateCardState(UCHAR code) {
    // Code 1 leaves the state alone. Without OsData the library is not set up and there is no lock
    // to take.
    if (code == 1 || !m_smartcard.OsData) return;
    PSMARTCARD_EXTENSION e = &m_smartcard;
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    const ULONG before = e->ReaderCapabilities.CurrentState;
    ULONG after = before;
    if (code == 0) {
        after = SCARD_ABSENT;
    } else if (code == 6) {
        // Raises the state to powered but does not lower it: an absent card becomes powered, while
        // a specific one stays specific. Code 2 works the same way with m_presentState, and codes
        // other than 0, 2 and 6 change nothing.
        after = before >= SCARD_POWERED ? before : SCARD_POWERED;
    } else if (code == 2) {
        after = before >= SCARD_PRESENT ? before : m_presentState;
    }
    e->ReaderCapabilities.CurrentState = after;
    const bool wasPresent = before >= SCARD_PRESENT, isPresent = after >= SCARD_PRESENT;
    // A request is answered when the state crosses SCARD_PRESENT in the direction it waits for.
    // Going from present to powered crosses nothing and answers nobody.
    const bool answers = m_held && ((wasPresent && !isPresent && !m_trackingPresence) ||
                                    (!wasPresent && isPresent && m_trackingPresence));
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    // Called after the unlock because CompleteTracking takes the same spin lock, which cannot be
    // taken twice by one thread.
    if (answers) CompleteTracking(STATUS_SUCCESS);
}

void KCcidSmcReader::PresenceChanged(bool present) {
    if (!present) {
        UpdateCardState(0);
        return;
    }
    // With both feature bits set, 0x4 | 0x8 = 0xC, the reader activates an inserted card by
    // itself, so insertion counts as powered, code 6. With just one of them, say 0x4, the
    // comparison fails and the card is merely present, code 2.
    const ULONG features = m_usb->ClassDescriptor().Features();
    UpdateCardState(
        (features & kFeatureAutoActivationAndVoltage) == kFeatureAutoActivationAndVoltage ? 6 : 2);
}

}  // namespace zorccid
