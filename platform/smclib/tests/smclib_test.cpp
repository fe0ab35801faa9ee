// The library's frame: the answer to reset read into the card capabilities, the T=0 request's
// checks, the standard requests with their state and buffer checks, card tracking, the vendor
// requests, the event log and initialisation.
#include <algorithm>

#include "smclib_fixture.h"

namespace smcltest {
namespace {

// These tests check a smart card reader library from two sides. Some send control codes through
// the fixture's `control` and `apdu` helpers and judge the status and the bytes returned, as a
// caller of the device would see them; others set fields of the fixture's card extension and call
// a library function directly. Small helpers build answers to reset whose check byte or bit order
// is right, so that a table row fails only for the reason in its name. The table tests run their
// rows on one shared extension, so what a call reads must be set again for each row.
struct AtrCase {
    const char* name;
    Bytes atr;
    NTSTATUS result;
    // Compared, like the columns after the state, only where the result is success; the zeros in
    // rejected rows are fillers.
    ULONG supported;
    ULONG state;  // after the update
    // The first pair is TA1 split into its two halves: 96 gives 9 and 6, and a card without TA1
    // gets 1 and 1. The second pair is what the library picks for the protocol selection with this
    // reader, so 96 becomes 9 and 1, and 7A falls back to 1 and 1.
    UCHAR fl, dl, ptsFl, ptsDl;
    UCHAR historical;
    BOOLEAN inverse;
};

// The check byte makes the XOR of everything after TS zero, which is why the loop starts at index
// 1. For 3B 80 80 01 it is 80 ^ 80 ^ 01 = 01. The T=1 rows need it; the rows with T=0 alone go
// without.
Bytes withTck(Bytes a) {
    UCHAR x = 0;
    for (size_t i = 1; i < a.size(); ++i) x ^= a[i];
    a.push_back(x);
    return a;
}

// Produces what a reader sees when it takes an inverse convention card for a direct one: 3F 00
// becomes 03 FF. The library has to recognise the 03 and turn the bytes back before it reads them.
Bytes inverted(Bytes a) {
    SmartcardInvertData(a.data(), static_cast<ULONG>(a.size()));
    return a;
}

// 15 groups of interface bytes, each TD announcing the next, T=1 from the second on.
Bytes fifteenGroups() {
    // T0 of 80 announces TD1 and no historical bytes. Fourteen times 81 then passes on to another
    // TD, and the closing 01 announces nothing more, so with the check byte the answer has 18
    // bytes.
    Bytes a{0x3B, 0x80};
    for (int i = 0; i < 15; ++i) a.push_back(i == 14 ? 0x01 : 0x81);
    return withTck(a);
}

TEST_F(SmclibReader, AnswerToResetSetsTheCardCapabilities) {
    // The rejected rows each break one rule: T0 of 70 announces TA1, TB1 and TC1 but one byte
    // follows, T0 of 05 promises five historical bytes and has one, and 80 01 needs the check byte
    // 81, not 00. In the TA2 row, TD1 of 11 announces TA2 and T=1, and the presence of TA2 is what
    // makes the expected state specific instead of negotiable.
    const AtrCase cases[] = {
        {"two historical bytes, T=0",
         {0x3B, 0x02, 0x14, 0x50},
         STATUS_SUCCESS,
         SCARD_PROTOCOL_T0,
         SCARD_NEGOTIABLE,
         1,
         1,
         1,
         1,
         2,
         FALSE},
        {"no historical bytes",
         {0x3B, 0x00},
         STATUS_SUCCESS,
         SCARD_PROTOCOL_T0,
         SCARD_NEGOTIABLE,
         1,
         1,
         1,
         1,
         0,
         FALSE},
        // TA1 96 (F 512, D 32) is faster than the reader's 9600: the selection keeps F and
        // lowers D to the first rate the reader runs.
        {"fast TA1 on a slow reader",
         {0x3B, 0x10, 0x96},
         STATUS_SUCCESS,
         SCARD_PROTOCOL_T0,
         SCARD_NEGOTIABLE,
         9,
         6,
         9,
         1,
         0,
         FALSE},
        {"RFU rates in TA1",
         {0x3B, 0x10, 0x7A},
         STATUS_SUCCESS,
         SCARD_PROTOCOL_T0,
         SCARD_NEGOTIABLE,
         7,
         10,
         1,
         1,
         0,
         FALSE},
        {"T=1 only", t1Atr(), STATUS_SUCCESS, SCARD_PROTOCOL_T1, SCARD_NEGOTIABLE, 1, 1, 1, 1, 0,
         FALSE},
        {"T=0 and T=1", withTck({0x3B, 0x80, 0x80, 0x01}), STATUS_SUCCESS, SCARD_PROTOCOL_Tx,
         SCARD_NEGOTIABLE, 1, 1, 1, 1, 0, FALSE},
        {"TA2 fixes T=1", withTck({0x3B, 0x80, 0x11, 0x11}), STATUS_SUCCESS, SCARD_PROTOCOL_T1,
         SCARD_SPECIFIC, 1, 1, 1, 1, 0, FALSE},
        {"inverse convention as read", inverted({0x3F, 0x00}), STATUS_SUCCESS, SCARD_PROTOCOL_T0,
         SCARD_NEGOTIABLE, 1, 1, 1, 1, 0, TRUE},
        {"15 groups", fifteenGroups(), STATUS_SUCCESS, SCARD_PROTOCOL_T1, SCARD_NEGOTIABLE, 1, 1, 1,
         1, 0, FALSE},
        {"announced bytes past the end",
         {0x3B, 0x70, 0x11},
         STATUS_UNRECOGNIZED_MEDIA,
         0,
         SCARD_POWERED,
         0,
         0,
         0,
         0,
         0,
         FALSE},
        {"historical bytes past the end",
         {0x3B, 0x05, 0x01},
         STATUS_UNRECOGNIZED_MEDIA,
         0,
         SCARD_POWERED,
         0,
         0,
         0,
         0,
         0,
         FALSE},
        {"wrong check byte",
         {0x3B, 0x80, 0x01, 0x00},
         STATUS_UNRECOGNIZED_MEDIA,
         0,
         SCARD_POWERED,
         0,
         0,
         0,
         0,
         0,
         FALSE},
        {"check byte missing",
         {0x3B, 0x80, 0x01},
         STATUS_UNRECOGNIZED_MEDIA,
         0,
         SCARD_POWERED,
         0,
         0,
         0,
         0,
         0,
         FALSE},
        {"bad TS", {0x3C, 0x00}, STATUS_UNRECOGNIZED_MEDIA, 0, SCARD_POWERED, 0, 0, 0, 0, 0, FALSE},
        {"one byte", {0x3B}, STATUS_UNRECOGNIZED_MEDIA, 0, SCARD_POWERED, 0, 0, 0, 0, 0, FALSE},
    };
    PSMARTCARD_EXTENSION e = &m_reader.ext;
    for (const AtrCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The copy below does not check the room in the ATR buffer, so a new row must fit it. The
        // length goes with it, because bytes of a longer earlier row may still lie behind the new
        // ones.
        e->CardCapabilities.ATR.Length = static_cast<UCHAR>(c.atr.size());
        std::copy(c.atr.begin(), c.atr.end(), e->CardCapabilities.ATR.Buffer);
        // A successful row leaves the state at negotiable or specific. Without this reset a
        // rejected row, which must leave the state at powered, would be compared with the state of
        // the row before.
        setState(e, SCARD_POWERED);
        EXPECT_EQ(SmartcardUpdateCardCapabilities(e), c.result);
        EXPECT_EQ(e->ReaderCapabilities.CurrentState, c.state);
        if (c.result != STATUS_SUCCESS) continue;
        const auto& cc = e->CardCapabilities;
        EXPECT_EQ(cc.Protocol.Supported, c.supported);
        EXPECT_EQ(cc.Fl, c.fl);
        EXPECT_EQ(cc.Dl, c.dl);
        EXPECT_EQ(cc.PtsData.Fl, c.ptsFl);
        EXPECT_EQ(cc.PtsData.Dl, c.ptsDl);
        EXPECT_EQ(cc.HistoricalChars.Length, c.historical);
        EXPECT_EQ(cc.InversConvention, c.inverse);
    }
}

TEST_F(SmclibReader, CardTimesAreMicroseconds) {
    PSMARTCARD_EXTENSION e = &m_reader.ext;
    const Bytes atr = t1Atr();
    e->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    std::copy(atr.begin(), atr.end(), e->CardCapabilities.ATR.Buffer);
    ASSERT_EQ(SmartcardUpdateCardCapabilities(e), STATUS_SUCCESS);
    const auto& c = e->CardCapabilities;
    // 372 clocks at 3.58 MHz.
    EXPECT_EQ(c.etu, 104u);
    // CWT is 11 + 2^CWI etu, so a CWI of 5 gives 43 etu. It is computed from the etu already
    // rounded to 104, hence exactly 4472 microseconds, while the longer times below are allowed a
    // rounding difference of 2.
    EXPECT_EQ(c.T1.IFSC, 32);
    EXPECT_EQ(c.T1.BWI, 4);
    EXPECT_EQ(c.T1.CWI, 5);
    EXPECT_EQ(c.T1.CWT, (11u + 32u) * 104u);
    // 11 etu + 2^4 x 960 x 372 / 3.58 MHz.
    EXPECT_NEAR(c.T1.BWT, 11 * 104 + 1596067, 2);
    // 10 x 960 x 372 / 3.58 MHz.
    EXPECT_NEAR(c.T0.WT, 997542, 2);
    // The engine keeps its own copy of the card's field size, because the card may change it
    // during the session with an IFS request.
    EXPECT_EQ(e->T1.IFSC, 32);
}

// The rows cover the command forms. A bare header gets a fifth byte of 00, an Le of 00 means 256,
// and an Lc must match the data that follow. The last row's 00 01 02 is an extended length, which
// is refused here although T=1 commands may use that form.
TEST_F(SmclibReader, T0RequestChecksTheCommandAndBuildsTheTpdu) {
    struct Case {
        Bytes apdu;
        NTSTATUS result;
        Bytes tpdu;
        ULONG lc, le;
    } cases[] = {
        {{0x00, 0xA4, 0x00, 0x00}, STATUS_SUCCESS, {0x00, 0xA4, 0x00, 0x00, 0x00}, 0, 0},
        {{0x00, 0xB0, 0x00, 0x00, 0x00}, STATUS_SUCCESS, {0x00, 0xB0, 0x00, 0x00, 0x00}, 0, 256},
        {{0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB},
         STATUS_SUCCESS,
         {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB},
         2,
         0},
        // Case 4: the Le goes, the card answers 61 xx.
        {{0x00, 0x88, 0x00, 0x00, 0x01, 0xAA, 0x08},
         STATUS_SUCCESS,
         {0x00, 0x88, 0x00, 0x00, 0x01, 0xAA},
         1,
         8},
        {{0x00, 0xA4, 0x00}, STATUS_INVALID_PARAMETER, {}, 0, 0},
        {{0x00, 0xD6, 0x00, 0x00, 0x03, 0xAA}, STATUS_INVALID_PARAMETER, {}, 0, 0},
        {{0x00, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x02}, STATUS_INVALID_PARAMETER, {}, 0, 0},
    };
    PSMARTCARD_EXTENSION e = &m_reader.ext;
    for (const Case& c : cases) {
        Bytes request = ioRequest(SCARD_PROTOCOL_T0, c.apdu);
        // The extension only points into this vector, so the vector has to outlive the call, and
        // each row must set the pointer again.
        e->IoRequest.RequestBuffer = request.data();
        e->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
        // The length is input as well as output: bytes already counted are taken as the driver's
        // prefix and the TPDU goes behind them. Left over from the row before, it would shift the
        // result.
        e->SmartcardRequest.BufferLength = 0;
        EXPECT_EQ(SmartcardT0Request(e), c.result);
        if (c.result != STATUS_SUCCESS) continue;
        EXPECT_EQ(Bytes(e->SmartcardRequest.Buffer,
                        e->SmartcardRequest.Buffer + e->SmartcardRequest.BufferLength),
                  c.tpdu);
        EXPECT_EQ(e->T0.Lc, c.lc);
        EXPECT_EQ(e->T0.Le, c.le);
    }
    // A request buffer without room behind the driver's prefix.
    Bytes request = ioRequest(SCARD_PROTOCOL_T0, {0x00, 0xA4, 0x00, 0x00});
    e->IoRequest.RequestBuffer = request.data();
    e->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
    // Two bytes are left, while the TPDU for this command needs five.
    e->SmartcardRequest.BufferLength = e->SmartcardRequest.BufferSize - 2;
    EXPECT_EQ(SmartcardT0Request(e), STATUS_BUFFER_TOO_SMALL);
    e->IoRequest.RequestBufferLength = 6;  // shorter than the I/O header
    // Gives the room back, so that the next failure can come only from the short header.
    e->SmartcardRequest.BufferLength = 0;
    EXPECT_EQ(SmartcardT0Request(e), STATUS_INVALID_PARAMETER);
}

TEST_F(SmclibReader, PowerProtocolAndTransmitGoThroughTheCallbacks) {
    const Answer atr = control(IOCTL_SMARTCARD_POWER, u32(SCARD_COLD_RESET), 64);
    ASSERT_EQ(atr.status, STATUS_SUCCESS);
    EXPECT_EQ(atr.data, t1Atr());
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_STATE, {}, 4).data, u32(SCARD_NEGOTIABLE));
    // Before the protocol is selected the card takes no command.
    EXPECT_EQ(apdu({0x00, 0xB0, 0x00, 0x00, 0x04}).status, STATUS_INVALID_DEVICE_STATE);
    // The caller offers both protocols and the reply names the one chosen. This card supports T=1
    // alone, so the mask comes back as T=1.
    const Answer protocol = control(IOCTL_SMARTCARD_SET_PROTOCOL, u32(SCARD_PROTOCOL_Tx), 4);
    ASSERT_EQ(protocol.status, STATUS_SUCCESS);
    EXPECT_EQ(protocol.data, u32(SCARD_PROTOCOL_T1));
    const Answer r = apdu({0x00, 0xB0, 0x00, 0x00, 0x04});
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // The reply opens with the I/O header, which is the protocol and the header's own length of 8,
    // each in four bytes. Four data bytes and the status 90 00 follow, 14 bytes together.
    Bytes expected = u32(SCARD_PROTOCOL_T1);
    for (UCHAR b : {8, 0, 0, 0, 0, 1, 2, 3, 0x90, 0x00}) expected.push_back(b);
    EXPECT_EQ(r.data, expected);
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_ATR_STRING), 64).data, t1Atr());
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), 4).data,
              u32(SCARD_PROTOCOL_T1));
    EXPECT_EQ(control(IOCTL_SMARTCARD_POWER, u32(SCARD_POWER_DOWN), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_STATE, {}, 4).data, u32(SCARD_PRESENT));
}

