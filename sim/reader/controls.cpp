/*
 * Turns options and tables into control-code handlers and registers them on a simulated reader.
 * The two installers are the entry points; the reader runs the handlers later, when a request
 * arrives under a registered code. Feature lists, driver info and the class descriptor are built
 * once at installation and replayed unchanged, while the reader-direct handler searches its table
 * and the power handler acts on the reader at request time.
 */
#include "zv/sim/controls.h"

#include <algorithm>

namespace zv::sim {

namespace {

// The shift picks the byte for position i: 0x00223004 goes out as 00 22 30 04 big-endian and as 04
// 30 22 00 little-endian.
void putCode(Bytes& out, uint32_t code, ByteOrder order) {
    for (int i = 0; i < 4; ++i) {
        const int shift = order == ByteOrder::BigEndian ? 24 - 8 * i : 8 * i;
        out.push_back(static_cast<uint8_t>(code >> shift));
    }
}

void putLe16(Bytes& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void putLe32(Bytes& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The handler owns the bytes and can answer repeatedly. A short output buffer gets an error
// instead of a truncated answer; one of exactly the answer's size is enough.
ControlHandler fixedAnswer(Bytes answer) {
    return [answer = std::move(answer)](const ControlRequest& req) {
        if (req.outputSize < answer.size()) return Reply::error(Status::InsufficientBuffer);
        return Reply::ok(answer);
    };
}

}  // namespace

Bytes featureList(std::span<const Feature> features, ByteOrder order) {
    Bytes out;
    for (const Feature& f : features) {
        out.push_back(f.tag);
        out.push_back(4);
        putCode(out, f.code, order);
    }
    return out;
}

std::vector<Feature> ccidFeatures(const CcidFeatureOptions& o) {
    std::vector<Feature> f;
    const bool keys = !o.noKeypress;
    if (o.pinVerify) {
        f.push_back({kFeatureVerifyPinDirect, kCodeVerifyPinDirect});
        if (keys) {
            f.push_back({kFeatureVerifyPinStart, kCodeVerifyPinStart});
            f.push_back({kFeatureVerifyPinFinish, kCodeVerifyPinFinish});
        }
    }
    if (o.pinModify) {
        f.push_back({kFeatureModifyPinDirect, kCodeModifyPinDirect});
        if (keys) {
            f.push_back({kFeatureModifyPinStart, kCodeModifyPinStart});
            f.push_back({kFeatureModifyPinFinish, kCodeModifyPinFinish});
        }
    }
    // These records need at least one PIN feature, and noKeypress drops the three together. Both
    // PIN options without restrictions give ten records, 60 bytes; the default options leave only
    // tag 8.
    if ((o.pinVerify || o.pinModify) && keys) {
        f.push_back({kFeatureGetKeyPressed, kCodeGetKeyPressed});
        if (!o.noAbortFeature) f.push_back({kFeatureAbort, kCodeAbort});
        f.push_back({kFeatureIfdPinProperties, kCodeIfdPinProperties});
    }
    f.push_back({kFeatureMktReaderDirect, kCodeMktReaderDirect});
    return f;
}

std::vector<Feature> serialDriverFeatures() {
    return {{kFeatureMktReaderDirect, kIoctlZorvaSpecific}};
}

ControlHandler featureListHandler(std::vector<Feature> features, ByteOrder order) {
    return fixedAnswer(featureList(features, order));
}

ControlHandler ccidDriverInfoHandler() {
    return fixedAnswer(Bytes{0x0C, 0x00, 0xDB, 0x07, 'C', 'C', 'I', 'D'});
}

// bLength is a literal, so a change to the fields must keep the total at 54 bytes and pinSupport
// at offset 52. Multi-byte fields go out least significant byte first, as in USB descriptors
// generally.
Bytes ccidClassDescriptor(uint8_t pinSupport) {
    Bytes d;
    d.push_back(54);         // bLength
    d.push_back(0x21);       // bDescriptorType: CCID functional
    putLe16(d, 0x0110);      // bcdCCID
    d.push_back(0);          // bMaxSlotIndex
    d.push_back(0x07);       // bVoltageSupport: 5 V, 3 V, 1.8 V
    putLe32(d, 0x03);        // dwProtocols: T=0, T=1
    putLe32(d, 4000);        // dwDefaultClock, kHz
    putLe32(d, 12000);       // dwMaximumClock
    d.push_back(0);          // bNumClockSupported
    // 4 MHz over the default 372 clocks per bit gives 10752; the maximum below is 32 times that
    // rate.
    putLe32(d, 10752);       // dwDataRate, bps
    putLe32(d, 344086);      // dwMaxDataRate
    d.push_back(0);          // bNumDataRatesSupported
    putLe32(d, 254);         // dwMaxIFSD
    putLe32(d, 0);           // dwSynchProtocols
    putLe32(d, 0);           // dwMechanical
    putLe32(d, 0x000404BA);  // dwFeatures: automatic parameters, clock, baud, PPS; TPDU level
    putLe32(d, 271);         // dwMaxCCIDMessageLength
    d.push_back(0xFF);       // bClassGetResponse
    d.push_back(0xFF);       // bClassEnvelope
    putLe16(d, 0);           // wLcdLayout
    d.push_back(pinSupport);
    d.push_back(1);  // bMaxCCIDBusySlots
    return d;
}

ControlHandler ccidClassDescriptorHandler(uint8_t pinSupport) {
    return fixedAnswer(ccidClassDescriptor(pinSupport));
}

ControlHandler readerDirectHandler(std::vector<DirectAnswer> table) {
    return [table = std::move(table)](const ControlRequest& req) {
        Bytes answer = statusWord(0x6D00);
        // The first matching row wins, so a longer command must stand before a shorter one that
        // begins it: behind a row 20 12, a row 20 12 01 is never reached. A row with an empty
        // command matches any request.
        for (const DirectAnswer& row : table) {
            if (row.command.size() <= req.input.size() &&
                std::equal(row.command.begin(), row.command.end(), req.input.begin())) {
                answer = row.answer;
                break;
            }
        }
        if (req.outputSize < answer.size()) return Reply::error(Status::InsufficientBuffer);
        return Reply::ok(std::move(answer));
    };
}

// The handler keeps a reference, so the reader must outlive it and stay at the same address.
ControlHandler smartcardPowerHandler(SimReader& reader) {
    return [&reader](const ControlRequest& req) {
        if (req.input.size() != 4) return Reply::error(Status::NotSupported);
        // The top byte is widened before its shift because a uint8_t promotes to signed int. The
        // bytes 01 00 00 00 give mode 1.
        const uint32_t mode = req.input[0] | req.input[1] << 8 | req.input[2] << 16 |
                              static_cast<uint32_t>(req.input[3]) << 24;
        PowerAction action;
        switch (mode) {
            case 0:
                action = PowerAction::Down;
                break;
            case 1:
                // A cold reset: power goes away first.
                reader.power(PowerAction::Down);
                action = PowerAction::Up;
                break;
            case 2:
                action = PowerAction::Reset;
                break;
            default:
                return Reply::error(Status::NotSupported);
        }
        Reply r = reader.power(action);
        // The caller gets only the status of the power action, so outputSize needs no check.
        r.data.clear();
        return r;
    };
}

void onControlBothNumberings(SimReader& reader, uint32_t windowsCode, ControlHandler handler) {
    // The copy must be registered before the move, or this call would pass on an emptied handler.
    // For 0x003100DC the first code is 0x42000037.
    reader.onControl(pcscLiteCode(windowsCode), handler);
    reader.onControl(windowsCode, std::move(handler));
}

void installCcidDriver(SimReader& reader, const CcidFeatureOptions& options, ByteOrder order,
                       std::vector<DirectAnswer> readerDirect) {
    onControlBothNumberings(reader, kIoctlGetFeatureRequest,
                            featureListHandler(ccidFeatures(options), order));
    onControlBothNumberings(reader, kIoctlCcidDriverInfo, ccidDriverInfoHandler());
    // Derived from the same options as the feature list, so the two agree: both PIN options give
    // 03.
    const uint8_t pinSupport =
        static_cast<uint8_t>((options.pinVerify ? 0x01 : 0) | (options.pinModify ? 0x02 : 0));
    onControlBothNumberings(reader, kIoctlCcidGetClassDescriptor,
                            ccidClassDescriptorHandler(pinSupport));
    onControlBothNumberings(reader, kIoctlSmartcardPower, smartcardPowerHandler(reader));
    reader.onControl(kCodeMktReaderDirect, readerDirectHandler(std::move(readerDirect)));
}

void installSerialDriver(SimReader& reader, std::vector<DirectAnswer> readerDirect) {
    onControlBothNumberings(reader, kIoctlGetFeatureRequest,
                            featureListHandler(serialDriverFeatures(), ByteOrder::LittleEndian));
    onControlBothNumberings(reader, kIoctlSmartcardPower, smartcardPowerHandler(reader));
    // This must stay the code that serialDriverFeatures announces under tag 8, where its record
    // reads 08 04 DC 00 31 00.
    onControlBothNumberings(reader, kIoctlZorvaSpecific,
                            readerDirectHandler(std::move(readerDirect)));
}

}  // namespace zv::sim
