/*
 * Drives a terminal on a serial line and offers its functions to the port layer through
 * kComPortDriver. SerialOpen creates the SerialPort and leaves its ownership in port->Handle until
 * SerialClose takes it back. SerialReset toggles the modem lines and reads the reader's PnP string
 * at 1200 baud, after which frames are exchanged in pairs: SerialWrite sends one and sets the
 * time-outs under which SerialRead waits for the answer. Time-outs, CWT, UseCRC and the trace
 * masks are shared through PortDriverState, so the order of the calls matters.
 */
#include "serial32.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "Settings.h"
#include "TraceLog.h"
#include "zv/platform/clock.h"
#include "zv/platform/serial.h"

namespace {

using zv::platform::SerialPort;
using zv::platform::SerialSettings;
using zv::platform::SerialTimeouts;
namespace zp = zv::platform;

constexpr const char* kSource = "serial32";

// The position is the baud index given to SerialSetParameter, hence the unsorted end: index 3 is
// 38400, 5 is 115200, 6 is 64000. Reordering would change the speed chosen for an index.
constexpr uint32_t kBaudTable[] = {9600, 19200, 28800, 38400, 57600, 115200, 64000, 12800};
constexpr uint32_t kQueueSize = 4096;
// Longest PnP string taken; the read buffer has one byte more for a terminating zero.
constexpr uint32_t kPnPMax = 255;

// Needs a record that is not null; SerialPortOf is the variant that tolerates one.
SerialPort* portOf(const PortDriverState* port) { return static_cast<SerialPort*>(port->Handle); }

void sleepMs(uint32_t ms) { zp::currentClock().sleepFor(std::chrono::milliseconds(ms)); }

// The driver's five time-outs in the record's order.
SerialTimeouts timeoutsOf(const PortDriverState* port) {
    // SerialWrite and SerialRead change slots 0 and 2; slots 1, 3 and 4 keep the values from
    // SerialOpen.
    return {port->Timeouts[0], port->Timeouts[1], port->Timeouts[2], port->Timeouts[3],
            port->Timeouts[4]};
}

// Changing the record has no effect on the line until this call hands the values to the port.
uint32_t applyTimeouts(PortDriverState* port) {
    SerialPort* p = portOf(port);
    return p ? p->setTimeouts(timeoutsOf(port)) : zp::ERROR_INVALID_HANDLE;
}

void traceElapsed() { LogTimeMark(TraceLevelTimeDiff); }

// One raw-trace line of a frame: the prefix, then the bytes, the secret range as "**".
void traceFrame(const char* prefix, TraceHexStyle style, const uint8_t* bytes, std::size_t n,
                std::size_t hideFrom, std::size_t hideCount) {
    LogDump(TraceLevelRaw, kSource, prefix, bytes, n, TraceBytes::Frame({hideFrom, hideCount}),
            style);
    traceElapsed();
    LogPrint(TraceLevelRaw, kSource, "\n");
}

void traceSystemError(const char* what, uint32_t error) {
    LogPrint(TraceLevelProtocol, kSource, "    /* %s - Error %lx */\n", what,
             static_cast<unsigned long>(error));
}

// Reads count bytes with the port's time-outs; false when the read call failed (the port's
// error state is then cleared).
bool readBytes(SerialPort* p, uint8_t* buffer, std::size_t count, std::size_t* got) {
    *got = 0;
    // True does not mean complete: after a time-out *got is below count, so callers must compare
    // the two.
    const uint32_t rc = p->read(std::span(buffer, count), *got);
    if (rc == zp::ERROR_SUCCESS) return true;
    p->clearError();
    return false;
}

}  // namespace

SerialPort* SerialPortOf(const PortDriverState* port) { return port ? portOf(port) : nullptr; }

uint32_t SerialBaudOfIndex(uint32_t index) {
    // An index beyond the table gives 0, which SerialSetParameter rejects.
    return index < sizeof kBaudTable / sizeof kBaudTable[0] ? kBaudTable[index] : 0;
}