TEST_F(SmclibReader, BadRequestsGetClearErrors) {
    // The transmit rows need a card with T=1 selected; otherwise they would stop at the state
    // check before reaching the fault they are about.
    ready();
    struct Case {
        const char* name;
        ULONG code;
        Bytes input;
        ULONG outputLength;
        NTSTATUS result;
    } cases[] = {
        {"power without a minor code", IOCTL_SMARTCARD_POWER, {}, 64, STATUS_INVALID_PARAMETER},
        {"power with an unknown minor code", IOCTL_SMARTCARD_POWER, u32(7), 64,
         STATUS_INVALID_DEVICE_REQUEST},
        {"attribute id short", IOCTL_SMARTCARD_GET_ATTRIBUTE, {1, 0}, 64, STATUS_INVALID_PARAMETER},
        {"attribute unknown", IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(0x7FFF0099), 64,
         STATUS_NOT_SUPPORTED},
        {"attribute into a short buffer", IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_ATR_STRING),
         4, STATUS_BUFFER_TOO_SMALL},
        {"set attribute unknown", IOCTL_SMARTCARD_SET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_NAME), 0,
         STATUS_NOT_SUPPORTED},
        {"transmit without the header", IOCTL_SMARTCARD_TRANSMIT, u32(SCARD_PROTOCOL_T1), 64,
         STATUS_INVALID_PARAMETER},
        {"transmit with a header length past the input",
         IOCTL_SMARTCARD_TRANSMIT,
         {2, 0, 0, 0, 0x40, 0, 0, 0, 0x00, 0xB0, 0x00, 0x00, 0x01},
         64,
         STATUS_INVALID_PARAMETER},
        {"transmit under another protocol", IOCTL_SMARTCARD_TRANSMIT,
         ioRequest(SCARD_PROTOCOL_T0, {0x00, 0xB0, 0x00, 0x00, 0x01}), 64,
         STATUS_INVALID_DEVICE_STATE},
        {"transmit into a short buffer", IOCTL_SMARTCARD_TRANSMIT,
         ioRequest(SCARD_PROTOCOL_T1, {0x00, 0xB0, 0x00, 0x00, 0x10}), 12, STATUS_BUFFER_TOO_SMALL},
        {"eject without a callback", IOCTL_SMARTCARD_EJECT, {}, 0, STATUS_NOT_SUPPORTED},
    };
    // Two rows turn on sizes: a header length of 40 hex claims 64 bytes in an input of 13, and a
    // read of 16 bytes needs 8 + 16 + 2 = 26 bytes of output where 12 are offered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = control(c.code, c.input, c.outputLength);
        EXPECT_EQ(a.status, c.result);
        // A failed request must hand back no bytes, not even a part of the answer.
        EXPECT_TRUE(a.data.empty());
    }
    // The card is still served.
    EXPECT_EQ(apdu({0x00, 0xB0, 0x00, 0x00, 0x02}).status, STATUS_SUCCESS);
}

