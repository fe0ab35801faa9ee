/*
 * Drives a card terminal behind a USB serial converter, using the Win32-style calls of
 * USBSerial32, and offers the result as the function table kUsbPortDriver. UsbOpen puts the handle
 * into the PortDriverState; the other calls that reach the converter look the device up from that
 * handle, and UsbClose clears it. After opening, UsbReset pulses a control line to restart the
 * reader, and UsbSetParameter stores the character waiting time and the check kind. UsbWrite then
 * sends a frame and sets the timeouts for its answer, which UsbRead collects as header and body.
 * Timeouts, trace masks and the CRC choice pass between these calls only through the port state.
 */
#include "USB.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "PortEnumeration.h"
#include "Settings.h"
#include "TraceLog.h"
#include "USBSerial32.h"
#include "serial32.h"
#include "zv/platform/clock.h"

namespace {

using std::chrono::milliseconds;
namespace zp = zv::platform;

constexpr const char* kSource = "USB";
// With 100 ms before each poll, UsbReset waits at most 2.2 s for DSR.
constexpr int kDsrPolls = 22;
constexpr int kPendingRepeats = 16;

// The time mark of the elapsed times in the trace; for the trace only.
std::atomic<long long> g_timeMark{0};

long long wallMs() {
    return std::chrono::duration_cast<milliseconds>(zp::currentClock().wallNow().time_since_epoch())
        .count();
}
// Counts from the latest UsbOpen in the process, whichever port that was. It uses the wall clock,
// so a clock change shifts the figures.
long long elapsedMs() { return wallMs() - g_timeMark.load(std::memory_order_relaxed); }

void sleepMs(uint32_t ms) { zp::currentClock().sleepFor(milliseconds(ms)); }

// A null port and a handle without a device both give null, so callers need one test for both.
ConverterDevice* deviceOf(const PortDriverState* port) {
    return port ? USBDeviceOf(port->Handle) : nullptr;
}

// One read of the driver with its repetition while I/O is pending.
bool readBytes(ConverterDevice* d, uint8_t* buffer, uint32_t count, uint32_t* got) {
    // True does not mean complete: a read that ran into its timeout can return true with *got
    // below count, so callers compare the two. Each repeat asks for the full count again at the
    // start of buffer.
    for (int i = 0; i < kPendingRepeats; ++i) {
        if (USBReadFile(d, buffer, count, got, nullptr)) return true;
        if (d->LastError != zp::ERROR_IO_PENDING) return false;
    }
    return false;
}

void traceBytes(const char* prefix, const uint8_t* bytes, std::size_t n, TraceMask mask,
                TraceHexStyle style) {
    LogPrint(TraceLevelProtocol, kSource, "%s%s", prefix, TraceHex(bytes, n, mask, style).c_str());
}

}  // namespace

