// The protocol handlers: card power with the voltage selection, warm reset, the slot state,
// protocol and parameter selection, the escape command, the CCID errors, and the exchange at
// TPDU and character level through the smart-card library's T=0 and T=1 functions.
#include "KProtocolHandler.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "KCcidCommand.h"
#include "KCcidUsbDevice.h"
#include "ccid_exchange.h"
#include "zv/kclass/kclass.h"

namespace zorccid {

namespace {

constexpr ULONG kFeatureAutoParameters = 0x2;
constexpr ULONG kFeatureAutoClock = 0x10;
constexpr ULONG kFeatureAutoBaud = 0x20;
constexpr ULONG kFeatureAutoNegotiation = 0x40;
constexpr ULONG kFeatureAutoPps = 0x80;
constexpr ULONG kFeatureClockStop = 0x100;
constexpr ULONG kFeatureAutoIfsd = 0x400;
// The six bits add up to 0x7E. Negotiate asks for all of them at once: a reader that lacks even
// one is not asked for its parameters but may be given them.
constexpr ULONG kAllAutomatic = 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40;
// The exchange levels are compared for equality with ExchangeLevel(), since the character level is
// zero and could not be tested as a bit.
constexpr ULONG kLevelCharacter = 0x00000;
constexpr ULONG kLevelTpdu = 0x10000;

// Blocks the calling thread, so it must not run at DISPATCH_LEVEL or with a spin lock held. The
// kernel takes a negative interval as relative time in units of 100 ns: 10 ms becomes -100000. The
// cast comes before the minus sign, because negating an unsigned ULONG would wrap.
void sleepMs(ULONG ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// The data of the slot's last reply, bounded by what was stored.
ULONG replyData(const UCHAR* reply, ULONG length, const UCHAR** data) {
    // A reply that is absent or shorter than its header yields no data and a null pointer, so
    // callers have to look at the count before they touch the bytes.
    if (!reply || length < kHeaderLength) {
        *data = nullptr;
        return 0;
    }
    *data = reply + kHeaderLength;
    // The length in the header is the reader's claim and may exceed what arrived. With a claim of
    // 300 and 100 bytes stored behind the header, the result is 100.
    return std::min<ULONG>(ReplyHeader::Length(reply), length - kHeaderLength);
}

}  // namespace

// ---- KByteChannel, KSmcReader ------------------------------------------------------------------

NTSTATUS KByteChannel::Write(const UCHAR*, ULONG) { return STATUS_NOT_SUPPORTED; }
// The count is cleared even though the call fails, so a caller never works with an uninitialised
// number of received bytes.
NTSTATUS KByteChannel::Read(UCHAR*, ULONG, ULONG* received, ULONG) {
    if (received) *received = 0;
    return STATUS_NOT_SUPPORTED;
}

KSmcReader::KSmcReader() = default;
KSmcReader::~KSmcReader() = default;

// Hands the library's current I/O control to the handler's HandleVendorIoctl. The cast is checked
// at run time, so a handler that is not a CCID one refuses the request as invalid.
NTSTATUS KSmcReader::VendorRequest() {
    auto* h = dynamic_cast<KCcidProtocolHandler*>(m_handler);
    if (!h) return STATUS_INVALID_DEVICE_REQUEST;
    ULONG returned = 0;
    PSMARTCARD_EXTENSION e = &m_smartcard;
    const NTSTATUS s = h->HandleVendorIoctl(
        e->MajorIoControlCode, e->IoRequest.RequestBuffer, e->IoRequest.RequestBufferLength,
        e->IoRequest.ReplyBuffer, e->IoRequest.ReplyBufferLength, returned);
    // The count reported to the caller is capped at the size of its reply buffer: a handler that
    // returns 300 for a buffer of 256 is reported as 256. On failure the information field stays
    // as it was.
    if (NT_SUCCESS(s) && e->IoRequest.Information)
        *e->IoRequest.Information = std::min(returned, e->IoRequest.ReplyBufferLength);
    return s;
}

// Reads the state under the smart-card library's own spin lock, which guards the same field
// against its other users. Without OsData there is no lock to take and the field is read directly.
// A caller that already holds this lock would deadlock, because spin locks are not recursive.
ULONG KSmcReader::CardState() {
    if (!m_smartcard.OsData) return m_smartcard.ReaderCapabilities.CurrentState;
    KIRQL irql;
    KeAcquireSpinLock(&m_smartcard.OsData->SpinLock, &irql);
    const ULONG s = m_smartcard.ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&m_smartcard.OsData->SpinLock, irql);
    return s;
}

// The counterpart of CardState, with the same lock and the same direct access while OsData is
// null. The lock covers this one store, so a CardState call followed by SetCardState is not atomic
// as a pair.
void KSmcReader::SetCardState(ULONG state) {
    if (!m_smartcard.OsData) {
        m_smartcard.ReaderCapabilities.CurrentState = state;
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&m_smartcard.OsData->SpinLock, &irql);
    m_smartcard.ReaderCapabilities.CurrentState = state;
    KeReleaseSpinLock(&m_smartcard.OsData->SpinLock, irql);
}

// ---- KProtocolHandler ------------------------------------------------------------------------

KProtocolHandler::~KProtocolHandler() = default;

// Has to succeed before the protocol methods are used, since SetProtocolWaits follows m_reader
// without a check. The byte channel may be null here; SetProtocol tests it when it needs to send a
// PPS.
NTSTATUS KProtocolHandler::Initialize(KSmcReader* reader) {
    if (!reader) return STATUS_INSUFFICIENT_RESOURCES;
    m_reader = reader;
    m_channel = reader->ByteChannel();
    return STATUS_SUCCESS;
}

// Turns the card's waiting times from microseconds into milliseconds and raises them to the
// handler's minimum: a WT of 960000 gives 960 ms. T=1 has separate block and character waits,
// while T=0 uses its one waiting time for both. A value other than exactly SCARD_PROTOCOL_T1 takes
// the T=0 branch.
void KProtocolHandler::SetProtocolWaits(ULONG protocol) {
    const auto& c = m_reader->Smartcard()->CardCapabilities;
    const ULONG minimum = MinimumWaitMs();
    if (protocol == SCARD_PROTOCOL_T1) {
        m_baseWait = std::max(minimum, c.T1.BWT / 1000);
        m_characterWait = std::max(minimum, c.T1.CWT / 1000);
    } else {
        m_baseWait = m_characterWait = std::max(minimum, c.T0.WT / 1000);
    }
}

// Runs the PPS exchange over the byte channel while the card is still negotiable, and otherwise
// just records the protocol. m_protocol and the waits are set last, so a failed exchange leaves
// the earlier values in force.
NTSTATUS KProtocolHandler::SetProtocol(ULONG protocols) {
    if (!m_reader) return STATUS_INVALID_DEVICE_STATE;
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    if (m_reader->CardState() == SCARD_NEGOTIABLE) {
        if (!m_channel) return STATUS_NOT_SUPPORTED;
        UCHAR pps[4];
        // The rate byte carries Fl in its high half and Dl in its low half: Fl 9 and Dl 4 give
        // 0x94.
        const UCHAR fidi = static_cast<UCHAR>(e->CardCapabilities.PtsData.Fl << 4 |
                                              (e->CardCapabilities.PtsData.Dl & 0x0F));
        BuildPps(protocols == SCARD_PROTOCOL_T1 ? 1 : 0, fidi, pps);
        NTSTATUS s = m_channel->Write(pps, 4);
        if (!NT_SUCCESS(s)) return s;
        UCHAR answer[4] = {};
        ULONG got = 0;
        s = m_channel->Read(answer, 4, &got, m_baseWait);
        if (!NT_SUCCESS(s)) return s;
        // The card accepts by echoing the request. A short answer or one differing byte counts as
        // a refusal, so a partial acceptance is not followed here.
        if (got != 4 || std::memcmp(answer, pps, 4) != 0) return STATUS_NOT_SUPPORTED;
    }
    m_protocol = protocols;
    SetProtocolWaits(protocols);
    return STATUS_SUCCESS;
}

// The library builds the request, the TransmitT0 or TransmitT1 of the derived handler moves it and
// fills SmartcardReply, and the library then turns that reply into the caller's answer. Both
// transmit methods of this class refuse, so a derived class has to supply the one it needs.
NTSTATUS KProtocolHandler::Transmit() {
    if (!m_reader) return STATUS_INVALID_DEVICE_STATE;
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    const ULONG protocol = e->CardCapabilities.Protocol.Selected;
    const ULONG header = kScardIoRequestLength;
    // The command's length without the I/O header in front. A request no longer than the header
    // gives zero instead of wrapping to a huge number.
    const ULONG n =
        e->IoRequest.RequestBufferLength > header ? e->IoRequest.RequestBufferLength - header : 0;
    // Five bytes are a bare command header, which can only fetch data. Anything longer carries
    // data for the card: a header with two data bytes makes 7 and selects ToCard.
    const _READWRITE direction = n > 5 ? ToCard : FromCard;
    if (protocol == SCARD_PROTOCOL_T0) {
        // The library appends the request behind the bytes already counted in BufferLength, so the
        // prefix must be set before the call to keep that room free for the handler.
        e->SmartcardRequest.BufferLength = T0RequestPrefix();
        NTSTATUS s = SmartcardT0Request(e);
        if (!NT_SUCCESS(s)) return s;
        s = TransmitT0(direction);
        if (NT_SUCCESS(s)) s = SmartcardT0Reply(e);
        return s;
    }
    if (protocol != SCARD_PROTOCOL_T1) return STATUS_NOT_SUPPORTED;
    NTSTATUS s;
    // One turn moves one T=1 block. The library asks for another turn when a chain goes on, a
    // block has to be repeated or a supervisory block needs an answer, so the prefix is set afresh
    // each time.
    do {
        const ULONG prefix = T1RequestPrefix();
        e->SmartcardRequest.BufferLength = prefix;
        s = SmartcardT1Request(e);
        if (!NT_SUCCESS(s)) return s;
        const ULONG length = e->SmartcardRequest.BufferLength - prefix;
        // For a block above 256 bytes with a one-byte checksum, the last byte is computed again as
        // the XOR of all bytes before it. With 3 prologue bytes, 254 data bytes and the checksum
        // the length is 258, and bytes 0 to 256 are folded into byte 257. An odd EDC value selects
        // the CRC, and such blocks are left alone.
        if (m_protocol == SCARD_PROTOCOL_T1 && length > 256 && !(e->CardCapabilities.T1.EDC & 1)) {
            UCHAR* block = e->SmartcardRequest.Buffer + prefix;
            UCHAR x = 0;
            for (ULONG i = 0; i + 1 < length; ++i) x ^= block[i];
            block[length - 1] = x;
        }
        // A failed transfer is not returned at once. It is shown to the library as an empty reply,
        // which leaves the T=1 error recovery, and the decision to give up, to SmartcardT1Reply.
        if (!NT_SUCCESS(TransmitT1(direction))) e->SmartcardReply.BufferLength = 0;
        s = SmartcardT1Reply(e);
    } while (s == STATUS_MORE_PROCESSING_REQUIRED);
    return s;
}

NTSTATUS KProtocolHandler::TransmitT0(_READWRITE) { return STATUS_NOT_SUPPORTED; }
NTSTATUS KProtocolHandler::TransmitT1(_READWRITE) { return STATUS_NOT_SUPPORTED; }

// ---- KCcidProtocolHandler --------------------------------------------------------------------

KCcidProtocolHandler::~KCcidProtocolHandler() = default;

// The base part runs first because it checks the reader pointer used below. The device and slot
// number are needed by Send, and the unit number goes to the library's vendor attributes.
NTSTATUS KCcidProtocolHandler::Initialize(KSmcReader* reader) {
    NTSTATUS s = KProtocolHandler::Initialize(reader);
    if (!NT_SUCCESS(s)) return s;
    m_device = reader->UsbDevice();
    m_bSlot = reader->SlotNumber();
    if (!m_device) return STATUS_INSUFFICIENT_RESOURCES;
    ResetAtrInterface(&m_atr);
    reader->Smartcard()->VendorAttr.UnitNo = m_device->UnitNo();
    if (PDEVICE_OBJECT pdo = reader->SlotPdo()) {
        // Recording the unit number in the device's registry key is best effort: if the key cannot
        // be opened, the handler still initialises.
        KRegistryKey hw;
        if (NT_SUCCESS(hw.OpenDeviceKey(pdo))) hw.WriteDword(u"UnitNo", m_device->UnitNo());
    }
    if (m_device->IdVendor() != kVendorId) return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

// Builds one command, sends it and waits; the path of most commands of this handler. The reply is
// not returned but lies in the slot's buffer, where Reply and ReplyLength find it until the next
// command overwrites it. A time-out of zero waits without limit. False covers a missing device, no
// memory and a command not processed; made tells the last case from the others.
bool KCcidProtocolHandler::Send(UCHAR type, const UCHAR* data, ULONG length, UCHAR byte7,
                                USHORT level, ULONG timeoutMs, bool* made) {
    if (made) *made = false;
    if (!m_device) return false;
    KCcidCommand* c = KCcidCommand::Make(type, m_bSlot, length, byte7, level);
    if (!c) return false;
    if (made) *made = true;
    if (length) std::memcpy(c->Data(), data, length);
    const bool processed = m_device->SendCommandAndWait(c, timeoutMs);
    // The command belongs to this method and is released whether or not it was processed, so its
    // data must not be used after the wait.
    KCcidCommand::Delete(c);
    return processed;
}

const UCHAR* KCcidProtocolHandler::Reply() const {
    return m_device ? m_device->Reply(m_bSlot) : nullptr;
}

ULONG KCcidProtocolHandler::ReplyLength() const {
    return m_device ? m_device->ReplyLength(m_bSlot) : 0;
}

// Gives the status for a command that was not processed, taken from the header in the slot's
// buffer. Without a complete header there is no error code to read, and the result is a time-out.
// It has to be called before another Send replaces the reply.
NTSTATUS KCcidProtocolHandler::MapReply() {
    const UCHAR* r = Reply();
    if (!r || ReplyLength() < kHeaderLength) return STATUS_IO_TIMEOUT;
    USB_CCID_REPLY_HEADER h;
    std::memcpy(h.bytes, r, kHeaderLength);
    return MapCcidErrorToNtStatus(&h);
}

NTSTATUS KCcidProtocolHandler::MapCcidErrorToNtStatus(USB_CCID_REPLY_HEADER* reply) {
    return zorccid::MapCcidErrorToNtStatus(reply->bytes);
}

// The result of Send is ignored on purpose of the reply: the card state stands in the header even
// when the reader reports an error. If no command could be made or no full header is stored, the
// answer is 1.
UCHAR KCcidProtocolHandler::GetReaderState() {
    bool made = false;
    Send(PC_to_RDR_GetSlotStatus, nullptr, 0, 0, 0, 0, &made);
    const UCHAR* r = Reply();
    if (!made || !r || ReplyLength() < kHeaderLength) return 1;
    return CardStateCode(r);
}

bool KCcidProtocolHandler::ParseAtr(const UCHAR* atr, ULONG length) {
    return zorccid::ParseAtr(atr, length, m_device ? m_device->ClassDescriptor().MaxDataRate() : 0,
                             &m_atr);
}

// Moves the data of the last reply to the start of the library's reply buffer and cuts it at that
// buffer's size. Source and target can be the same buffer, shifted by the header, hence memmove.
// The move may overwrite the header, so whatever is needed from it, or from a pointer into the
// data, must be read first.
void KCcidProtocolHandler::KeepReplyData() {
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    const UCHAR* data = nullptr;
    ULONG n = replyData(Reply(), ReplyLength(), &data);
    SMARTCARD_REPLY& r = e->SmartcardReply;
    if (!r.Buffer) return;
    n = std::min(n, r.BufferSize);
    if (n) std::memmove(r.Buffer, data, n);
    r.BufferLength = n;
}

// Tries the supply voltages in turn until an ATR fits the voltage in use. When none is left, the
// last mapped error is returned, or a time-out if no power-on command failed. An ATR that names
// other voltage classes narrows the set still to be tried.
NTSTATUS KCcidProtocolHandler::PowerCardUp() {
    if (!m_device) return STATUS_INVALID_DEVICE_STATE;
    const CcidClassDescriptor& d = m_device->ClassDescriptor();
    const ULONG features = d.Features();
    const VoltagePlan plan = FirstVoltage(features, d.VoltageSupport());
    UCHAR voltage = plan.powerSelect;
    UCHAR allowed = plan.allowed;
    NTSTATUS result = STATUS_IO_TIMEOUT;
    // The voltage is passed by reference, so a derived handler can replace the first choice before
    // power is applied. If it fails, no power-on is sent and the time-out status stands.
    if (NT_SUCCESS(SetOperatingModeDuringReset(voltage))) {
        for (;;) {
            // Remembered for WarmReset, which has to repeat the power-on with the voltage that
            // worked.
            m_bPowerSelect = voltage;
            if (Send(PC_to_RDR_IccPowerOn, nullptr, 0, voltage, 0, 0)) {
                const UCHAR* atr = nullptr;
                const ULONG n = replyData(Reply(), ReplyLength(), &atr);
                bool success = false;
                if (!ParseAtr(atr, n)) {
                    // A synchronous memory card answers four bytes of its own.
                    success = n == 4 && atr[0] != 0x3B && atr[0] != 0x3F;
                } else if ((features & kFeatureAutoVoltage) ||
                           ClassAllows(m_atr.classIndicator, voltage)) {
                    success = true;
                } else {
                    allowed &= ClassVoltages(m_atr.classIndicator);
                }
                if (success) {
                    KeepReplyData();
                    result = STATUS_SUCCESS;
                    break;
                }
            } else {
                result = MapReply();
                const UCHAR* r = Reply();
                // Cancellation and a hardware error end the search, as another voltage is not
                // expected to cure either. Other errors go on to the next voltage.
                if (result == STATUS_CANCELLED || (r && ReplyLength() >= kHeaderLength &&
                                                   ReplyHeader::Error(r) == kErrorHardware))
                    break;
            }
            const UCHAR* r = Reply();
            // A status of zero means the card is present and still active. It is powered off
            // first, so that the next attempt is a cold start at the new voltage and not a warm
            // reset at a changed one.
            if (r && ReplyLength() >= kHeaderLength && ReplyHeader::Status(r) == 0) {
                if (!Send(PC_to_RDR_IccPowerOff, nullptr, 0, 0, 0, 0)) {
                    result = MapReply();
                    break;
                }
            }
            // The choice is limited to the voltages still allowed, and zero says that none is
            // left. Since allowed only ever loses bits, an ATR's restriction holds for all later
            // attempts.
            const UCHAR next = NextVoltage(voltage, plan.nextStart, allowed);
            if (next == 0) break;
            // The card needs its contacts inactive for at least 10 ms before it is activated in
            // another class; a longer minimum wait of the handler takes precedence.
            sleepMs(std::max<ULONG>(10, MinimumWaitMs()));
            voltage = next;
        }
    }
    // After a power-up attempt the clock and data rate go back to the descriptor's defaults, on
    // failure too, so that values negotiated with an earlier card do not linger.
    m_clock = d.DefaultClock();
    m_dataRate = d.DataRate();
    return result;
}

// Builds its command by hand instead of using Send, because KeepCardState has to be set on the
// command before it is queued.
NTSTATUS KCcidProtocolHandler::PowerOff(bool updateState) {
    if (!m_device) return STATUS_IO_TIMEOUT;
    KCcidCommand* c = KCcidCommand::Make(PC_to_RDR_IccPowerOff, m_bSlot, 0);
    if (!c) return STATUS_IO_TIMEOUT;
    if (!updateState) c->KeepCardState();
    const bool processed = m_device->SendCommandAndWait(c, 0);
    KCcidCommand::Delete(c);
    return processed ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
}

NTSTATUS KCcidProtocolHandler::PowerCardDown() { return PowerOff(true); }
NTSTATUS KCcidProtocolHandler::PowerCardDownOnIDToken() { return PowerOff(false); }

// A power-on sent without a power-off before it resets the card warm, at the voltage PowerCardUp
// stored. The ATR is parsed before KeepReplyData, which may move the bytes that the pointer refers
// to.
NTSTATUS KCcidProtocolHandler::WarmReset() {
    if (!Send(PC_to_RDR_IccPowerOn, nullptr, 0, m_bPowerSelect, 0, 0)) return STATUS_IO_TIMEOUT;
    const UCHAR* atr = nullptr;
    const ULONG n = replyData(Reply(), ReplyLength(), &atr);
    ParseAtr(atr, n);
    KeepReplyData();
    return STATUS_SUCCESS;
}

// Settles the protocol in three steps: PPS with the card, parameters with the reader, then clock
// and data rate. Each step is skipped if the reader's feature bits say it does that work itself.
// The member variables for protocol and waits change only after all steps have passed.
NTSTATUS KCcidProtocolHandler::Negotiate(ULONG protocols, UCHAR fidi) {
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    const CcidClassDescriptor& d = m_device->ClassDescriptor();
    const ULONG features = d.Features();
    const UCHAR t = protocols == SCARD_PROTOCOL_T1 ? 1 : 0;
    const bool negotiable = m_reader->CardState() == SCARD_NEGOTIABLE;
    if (negotiable && !(features & (kFeatureAutoPps | kFeatureAutoNegotiation))) {
        UCHAR pps[4];
        BuildPps(t, fidi, pps);
        // At character level the reader must be told how many bytes to expect, here the four of
        // the PPS answer. The other levels get zero.
        const USHORT level = d.ExchangeLevel() == kLevelCharacter ? 4 : 0;
        if (!Send(PC_to_RDR_XfrBlock, pps, 4, 0, level, m_baseWait)) return STATUS_NOT_SUPPORTED;
        const UCHAR* answer = nullptr;
        const ULONG n = replyData(Reply(), ReplyLength(), &answer);
        // The rate byte is handed over by address, so the value the card settled on can replace
        // the one asked for and is then used for the parameters below.
        if (!CheckPpsAnswer(answer, n, t, fidi, &fidi)) return STATUS_NOT_SUPPORTED;
    }
    // A reader that does everything itself is asked for its result. The protocol it reports
    // replaces the one requested, so m_protocol and the waits follow what is really in use.
    if ((features & kAllAutomatic) == kAllAutomatic) {
        if (!Send(PC_to_RDR_GetParameters, nullptr, 0, 0, 0, 0)) return MapReply();
        const UCHAR* data = nullptr;
        const ULONG n = replyData(Reply(), ReplyLength(), &data);
        // The last header byte holds the chain parameter in data replies and the protocol number
        // in a parameters reply, so the same accessor serves both.
        const UCHAR number = ReplyHeader::ChainParameter(Reply());  // bProtocolNum
        protocols = number == 1 ? SCARD_PROTOCOL_T1 : SCARD_PROTOCOL_T0;
        std::memset(m_protocolData, 0, sizeof m_protocolData);
        // The T=1 parameter block has 7 bytes and the T=0 block 5. A longer answer is cut, and a
        // shorter one leaves zeros from the line before.
        std::memcpy(m_protocolData, data, std::min<ULONG>(n, number == 1 ? 7 : 5));
    } else if (negotiable || !(features & kFeatureAutoParameters)) {
        const auto& c = e->CardCapabilities;
        ParameterInputs in;
        in.protocol = protocols;
        in.fidi = fidi;
        in.n = c.N;
        in.wi = c.T0.WI;
        in.bwi = c.T1.BWI;
        in.cwi = c.T1.CWI;
        in.crc = (c.T1.EDC & 1) != 0;
        in.ifsc = c.T1.IFSC;
        // The card's clock-stop ability is passed on only if the reader can stop the clock;
        // otherwise the parameters say it may not be stopped.
        in.clockStop = (features & kFeatureClockStop) ? m_atr.clockStop : 0;
        in.tpdu = d.ExchangeLevel() == kLevelTpdu;
        in.ta1 = m_atr.ta[1];
        std::vector<UCHAR> data;
        const UCHAR number = SetParametersData(in, &data);
        if (!Send(PC_to_RDR_SetParameters, data.data(), static_cast<ULONG>(data.size()), number, 0,
                  0))
            return MapReply();
        const UCHAR* answer = nullptr;
        const ULONG n = replyData(Reply(), ReplyLength(), &answer);
        std::memset(m_protocolData, 0, sizeof m_protocolData);
        if (answer) std::memcpy(m_protocolData, answer, std::min<ULONG>(n, sizeof m_protocolData));
    }
    // Rates are sent unless the reader negotiates by itself or sets both clock and baud rate. One
    // of the two is not enough: with only the clock bit, the masked value is 0x10, not 0x30, and
    // the command is sent.
    if (!(features & kFeatureAutoNegotiation) &&
        (features & (kFeatureAutoClock | kFeatureAutoBaud)) !=
            (kFeatureAutoClock | kFeatureAutoBaud)) {
        UCHAR rates[8];
        putLe32(rates, m_clock);
        putLe32(rates + 4, m_dataRate);
        if (!Send(PC_to_RDR_SetDataRateAndClockFrequency, rates, 8, 0, 0, 0))
            return STATUS_IO_TIMEOUT;
    }
    m_protocol = protocols;
    // From here on the clock and rate are those the library computed for the card; the time-outs
    // are then derived for the protocol finally chosen.
    GetClockAndRateFromPPS();
    SetProtocolWaits(protocols);
    return STATUS_SUCCESS;
}

NTSTATUS KCcidProtocolHandler::SetProtocol(ULONG protocols) {
    if (!m_device || !m_reader) return STATUS_INVALID_DEVICE_STATE;
    const auto& pts = m_reader->Smartcard()->CardCapabilities.PtsData;
    const UCHAR library = static_cast<UCHAR>(pts.Fl << 4 | (pts.Dl & 0x0F));
    const ULONG features = m_device->ClassDescriptor().Features();
    // A reader that sets clock and rate itself tries the card's own TA1 first.
    if (features & (kFeatureAutoClock | kFeatureAutoBaud)) {
        // A failure of this first attempt is not reported: the negotiation is run again from the
        // start with the library's rate, and that result counts.
        const NTSTATUS s = Negotiate(protocols, m_atr.ta[1]);
        if (NT_SUCCESS(s)) return s;
    }
    return Negotiate(protocols, library);
}

// Success says only that the command was processed. The reader's answer stays in the slot's
// buffer, to be fetched with Reply before the next command.
NTSTATUS KCcidProtocolHandler::EscapeCommand(const UCHAR* bytes, ULONG length) {
    return Send(PC_to_RDR_Escape, bytes, length, 0, 0, 0) ? STATUS_SUCCESS : MapReply();
}

void KCcidProtocolHandler::GetClockAndRateFromPPS() {
    const auto& pts = m_reader->Smartcard()->CardCapabilities.PtsData;
    m_clock = pts.CLKFrequency;
    m_dataRate = pts.DataRate;
}

void KCcidProtocolHandler::HandleNotification(UCHAR*, ULONG) {}
bool KCcidProtocolHandler::PreHandleIoctl(PIRP, LONG&) { return false; }
NTSTATUS KCcidProtocolHandler::HandleVendorIoctl(ULONG, void*, ULONG, void*, ULONG, ULONG&) {
    return STATUS_INVALID_DEVICE_REQUEST;
}
NTSTATUS KCcidProtocolHandler::SetOperatingMode(ULONG mode) {
    return mode == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}
// The default for the hook PowerCardUp calls before its first power-on; it leaves the voltage as
// planned.
NTSTATUS KCcidProtocolHandler::SetOperatingModeDuringReset(UCHAR&) { return STATUS_SUCCESS; }

// ---- TPDU level ------------------------------------------------------------------------------

namespace {

// bBWI and the time-out of one XfrBlock: a waiting-time multiplier the library asked for
// stretches a bounded wait; a reader without time extensions waits without limit.
void stretch(KCcidUsbDevice* d, PSMARTCARD_EXTENSION e, ULONG protocol, ULONG* timeout,
             UCHAR* bwi) {
    *bwi = 0;
    // Zero means no limit, so a reader that cannot announce time extensions is not cut off while
    // the card is still working.
    if (!d->TimeExtensionsSupported()) {
        *timeout = 0;
        return;
    }
    const UCHAR m = e->T1.Wtx;
    // A zero time-out is left alone, because adding to it would turn an unlimited wait into a
    // short one.
    if (protocol == SCARD_PROTOCOL_T1 && m && *timeout) {
        *bwi = m;
        // The product is formed in 64 bits and rounded up to whole milliseconds. A multiplier of 3
        // with a BWT of 1001 microseconds gives 3003, hence 4 ms, so a wait of 500 becomes 504.
        // The sum is capped to stay within a ULONG.
        const ULONGLONG extra =
            (static_cast<ULONGLONG>(m) * e->CardCapabilities.T1.BWT + 999) / 1000;
        *timeout = static_cast<ULONG>(std::min<ULONGLONG>(*timeout + extra, 0xFFFFFFFEull));
    }
}

}  // namespace

// Sends the library's finished request as one message and puts the reply where SmartcardT0Reply or
// SmartcardT1Reply looks for it. Expected sizes are read from the request itself to work out the
// time-out.
NTSTATUS KTpduProtocolHandler::TransmitT0(_READWRITE) {
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    const UCHAR* tpdu = e->SmartcardRequest.Buffer;
    const ULONG n = e->SmartcardRequest.BufferLength;
    const ApduSizes sizes = TpduSizes(tpdu, n);
    ULONG timeout =
        ExchangeTimeoutMs(sizes.lc, sizes.le, 10, m_characterWait, m_baseWait, MinimumWaitMs());
    UCHAR bwi = 0;
    stretch(m_device, e, m_protocol, &timeout, &bwi);
    if (!Send(PC_to_RDR_XfrBlock, tpdu, n, bwi, 0, timeout)) return MapReply();
    KeepReplyData();
    return STATUS_SUCCESS;
}

// A T=1 block is carried just like a T=0 command, because the library has already framed it. The
// difference in waiting lies in stretch, which looks at m_protocol.
NTSTATUS KTpduProtocolHandler::TransmitT1(_READWRITE direction) { return TransmitT0(direction); }

// ---- character level -------------------------------------------------------------------------

NTSTATUS KCharacterProtocolHandler::WriteAndRead(const UCHAR* out, ULONG outLength, UCHAR* in,
                                                 ULONG capacity, ULONG expected, ULONG* received,
                                                 ULONG timeoutMs) {
    *received = 0;
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    UCHAR bwi = 0;
    stretch(m_device, e, m_protocol, &timeoutMs, &bwi);
    // The expected count travels in a 16-bit field; 65536 would be cut to zero there and ask for
    // something else.
    if (expected > 0xFFFF) return STATUS_INVALID_PARAMETER;
    if (!Send(PC_to_RDR_XfrBlock, out, outLength, bwi, static_cast<USHORT>(expected), timeoutMs))
        return MapReply();
    const UCHAR* data = nullptr;
    const ULONG n = replyData(Reply(), ReplyLength(), &data);
    // Nothing is written past the caller's buffer.
    if (n > capacity) return STATUS_BUFFER_TOO_SMALL;
    if (n) std::memcpy(in, data, n);
    *received = n;
    return STATUS_SUCCESS;
}

// Runs the byte-wise exchange of either protocol on private copies. CharacterT0 and CharacterT1
// decide what to send next and call io for each round trip to the reader.
NTSTATUS KCharacterProtocolHandler::RunCharacterExchange(bool t1, bool toCard) {
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    auto io = [this](const UCHAR* out, ULONG outLength, UCHAR* in, ULONG capacity, ULONG expected,
                     ULONG* received, ULONG timeout) {
        return WriteAndRead(out, outLength, in, capacity, expected, received, timeout);
    };
    // The replies land in the slot's buffer, which is the library's: the answer is built apart.
    const std::vector<UCHAR> request(e->SmartcardRequest.Buffer,
                                     e->SmartcardRequest.Buffer + e->SmartcardRequest.BufferLength);
    // Sized like the library's reply buffer, so the answer copied back at the end cannot be longer
    // than its target.
    std::vector<UCHAR> answer(e->SmartcardReply.BufferSize);
    const ULONG n = static_cast<ULONG>(request.size());
    const ULONG room = static_cast<ULONG>(answer.size());
    ULONG length = 0;
    NTSTATUS s;
    if (t1) {
        // Tells CharacterT1 whether the reader handles the IFSD exchange itself.
        const bool readerDoesIfsd =
            (m_device->ClassDescriptor().Features() & kFeatureAutoIfsd) != 0;
        s = CharacterT1(request.data(), n, (e->CardCapabilities.T1.EDC & 1) != 0, readerDoesIfsd,
                        m_characterWait, m_baseWait, io, answer.data(), room, &length);
    } else {
        s = CharacterT0(request.data(), n, toCard, m_baseWait, io, answer.data(), room, &length);
    }
    if (!NT_SUCCESS(s)) return s;
    // The library's buffer gets the answer only after a complete exchange, replacing the last raw
    // reply left in it.
    if (length) std::memcpy(e->SmartcardReply.Buffer, answer.data(), length);
    e->SmartcardReply.BufferLength = length;
    return STATUS_SUCCESS;
}

NTSTATUS KCharacterProtocolHandler::TransmitT0(_READWRITE direction) {
    return RunCharacterExchange(false, direction == ToCard);
}

NTSTATUS KCharacterProtocolHandler::TransmitT1(_READWRITE direction) {
    return RunCharacterExchange(true, direction == ToCard);
}

// ---- APDU levels -----------------------------------------------------------------------------

namespace {

// The command behind the caller's I/O header.
bool callerCommand(PSMARTCARD_EXTENSION e, const UCHAR** command, ULONG* n) {
    // The check against the header's length keeps the subtraction from wrapping. A request of
    // exactly the header passes with an empty command, which the callers' size checks have to
    // judge.
    const ULONG length = e->IoRequest.RequestBufferLength;
    if (!e->IoRequest.RequestBuffer || length < kScardIoRequestLength) return false;
    *command = e->IoRequest.RequestBuffer + kScardIoRequestLength;
    *n = length - kScardIoRequestLength;
    return true;
}

std::vector<UCHAR> attrText(const UCHAR* buffer, USHORT length) {
    return std::vector<UCHAR>(buffer, buffer + std::min<ULONG>(length, MAXIMUM_ATTR_STRING_LENGTH));
}

}  // namespace

// Builds the caller's reply: the I/O header copied from the request, then the response. Nothing is
// written unless both fit, so with an 8-byte header and a 2-byte status the buffer needs 10 bytes.
NTSTATUS KApduProtocolHandler::Answer(const std::vector<UCHAR>& response) {
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    const ULONG room = e->IoRequest.ReplyBufferLength;
    // The room is first compared with the header, then reduced by it. In another order a very
    // small buffer would wrap and seem large enough.
    if (!e->IoRequest.ReplyBuffer || room < kScardIoRequestLength ||
        room - kScardIoRequestLength < response.size())
        return STATUS_BUFFER_TOO_SMALL;
    UCHAR* out = e->IoRequest.ReplyBuffer;
    // Request and reply may share one buffer. The header is then already in place, and memcpy must
    // not be used on overlapping memory.
    if (out != e->IoRequest.RequestBuffer)
        std::memcpy(out, e->IoRequest.RequestBuffer, kScardIoRequestLength);
    if (!response.empty())
        std::memcpy(out + kScardIoRequestLength, response.data(), response.size());
    *e->IoRequest.Information = static_cast<ULONG>(kScardIoRequestLength + response.size());
    return STATUS_SUCCESS;
}

// Sends a command in as many parts as the reader's message size demands and collects the response
// parts. With room for 261 bytes per message, 300 bytes go out as 261 and 39. Once the command is
// out, messages without data ask for the rest until a reply no longer announces a continuation.
NTSTATUS KApduProtocolHandler::Exchange(const UCHAR* command, ULONG n, ULONG lc, ULONG le,
                                        ULONG extra, ULONG maxResponse,
                                        std::vector<UCHAR>* response) {
    response->clear();
    const ULONG messageLength = m_device->ClassDescriptor().MaxMessageLength();
    // A message size no larger than the header gives parts of one byte, so the subtraction does
    // not wrap and the loop still advances.
    const ULONG maxPart = messageLength > kHeaderLength ? messageLength - kHeaderLength : 1;
    ULONG timeout = 0;
    if (m_device->TimeExtensionsSupported())
        timeout = ExchangeTimeoutMs(lc, le, extra, m_characterWait, m_baseWait, MinimumWaitMs());
    // A reader that asks for more without end (empty replies) is cut off; data are bounded by
    // the response's room.
    constexpr ULONG kMaxEmptyReplies = 4096;
    ULONG offset = 0, empty = 0;
    bool first = true;
    for (;;) {
        ULONG partLength = 0;
        USHORT level = kChainNextPart;
        // The first turn always sends a part, even for an empty command. Later turns without
        // remaining bytes keep the empty part and the level that asks for the next piece.
        if (first || offset < n) {
            partLength = std::min(maxPart, n - offset);
            level = CommandChainLevel(offset, partLength, n);
        }
        first = false;
        const bool processed =
            Send(PC_to_RDR_XfrBlock, command + offset, partLength, 0, level, timeout);
        offset += partLength;
        if (!processed) {
            const NTSTATUS s = MapReply();
            return NT_SUCCESS(s) ? STATUS_SUCCESS : s;
        }
        const UCHAR* data = nullptr;
        const ULONG got = replyData(Reply(), ReplyLength(), &data);
        // Tested before the insert, so the collected response never grows beyond the caller's
        // limit however long the reader continues.
        if (response->size() + got > maxResponse) return STATUS_BUFFER_TOO_SMALL;
        if (got) response->insert(response->end(), data, data + got);
        if (!ResponseContinues(ReplyHeader::ChainParameter(Reply()))) return STATUS_SUCCESS;
        // Empty replies are normal while command parts are still going out, so they count only
        // after the last one. The count runs over the whole exchange and is not reset by a reply
        // with data.
        if (got == 0 && offset >= n && ++empty > kMaxEmptyReplies)
            return STATUS_DEVICE_PROTOCOL_ERROR;
    }
}

// Passes the caller's APDU to the reader whole, without the library's T=0 and T=1 functions. The
// command is checked for its form first, then offered to LocalAnswer, and goes to the reader only
// if that declines.
NTSTATUS KApduProtocolHandler::Transmit() {
    if (!m_reader || !m_device) return STATUS_INVALID_DEVICE_STATE;
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    const UCHAR* command = nullptr;
    ULONG n = 0;
    if (!callerCommand(e, &command, &n)) return STATUS_INVALID_PARAMETER;
    const bool t0 = e->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_T0;
    ApduSizes sizes;
    NTSTATUS s = ShortApduSizes(command, n, t0, &sizes);
    if (!NT_SUCCESS(s)) return s;
    ReaderIdentity id;
    id.hardwareId = m_reader->HardwareId();
    id.vendorName = attrText(e->VendorAttr.VendorName.Buffer, e->VendorAttr.VendorName.Length);
    id.ifdType = attrText(e->VendorAttr.IfdType.Buffer, e->VendorAttr.IfdType.Length);
    id.bcdDevice = m_device->BcdDevice();
    id.versionMajor = e->VendorAttr.IfdVersion.VersionMajor;
    id.versionMinor = e->VendorAttr.IfdVersion.VersionMinor;
    id.buildNumber = e->VendorAttr.IfdVersion.BuildNumber;
    std::vector<UCHAR> response;
    if (LocalAnswer(id, command, n, &response)) {
        // Kept in the slot's reply buffer as a reply of the reader would be.
        SMARTCARD_REPLY& r = e->SmartcardReply;
        // The stored copy is skipped if it does not fit; the caller still gets the answer. The
        // header is zeroed first, so the status and error fields read as success.
        if (r.Buffer && r.BufferSize >= kHeaderLength + response.size()) {
            std::memset(r.Buffer, 0, kHeaderLength);
            r.Buffer[0] = RDR_to_PC_DataBlock;
            putLe32(r.Buffer + 1, static_cast<std::uint32_t>(response.size()));
            r.Buffer[5] = m_bSlot;
            std::memcpy(r.Buffer + kHeaderLength, response.data(), response.size());
        }
        return Answer(response);
    }
    // A short command can still draw a chained response longer than 258 bytes (an extended Le
    // the reader passes on): only the caller's reply buffer bounds it.
    const ULONG room = e->IoRequest.ReplyBufferLength;
    // The limit is the caller's room behind the I/O header, but at most 64 KB of data with two
    // status bytes. A buffer no larger than the header gives zero, and any response data then
    // fails as too large.
    const ULONG maxResponse = std::min<ULONG>(
        room > kScardIoRequestLength ? room - kScardIoRequestLength : 0, 65536 + 2);
    s = Exchange(command, n, sizes.lc, sizes.le, 17, maxResponse, &response);
    if (!NT_SUCCESS(s)) return s;
    return Answer(response);
}

// Handles extended commands itself and leaves short ones, with their local answers, to the base
// class.
NTSTATUS KExtendedApduProtocolHandler::Transmit() {
    if (!m_reader || !m_device) return STATUS_INVALID_DEVICE_STATE;
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    const UCHAR* command = nullptr;
    ULONG n = 0;
    if (!callerCommand(e, &command, &n)) return STATUS_INVALID_PARAMETER;
    if (!IsExtendedApdu(command, n)) return KApduProtocolHandler::Transmit();
    const bool t0 = e->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_T0;
    ApduSizes sizes;
    NTSTATUS s = ExtendedApduSizes(command, n, t0, &sizes);
    if (!NT_SUCCESS(s)) return s;
    std::vector<UCHAR> response;
    // The response is bounded by the largest extended one, not by the caller's buffer; Answer
    // checks that afterwards, when the card has already carried out the command.
    s = Exchange(command, n, sizes.lc, sizes.le, 10, 65536 + 2, &response);
    if (!NT_SUCCESS(s)) return s;
    return Answer(response);
}

// ---- the reader's own PIN entry -----------------------------------------------------------------

NTSTATUS KApduProtocolHandler::VerifyPin(USB_CCID_PIN_VERIFY_STRUCTURE* pin, UCHAR* apdu,
                                         ULONG length, ULONG& returned) {
    if (!pin) return STATUS_INVALID_PARAMETER;
    return SecurePin(kPinOperationVerify, pin->bytes, sizeof pin->bytes, apdu, length, returned);
}

NTSTATUS KApduProtocolHandler::ModifyPin(USB_CCID_PIN_MODIFY_STRUCTURE* pin, UCHAR* apdu,
                                         ULONG length, ULONG& returned) {
    if (!pin) return STATUS_INVALID_PARAMETER;
    return SecurePin(kPinOperationModify, pin->bytes, sizeof pin->bytes, apdu, length, returned);
}

// Common path of verification and modification: the reader collects the PIN, puts it into the APDU
// and sends that to the card. The call blocks until the entry ends or times out.
NTSTATUS KApduProtocolHandler::SecurePin(UCHAR operation, const UCHAR* structure,
                                         ULONG structureLength, const UCHAR* apdu, ULONG length,
                                         ULONG& returned) {
    returned = 0;
    if (!m_reader || !m_device) return STATUS_INVALID_DEVICE_STATE;
    PSMARTCARD_EXTENSION e = m_reader->Smartcard();
    if (length && !apdu) return STATUS_INVALID_PARAMETER;
    // The form of the APDU is checked for T=0 alone; under T=1 it goes on unchecked.
    if (e->CardCapabilities.Protocol.Selected == SCARD_PROTOCOL_T0 && !PinApduFitsT0(apdu, length))
        return STATUS_INVALID_PARAMETER;
    // A command the reader cannot take in one message is the caller's mistake.
    const ULONG dataLength = 1 + structureLength + length;
    const ULONG maxMessage = m_device->ClassDescriptor().MaxMessageLength();
    // A descriptor that gives no message size, zero, leaves just the general limit. The reader's
    // size includes the header, so that is added for the comparison.
    if (dataLength > kMaxMessageLength || (maxMessage && kHeaderLength + dataLength > maxMessage))
        return STATUS_INVALID_PARAMETER;
    std::vector<UCHAR> data(dataLength);
    // The message data are the operation byte, the PIN structure and the APDU template, with
    // nothing between them.
    data[0] = operation;
    std::memcpy(data.data() + 1, structure, structureLength);
    if (length) std::memcpy(data.data() + 1 + structureLength, apdu, length);
    // The first byte of both PIN structures is the entry time-out the caller asked for, so the
    // wait follows it.
    const ULONG timeout = PinTimeoutMs(structure[0], MinimumWaitMs(), m_device->AbortSupported());
    bool made = false;
    if (!Send(PC_to_RDR_Secure, data.data(), dataLength, 0, 0, timeout, &made)) {
        // Without a command the slot's buffer holds no reply to this request, so the status must
        // not be taken from it.
        if (!made) return STATUS_INSUFFICIENT_RESOURCES;
        return MapReply();
    }
    const UCHAR* reply = Reply();
    const ULONG stored = ReplyLength();
    if (!reply || stored < kHeaderLength) return STATUS_LOGON_FAILURE;
    returned = ReplyHeader::Length(reply);
    // A processed command without an answer from the card counts as a failed PIN entry, since
    // there are no status bytes to hand on.
    if (returned == 0) return STATUS_LOGON_FAILURE;
    const UCHAR* answer = nullptr;
    const ULONG have = replyData(reply, stored, &answer);
    // The copy needs all bytes the header announces, both stored and with room at the caller; a
    // cut answer would lose the status bytes at its end.
    if (have < returned || !e->IoRequest.ReplyBuffer || e->IoRequest.ReplyBufferLength < returned)
        return STATUS_LOGON_FAILURE;
    // The answer goes to the very start of the reply buffer, without the I/O header that Answer
    // puts in front of a normal response.
    std::memcpy(e->IoRequest.ReplyBuffer, answer, returned);
    return STATUS_SUCCESS;
}

}  // namespace zorccid