// Opens the device at 9600 baud, 8 data bits, even parity and one stop bit. Handle is set in the
// last step, so a failed open leaves it untouched and the local owner closes the port.
int SerialOpen(PortDriverState* port, const char* device) {
    if (!port || !device) return 0;
    std::snprintf(port->DeviceName, sizeof port->DeviceName, "%s", device);
    // A name that already starts with two backslashes is used as it stands; others get the device
    // prefix. For COM3 the prefixed path appears in the trace, while the platform is given plain
    // COM3.
    const bool raw = std::strncmp(device, "\\\\", 2) == 0;
    char path[160];
    std::snprintf(path, sizeof path, raw ? "%s" : "\\\\.\\%s", device);
    // The platform names ports as the system does without the device prefix.
    const char* name = std::strncmp(path, "\\\\.\\", 4) == 0 ? path + 4 : path;

    std::unique_ptr<SerialPort> p;
    const uint32_t rc = zp::openSerialPort(name, p);
    if (rc != zp::ERROR_SUCCESS) {
        LogPrint(TraceLevelProtocol, kSource, "    /* Open Serial Port %s - Error %lx", path,
                 static_cast<unsigned long>(rc));
        LogPrint(TraceLevelProtocol, kSource, " */\n");
        return 0;
    }
    LogPrint(TraceLevelProtocol, kSource, "    /* Open Serial Port %s ", path);
    LogTimeMark(TraceLevelTime);
    LogPrint(TraceLevelProtocol, kSource, " */\n");

    p->setQueues(kQueueSize, kQueueSize);
    // Starting values in the record's order; slots 0 and 2 are replaced at the first SerialWrite.
    const uint32_t timeouts[5] = {100, 100, 10000, 100, 10000};
    std::memcpy(port->Timeouts, timeouts, sizeof timeouts);
    p->setTimeouts(timeoutsOf(port));

    SerialSettings s;
    // If the current settings cannot be read, the defaults of SerialSettings form the base for the
    // fields not set below.
    if (p->getSettings(s) != zp::ERROR_SUCCESS) s = SerialSettings{};
    s.baud = 9600;
    s.dataBits = 8;
    s.parity = zp::Parity::Even;
    s.stopBits = 1;
    s.parityCheck = true;
    s.dtr = true;
    s.rts = true;
    if (p->setSettings(s) != zp::ERROR_SUCCESS) {
        traceSystemError("Set line settings", zp::ERROR_GEN_FAILURE);
        return 0;  // the port closes with p
    }

    // DTRLowTime and DSRWaitTime are in milliseconds: SerialReset sleeps for the first and divides
    // the second into polls of 100 ms.
    RegistryGetTiming(TimingQ7DTRLow, &port->DTRLowTime, 50);
    RegistryGetTiming(TimingQ7DSRRespActive, &port->DSRWaitTime, 2000);
    RegistryGetTiming(TimingPnPChar, &port->PnPCharTime, 150);
    RegistryGetTiming(TimingQ7WaitForPnPString, &port->Q7PnPWait, 1500);
    RegistryGetTiming(TimingVedaWaitForPnPString, &port->VedaPnPWait, 600);
    // Stays set until SerialReset sees DSR raised.
    port->DsrSilent = 1;
    port->Handle = p.release();
    return 1;
}

// Wipes the PnP data even if no port is open. A second close finds a null handle and returns 0.
int SerialClose(PortDriverState* port) {
    if (!port) return 0;
    std::unique_ptr<SerialPort> p(portOf(port));
    // Cleared before the port goes away: SerialWaitDSR reads Handle again after each sleep and
    // stops when it is null.
    port->Handle = nullptr;
    std::memset(port->PnPRaw, 0, sizeof port->PnPRaw);
    std::memset(port->PnPId, 0, sizeof port->PnPId);
    port->PnPRawLength = 0;
    port->PnPIdLength = 0;
    if (!p) return 0;
    p->setDtr(false);
    p->purge(zp::kPurgeRxClear | zp::kPurgeTxClear | zp::kPurgeRxAbort | zp::kPurgeTxAbort);
    // Destroys the port before the trace, so the time mark includes the closing itself.
    p.reset();
    LogPrint(TraceLevelProtocol, kSource, "    /* Close Port");
    traceElapsed();
    LogPrint(TraceLevelProtocol, kSource, " */\n");
    return 1;
}