// Returns 1 with the port ready at 9600 baud, 8 data bits, even parity and one stop bit, or 0 with
// a null Handle when the device cannot be opened or set up.
int UsbOpen(PortDriverState* port, const char* device) {
    if (!port || !device) return 0;
    std::snprintf(port->DeviceName, sizeof port->DeviceName, "%s", device);
    ConverterHandle h = USBCreateFile(device, 0xC0000000u, 0, nullptr, 3, 0x80, nullptr);
    ConverterDevice* d = USBDeviceOf(h);
    if (!d) {
        port->Handle = nullptr;
        return 0;
    }
    port->Handle = h;
    g_timeMark.store(wallMs(), std::memory_order_relaxed);
    {
        const long long ms = g_timeMark.load(std::memory_order_relaxed);
        const std::time_t secs = static_cast<std::time_t>(ms / 1000);
        std::tm utc{};
        gmtime_r(&secs, &utc);
        LogPrint(TraceLevelProtocol, kSource,
                 "    /* Open USB Port %s at %02d:%02d:%02d %04d ms */\n", device, utc.tm_hour,
                 utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000));
    }
    // Elements 0 and 2 are starting values only; UsbWrite and UsbRead replace them for each frame,
    // while the other three stay as set here.
    const uint32_t timeouts[5] = {100, 100, 10000, 100, 10000};
    std::memcpy(port->Timeouts, timeouts, sizeof timeouts);
    USBSetCommTimeouts(d, port->Timeouts);

    // The state is read before it is changed, so settings not named below keep the driver's
    // values.
    CommState s;
    USBGetCommState(d, &s);
    s.BaudRate = 9600;
    s.ByteSize = 8;
    s.Parity = EVENPARITY;
    s.StopBits = ONESTOPBIT;
    s.fBinary = 1;
    s.fParity = 1;
    s.fOutxCtsFlow = 0;
    s.fOutxDsrFlow = 0;
    s.fDtrControl = DTR_CONTROL_ENABLE;
    s.fDsrSensitivity = 0;
    s.fOutX = 0;
    s.fInX = 0;
    s.fNull = 0;
    s.fRtsControl = RTS_CONTROL_ENABLE;
    s.fAbortOnError = 0;
    if (!USBSetCommState(d, &s)) {
        USBCloseHandle(h);
        port->Handle = nullptr;
        return 0;
    }
    // Stays 1 until a PROTOCOL_BLOCK reset sees DSR come on.
    port->DsrSilent = 1;
    // The reader's own plug-and-play string is not read here, so the converter's version text
    // fills both identity fields. A text of 10 characters gives lengths of 11.
    char text[sizeof port->PnPId];
    USBVersionText(d, text, sizeof text);
    // The version text's terminating zero counts in both lengths; it always fits the fields.
    const std::size_t length = std::strlen(text) + 1;
    std::memset(port->PnPId, 0, sizeof port->PnPId);
    std::memcpy(port->PnPId, text, length);
    port->PnPIdLength = static_cast<uint16_t>(length);
    std::memset(port->PnPRaw, 0, sizeof port->PnPRaw);
    std::memcpy(port->PnPRaw, text, length);
    port->PnPRawLength = static_cast<int16_t>(length);

    // Q7PnPWait and VedaPnPWait are the waits UsbReset makes after its pulse, for the block and
    // the native protocol.
    RegistryGetTiming(TimingQ7DTRLow, &port->DTRLowTime, 50);
    RegistryGetTiming(TimingQ7DSRRespActive, &port->DSRWaitTime, 2000);
    RegistryGetTiming(TimingPnPChar, &port->PnPCharTime, 150);
    RegistryGetTiming(TimingQ7WaitForPnPString, &port->Q7PnPWait, 1500);
    RegistryGetTiming(TimingVedaWaitForPnPString, &port->VedaPnPWait, 600);
    return 1;
}

// Returns 0 without a device, otherwise the result of USBCloseHandle. The handle and identity
// fields are cleared whatever that result is, so a second close does not reach the old device.
int UsbClose(PortDriverState* port) {
    ConverterDevice* d = deviceOf(port);
    if (!d) return 0;
    USBEscapeCommFunction(d, CLRDTR);
    sleepMs(50);
    USBEscapeCommFunction(d, SETRTS);
    USBPurgeComm(d, PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR);
    const int result = USBCloseHandle(port->Handle);
    port->Handle = nullptr;
    LogPrint(TraceLevelProtocol, kSource, "    /* Close Port at %lld ms */\n", elapsedMs());
    std::memset(port->PnPId, 0, sizeof port->PnPId);
    std::memset(port->PnPRaw, 0, sizeof port->PnPRaw);
    port->PnPIdLength = 0;
    port->PnPRawLength = 0;
    return result;
}