// The card is left unpowered on purpose, since the ATR attribute must be refused here while the
// reader's own attributes and the card's presence are answered.
TEST_F(SmclibReader, AttributesAnswerFromTheExtension) {
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_VENDOR_NAME), 32).data,
              (Bytes{'Z', 'O', 'R', 'V', 'A'}));
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_DEVICE_UNIT), 4).data, u32(3));
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_MAX_IFSD), 4).data, u32(254));
    // The reader type sits in the upper 16 bits and the channel number in the lower, here 0.
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_CHANNEL_ID), 4).data,
              u32(SCARD_READER_TYPE_USB << 16));
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_ICC_PRESENCE), 4).data, u32(1));
    // The card's values exist once it is powered.
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_ATTRIBUTE, u32(SCARD_ATTR_ATR_STRING), 64).status,
              STATUS_INVALID_DEVICE_STATE);
    m_reader.ext.LastError = 0x1F;
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 4).data, u32(0x1F));
}

TEST_F(SmclibReader, TrackingAnswersAtOnceOrHoldsOneRequest) {
    PSMARTCARD_EXTENSION e = &m_reader.ext;
    EXPECT_EQ(control(IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    // The I/O manager frees a request built this way when it completes, so the test never does.
    // The event and status block are on this stack and must stay valid until then, which the wait
    // further down ensures.
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_SMARTCARD_IS_ABSENT, g_device, nullptr, 0,
                                             nullptr, 0, FALSE, &event, &iosb);
    ASSERT_EQ(IoCallDriver(g_device, irp), STATUS_PENDING);
    EXPECT_EQ(e->OsData->NotificationIrp, irp);
    // One request is held at a time.
    EXPECT_EQ(control(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).status, STATUS_DEVICE_BUSY);
    // Other requests go on meanwhile.
    EXPECT_EQ(control(IOCTL_SMARTCARD_GET_STATE, {}, 4).status, STATUS_SUCCESS);
    // The card goes: the driver completes the held request.
    KIRQL irql;
    // The state change and the removal of the held request happen under one lock, so no one sees
    // the card gone with the request still waiting, and only the one who took the pointer out
    // completes it. Completion comes after the release, because it can run other code that must
    // not find the lock held.
    KeAcquireSpinLock(&e->OsData->SpinLock, &irql);
    e->ReaderCapabilities.CurrentState = SCARD_ABSENT;
    PIRP held = e->OsData->NotificationIrp;
    e->OsData->NotificationIrp = nullptr;
    KeReleaseSpinLock(&e->OsData->SpinLock, irql);
    ASSERT_EQ(held, irp);
    // Must be set before completion, which copies it into the caller's status block.
    held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(control(IOCTL_SMARTCARD_IS_ABSENT, {}, 0).status, STATUS_SUCCESS);
    // With the card gone the answer is that there is no medium, not the invalid state that a
    // present but unprepared card gives.
    EXPECT_EQ(
        control(IOCTL_SMARTCARD_TRANSMIT, ioRequest(SCARD_PROTOCOL_T1, {0, 0xB0, 0, 0, 1}), 64)
            .status,
        STATUS_NO_MEDIA);
}

TEST_F(SmclibReader, OtherCodesGoToTheVendorCallback) {
    constexpr ULONG kVendor = SCARD_CTL_CODE(2048);
    const Answer a = control(kVendor, {}, 4);
    EXPECT_EQ(a.status, STATUS_SUCCESS);
    // The callback echoes the code it was given, so this shows both that the code arrived
    // unchanged and that the output reached the caller.
    EXPECT_EQ(a.data, u32(kVendor));
    EXPECT_EQ(m_reader.vendorCalls, 1u);
    // Without the callback an unknown code is an invalid request, whereas a missing eject callback
    // is reported as not supported.
    m_reader.ext.ReaderFunction[RDF_IOCTL_VENDOR] = nullptr;
    EXPECT_EQ(control(kVendor, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(SmclibReader, LogErrorWritesTheHostsEventLog) {
    char16_t text[] = u"COM3";
    UNICODE_STRING insertion;
    RtlInitUnicodeString(&insertion, text);
    SmartcardLogError(g_device, ZV_NTSTATUS(0xC0040002), &insertion, 7);
    SmartcardLogError(nullptr, ZV_NTSTATUS(0xC0040002), nullptr, 0);  // nothing to log against
    zv::kernel::waitForIdle();
    const auto log = zv::kernel::eventLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().errorCode, ZV_NTSTATUS(0xC0040002));
    // Both calls use the same error code, so the 7 is what shows that the last entry comes from
    // the first call and that the one without a device added none.
    EXPECT_EQ(log.back().dumpData, std::vector<ULONG>{7});
}

TEST_F(SmclibReader, InitializeChecksTheVersionAndExitFreesEverything) {
    SMARTCARD_EXTENSION e{};
    e.Version = 0x50;
    EXPECT_EQ(SmartcardInitialize(&e), STATUS_UNSUCCESSFUL);
    // The OS data exist: a driver can tell this failure from a lack of memory.
    EXPECT_NE(e.OsData, nullptr);
    // Needed even after the failed initialisation, since the OS data were allocated before the
    // version was refused.
    SmartcardExit(&e);
    EXPECT_EQ(e.OsData, nullptr);

    SMARTCARD_EXTENSION small{};
    small.Version = SMCLIB_VERSION;
    // Too small on purpose: initialisation raises it to the minimum instead of failing.
    small.SmartcardRequest.BufferSize = 16;
    ASSERT_EQ(SmartcardInitialize(&small), STATUS_SUCCESS);
    EXPECT_EQ(small.SmartcardRequest.BufferSize, MIN_BUFFER_SIZE);
    EXPECT_NE(small.SmartcardReply.Buffer, nullptr);
    EXPECT_NE(small.IoRequest.Information, nullptr);
    SmartcardExit(&small);
    EXPECT_EQ(small.SmartcardReply.Buffer, nullptr);

    SMARTCARD_EXTENSION starved{};
    starved.Version = SMCLIB_VERSION;
    // With the allocation failing, initialisation must leave no OS data behind, so this extension
    // needs no exit call.
    zv::kernel::failPoolAllocations(0, 1);
    EXPECT_EQ(SmartcardInitialize(&starved), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(starved.OsData, nullptr);
}

TEST_F(SmclibReader, RemoveLockWaitsForItsHolders) {
    PSMARTCARD_EXTENSION e = &m_reader.ext;
    ASSERT_EQ(SmartcardAcquireRemoveLockWithTag(e, ZvPoolTag("Ioct")), STATUS_SUCCESS);
    SmartcardReleaseRemoveLockWithTag(e, ZvPoolTag("Ioct"));
    ASSERT_EQ(SmartcardAcquireRemoveLock(e), STATUS_SUCCESS);
    SmartcardReleaseRemoveLock(e);
    // Both holds above have been returned by now. One still open would keep this call waiting
    // forever, as no other thread is there to release it. Afterwards the lock can't be taken
    // again.
    SmartcardReleaseRemoveLockAndWait(e);
    EXPECT_EQ(SmartcardAcquireRemoveLock(e), STATUS_DELETE_PENDING);
}

TEST(SmclibData, InvertDataIsItsOwnInverse) {
    UCHAR b[] = {0x3F, 0x3B, 0x00, 0xFF, 0x81};
    // Each byte has its bit order reversed and its bits complemented: 3F is 00111111, reversed
    // 11111100, complemented 00000011, which is 03. Both steps undo themselves, so a second pass
    // restores the data.
    SmartcardInvertData(b, sizeof b);
    EXPECT_EQ(b[0], 0x03);  // TS of the inverse convention, read as the direct one
    EXPECT_EQ(b[1], 0x23);
    SmartcardInvertData(b, sizeof b);
    EXPECT_EQ(Bytes(b, b + sizeof b), (Bytes{0x3F, 0x3B, 0x00, 0xFF, 0x81}));
}

}  // namespace
}  // namespace smcltest
