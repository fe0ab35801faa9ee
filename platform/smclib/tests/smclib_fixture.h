// A small reader driver on the library, built into the test: its callbacks power a byte-level
// card, select its protocol and carry the library's T=1 blocks to it, so that each request
// goes through SmartcardDeviceControl as a driver's would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "zv/kernel/host.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/echo_card.h"
#include "zv/sim/usb_host.h"
#include "zv/smclib/smclib.h"

namespace smcltest {

using Bytes = std::vector<UCHAR>;

// An APDU card that answers a READ BINARY with Le bytes (0, 1, 2, ...) and echoes any other
// command's data, each with 90 00.
class PatternCard : public zv::sim::ApduEchoCard {
  public:
    using ApduEchoCard::ApduEchoCard;
    Bytes transmit(std::span<const uint8_t> apdu) override {
        Bytes out;
        // P3 is Le here, with 0 meaning 256. A seven-byte command whose P3 is 0 is the extended
        // form: 00 B0 00 00 00 01 2C asks for 0x012C = 300 bytes, and a two-byte Le of 0 asks for
        // 65536.
        if (apdu.size() >= 5 && apdu[1] == 0xB0) {
            size_t le = apdu[4] ? apdu[4] : 256;
            if (apdu.size() == 7 && apdu[4] == 0)
                le = (apdu[5] << 8 | apdu[6]) ? (apdu[5] << 8 | apdu[6]) : 65536;
            for (size_t i = 0; i < le; ++i) out.push_back(static_cast<UCHAR>(i));
        } else if (apdu.size() > 5) {
            // Whatever follows the five-byte header comes back, a trailing Le byte included; a
            // command without anything there gets the status word alone.
            out.assign(apdu.begin() + 5, apdu.end());
        }
        out.push_back(0x90);
        out.push_back(0x00);
        return out;
    }
};

// T=1, IFSC 32, BWI 4, CWI 5, LRC (and, with crc, TC3 01).
inline Bytes t1Atr(bool crc = false, UCHAR ifsc = 32) {
    Bytes a = crc ? Bytes{0x3B, 0x80, 0x81, 0x71, ifsc, 0x45, 0x01}
                  : Bytes{0x3B, 0x80, 0x81, 0x31, ifsc, 0x45};
    // TCK leaves out the initial 3B and makes the XOR from T0 to the end zero: 80, 81, 31, 20, 45
    // give 55.
    UCHAR x = 0;
    for (size_t i = 1; i < a.size(); ++i) x ^= a[i];
    a.push_back(x);
    return a;
}

// What the driver callbacks and the test share. blocks and wtx grow together, so the same index in
// both belongs to the same round; retransmissions are recorded too.
struct Reader {
    SMARTCARD_EXTENSION ext{};
    std::shared_ptr<zv::sim::IsoByteCard> card;
    bool present = true;
    std::vector<Bytes> blocks;  // what the library built, in order
    std::vector<UCHAR> wtx;     // T1.Wtx as each block went
    ULONG vendorCalls = 0;
};

// The callbacks get no context of their own beyond the extension, so they find the card and the
// records here. It has to be set before entry runs.
inline Reader* g_reader = nullptr;
inline PDEVICE_OBJECT g_device = nullptr;

// Takes the spin lock in OsData, so it can be used only once SmartcardInitialize has succeeded.
inline void setState(PSMARTCARD_EXTENSION e, ULONG state) {
    KIRQL irql;
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    e->ReaderCapabilities.CurrentState = state;
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
}

// Any minor code but SCARD_POWER_DOWN resets the card cold. Power-down returns no data.
inline NTSTATUS cardPower(PSMARTCARD_EXTENSION e) {
    Reader& r = *g_reader;
    if (e->MinorIoControlCode == SCARD_POWER_DOWN) {
        r.card->powerOff();
        setState(e, SCARD_PRESENT);
        return STATUS_SUCCESS;
    }
    const zv::sim::Bytes atr = r.card->coldReset();
    if (atr.empty() || atr.size() > sizeof e->CardCapabilities.ATR.Buffer)
        return STATUS_UNRECOGNIZED_MEDIA;
    std::memcpy(e->CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    e->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    setState(e, SCARD_POWERED);
    // The result is kept until the ATR has been copied out, so the reply holds the ATR even when
    // its parsing fails.
    const NTSTATUS s = SmartcardUpdateCardCapabilities(e);
    if (e->IoRequest.ReplyBufferLength < atr.size()) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(e->IoRequest.ReplyBuffer, atr.data(), atr.size());
    *e->IoRequest.Information = static_cast<ULONG>(atr.size());
    return s;
}

inline NTSTATUS setProtocol(PSMARTCARD_EXTENSION e) {
    // Only protocols that both caller and card offer count. When T=0 and T=1 both remain, T=1
    // wins, the one transmit can carry.
    const ULONG wanted = e->MinorIoControlCode & e->CardCapabilities.Protocol.Supported;
    const ULONG choice = (wanted & SCARD_PROTOCOL_T1)   ? SCARD_PROTOCOL_T1
                         : (wanted & SCARD_PROTOCOL_T0) ? SCARD_PROTOCOL_T0
                                                        : 0;
    if (!choice) return STATUS_NOT_SUPPORTED;
    e->CardCapabilities.Protocol.Selected = choice;
    setState(e, SCARD_SPECIFIC);
    std::memcpy(e->IoRequest.ReplyBuffer, &choice, 4);
    *e->IoRequest.Information = 4;
    return STATUS_SUCCESS;
}

// Runs one exchange, one block out and one answer in per round, until the engine reports something
// other than STATUS_MORE_PROCESSING_REQUIRED. A 40-byte command to a card with IFSC 32, first
// after power-up, normally sends S(IFS), then I-blocks of 32 and 8 bytes.
inline NTSTATUS transmit(PSMARTCARD_EXTENSION e) {
    Reader& r = *g_reader;
    if (e->CardCapabilities.Protocol.Selected != SCARD_PROTOCOL_T1) return STATUS_NOT_SUPPORTED;
    NTSTATUS s;
    do {
        // The engine appends its block at BufferLength; without this reset each block would go out
        // behind the previous one.
        e->SmartcardRequest.BufferLength = 0;
        s = SmartcardT1Request(e);
        if (!NT_SUCCESS(s)) return s;
        r.blocks.emplace_back(e->SmartcardRequest.Buffer,
                              e->SmartcardRequest.Buffer + e->SmartcardRequest.BufferLength);
        r.wtx.push_back(e->T1.Wtx);
        const zv::sim::CardAnswer a = r.card->receive(r.blocks.back());
        const size_t n = std::min<size_t>(a.bytes.size(), e->SmartcardReply.BufferSize);
        if (n) std::memcpy(e->SmartcardReply.Buffer, a.bytes.data(), n);
        // A silent card gives length 0, which SmartcardT1Reply takes as a timeout and answers with
        // a repetition, an R-block or a RESYNCH.
        e->SmartcardReply.BufferLength = static_cast<ULONG>(n);
        s = SmartcardT1Reply(e);
    } while (s == STATUS_MORE_PROCESSING_REQUIRED);
    return s;
}

// The request is held by the library; the test completes it.
inline NTSTATUS tracking(PSMARTCARD_EXTENSION) { return STATUS_PENDING; }

// Hands the control code back as the reply, so a test can see which one arrived. A call is counted
// even when its reply buffer is too small.
inline NTSTATUS vendor(PSMARTCARD_EXTENSION e) {
    ++g_reader->vendorCalls;
    const ULONG code = e->MajorIoControlCode;
    if (e->IoRequest.ReplyBufferLength < 4) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(e->IoRequest.ReplyBuffer, &code, 4);
    *e->IoRequest.Information = 4;
    return STATUS_SUCCESS;
}

inline NTSTATUS dispatch(PDEVICE_OBJECT, PIRP irp) {
    return SmartcardDeviceControl(&g_reader->ext, irp);
}

inline NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    NTSTATUS s = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_SMARTCARD, 0, FALSE, &g_device);
    if (!NT_SUCCESS(s)) return s;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = dispatch;
    // Still reaches the extension through g_reader, so the Reader must outlive the driver.
    driver->DriverUnload = [](PDRIVER_OBJECT) {
        SmartcardExit(&g_reader->ext);
        IoDeleteDevice(g_device);
        g_device = nullptr;
    };
    PSMARTCARD_EXTENSION e = &g_reader->ext;
    e->Version = SMCLIB_VERSION;
    // Set before SmartcardInitialize, which needs the sizes. The longest T=1 block is 3 + 254 + 2
    // = 259 bytes, so 512 holds it.
    e->SmartcardRequest.BufferSize = 512;
    e->SmartcardReply.BufferSize = 512;
    s = SmartcardInitialize(e);
    if (!NT_SUCCESS(s)) return s;
    e->OsData->DeviceObject = g_device;
    std::memcpy(e->VendorAttr.VendorName.Buffer, "ZORVA", 5);
    e->VendorAttr.VendorName.Length = 5;
    e->VendorAttr.UnitNo = 3;
    e->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_Tx;
    e->ReaderCapabilities.ReaderType = SCARD_READER_TYPE_USB;
    e->ReaderCapabilities.CLKFrequency = {3580, 3580};
    e->ReaderCapabilities.DataRate = {9600, 9600};
    // The largest size the engine will announce; an exchange after a reset therefore opens with an
    // S(IFS request) for 254, unless that is suppressed.
    e->ReaderCapabilities.MaxIFSD = 254;
    e->ReaderCapabilities.CurrentState = SCARD_PRESENT;
    e->ReaderFunction[RDF_CARD_POWER] = cardPower;
    e->ReaderFunction[RDF_SET_PROTOCOL] = setProtocol;
    e->ReaderFunction[RDF_TRANSMIT] = transmit;
    e->ReaderFunction[RDF_CARD_TRACKING] = tracking;
    e->ReaderFunction[RDF_IOCTL_VENDOR] = vendor;
    g_device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

struct Answer {
    NTSTATUS status = STATUS_PENDING;
    Bytes data;
};

// One request to the reader, waited for.
inline Answer control(ULONG code, Bytes input, ULONG outputLength) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    Bytes buffer = input;
    // One buffer serves as input and output, so it takes the larger size: 4 bytes in and 64 out
    // need 64.
    buffer.resize(std::max<size_t>(input.size(), outputLength));
    PIRP irp = IoBuildDeviceIoControlRequest(code, g_device, buffer.data(),
                                             static_cast<ULONG>(input.size()), buffer.data(),
                                             outputLength, FALSE, &event, &iosb);
    // A request left pending blocks here until something completes it.
    if (IoCallDriver(g_device, irp) == STATUS_PENDING)
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    Answer a;
    a.status = iosb.Status;
    // Information says how many bytes came back; the rest of the buffer is dropped.
    a.data.assign(buffer.begin(), buffer.begin() + static_cast<long>(iosb.Information));
    return a;
}