// The result is 0 after a reset and also when the port has no device; an unknown protocol gives
// IS_PROTOCOL.
int UsbReset(PortDriverState* port, int protocolType) {
    ConverterDevice* d = deviceOf(port);
    if (!d) return 0;
    // The trace comment is left open here; the OK or the invalid protocol text below ends it.
    LogPrint(TraceLevelProtocol, kSource, "    /* Hardware Reset");
    USBPurgeComm(d, PURGE_RXABORT | PURGE_RXCLEAR);
    uint32_t modem = 0;
    switch (protocolType) {
        case PROTOCOL_BLOCK:
            USBEscapeCommFunction(d, CLRDTR);
            sleepMs(50);
            USBGetCommModemStatus(d, &modem);
            USBEscapeCommFunction(d, SETDTR);
            // DSR ends the polling early, but its absence is no error: the reset goes on and
            // DsrSilent keeps its value.
            for (int i = 0; i < kDsrPolls; ++i) {
                sleepMs(100);
                if (USBGetCommModemStatus(d, &modem) && (modem & MS_DSR_ON)) {
                    port->DsrSilent = 0;
                    break;
                }
            }
            // Comes on top of the DSR polling. Bytes that arrive after this wait would escape the
            // purge below.
            sleepMs(port->Q7PnPWait);
            break;
        // The native protocol pulses RTS instead of DTR and does not poll DSR. With VedaPnPWait at
        // 600 the wait after the pulse is 650 ms.
        case PROTOCOL_NATIVE:
            USBEscapeCommFunction(d, CLRRTS);
            sleepMs(50);
            USBGetCommModemStatus(d, &modem);
            USBEscapeCommFunction(d, SETRTS);
            sleepMs(50);
            sleepMs(port->VedaPnPWait);
            break;
        default:
            LogPrint(TraceLevelProtocol, kSource, " - No valid PROTOCOL %lx */\n",
                     static_cast<unsigned long>(protocolType));
            return IS_PROTOCOL;
    }
    // The reader's plug-and-play answer came during the wait; this driver does not read it.
    USBPurgeComm(d, PURGE_RXABORT | PURGE_RXCLEAR);
    LogPrint(TraceLevelProtocol, kSource, " - OK */\n");
    return 0;
}

int UsbSetParameter(PortDriverState* port, uint32_t cwt, uint32_t baudIndex, uint32_t dataBits,
                    uint32_t parity, uint32_t stopBits, uint32_t useCrc) {
    // CWT is stored even when no device is open; it reaches the converter with the timeouts of the
    // next UsbWrite or UsbRead.
    if (!port) return 0;
    port->CWT = cwt;
    ConverterDevice* d = deviceOf(port);
    CommState s;
    if (!d || !USBGetCommState(d, &s)) return 0;
    const char letter = parity == 1 ? 'E' : parity == 2 ? 'O' : 'N';
    s.Parity = parity == 1 ? EVENPARITY : parity == 2 ? ODDPARITY : NOPARITY;
    s.BaudRate = SerialBaudOfIndex(baudIndex & 0xFF);
    s.ByteSize = static_cast<uint8_t>(dataBits);
    // Values other than 1 and 2 leave the stop bits as they are.
    if (stopBits == 1) s.StopBits = ONESTOPBIT;
    if (stopBits == 2) s.StopBits = TWOSTOPBITS;
    LogPrint(TraceLevelProtocol, kSource, "    /* SetParameter %s:%d,%c,%d,%d (CWT=%i)*/\n",
             port->DeviceName, static_cast<int>(s.BaudRate), letter, static_cast<int>(dataBits),
             s.StopBits == TWOSTOPBITS ? 2 : 1, static_cast<int>(cwt));
    USBSetCommState(d, &s);
    port->UseCRC = useCrc;
    return 0;
}

int UsbWrite(PortDriverState* port, uint32_t length, const uint8_t* bytes, uint32_t timeoutMs) {
    ConverterDevice* d = deviceOf(port);
    // The secret mark is good for one frame. It is taken and cleared before the early returns, so
    // a failed write cannot leave it to mask the wrong bytes of the next frame.
    const TraceMask mask{port ? port->TraceSecretFirst : 0u, port ? port->TraceSecretCount : 0u};
    if (port) port->TraceSecretFirst = port->TraceSecretCount = 0;
    if (!d) return IS_INVALID;
    if (!bytes && length) return IS_INTERNAL;
    // Drops unread input, so that the rest of an earlier answer is not taken for the header of the
    // next one.
    USBPurgeComm(d, PURGE_RXCLEAR);
    uint32_t written = 0;
    const int ok = USBWriteFile(d, bytes, length, &written, nullptr);
    traceBytes("    > ", bytes, length, mask, TraceHexStyle::SpaceAfter);
    LogPrint(TraceLevelProtocol, kSource, "at %lld ms (%ld bytes written)\n", elapsedMs(),
             static_cast<long>(written));
    // These timeouts serve the header read of the answer. With CWT 100 and timeoutMs 5000, element
    // 2 is 5000 until UsbRead lowers it to 100 for the body.
    port->Timeouts[0] = port->CWT;
    port->Timeouts[2] = timeoutMs;
    USBSetCommTimeouts(d, port->Timeouts);
    // Set here as well as in UsbRead, so it is already in place when the answer starts to arrive.
    d->HideReadBytes = port->TraceSecretAnswers;
    // A frame that did not go out is reported: the link must not wait for its answer.
    return ok && written == length ? 0 : IS_TIMEOUT;
}

