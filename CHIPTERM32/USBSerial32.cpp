/*
 * Drives a USB-to-serial converter through calls shaped like the Windows serial functions, turning
 * each into a control request, read or write on the device. Opening must come first: it reads the
 * version bytes and derives from them the switches in ConverterDevice that later calls consult for
 * line control, purging and reading. With QueueMode set, a read collects one frame into the
 * device's queue and hands it out in pieces; otherwise it goes straight to the driver. The stored
 * timeouts bound that collection, so they need to be set before reading.
 */
#include "USBSerial32.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "PortEnumeration.h"
#include "Settings.h"
#include "TraceLog.h"
#include "zv/platform/clock.h"
#include "zv/platform/converter_codes.h"

namespace {

namespace cv = zv::platform::converter;
namespace zp = zv::platform;
using std::chrono::milliseconds;

constexpr const char* kSource = "USBSerial32";
constexpr uint32_t kAllocatedByCreate = 0x2;
// A device that cannot be classified is opened again this often before it is taken as it is.
constexpr int kHandshakeOpens = 3;

zp::Clock& theClock() { return zp::currentClock(); }

// Whole seconds, fraction dropped, so every limit compared with this value is only accurate to
// about a second.
long nowSeconds() {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::seconds>(theClock().now().time_since_epoch())
            .count());
}

// One converter request; the answer record when the output is to be read.
bool request(ConverterDevice* d, cv::Record r, cv::Record* answer = nullptr) {
    const auto in = cv::encodeRecord(r);
    std::array<uint8_t, cv::kRecordSize> out{};
    std::size_t returned = 0;
    const uint32_t rc =
        d->SystemHandle.ioctl(cv::IOCTL_CONVERTER_CONTROL, in,
                              answer ? std::span<uint8_t>(out) : std::span<uint8_t>(), returned);
    if (rc != zp::ERROR_SUCCESS) {
        d->LastError = rc;
        return false;
    }
    if (!answer) return true;
    // An answer is the whole record: bytes 5 to 8 are read only when they came.
    if (returned != cv::kRecordSize) {
        d->LastError = zp::ERROR_GEN_FAILURE;
        return false;
    }
    answer->request = out[4];
    answer->value = static_cast<uint16_t>(out[5] | out[6] << 8);
    answer->second = static_cast<uint16_t>(out[7] | out[8] << 8);
    return true;
}