// Collects bytes until the line falls silent, then stores them all in PnPRaw and the part between
// the markers in PnPId. Always returns 0, even if nothing arrived.
int SerialReadPnPString(PortDriverState* port, const SerialSettings* saved) {
    SerialPort* p = portOf(port);
    if (!p) return 0;
    const uint32_t c = port->PnPCharTime;
    // Goes straight to the port and leaves the record unchanged, so the next applyTimeouts puts
    // the regular values back.
    p->setTimeouts({c, c, c, port->Timeouts[3], port->Timeouts[4]});

    uint8_t raw[kPnPMax + 1] = {};
    std::size_t n = 0;
    while (n < kPnPMax) {
        std::size_t got = 0;
        // Reading single bytes lets PnPCharTime act on each one; the first time-out or read error
        // ends the string without being reported.
        if (!readBytes(p, raw + n, 1, &got) || got == 0) break;
        ++n;
    }
    raw[n] = 0;

    std::size_t begin = 0;
    std::size_t end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        // Each marker is accepted in two forms that differ by 0x20: '(' is 0x28 or 0x08, ')' is
        // 0x29 or 0x09. The last one found counts. For x(ABC) begin is 1 and end is 5, which makes
        // an ID of five characters, brackets included.
        if (raw[i] == '(' || raw[i] == 0x08) begin = i;
        if (raw[i] == ')' || raw[i] == 0x09) end = i;
    }
    // An end marker before the begin marker: the string runs to the last byte received.
    if (end < begin) end = n > 0 ? n - 1 : 0;
    const std::size_t idLength = end - begin + 1;  // at most 255: bounded by what came
    std::memset(port->PnPId, 0, sizeof port->PnPId);
    std::memcpy(port->PnPId, raw + begin, idLength);
    port->PnPIdLength = static_cast<uint16_t>(idLength);
    std::memcpy(port->PnPRaw, raw, n);
    port->PnPRawLength = static_cast<int16_t>(n);

    // Gives 0 beyond the ID, so the trace below can name three positions even for a shorter
    // string.
    const auto at = [&](std::size_t i) -> unsigned {
        return i < idLength ? static_cast<uint8_t>(port->PnPId[i]) : 0u;
    };
    LogPrint(TraceLevelProtocol, kSource, " [PnP String: %c 0x%02X 0x%02X %s]",
             at(0) >= 0x20 && at(0) < 0x7F ? static_cast<char>(at(0)) : '.', at(1), at(2),
             idLength > 3 ? port->PnPId + 3 : "");
    traceElapsed();
    // The PnP speed ends here: the caller's line settings return before anything else is sent.
    if (saved) p->setSettings(*saved);
    return 0;
}