// Returns the number of bytes behind the header, check bytes included, or an IS_ status. The
// buffer receives header and body together, so size must cover both.
int UsbRead(PortDriverState* port, int protocolType, uint8_t* buffer, uint32_t size) {
    ConverterDevice* d = deviceOf(port);
    if (!d) return IS_INVALID;
    if (!buffer) return IS_INTERNAL;
    // Decided anew at each read, so what is allowed during a reset does not carry over to later
    // frames.
    d->ChecksumEnd = port->owner && port->owner->resetRunning ? d->ChecksumEndAllowed : 0;
    d->HideReadBytes = port->TraceSecretAnswers;
    const bool crc = port->UseCRC != 0;
    uint32_t header = 0;
    uint32_t got = 0;
    uint32_t body = 0;
    if (protocolType == PROTOCOL_BLOCK) {
        // Describes the frame layout to the device, rewritten only when the protocol changes.
        // LengthAddend stands outside this test because UseCRC can change while the protocol
        // stays.
        if (d->HeaderKind != 1) {
            d->HeaderKind = 1;
            d->HeaderLength = 3;
            d->LengthOffset = 2;
            d->NativeHighBit = 0;
        }
        // A frame with a CRC is one byte longer: the collection must wait for it too.
        d->LengthAddend = crc ? 5 : 4;
        // The smallest frame has a length byte of 0: three header bytes and one check byte, or two
        // with a CRC.
        if (size < (crc ? 5u : 4u)) return IS_OVERFLOW;
        header = 3;
        // A driver error is reported as IS_CHECKSUM, too few bytes as IS_TIMEOUT.
        if (!readBytes(d, buffer, header, &got)) return IS_CHECKSUM;
        if (got < header) {
            LogPrint(TraceLevelProtocol, kSource, "    < Header Timeout at %lld ms\n", elapsedMs());
            return IS_TIMEOUT;
        }
        LogPrint(TraceLevelProtocol, kSource, "    < %02x %02x %02x ", buffer[0], buffer[1],
                 buffer[2]);
        LogPrint(TraceLevelProtocol, kSource, "at %lld ms\n", elapsedMs());
        // A length byte of 5 gives a body of 6 bytes, or 7 with a CRC; the frame is then 9 or 10
        // bytes, the length byte plus LengthAddend.
        body = buffer[2] + (crc ? 2u : 1u);
    } else if (protocolType == PROTOCOL_NATIVE) {
        if (d->HeaderKind != 2) {
            d->HeaderKind = 2;
            d->HeaderLength = 2;
            d->LengthOffset = 1;
            d->LengthAddend = 3;
            d->NativeHighBit = 1;
        }
        if (size < 3) return IS_OVERFLOW;
        header = 2;
        if (!readBytes(d, buffer, header, &got)) {
            LogPrint(TraceLevelProtocol, kSource, "    < USBReadFile returns %ld\n", 0L);
            return IS_CHECKSUM;
        }
        if (got < header) {
            LogPrint(TraceLevelProtocol, kSource, "    < Header Timeout at %lld ms\n", elapsedMs());
            return IS_TIMEOUT;
        }
        LogPrint(TraceLevelProtocol, kSource, "    < %02x %02x ", buffer[0], buffer[1]);
        LogPrint(TraceLevelProtocol, kSource, "at %lld ms\n", elapsedMs());
        // The top bit of the first byte adds 256 to the length. A header of 80 05 gives 256 + 5 +
        // 1 = 262 body bytes, 264 with the header.
        body = buffer[1] + ((buffer[0] & 0x80) ? 256u : 0u) + 1u;
    } else {
        return IS_INTERNAL;
    }
    // Once the header is in, the rest should follow without a pause, so the long answer timeout
    // gives way to CWT.
    port->Timeouts[0] = port->CWT;
    port->Timeouts[2] = port->CWT;
    USBSetCommTimeouts(d, port->Timeouts);
    CheckValue check{crc ? 1u : 0u, 0};
    CheckValueStart(&check);
    for (uint32_t i = 0; i < header; ++i) CheckValueAdd(&check, buffer[i]);
    // The full length is known only now, with the header already consumed. The body stays unread
    // until a purge, such as the one in the next UsbWrite.
    if (header + body > size) return IS_OVERFLOW;
    if (!readBytes(d, buffer + header, body, &got)) return IS_CHECKSUM;
    if (got < body) {
        LogPrint(TraceLevelProtocol, kSource, "    < Timeout at %lld ms (%ld/%ld)\n", elapsedMs(),
                 static_cast<long>(got), static_cast<long>(body));
        return IS_TIMEOUT;
    }
    // The received check bytes run through the calculation too; CheckValueGood judges the final
    // value.
    for (uint32_t i = 0; i < body; ++i) CheckValueAdd(&check, buffer[header + i]);
    // Only the body is masked; the header was traced in clear above.
    traceBytes("    <", buffer + header, body,
               port->TraceSecretAnswers ? TraceMask{0, body} : TraceMask{},
               TraceHexStyle::SpaceBefore);
    // Kept before the verdict, so it is there for a bad frame as well.
    port->EpilogueValue = check.value;
    const bool good = CheckValueGood(&check) != 0;
    if (!good) LogPrint(TraceLevelProtocol, kSource, " (CRC-Error!) ");
    LogPrint(TraceLevelProtocol, kSource, " at %lld ms\n", elapsedMs());
    return good ? static_cast<int>(body) : IS_CHECKSUM;
}

