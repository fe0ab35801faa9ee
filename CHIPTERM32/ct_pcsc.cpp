/*
 * Carries card and terminal commands over a PC/SC connection whose progress is kept in the state
 * field of PortData. Preparing creates that PortData and loads the library; opening connects
 * exclusively, or else directly, and collects the reader's features and identity. PCSCTransmit
 * first has ensureConnection bring the connection up, then routes by DAD to the card, the terminal
 * or the second slot. The send functions drop a broken connection themselves, and two of them call
 * PCSCTransmit again, with retryBudget in PortData bounding that recursion. Preparation has to
 * come before opening, and closing before freeing, since both work on the PortData.
 */
#include "ct_pcsc.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "PCSCMKTCmds.h"
#include "PortTypes.h"
#include "pcsc_seams.h"
#include "zv/platform/ccid_codes.h"
#include "zv/platform/clock.h"
#include "zv/platform/pcsc_features.h"

namespace pc = zv::platform::pcsc;

namespace {

constexpr const char* kSource = "ct_pcsc";

// The value 2 has two meanings: as the destination of a command it selects the second slot, as the
// destination of an answer it is the host. Compare *dad with kDadSecondSlot only before an answer
// has replaced it.
constexpr uint8_t kDadCard = 0;
constexpr uint8_t kDadTerminal = 1;
constexpr uint8_t kDadSecondSlot = 2;
constexpr uint8_t kHost = 2;
constexpr uint32_t kStatusWordSize = 2;

constexpr size_t kFeatureListSize = 192;
constexpr uint32_t kWindowsPciLength = 8;

// Looked up again at each call, so a table filled or exchanged later takes effect. Single entries
// can be null, which is why the callers test a pointer before they use it.
const pc::EntryPoints& fn() { return g_PCSCEntryPoints.fn; }

// LogPrint is variadic: a value printed with %lx must really be a long, whatever width ScResult
// has.
long sl(ScResult v) { return v; }
unsigned long uh(uintptr_t v) { return static_cast<unsigned long>(v); }

// Null for a null record and for one without an owner; open and close then return 0.
PortData* portDataOf(const PortDriverState* record) {
    return record && record->owner ? record->owner->portData : nullptr;
}

// Resets the lengths and the first byte; the bytes behind keep their old content, so readers must
// go by the length.
void emptyVersionFiles(CTContext* entry) {
    entry->portRecord.PnPIdLength = 0;
    entry->portRecord.PnPId[0] = '\0';
    entry->portRecord.PnPRawLength = 0;
    entry->portRecord.PnPRaw[0] = 0;
}

// A setting that cannot be read counts as 0, that is, as switched off.
uint32_t registryFlag(long n) {
    uint32_t v = 0;
    return RegistryGetPCSCParam(n, &v) ? v : 0;
}

// Takes attributes with or without a terminating zero: the text ends at the first zero byte or at
// length, whichever comes first. The bytes 'A' 'B' 0 0 with length 4 give "AB".
std::string attributeText(const uint8_t* bytes, uint32_t length) {
    size_t n = 0;
    while (n < length && bytes[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

bool contains(const char* text, const char* part) { return std::strstr(text, part) != nullptr; }

// Fills the feature table of PortData from the driver's list. A missing entry point or a failed
// request leaves the table as it was, so features without a code simply count as not offered.
void readFeatureList(PortData* pd) {
    if (!fn().SCardControl) return;
    std::vector<pc::FeatureRecord> records;
    const ScResult rc = pc::requestFeatureList(fn(), pd->hCard, kFeatureListSize, &records);
    if (rc != pc::kScardSuccess) {
        LogPrint(3, kSource,
                 "\t/* Driver returns 0x%lx for IOCTL_SMARTCARD_GET_FEATURE_REQUEST */\r\n",
                 sl(rc));
        return;
    }
    LogPrint(3, kSource, "\t/* Driver supports IOCTL_SMARTCARD_GET_FEATURE_REQUEST */\r\n");
    for (const pc::FeatureRecord& r : records) {
        PCSCFeature* f = PCSCFeatureByTag(pd, r.tag);
        // Tags without a row in the feature table are skipped; the driver may list more than this
        // code uses.
        if (!f) continue;
        f->code = r.code;
        f->swappedCode = r.part10Code;
        LogPrint(3, kSource, "\t/* %ld has value %ld (0x%lx) ,", static_cast<long>(f->tag),
                 static_cast<long>(f->code), static_cast<unsigned long>(f->code));
        LogPrint(3, kSource, " %s ", f->name);
        LogPrint(3, kSource, "*/\r\n");
    }
}

// Sets hasDisplay and hasKeypad from the terminal's list of functional units. It needs the codes
// stored by readFeatureList, and a failure leaves both flags untouched.
void readFunctionalUnits(PortData* pd) {
    // Feature rows are indexed by tag minus one.
    if (pd->features[FEATURE_MKT_READERDIRECT - 1].code == 0) return;
    const uint8_t getStatus[] = {0x20, 0x13, 0x00, 0x81, 0x00};
    uint8_t answer[128] = {};
    uint16_t length = sizeof(answer);
    if (PCSCReaderDirectControl(pd, kDadTerminal, kHost, getStatus, sizeof(getStatus), answer,
                                &length) != pc::kScardSuccess) {
        return;
    }
    // The answer must hold more than a bare status word and begin with tag 81, whose length byte
    // follows.
    if (length <= 2 || answer[0] != 0x81) return;
    // The scan stays within both the announced length and the bytes received. For 81 02 40 50 90
    // 00 the end is min(2 + 2, 6) = 4, so 40 and 50 are examined and the status word is not; a
    // length byte of 200 would be cut to 6.
    const size_t end = std::min<size_t>(2 + answer[1], length);
    for (size_t i = 2; i < end; ++i) {
        if (answer[i] == 0x40) pd->hasDisplay = 1;
        if (answer[i] == 0x50) pd->hasKeypad = 1;
    }
}

void readReaderIdentity(PortData* pd, CTContext* entry) {
    uint8_t vendor[256] = {};
    uint8_t type[256] = {};
    uint32_t vendorLength = 0;
    uint32_t typeLength = 0;
    // The results are not looked at: the lengths, preset to 0, decide below whether there is text
    // to use.
    PCSCGetAttribute(pd, pc::kAttrVendorName, vendor, sizeof(vendor), &vendorLength);
    PCSCGetAttribute(pd, pc::kAttrVendorIfdType, type, sizeof(type), &typeLength);
    // One of the two attributes is enough; the blank between them then stays at the start or the
    // end of the name. With neither, or with 256 bytes and more together, the former readerName is
    // kept.
    if (vendorLength + typeLength > 0 && vendorLength + typeLength < 256) {
        std::snprintf(entry->readerName, sizeof(entry->readerName), "%s %s",
                      attributeText(vendor, vendorLength).c_str(),
                      attributeText(type, typeLength).c_str());
    }
    uint8_t serial[256] = {};
    uint32_t serialLength = 0;
    if (PCSCGetAttribute(pd, pc::kAttrVendorIfdSerialNo, serial, sizeof(serial), &serialLength) ==
        pc::kScardSuccess) {
        // At most 31 characters and the terminating zero are stored; a longer serial number is
        // cut.
        std::snprintf(entry->readerSerialNumber, 32, "%s",
                      attributeText(serial, serialLength).c_str());
    }
}

// Sorts the reader by case-sensitive parts of its name. Several patterns end in a blank, which has
// to be in the name too: a name ending in "VEDA" takes the second branch.
void setReaderFamily(const char* name, CTContext* entry) {
    if (!contains(name, "ZORVA")) return;
    entry->makersReader = 1;
    if (contains(name, "VEDA ")) {
        for (const char* family : {"Std ", "LumiVEX ", "DYAD ", "Token ", "TOKEN "}) {
            if (contains(name, family)) entry->nativeReader = 1;
        }
        // Tested after the families so that it wins: a name with both "Std " and "Pro " ends with
        // nativeReader 0 and proReader 1.
        if (contains(name, "Pro ")) {
            entry->nativeReader = 0;
            entry->proReader = 1;
        }
    } else {
        for (const char* family : {"EMV ", "LumiVEX Reader III", "Class 3"}) {
            if (contains(name, family)) {
                entry->nativeReader = 0;
                entry->class3Reader = 1;
            }
        }
    }
}

// A status word the driver answers itself, from the terminal (SAD 1) to the host.
int statusAnswer(uint8_t sw1, uint8_t sw2, uint8_t* dad, uint8_t* sad, uint8_t* response,
                 uint16_t size) {
    // Without room for two bytes nothing is written, and DAD and SAD keep the values of the
    // command.
    if (!response || size < 2) return IS_INVALID;
    response[0] = sw1;
    response[1] = sw2;
    *sad = kDadTerminal;
    *dad = kHost;
    return 2;
}

// Transmission errors after which the command surely never reached the card: the handle or
// the reader was gone, or the card had been reset, before anything was sent.
bool notSent(ScResult rc) {
    // transmitToCard sends a command again on the strength of this list, so a code belongs here
    // only if the card cannot have executed the command.
    return rc == pc::kErrorInvalidHandle || rc == pc::kScardEInvalidHandle ||
           rc == pc::kScardEUnknownReader || rc == pc::kScardWResetCard;
}

// Looks for the row with the command's CLA and INS; null means the command has no emulation.
const PCSCCTCommand* findCommand(const uint8_t* command, uint16_t lenc) {
    if (lenc < 2) return nullptr;
    for (const PCSCCTCommand* row = g_PCSCCommandTable.get(); row; ++row) {
        // The end row is recognised before the comparison, so a command FF FF cannot match it. The
        // loop condition itself serves just for a null table.
        if (row->cla == 0xFF && row->ins == 0xFF && !row->handler) return nullptr;
        if (row->cla == command[0] && row->ins == command[1]) return row;
    }
    return nullptr;
}

// Link traffic at level 3, masked as every other dump of the trace.
void traceCommand(const uint8_t* command, size_t n) {
    LogDump(3, kSource, "\r\n\t>", command, n, TraceBytes::Command(), TraceHexStyle::SpaceBefore);
}

// What has to be masked in an answer depends on the command that caused it, so both are handed
// over.
void traceAnswer(const uint8_t* command, size_t lenc, const uint8_t* answer, size_t n) {
    LogDump(3, kSource, "\t<", answer, n, TraceBytes::Answer(command, lenc),
            TraceHexStyle::SpaceBefore);
}

// Connection for the command; 1 to go on, else *result holds the answer and *direct tells
// whether it returns at once (without lowering the retry budget).
int ensureConnection(PortData* pd, uint8_t* dad, uint8_t* sad, uint8_t* response,
                     uint16_t responseSize, int* result, bool* direct) {
    *direct = false;
    // Counts the rounds in which the card was not ready. Each costs 500 ms and the fourth ends the
    // loop, so a command waits about two seconds here at most, besides the time of the calls
    // themselves.
    int notReady = 0;
    ScResult lastResync = pc::kScardSuccess;
    // Only the not-ready branch comes round again; every other path returns. The state is read
    // anew each time because the resync may have changed it.
    for (;;) {
        switch (pd->state) {
            case PCSC_STATE_LIBRARY:
                if (PCSCEstablishSCardContext(pd) != pc::kScardSuccess) {
                    *result = IS_INTERNAL;
                    return 0;
                }
                [[fallthrough]];
            case PCSC_STATE_CONTEXT: {
                const ScResult rc = connectExclusive(pd);
                if (rc == pc::kScardSuccess) return 1;
                // The exclusive connection was refused as an invalid function; the host gets 6F 00
                // as an ordinary answer, the same as when SCardTransmit reports this error.
                if (rc == pc::kErrorInvalidFunction) {
                    *direct = true;
                    *result = statusAnswer(0x6F, 0x00, dad, sad, response, responseSize);
                    return 0;
                }
                if (cardWithoutIsoProtocol(rc)) {
                    // Not even a raw connection carries the card's commands; the terminal's
                    // go over a direct one, as for a removed card.
                    if (*dad != kDadTerminal || connectDirect(pd) != pc::kScardSuccess) {
                        *result = IS_INTERNAL;
                        return 0;
                    }
                    return 1;
                }
                // Without a card the reader can still be reached over a direct connection, which
                // is enough for terminal commands.
                if (rc == pc::kErrorNoMediaInDrive || rc == pc::kScardWRemovedCard) {
                    if (connectDirect(pd) != pc::kScardSuccess) {
                        *result = IS_INTERNAL;
                        return 0;
                    }
                    if (*dad == kDadTerminal) return 1;
                    // Commands for the card and for the second slot both end here. Below
                    // kCardSwallowed they are answered 64 A1, no card; from that state on a card
                    // is in the reader after all, so the failed connection is an internal error.
                    if (PCSCGetCardState(pd) < pc::kCardSwallowed) {
                        *direct = true;
                        *result = statusAnswer(0x64, 0xA1, dad, sad, response, responseSize);
                    } else {
                        *result = IS_INTERNAL;
                    }
                    return 0;
                }
                if (rc == pc::kScardENotReady) {
                    zv::platform::currentClock().sleepFor(std::chrono::milliseconds(500));
                    PCSCDisconnectSCard(pd);
                    pd->preferredProtocols = 0;
                    lastResync = PCSCResyncSCardConnection(pd);
                    // In the first three rounds the loop goes on even after a failed resync. The
                    // fourth must decide: a good resync is taken as the connection, a bad one
                    // gives IS_INTERNAL.
                    if (++notReady >= 4) {
                        if (lastResync == pc::kScardSuccess) return 1;
                        *result = IS_INTERNAL;
                        return 0;
                    }
                    continue;
                }
                *result = IS_INTERNAL;
                return 0;
            }
            case PCSC_STATE_CONNECTED:
                // On the first pass lastResync still holds success, so an existing connection is
                // accepted without a test; a dead handle shows up when sending. After a not-ready
                // round it holds the result of the resync.
                if (lastResync != pc::kScardSuccess) {
                    *result = IS_INTERNAL;
                    return 0;
                }
                return 1;
            // States such as PCSC_STATE_NO_LIBRARY have no step that leads to a connection from
            // here.
            default:
                *result = IS_FATAL;
                return 0;
        }
    }
}

// Sends one command to the card and sorts the failures by whether it may have arrived: surely not
// sent means reconnect and repeat, anything doubtful is reported to the caller.
int transmitToCard(CTContext* entry, PortData* pd, uint8_t* dad, uint8_t* sad,
                   const uint8_t* command, uint16_t lenc, uint8_t* response, uint16_t responseSize,
                   bool* direct) {
    if (!fn().SCardTransmit) return IS_FATAL;
    const pc::IoRequest sendPci{pd->activeProtocol, kWindowsPciLength};
    pc::IoRequest recvPci{pd->activeProtocol, kWindowsPciLength};
    // Goes in as the room in response and comes back as the number of bytes received.
    uint32_t received = responseSize;
    const ScResult rc =
        fn().SCardTransmit(pd->hCard, &sendPci, command, lenc, &recvPci, response, &received);
    traceCommand(command, lenc);
    LogPrint(3, kSource,
             "\r\n\t\t/* SCardTransmit(%s) with h=0x%lx returns 0x%08lx with %ld bytes*/\r\n",
             pd->readerName, uh(pd->hCard), sl(rc), static_cast<long>(received));
    if (rc == pc::kScardSuccess) {
        traceAnswer(command, lenc, response, received);
        LogPrint(3, kSource, "\r\n");
        if (received < kStatusWordSize) {
            // A card answer carries a status word; without one the caller would read before
            // its buffer.
            *direct = true;
            return IS_CHECKSUM;
        }
        *sad = kDadCard;
        *dad = kHost;
        return static_cast<int>(received);
    }
    if (rc == pc::kErrorInvalidFunction) {
        LogPrint(3, kSource,
                 "\t// ERROR_INVALID_FUNCTION occured; let's say: communication with ICC not "
                 "possible 6F 00\r\n");
        *direct = true;
        return statusAnswer(0x6F, 0x00, dad, sad, response, responseSize);
    }
    // A reset card leaves the resource manager context usable, so only the card handle is dropped;
    // for the other codes the context goes as well. The nested call then connects anew, with DAD
    // and SAD still those of the command.
    if (notSent(rc)) {
        PCSCDisconnectSCard(pd);
        if (rc != pc::kScardWResetCard) PCSCReleaseSCardContext(pd);
        pd->retryBudget += 1;
        return PCSCTransmit(entry, dad, sad, command, lenc, response, responseSize);
    }
    // The connection is kept after these errors, and the set direct flag leaves the retry budget
    // as it is.
    if (rc == pc::kErrorCrc || rc == pc::kErrorIoDevice) {
        *direct = true;
        return IS_CHECKSUM;
    }
    if (rc == pc::kScardWRemovedCard) {
        // The card is gone (or was swapped): the next command connects anew.
        PCSCDisconnectSCard(pd);
        return statusAnswer(0x64, 0xA1, dad, sad, response, responseSize);
    }
    // The caller's buffer was too small; the connection is kept, as reconnecting would not help.
    if (rc == pc::kScardEInsufficientBuffer) return IS_INVALID;
    // The command may have reached the card: sending it again could run a VERIFY, a debit or a
    // signature twice, so the failure is reported and the next command reconnects.
    if (rc != pc::kScardECommDataLost) PCSCDisconnectSCard(pd);
    // This increase outlasts the command because direct prevents the decrease. Starting from 0,
    // four such failures in a row bring the budget to 4, and the fifth command is refused with
    // IS_INTERNAL without being sent.
    pd->retryBudget += 1;
    *direct = true;
    return IS_CHECKSUM;
}

// Offers the command to the emulation table first and passes it to the reader only if no handler
// settles it.
int transmitToTerminal(CTContext* entry, PortData* pd, uint8_t* dad, uint8_t* sad,
                       const uint8_t* command, uint16_t lenc, uint8_t* response,
                       uint16_t responseSize) {
    if (!fn().SCardControl) return IS_FATAL;
    // A nonzero PCSCParam1 bypasses the emulation, so the commands go on as if no row matched.
    if (!pd->PCSCParam1) {
        if (const PCSCCTCommand* row = findCommand(command, lenc); row && row->handler) {
            const int r = row->handler(pd, dad, sad, command, lenc, response, responseSize);
            if (r > 0) {
                *sad = kDadTerminal;
                *dad = kHost;
            }
            // Zero means declined and falls through to the reader; a negative status ends the
            // command with DAD and SAD not set here.
            if (r != 0) return r;
        }
    }
    // With PCSCParam0 set the reader gets no terminal commands. The test stands behind the
    // emulation, so emulated commands still work and the rest are answered 69 00.
    if (pd->PCSCParam0) return statusAnswer(0x69, 0x00, dad, sad, response, responseSize);

    // The code the driver reported takes precedence; the fixed one serves drivers without this
    // feature.
    uint32_t code = PCSCFeatureCode(pd, FEATURE_MKT_READERDIRECT);
    if (code == 0) code = pc::platformControlCode(IOCTL_SMARTCARD_ZORVA_SPECIFIC);
    uint32_t returned = 0;
    const ScResult rc =
        fn().SCardControl(pd->hCard, code, command, lenc, response, responseSize, &returned);
    traceCommand(command, lenc);
    LogPrint(3, kSource,
             "\r\n\t\t/* SCardControl(%s, IOCTL_SMARTCARD_ZORVA_SPECIFIC) returns 0x%08lx with "
             "%ld bytes*/\r\n",
             pd->readerName, sl(rc), static_cast<long>(returned));
    if (rc == pc::kScardSuccess) {
        traceAnswer(command, lenc, response, returned);
        LogPrint(3, kSource, "\r\n");
        if (returned < kStatusWordSize) return IS_CHECKSUM;  // a reader answer carries one
        *sad = kDadTerminal;
        *dad = kHost;
        return static_cast<int>(returned);
    }
    // Unlike a card command, a terminal command is repeated after a reset or a removed card. The
    // disconnect makes the nested PCSCTransmit connect again, and the budget limits the
    // repetitions.
    if (rc == pc::kScardWResetCard || rc == pc::kScardWRemovedCard) {
        PCSCDisconnectSCard(pd);
        pd->retryBudget += 1;
        return PCSCTransmit(entry, dad, sad, command, lenc, response, responseSize);
    }
    // For the remaining errors the connection is brought in step first. Bytes that the failed call
    // reported then still count as the answer, provided they can hold a status word.
    if (PCSCResyncSCardConnection(pd) != pc::kScardSuccess) return IS_INTERNAL;
    if (returned < kStatusWordSize) return IS_CHECKSUM;
    *sad = kDadTerminal;
    *dad = kHost;
    return static_cast<int>(returned);
}

// Wraps the command in four bytes, SAD, DAD and the length with the low byte first, and unwraps
// the answer from the same layout. A command of 0x0105 bytes is sent as 265 bytes with 05 01 in
// the length field.
int transmitToSecondSlot(PortData* pd, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                         uint16_t lenc, uint8_t* response, uint16_t responseSize) {
    const uint32_t code = PCSCFeatureCode(pd, FEATURE_MKT_UNIVERSAL);
    if (code == 0) return statusAnswer(0x6F, 0x81, dad, sad, response, responseSize);
    std::vector<uint8_t> request;
    std::vector<uint8_t> answer;
    // Lack of memory becomes a status here, so no exception leaves the driver.
    try {
        request.resize(static_cast<size_t>(lenc) + 4);
        // The four leading bytes count within responseSize, so an accepted payload is at most
        // responseSize - 4 bytes and fits the caller's buffer.
        answer.resize(responseSize);
    } catch (const std::bad_alloc&) {
        return IS_INTERNAL;
    }
    request[0] = *sad;
    request[1] = *dad;
    request[2] = static_cast<uint8_t>(lenc & 0xFF);
    request[3] = static_cast<uint8_t>(lenc >> 8);
    // Without data the request has just four bytes and element 4 does not exist.
    if (lenc > 0) std::memcpy(&request[4], command, lenc);
    uint32_t returned = 0;
    // A missing entry point is handled as a failed call and leads to 6D 00 below.
    const ScResult rc = fn().SCardControl
                            ? fn().SCardControl(pd->hCard, code, request.data(),
                                                static_cast<uint32_t>(request.size()),
                                                answer.data(), responseSize, &returned)
                            : -1;
    if (rc == pc::kScardSuccess && returned >= 4) {
        // At most what came back, whatever the length field claims.
        size_t n = static_cast<size_t>(answer[2]) | (static_cast<size_t>(answer[3]) << 8);
        // With 10 bytes returned and a claimed length of 20, n becomes 6.
        if (n > returned - 4) n = returned - 4;
        // A single byte cannot hold a status word; an empty payload falls through to 6D 00
        // instead.
        if (n > 0 && n < kStatusWordSize) return IS_CHECKSUM;
        if (n > 0) {
            *sad = answer[0];
            *dad = answer[1];
            std::memcpy(response, &answer[4], n);
            return static_cast<int>(n);
        }
    }
    return statusAnswer(0x6D, 0x00, dad, sad, response, responseSize);
}

// Only open, close and the capability query have entries. Commands do not pass through this row
// but through PCSCTransmit, so the slots for reset, parameters, write, read, DSR and restore are
// null.
const PortDriver kPcscRow{&PCSCOpenPort, &PCSCClosePort, nullptr, nullptr,           nullptr,
                          nullptr,       nullptr,        nullptr, &PCSCGetCapability};

}  // namespace

Seam<const PCSCCTCommand*> g_PCSCCommandTable{PCSCCTCommandTable};
Seam<PCSCCCIDQuery> g_PCSCCCIDQuery;
Seam<PCSCCapabilityLoader> g_PCSCCapabilityLoader;
Seam<const PortDriver*> g_PCSCDriverRow{&kPcscRow};

// Can be called again for the same terminal: an existing PortData and a loaded library are kept,
// while the feature table, reader name and settings are renewed.
void PCSCPreparePortData(CTContext* entry) {
    if (!entry) return;
    // If the allocation fails, the driver row is still installed, and PCSCOpenPort reports the
    // failure because it finds no PortData.
    if (!entry->portData) entry->portData = new (std::nothrow) PortData{};
    PortData* pd = entry->portData;
    if (pd) {
        pd->owner = entry;
        // The identity builder works without asking the reader: a PC/SC reader is type FF.
        entry->cachedIdentity[0] = 0xFFFFFFFFu;
        // identityCached and pcscPort are raised just for the loader call below and cleared right
        // after it; the order of these lines matters.
        entry->cachedIdentityLength = 4;
        entry->identityCached = 1;
        entry->pcscPort = 1;
        PCSCResetFeatures(pd);

        // Starts empty, so a lookup that writes nothing yields an empty port name.
        char portName[512] = {};
        RegistryGetPortName(entry->portNumber, portName, sizeof(portName));
        PortNameGetDevice(portName, pd->readerName, 256);

        if (PCSCCapabilityLoader load = g_PCSCCapabilityLoader.get()) load(entry);
        entry->identityCached = 0;
        entry->pcscPort = 0;

        if (!entry->pcscLibrary) {
            const intptr_t module = PCSCLoadPCSCLibrary();
            // A negative handle means that loading failed. The return leaves the settings unread,
            // the driver row uninstalled and the version files as they were.
            if (module < 0) {
                pd->state = PCSC_STATE_NO_LIBRARY;
                return;
            }
            // The handle is kept in the terminal's entry, so the next preparation does not load
            // the library a second time.
            entry->pcscLibrary = reinterpret_cast<void*>(module);
            pd->state = PCSC_STATE_LIBRARY;
        } else if (pd->state == 0) {
            pd->state = PCSC_STATE_LIBRARY;
        }
        // Settings 0 and 1 steer transmitToTerminal: the first keeps commands from the reader, the
        // second skips the emulation. They are read here, so a change takes effect at the next
        // preparation; setting 2 is read at the open.
        pd->PCSCParam0 = registryFlag(0);
        pd->PCSCParam1 = registryFlag(1);
        pd->PCSCParam4 = registryFlag(4);
    }
    PortInstallDriver(PORT_PCSC, g_PCSCDriverRow.get());
    emptyVersionFiles(entry);
}

// Does not disconnect: PCSCClosePort has to run first, as it needs both the library and the
// PortData given up here. Opening again afterwards requires a new preparation.
void PCSCFreePortData(CTContext* entry) {
    if (!entry) return;
    intptr_t module = reinterpret_cast<intptr_t>(entry->pcscLibrary);
    PCSCUnloadPCSCLibrary(&module);
    entry->pcscLibrary = nullptr;
    delete entry->portData;
    entry->portData = nullptr;
    emptyVersionFiles(entry);
}

// Returns 1 once a card or direct connection stands. What follows, from the feature list to the
// functional units, is optional and cannot make the open fail.
int PCSCOpenPort(PortDriverState* record, const char* device) {
    PortData* pd = portDataOf(record);
    if (!pd) return 0;
    CTContext* entry = pd->owner;
    if (!entry) {
        LogPrint(3, kSource, "\t\t/* internal error for <%s>: not CT set */\r\n",
                 device ? device : "");
        return 0;
    }
    // Cleared here because setReaderFamily sets makersReader but never clears it, and a reopened
    // port may lead to another reader.
    entry->makersReader = 0;
    entry->nativeReader = 0;
    // A port opened again starts without the connection of its last life.
    PCSCDisconnectSCard(pd);
    PCSCReleaseSCardContext(pd);
    // Zero is the mark for "no handle" in the tests below, so both are cleared explicitly.
    pd->hCard = 0;
    pd->hContext = 0;

    const std::string field = device ? device : "";
    // Writes the mapped name into readerName; field keeps the requested one for the comparison
    // that follows.
    PCSCGetDeviceNameFromPortDeviceName(pd, field.c_str(), pd->readerName, sizeof(pd->readerName),
                                        0);
    if (field != pd->readerName) {
        LogPrint(3, kSource, "\t\t/* mapped portname <%s> to <%s>*/\r\n", field.c_str(),
                 pd->readerName);
    }

    if (pd->hContext != 0) {
        LogPrint(3, kSource, "\t\t/* pPortData->hContext != (SCARDCONTEXT) NULL */\r\n");
    } else if (!fn().SCardEstablishContext) {
        LogPrint(3, kSource, "\t\t/* function ptr SCardEstablishContext = NULL */\r\n");
    } else {
        const ScResult rc =
            fn().SCardEstablishContext(pc::kScopeUser, nullptr, nullptr, &pd->hContext);
        // Whatever a failed call left in the handle is discarded, since later tests go by zero.
        if (rc != pc::kScardSuccess) pd->hContext = 0;
        pd->state = rc == pc::kScardSuccess ? PCSC_STATE_CONTEXT : PCSC_STATE_NO_CONTEXT;
        LogPrint(3, kSource, "\t\t/* SCardEstablishContext(%s) = 0x%08lx */\r\n", pd->readerName,
                 sl(rc));
    }

    // The exclusive connection is tried first; the direct one reaches a reader without a usable
    // card. Success is then judged by hCard, not by a result code.
    if (pd->hCard == 0 && connectExclusive(pd) != pc::kScardSuccess) connectDirect(pd);
    if (pd->hCard == 0) {
        PCSCReleaseSCardContext(pd);
        return 0;
    }
    if (pd->state != PCSC_STATE_CONTEXT && pd->state != PCSC_STATE_CONNECTED) return 0;

    readFeatureList(pd);

    // Allowed unless setting 2 forbids it; that test follows the CCID query and so has the last
    // word.
    pd->powerControlAllowed = 1;
    // The query works on the open connection, so it gets copies of the current handles.
    pd->ccid.context = pd->hContext;
    pd->ccid.card = pd->hCard;
    if (PCSCCCIDQuery query = g_PCSCCCIDQuery.get()) query(&pd->ccid);
    // A reader that verifies the PIN itself counts as having a keypad but no display.
    if (pd->ccid.identified && pd->ccid.pinVerifySupported) {
        entry->display = 0;
        entry->keypad = 1;
    }
    if (registryFlag(2)) pd->powerControlAllowed = 0;

    readReaderIdentity(pd, entry);

    const int result = 1;
    // Both version files carry the text with its terminating zero.
    PortDriverState& files = entry->portRecord;
    char version[sizeof(files.PnPRaw)] = {};
    if (PCSCGetReaderVersionText(pd, version, sizeof(version)) == 0) {
        // The terminating zero is counted: the text "1.20" is stored with length 5.
        const size_t n = std::strlen(version) + 1;
        std::memcpy(files.PnPRaw, version, n);
        std::memcpy(files.PnPId, version, n);
        files.PnPRawLength = static_cast<int16_t>(n);
        files.PnPIdLength = static_cast<uint16_t>(n);
    }

    // The family first: the functional units are asked with the code the reader's maker wrote.
    setReaderFamily(pd->readerName, entry);
    readFunctionalUnits(pd);

    LogPrint(2, kSource, "\t/* PCSCOpenPort(%s) = (bool) %lx */\r\n", pd->readerName,
             static_cast<long>(result));
    return result;
}

// Disconnects the card before releasing the context, because the card handle belongs to the
// context. The PortData stays, so the port can be opened again without a new preparation.
int PCSCClosePort(PortDriverState* record) {
    PortData* pd = portDataOf(record);
    if (!pd) return 0;
    PCSCDisconnectSCard(pd);
    PCSCReleaseSCardContext(pd);
    LogPrint(2, kSource, "\t/* PCSCClosePort(%s) = (bool) %lx */\r\n", pd->readerName, 1l);
    return 1;
}

int PCSCGetCapability(PortDriverState*, int, int) { return 0; }

int PCSCTransmit(CTContext* entry, uint8_t* dad, uint8_t* sad, const uint8_t* command,
                 uint16_t lenc, uint8_t* response, uint16_t responseSize) {
    PortData* pd = entry ? entry->portData : nullptr;
    // A null command is accepted only together with length 0.
    if (!pd || !dad || !sad || (lenc > 0 && !command)) return IS_INTERNAL;
    if (!response && responseSize > 0) return IS_INVALID;
    // Each resend adds one before it calls this function again. From 0, four sends that all fail
    // raise the budget to 4; the fifth entry stops here, sets it back to 0 and returns
    // IS_INTERNAL, which ends the recursion.
    if (pd->retryBudget > 3) {
        pd->retryBudget = 0;
        return IS_INTERNAL;
    }

    int result = 0;
    bool direct = false;
    // A result of 0 means that the outcome is already in result, so nothing is sent. An answer
    // made there has also changed *dad, which must then not be used for routing.
    if (ensureConnection(pd, dad, sad, response, responseSize, &result, &direct)) {
        switch (*dad) {
            case kDadCard:
                result = transmitToCard(entry, pd, dad, sad, command, lenc, response, responseSize,
                                        &direct);
                break;
            case kDadTerminal:
                result =
                    transmitToTerminal(entry, pd, dad, sad, command, lenc, response, responseSize);
                break;
            case kDadSecondSlot:
                result = transmitToSecondSlot(pd, dad, sad, command, lenc, response, responseSize);
                break;
            default:
                // No such slot: answered like a second slot the reader does not offer.
                result = statusAnswer(0x6F, 0x81, dad, sad, response, responseSize);
                break;
        }
    }
    // A call that ends normally gives back one unit, which evens out a successful resend. Outcomes
    // marked direct leave the count alone.
    if (!direct && pd->retryBudget > 0) pd->retryBudget -= 1;
    return result;
}

int PCSCProbeReset(CTContext* entry) {
    const uint8_t resetCt[] = {0x20, 0x11, 0x00, 0x00};
    uint8_t answer[64] = {};
    uint8_t dad = kDadTerminal;
    uint8_t sad = kHost;
    const int n = PCSCTransmit(entry, &dad, &sad, resetCt, sizeof(resetCt), answer, sizeof(answer));
    // Covers negative statuses and keeps the index n - 2 from going below zero.
    if (n < 2) return 0;
    const uint8_t sw1 = answer[n - 2];
    const uint8_t sw2 = answer[n - 1];
    return (sw1 == 0x90 && sw2 == 0x00) || (sw1 == 0x64 && sw2 == 0xA1) ? 1 : 0;
}