inline Bytes u32(ULONG v) { return {UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

// The length field holds the header's own size, 8, not the total: T=1 with 00 A4 becomes 02 00 00
// 00 08 00 00 00 00 A4.
inline Bytes ioRequest(ULONG protocol, const Bytes& command) {
    Bytes b = u32(protocol);
    const Bytes length = u32(8);
    b.insert(b.end(), length.begin(), length.end());
    b.insert(b.end(), command.begin(), command.end());
    return b;
}

class SmclibReader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        // Goes before the registration, because entry fills in the extension through this pointer.
        g_reader = &m_reader;
        m_reader.card =
            std::make_shared<zv::sim::IsoByteCard>(std::make_shared<PatternCard>(t1Atr()));
        ASSERT_EQ(zv::kernel::registerBuiltinDriver("smcltest", entry), STATUS_SUCCESS);
        ASSERT_NE(g_device, nullptr);
    }
    // Call it before ready(): the new ATR is read at power-up.
    void useCard(Bytes atr) {
        m_reader.card = std::make_shared<zv::sim::IsoByteCard>(std::make_shared<PatternCard>(atr));
    }
    // Power-up and T=1 selected.
    void ready() {
        // The order matters, since setProtocol chooses from what the ATR gave at power-up. A
        // failed assertion leaves only this helper, not the calling test.
        ASSERT_EQ(control(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64).status, STATUS_SUCCESS);
        ASSERT_EQ(control(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_Tx), 4).status,
                  STATUS_SUCCESS);
    }
    // The default has room for the longest response: 8 + 65536 + 2 = 65546 bytes.
    Answer apdu(const Bytes& command, ULONG outputLength = 70000) {
        return control(IOCTL_SMARTCARD_TRANSMIT, ioRequest(SCARD_PROTOCOL_T1, command),
                       outputLength);
    }
    // Declared before m_host and so destroyed after it.
    Reader m_reader;
    zv::sim::UsbHost m_host{{}};
};

}  // namespace smcltest