// Answers 0 without looking at the line; this driver watches DSR inside UsbReset.
int UsbWaitDSR(PortDriverState*, int) { return 0; }

// Writes the converter's current settings back to it unchanged. The result is 1 even without a
// device.
int UsbRestoreState(PortDriverState* port) {
    ConverterDevice* d = deviceOf(port);
    CommState s;
    if (d && USBGetCommState(d, &s)) USBSetCommState(d, &s);
    return 1;
}

// Kind 0 asks for line control. For kind 2, value 0 gets 1 even without a device, values 1, 3 and
// 4 depend on line control and the Windows version, and others get 0.
int UsbGetCapability(PortDriverState* port, int kind, int value) {
    const ConverterDevice* d = deviceOf(port);
    const int lineControl = d && !d->NoLineControl ? 1 : 0;
    if (kind == 0) return lineControl;
    if (kind != 2) return 0;
    if (value == 0) return 1;
    if (value != 1 && value != 3 && value != 4) return 0;
    // From Windows 2000 with service pack 3 on, the converter's driver runs only 9600 baud.
    int code = 0;
    int servicePack = 0;
    if (!WindowsVersionText(nullptr, 0, nullptr, &code, &servicePack)) return lineControl;
    // Windows 2000 with service pack 2 still answers with lineControl, with service pack 3 it
    // answers 0.
    const bool newer = code == WinCodeXP || code == WinCodeAfterXP || code == WinCodeNewer ||
                       (code == WinCode2000 && servicePack >= 3);
    return newer ? 0 : lineControl;
}

// The entries are matched by position. UsbClose and UsbRestoreState share a signature, as do
// UsbReset and UsbWaitDSR, so the compiler would not notice either pair being swapped.
const PortDriver kUsbPortDriver{
    UsbOpen, UsbClose,   UsbReset,        UsbSetParameter,  UsbWrite,
    UsbRead, UsbWaitDSR, UsbRestoreState, UsbGetCapability,
};