// Restarts the reader through the modem lines and reads the PnP string it then sends. The line
// runs at 1200 baud, 7 bits, no parity meanwhile, and SerialReadPnPString restores the saved
// settings.
int SerialReset(PortDriverState* port, int protocolType) {
    SerialPort* p = portOf(port);
    LogPrint(TraceLevelProtocol, kSource, "    /* Hardware Reset");
    if (!p) {
        LogPrint(TraceLevelProtocol, kSource, " - ERR_PORT */\n");
        return IS_INTERNAL;
    }
    SerialSettings saved;
    if (p->getSettings(saved) != zp::ERROR_SUCCESS) {
        LogPrint(TraceLevelProtocol, kSource, " - ERR_GETSTATE */\n");
        return IS_INTERNAL;
    }
    // A copy, so fields not named below keep their present values.
    SerialSettings pnp = saved;
    pnp.baud = 1200;
    pnp.dataBits = 7;
    pnp.parity = zp::Parity::None;
    pnp.stopBits = 1;
    auto failed = [&](const char* what) {
        LogPrint(TraceLevelProtocol, kSource, " - ERR_%s */\n", what);
        return IS_INTERNAL;
    };
    if (p->setSettings(pnp) != zp::ERROR_SUCCESS) return failed("SETSTATE");
    // Bytes from before the reset must go, or they would be read as the start of the PnP string.
    if (p->purge(zp::kPurgeRxClear | zp::kPurgeRxAbort) != zp::ERROR_SUCCESS) {
        return failed("PURGE");
    }
    uint32_t modem = 0;
    switch (protocolType) {
        case PROTOCOL_BLOCK: {
            if (p->setDtr(false) != zp::ERROR_SUCCESS) return failed("DTR");
            sleepMs(port->DTRLowTime);
            p->modemStatus(modem);
            if (p->setDtr(true) != zp::ERROR_SUCCESS) return failed("DTR");
            // A reader that never raises DSR is no error: it stays DSR-silent.
            const uint32_t polls = port->DSRWaitTime / 100 + 2;
            for (uint32_t i = 0; i < polls; ++i) {
                sleepMs(100);
                if (p->modemStatus(modem) == zp::ERROR_SUCCESS && (modem & zp::kModemDsr)) {
                    port->DsrSilent = 0;
                    break;
                }
            }
            break;
        }
        case PROTOCOL_NATIVE:
            // The native sequence has fixed times: RTS low with DTR high for 100 ms, DTR low for
            // 200 ms, then both high and another 200 ms, half a second in all.
            if (p->setRts(false) != zp::ERROR_SUCCESS || p->setDtr(true) != zp::ERROR_SUCCESS) {
                return failed("RTS");
            }
            sleepMs(100);
            p->modemStatus(modem);
            if (p->setDtr(false) != zp::ERROR_SUCCESS) return failed("DTR");
            sleepMs(200);
            if (p->setRts(true) != zp::ERROR_SUCCESS || p->setDtr(true) != zp::ERROR_SUCCESS) {
                return failed("RTS");
            }
            sleepMs(200);
            break;
        default:
            LogPrint(TraceLevelProtocol, kSource, " - ERR_PROTOCOL */\n");
            return IS_PROTOCOL;
    }
    SerialReadPnPString(port, &saved);
    // Leftovers of the PnP string would otherwise be read as the beginning of a frame.
    p->purge(zp::kPurgeRxClear | zp::kPurgeRxAbort);
    LogPrint(TraceLevelProtocol, kSource, " - OK */\n");
    return 0;
}

// Sets speed and frame format for the following exchange. The present settings are read first so
// that fields without a parameter survive.
int SerialSetParameter(PortDriverState* port, uint32_t cwt, uint32_t baudIndex, uint32_t dataBits,
                       uint32_t parity, uint32_t stopBits, uint32_t useCrc) {
    // Stored even if the call fails later; it reaches the line with the next SerialWrite.
    port->CWT = cwt;
    SerialPort* p = portOf(port);
    SerialSettings s;
    if (!p || p->getSettings(s) != zp::ERROR_SUCCESS) return IS_INTERNAL;
    // Just the low byte counts: 0x0103 selects index 3, 38400 baud.
    const uint32_t baud = SerialBaudOfIndex(baudIndex & 0xFF);
    if (baud == 0 || dataBits < 5 || dataBits > 8) {
        LogPrint(TraceLevelProtocol, kSource, "    /* SetParameter %s: index %u - ERR_PARAM */\n",
                 port->DeviceName, baudIndex);
        return IS_INVALID;
    }
    const char letter = parity == 1 ? 'E' : parity == 2 ? 'O' : 'N';
    s.parity = parity == 1 ? zp::Parity::Even : parity == 2 ? zp::Parity::Odd : zp::Parity::None;
    s.baud = baud;
    s.dataBits = static_cast<uint8_t>(dataBits);
    // Other values leave the present number of stop bits as it is.
    if (stopBits == 1 || stopBits == 2) s.stopBits = static_cast<uint8_t>(stopBits);
    LogPrint(TraceLevelProtocol, kSource, "    /* SetParameter %s:%i,%c,%d,%d (CWT=%i)*/\n",
             port->DeviceName, static_cast<int>(baud), letter, static_cast<int>(dataBits),
             static_cast<int>(s.stopBits), static_cast<int>(cwt));
    const uint32_t rc = p->setSettings(s);
    if (rc != zp::ERROR_SUCCESS) {
        traceSystemError("SetParameter", rc);
        return IS_INTERNAL;
    }
    // Changed only after the port has accepted the settings, since SerialRead derives the length
    // of the check field from it.
    port->UseCRC = useCrc;
    return 0;
}