// Spreads the two 16-bit values over four version bytes, low byte first: value 0x0901 and second
// 0x0003 become 1, 9, 3, 0, which is software 1.9 build 3.
void put4(uint8_t dst[4], const cv::Record& a) {
    dst[0] = static_cast<uint8_t>(a.value);
    dst[1] = static_cast<uint8_t>(a.value >> 8);
    dst[2] = static_cast<uint8_t>(a.second);
    dst[3] = static_cast<uint8_t>(a.second >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Step 2 to 7 of the open on a device that opened: its versions, the derived switches, the
// handshake check; false when the device is to be opened again.
bool classify(ConverterDevice* d, int opens) {
    cv::Record a;
    if (request(d, {cv::kRequestVersion, cv::kVersionSoftware, 0}, &a)) put4(d->SwVersion, a);
    if (request(d, {cv::kRequestVersion, cv::kVersionHardware, 0}, &a)) put4(d->HwVersion, a);
    const uint8_t flags = d->SwVersion[3];
    const uint8_t wiring = d->HwVersion[2];
    // Holds for software 1.1 builds 0 to 3; USBEscapeCommFunction then sends the opposite code for
    // each line.
    d->InvertedLines = d->SwVersion[0] == 1 && d->SwVersion[1] == 1 && d->SwVersion[2] < 4;
    d->RtsAsDtr = (wiring & cv::kHwRtsOnDtrLine) ? 1 : 0;
    // Excluded when RtsAsDtr is set, so at most one remapping is active. USBEscapeCommFunction
    // depends on this, since applying both would turn a DTR request back into itself.
    d->DtrAsRts = !d->RtsAsDtr && (wiring & cv::kHwDtrOnRtsLine) ? 1 : 0;
    d->PurgeByRequest8 = (flags & cv::kFlagPurgeRequest8) ? 1 : 0;
    // With neither line wired there is nothing to switch, and later calls skip their line
    // requests. Such a device should show either the purge flag or the handshake queue; having
    // neither triggers the reopen.
    if (!(wiring & (cv::kHwDtrOnRtsLine | cv::kHwRtsOnDtrLine))) {
        d->NoLineControl = 1;
        if (!(flags & cv::kFlagPurgeRequest8) && !(wiring & cv::kHwHandshakeQueue)) {
            if (opens < kHandshakeOpens) {
                LogPrint(TraceLevelRaw, kSource,
                         "\t\twarning: inconsistant handshake queue behaviour!\n");
                return false;
            }
            LogPrint(TraceLevelRaw, kSource,
                     "\t\twarning: inconsistant handshake queue behaviour remains 3 times!!!!!\n");
        }
    }
    // A complete answer to the probe selects queued reading; a refused or short one leaves reads
    // going directly to the driver.
    if (request(d, {cv::kRequestDriverCommand, cv::kDriverCommandProbe, 0}, &a)) {
        if (!(flags & cv::kFlagPermanentRead)) {
            uint32_t noManualReset = 0;
            // Draining by hand is the default: a missing or zero Param2 gives 1, and only a
            // readable nonzero value turns it off.
            d->ManualQueueReset =
                RegistryGetUSBParam(2, &noManualReset) == 1 && noManualReset != 0 ? 0 : 1;
        } else {
            // The driver keeps reading for the frame queue unless Param0 disables queued
            // reading.
            uint32_t disable = 0;
            const bool disabled = RegistryGetUSBParam(0, &disable) == 1 && disable != 0;
            request(d, {cv::kRequestDriverCommand, cv::kDriverCommandPermanentRead,
                        static_cast<uint16_t>(disabled ? 0 : 1)});
        }
        d->QueueMode = 1;
    }
    uint32_t param1 = 0;
    // An unreadable Param1 keeps the value the device was constructed with.
    if (RegistryGetUSBParam(1, &param1) == 1) d->ChecksumEndAllowed = param1 == 0 ? 1 : 0;
    return true;
}

// The byte count is stored even when the read fails, so callers must look at the result as well.
bool systemRead(ConverterDevice* d, uint8_t* buffer, uint32_t length, uint32_t* got) {
    std::size_t n = 0;
    const uint32_t rc = d->SystemHandle.read(std::span(buffer, length), n);
    *got = static_cast<uint32_t>(n);
    if (rc != zp::ERROR_SUCCESS) {
        d->LastError = rc;
        return false;
    }
    return true;
}

// Resets only the collection state. The frame layout (HeaderLength, LengthOffset, LengthAddend)
// stays, because the next collection still needs it.
void clearQueue(ConverterDevice* d) {
    d->DetectState = USBRSt_WaitingToStart;
    d->Received = d->ReadPos = d->Expected = 0;
    std::memset(d->QueueData, 0, sizeof d->QueueData);
}

}  // namespace

ConverterHandle InvalidConverterHandle() { return reinterpret_cast<ConverterHandle>(-1); }

// Null and the invalid handle both map to no device, so callers need a single null check.
ConverterDevice* USBDeviceOf(ConverterHandle handle) {
    if (!handle || handle == InvalidConverterHandle()) return nullptr;
    return static_cast<ConverterDevice*>(handle);
}

// On success the caller owns the device and must give it back through USBCloseHandle. The
// parameters after the path are ignored.
ConverterHandle USBCreateFile(const char* path, uint32_t, uint32_t, void*, uint32_t, uint32_t,
                              void*) {
    if (!path) return InvalidConverterHandle();
    for (int opens = 1; opens <= kHandshakeOpens; ++opens) {
        // A new object for each attempt keeps switches derived in a rejected attempt from leaking
        // into the next one.
        auto d = std::make_unique<ConverterDevice>();
        if (zp::Device::open(path, d->SystemHandle) != zp::ERROR_SUCCESS) {
            return InvalidConverterHandle();
        }
        d->Allocated = kAllocatedByCreate;
        if (classify(d.get(), opens)) return d.release();
        d->SystemHandle.close();
        LogPrint(TraceLevelRaw, kSource, "\t\twarning: trying reopen for max security\n");
    }
    return InvalidConverterHandle();
}

int USBCloseHandle(ConverterHandle handle) {
    ConverterDevice* d = USBDeviceOf(handle);
    if (!d) return 1;
    d->SystemHandle.close();
    // Only a device allocated by USBCreateFile is deleted; any other is closed and its memory left
    // to its owner. A handle without a device also counts as closed.
    if (d->Allocated & kAllocatedByCreate) delete d;
    return 1;
}

// A null buffer is accepted only with length zero. The written count is reported on failure too,
// so a partial write can be seen.
int USBWriteFile(ConverterDevice* d, const uint8_t* bytes, uint32_t length, uint32_t* written,
                 void*) {
    if (written) *written = 0;
    if (!d || (!bytes && length)) return 0;
    std::size_t n = 0;
    const uint32_t rc = d->SystemHandle.write(std::span(bytes, length), n);
    if (written) *written = static_cast<uint32_t>(n);
    if (rc != zp::ERROR_SUCCESS) {
        d->LastError = rc;
        return 0;
    }
    return 1;
}

int USBReadFile(ConverterDevice* d, uint8_t* buffer, uint32_t length, uint32_t* read, void*) {
    if (read) *read = 0;
    if (!d || !buffer || !read) return 0;
    if (!d->QueueMode) return systemRead(d, buffer, length, read) ? 1 : 0;
    // Collection starts only when the queue is empty and blocks until a frame is complete or a
    // limit expires. Its result is not needed: whatever arrived is handed out, and an empty queue
    // becomes ERROR_GEN_FAILURE below.
    if (d->Received == 0) USBPacketAutoDetection(d);
    if (USBQueueRead(d, buffer, length, read)) return 1;
    d->LastError = zp::ERROR_GEN_FAILURE;
    return 0;
}

// Hands out the frame in order. With 10 bytes queued, a read of 4 leaves ReadPos at 4; a following
// read of 8 gets the remaining 6 and sets Received to 0. Once drained it returns 0.
int USBQueueRead(ConverterDevice* d, uint8_t* buffer, uint32_t length, uint32_t* read) {
    *read = 0;
    if (d->ReadPos >= d->Received) return 0;
    const uint32_t n = d->Received - d->ReadPos;
    uint32_t take = length;
    if (n <= length) {
        take = n;
        d->Received = 0;  // the next read collects a new frame
    }
    std::memcpy(buffer, d->QueueData + d->ReadPos, take);
    *read = take;
    d->ReadPos += take;
    return 1;
}

// Seconds to wait for a number of bytes, rounded up and at least 1. For 8 bytes with stored values
// 100 and 1500, 8 * 100 + 1500 = 2300 ms gives 3 seconds. The 64-bit arithmetic keeps a large
// product from wrapping.
uint32_t USBWaitLimit(const ConverterDevice* d, uint32_t bytes) {
    const uint64_t ms = static_cast<uint64_t>(bytes) * d->StoredTimeouts[0] + d->StoredTimeouts[2];
    const uint64_t seconds = (ms + 999) / 1000;
    return seconds < 1 ? 1 : static_cast<uint32_t>(std::min<uint64_t>(seconds, UINT32_MAX));
}

int USBPacketChecksumOk(const ConverterDevice* d) {
    // The zero test matters even when LengthAddend is 0, because Received - 1 would wrap.
    if (d->Received < d->LengthAddend || d->Received == 0) return 0;
    return XorOfBytes(d->QueueData, d->Received - 1) == d->QueueData[d->Received - 1] ? 1 : 0;
}

// Hidden bytes print as stars, so the log still shows how many there were but not their values.
void USBLogPacket(const uint8_t* bytes, uint32_t count, const char* label, bool hidden) {
    std::string line = "\r\n\t\t";
    line += label ? label : "";
    line += ":";
    char text[8];
    for (uint32_t i = 0; i < count; ++i) {
        if (i % 8 == 0) line += "\r\n\t\t";
        if (hidden) {
            line += "** ";
        } else {
            std::snprintf(text, sizeof text, "%02x ", bytes[i]);
            line += text;
        }
    }
    // The line is passed as an argument, not as the format, so a percent sign in the label is
    // printed as it is.
    LogPrint(TraceLevelRaw, kSource, "%s", line.c_str());
}

// Returns 1 on every exit, including time-outs and read errors; the caller learns from Received
// what was collected. States run from waiting to reading to ended, and an ended pass still gets
// the completeness checks before the switch returns.
int USBPacketAutoDetection(ConverterDevice* d) {
    const long t0 = nowSeconds();
    clearQueue(d);
    d->WaitLimit = USBWaitLimit(d, 8);
    LogPrint(TraceLevelRaw, kSource, "\n\t\tmax wait timeout = %ld\n",
             static_cast<long>(d->WaitLimit));
    long activity = t0;
    long idle = t0;
    for (;;) {
        const long now = nowSeconds();
        if (now - t0 >= static_cast<long>(d->WaitLimit)) {
            LogPrint(TraceLevelRaw, kSource, "\nTimeout\n");
            d->DetectState = USBRSt_Ended;
        }
        // Runs once enough bytes for the header are in. With LengthAddend 4, a length byte of 5
        // makes the expected total 9. Expected stays 0 until then, meaning the length is not
        // known.
        if (d->Received >= d->HeaderLength && d->HeaderLength > 0 && d->Expected == 0) {
            d->Expected = d->QueueData[d->LengthOffset] + d->LengthAddend;
            // The top bit of the first byte adds 256: first byte 0x80, length byte 0x10 and addend
            // 4 give 276. If any lower bit is set, the length is discarded, and only the checksum,
            // a pause, a read error, a full queue or the time limit ends the frame.
            if (d->NativeHighBit) {
                if (d->QueueData[0] & 0x80) {
                    d->Expected += 256;
                    LogPrint(TraceLevelRaw, kSource,
                             "\t\t\t// log (> 256 byte) packet expected \r\n");
                }
                if (d->QueueData[0] & 0x7F) d->Expected = 0;
            }
            LogPrint(TraceLevelRaw, kSource, "\t\texpecting %ld bytes\n",
                     static_cast<long>(d->Expected));
            // The new limit still counts from t0, not from this moment, so it covers the header as
            // well.
            d->WaitLimit = USBWaitLimit(d, d->Expected);
        }
        if (d->Expected != 0 && d->Received >= d->Expected) {
            LogPrint(TraceLevelRaw, kSource, "\t\tenough data\n");
            return 1;
        }
        // Lets a frame end without a usable length, as soon as the last byte received equals the
        // XOR of those before it.
        if (d->ChecksumEnd && USBPacketChecksumOk(d)) {
            LogPrint(TraceLevelRaw, kSource,
                     "\t\tUSBPacketAutoDetection: any valid packet detected\r\n");
            return 1;
        }
        switch (d->DetectState) {
            case USBRSt_WaitingToStart:
                LogPrint(TraceLevelRaw, kSource, "\t\tUSBRSt_WaitingToStart: ");
                d->DetectState = USBRSt_Reading;
                activity = idle = nowSeconds();
                break;
            case USBRSt_Reading: {
                // The queue is never read past: a frame that does not fit ends the
                // collection as a time-out does, with what fits.
                const uint32_t room = kConverterQueueSize - d->Received;
                if (room == 0) {
                    LogPrint(TraceLevelRaw, kSource, "\nqueue full\n");
                    d->DetectState = USBRSt_Ended;
                    break;
                }
                const auto before = theClock().now();
                uint32_t got = 0;
                if (!systemRead(d, d->QueueData + d->Received, std::min<uint32_t>(8, room), &got)) {
                    const long after = nowSeconds() - t0;
                    if (const char* text = zp::winErrorText(d->LastError)) {
                        LogPrint(TraceLevelRaw, kSource, "Error %lx %s (after %ld sec)\n",
                                 static_cast<unsigned long>(d->LastError), text, after);
                    } else {
                        LogPrint(TraceLevelRaw, kSource, "Error %lx (after %ld sec)\n",
                                 static_cast<unsigned long>(d->LastError), after);
                    }
                    // An aborted read is tried again, with the overall limit still bounding the
                    // loop; other errors end the collection.
                    if (d->LastError != zp::ERROR_OPERATION_ABORTED) d->DetectState = USBRSt_Ended;
                } else if (got > 0) {
                    LogPrint(TraceLevelRaw, kSource, "\t\tRead %ld bytes ", static_cast<long>(got));
                    USBLogPacket(d->QueueData + d->Received, got, "Read", d->HideReadBytes != 0);
                    LogPrint(TraceLevelRaw, kSource, "\n");
                    activity = nowSeconds();
                    d->Received += got;
                } else {
                    const long now2 = nowSeconds();
                    // The pause limit applies only after the first byte. The comparison is strict,
                    // so a limit of 1 ends the frame when the seconds differ by 2.
                    if (d->Received != 0 &&
                        now2 - activity > static_cast<long>(USBWaitLimit(d, 8))) {
                        LogPrint(TraceLevelRaw, kSource, "timeout within the packet occured!\n");
                        d->DetectState = USBRSt_Ended;
                    }
                    // Prints at most one progress dot per clock second, however often the loop
                    // polls.
                    if (now2 != idle) {
                        LogPrint(TraceLevelRaw, kSource, ".");
                        idle = now2;
                    }
                }
                // A device that answers an empty read at once must not spin on a clock that
                // only moves when someone waits.
                if (got == 0 && theClock().now() - before < milliseconds(10)) {
                    theClock().sleepFor(milliseconds(10));
                }
                break;
            }
            default:
                return 1;
        }
    }
}

// Remaps the line first to match the wiring, then picks the plain or inverted code, so the
// inversion applies to the line actually driven.
int USBEscapeCommFunction(ConverterDevice* d, int function) {
    if (!d) return 0;
    if (d->DtrAsRts) {
        if (function == SETDTR) function = SETRTS;
        if (function == CLRDTR) function = CLRRTS;
    }
    if (d->RtsAsDtr) {
        if (function == SETRTS) function = SETDTR;
        if (function == CLRRTS) function = CLRDTR;
    }
    struct LineValue {
        int function;
        uint8_t plain;
        uint8_t inverted;
    };
    static constexpr LineValue kValues[] = {
        {SETRTS, cv::kLineRtsOn, cv::kLineRtsOff},
        {CLRRTS, cv::kLineRtsOff, cv::kLineRtsOn},
        {SETDTR, cv::kLineDtrOn, cv::kLineDtrOff},
        {CLRDTR, cv::kLineDtrOff, cv::kLineDtrOn},
    };
    // Zero marks a function not in the table, so every line code has to be nonzero.
    uint8_t value = 0;
    for (const LineValue& v : kValues) {
        if (v.function == function) value = d->InvertedLines ? v.inverted : v.plain;
    }
    // Tested before the value, so without line control any function reports success and nothing is
    // sent.
    if (d->NoLineControl) return 1;
    if (value == 0) return 0;
    return request(d, {cv::kRequestModemControl, value, 0}) ? 1 : 0;
}

// Unlike the line switching above, this fails without line control, as there is no state to
// report.
int USBGetCommModemStatus(ConverterDevice* d, uint32_t* status) {
    if (status) *status = 0;
    if (!d || !status || d->NoLineControl) return 0;
    cv::Record a;
    if (!request(d, {cv::kRequestModemStatus, 0, 0}, &a)) return 0;
    const uint8_t lines = static_cast<uint8_t>(a.value);
    if (lines & cv::kModemCtsOn) *status |= MS_CTS_ON;
    // The DSR bit has reverse sense: set means off. An answer with no bits set therefore reports
    // DSR on and CTS off.
    if (!(lines & cv::kModemDsrOff)) *status |= MS_DSR_ON;
    return 1;
}

// The result reflects only the converter's own purge request. The driver purge and the local queue
// are handled regardless, so 0 can also mean that no such request applied to this device.
int USBPurgeComm(ConverterDevice* d, uint32_t flags) {
    if (!d) return 0;
    uint8_t mask[4];
    putLe32(mask, flags);
    std::size_t returned = 0;
    d->SystemHandle.ioctl(cv::IOCTL_SERIAL_PURGE, mask, {}, returned);
    if (d->QueueMode) clearQueue(d);
    bool sent = false;
    bool ok = false;
    if (d->NoLineControl) {
        if (d->PurgeByRequest8) {
            sent = true;
            ok = request(d, {cv::kRequestPurgeOld, 2, 0});
        }
    } else if (d->SwVersion[1] <= 6) {
        sent = true;
        ok = request(d, {cv::kRequestPurgeOld, 2, 0});
    } else {
        sent = true;
        // The low four flag bits travel in the high byte: flags 0x0C are sent as 0x0C00.
        ok = request(d, {cv::kRequestModemControl, static_cast<uint16_t>((flags & 0x0F) << 8), 0});
    }
    // Reads and discards until two reads in a row bring nothing, so one empty read between late
    // bytes does not stop the drain. A failed read counts as empty, which ends the loop on a dead
    // device.
    if (d->ManualQueueReset) {
        uint8_t scratch[8];
        int emptyInARow = 0;
        while (emptyInARow < 2) {
            uint32_t got = 0;
            emptyInARow =
                systemRead(d, scratch, sizeof scratch, &got) && got > 0 ? 0 : emptyInARow + 1;
        }
    }
    return sent && ok ? 1 : 0;
}

int USBSetCommState(ConverterDevice* d, const CommState* state) {
    if (!d || !state) return 0;
    // Stored before anything is sent, so USBGetCommState returns these settings even when the
    // request fails or is skipped.
    d->LineSettings = *state;
    uint8_t low = 0;
    if (state->Parity == NOPARITY) low |= cv::kParityNone;
    if (state->Parity == ODDPARITY) low |= cv::kParityOdd;
    if (state->Parity == EVENPARITY) low |= cv::kParityEven;
    // One and a half stop bits are sent as two. The baud code goes into the high byte, parity and
    // stop bits into the low one.
    low |= state->StopBits == ONE5STOPBITS || state->StopBits == TWOSTOPBITS ? cv::kStopTwo
                                                                             : cv::kStopOne;
    const uint16_t value = static_cast<uint16_t>(cv::baudCode(state->BaudRate) << 8 | low);
    if (d->NoLineControl) return 1;
    return request(d, {cv::kRequestSetLine, value, 0}) ? 1 : 0;
}

int USBGetCommState(ConverterDevice* d, CommState* state) {
    if (!d) return 0;
    // The length is filled in even when no output is given, although that call returns 0.
    if (d->LineSettings.DCBlength == 0) d->LineSettings.DCBlength = kCommStateLength;
    if (!state) return 0;
    *state = d->LineSettings;
    return 1;
}

int USBSetCommTimeouts(ConverterDevice* d, const uint32_t timeouts[5]) {
    if (!d || !timeouts) return 0;
    // This copy feeds USBWaitLimit, so it takes effect even if the driver refuses the record sent
    // below.
    std::memcpy(d->StoredTimeouts, timeouts, sizeof d->StoredTimeouts);
    uint8_t record[cv::kSerialTimeoutsSize];
    for (int i = 0; i < 5; ++i) putLe32(record + 4 * i, timeouts[i]);
    std::size_t returned = 0;
    d->SystemHandle.ioctl(cv::IOCTL_SERIAL_SET_TIMEOUTS, record, {}, returned);
    return 1;
}

// Software 1, 9, 3, 0 and hardware 2, 0, 0x10, 0 give "USB: SW 1.9 Build 3 (00); HW 2.0-10-00".
// Text too long for the buffer is cut and still terminated; a null or zero-sized buffer is
// returned untouched.
const char* USBVersionText(const ConverterDevice* d, char* buffer, std::size_t size) {
    if (!buffer || size == 0) return buffer;
    const uint8_t* sw = d->SwVersion;
    const uint8_t* hw = d->HwVersion;
    std::string text;
    char part[64];
    std::snprintf(part, sizeof part, "USB: SW %d.%d Build %d (%02x)", sw[0], sw[1], sw[2], sw[3]);
    text = part;
    if (sw[3] & cv::kFlagComma) text += ", ";
    if (sw[3] & (cv::kFlagQ7 | cv::kFlagVeda | cv::kFlagDyad)) {
        text += "; ";
        if (sw[3] & cv::kFlagQ7) text += " Q7";
        if (sw[3] & cv::kFlagVeda) text += " Veda";
        if (sw[3] & cv::kFlagDyad) text += "DYAD";
        text += " specific";
    }
    std::snprintf(part, sizeof part, "; HW %d.%d-%02x-%02x", hw[0], hw[1], hw[2], hw[3]);
    text += part;
    std::snprintf(buffer, size, "%s", text.c_str());
    return buffer;
}