// Sends one frame and prepares the wait for its answer: timeoutMs covers the header that
// SerialRead fetches first, CWT the gaps between characters.
int SerialWrite(PortDriverState* port, uint32_t length, const uint8_t* bytes, uint32_t timeoutMs) {
    SerialPort* p = portOf(port);
    const std::size_t hideFrom = port->TraceSecretFirst;
    const std::size_t hideCount = port->TraceSecretCount;
    // The secret range holds for one frame. It is cleared before the first return, so even a
    // failed write cannot leave it to mask the wrong bytes of the next frame.
    port->TraceSecretFirst = port->TraceSecretCount = 0;
    if (!p || (!bytes && length)) return IS_INTERNAL;
    // Stale bytes must not be taken for the answer.
    p->purge(zp::kPurgeRxClear);
    std::size_t written = 0;
    const uint32_t rc = p->write(std::span(bytes, length), written);
    // Traced before the result is examined, so a frame that failed to go out is in the log too.
    traceFrame("    > ", TraceHexStyle::SpaceAfter, bytes, length, hideFrom, hideCount);
    port->Timeouts[0] = port->CWT;
    port->Timeouts[2] = timeoutMs;
    applyTimeouts(port);
    if (rc != zp::ERROR_SUCCESS) {
        traceSystemError("Write", rc);
        return IS_INTERNAL;
    }
    // A write that succeeded but sent fewer bytes than asked counts as a time-out.
    return written == length ? 0 : IS_TIMEOUT;
}

// Reads a frame in two steps, header then body, because the header tells the body's length. The
// result is the length of the body with its check bytes but without the header.
int SerialRead(PortDriverState* port, int protocolType, uint8_t* buffer, uint32_t size) {
    SerialPort* p = portOf(port);
    if (!p || !buffer) return IS_INTERNAL;
    const bool crc = port->UseCRC != 0;
    std::size_t header;
    if (protocolType == PROTOCOL_BLOCK) {
        // The smallest block has three header bytes and a check field of one byte, or two with
        // CRC.
        if (size < (crc ? 5u : 4u)) return IS_OVERFLOW;
        header = 3;
    } else if (protocolType == PROTOCOL_NATIVE) {
        if (size < 3) return IS_OVERFLOW;
        header = 2;
    } else {
        return IS_INTERNAL;
    }
    std::size_t got = 0;
    if (!readBytes(p, buffer, header, &got)) return IS_CHECKSUM;
    if (got < header) return IS_TIMEOUT;
    if (header == 3) {
        LogPrint(TraceLevelRaw, kSource, "    < %02x %02x %02x", buffer[0], buffer[1], buffer[2]);
    } else {
        LogPrint(TraceLevelRaw, kSource, "    < %02x %02x", buffer[0], buffer[1]);
    }
    traceElapsed();
    LogPrint(TraceLevelRaw, kSource, "\n");
    std::size_t body;
    if (header == 3) {
        // The third header byte is the data length: 5 gives a body of 6 bytes, or 7 with CRC.
        body = buffer[2] + (crc ? 2u : 1u);
    } else {
        // The upper bit of the first byte extends the length by 256 and the other seven must be
        // zero. A header 80 04 gives 4 + 256 + 1 = 261 bytes, the last being the check byte.
        if (buffer[0] & 0x7F) return IS_PROTOCOL;
        body = buffer[1] + ((buffer[0] & 0x80) ? 256u : 0u) + 1u;
    }
    // The answer has begun, so from here on the character time replaces the long wait set by
    // SerialWrite.
    port->Timeouts[0] = port->CWT;
    port->Timeouts[2] = port->CWT;
    applyTimeouts(port);

    CheckValue check{crc ? 1u : 0u, 0};
    CheckValueStart(&check);
    for (std::size_t i = 0; i < header; ++i) CheckValueAdd(&check, buffer[i]);
    // Tested before the body is read, so the buffer cannot be overrun. The unread bytes stay in
    // the queue until the next SerialWrite purges it.
    if (header + body > size) return IS_OVERFLOW;
    if (!readBytes(p, buffer + header, body, &got)) return IS_CHECKSUM;
    if (got < body) {
        LogPrint(TraceLevelRaw, kSource, "    < Timeout");
        traceElapsed();
        LogPrint(TraceLevelRaw, kSource, "\n");
        return IS_TIMEOUT;
    }
    // The check bytes run through the calculation as well; CheckValueGood judges the final value.
    for (std::size_t i = 0; i < body; ++i) CheckValueAdd(&check, buffer[header + i]);
    traceFrame("    <", TraceHexStyle::SpaceBefore, buffer + header, body, 0,
               port->TraceSecretAnswers ? body : 0);
    // Stored before the verdict, so the value is available after IS_CHECKSUM too.
    port->EpilogueValue = check.value;
    if (!CheckValueGood(&check)) return IS_CHECKSUM;
    return static_cast<int>(body);
}

// Returns -1 if DSR is already raised at the call, 0 if it rises while waiting and -2 when the
// time is up. With seconds at 0 or below it waits without limit.
int SerialWaitDSR(PortDriverState* port, int seconds) {
    SerialPort* p = portOf(port);
    uint32_t modem = 0;
    if (!p) return IS_INTERNAL;
    if (p->modemStatus(modem) == zp::ERROR_SUCCESS && (modem & zp::kModemDsr)) return -1;
    for (int polls = 0; seconds <= 0 || polls < seconds; ++polls) {
        sleepMs(1000);
        // The port may have been closed during the sleep, so the handle is fetched again rather
        // than reused.
        p = portOf(port);
        if (!p || CTWaitForFreezeEnded(port)) return IS_INTERNAL;
        if (p->modemStatus(modem) == zp::ERROR_SUCCESS && (modem & zp::kModemDsr)) return 0;
    }
    return -2;
}

// Returns the line to 9600 baud, the speed set by SerialOpen; parity, data bits and stop bits
// stay. The settings are written only if the speed differs, and the result is 1 even without a
// port.
int SerialRestoreState(PortDriverState* port) {
    SerialPort* p = portOf(port);
    SerialSettings s;
    if (p && p->getSettings(s) == zp::ERROR_SUCCESS && s.baud != 9600) {
        s.baud = 9600;
        p->setSettings(s);
    }
    return 1;
}

// Kind 0 is always granted; kind 2 asks for a baud index of kBaudTable, where 6 and 7 are refused
// just like 2. Other kinds give 0.
int SerialGetCapability(PortDriverState*, int kind, int value) {
    if (kind == 0) return 1;
    if (kind == 2) {
        // 28800 baud is in the table but not offered.
        return value == 0 || value == 1 || value == 3 || value == 4 || value == 5 ? 1 : 0;
    }
    return 0;
}

// Filled by position, so the order must match the members of PortDriver: open, close, reset,
// parameters, write, read, DSR wait, restore, capability.
const PortDriver kComPortDriver{
    SerialOpen, SerialClose,   SerialReset,        SerialSetParameter,  SerialWrite,
    SerialRead, SerialWaitDSR, SerialRestoreState, SerialGetCapability,
};
