#include "PCSCMKTCmds.h"

#include <chrono>
#include <cstring>
#include <vector>

#include "CTBCSData.h"
#include "CTContext.h"
#include "CTVariant.h"
#include "PCSCMisc.h"
#include "PromptWindow.h"
#include "Settings.h"
#include "TraceLog.h"
#include "ccidmisc.h"
#include "zv/platform/ccid_codes.h"
#include "zv/platform/clock.h"

namespace pc = zv::platform::pcsc;

namespace {

constexpr const char* kSource = "PCSCMKTCmds";

constexpr size_t kAtrWorkSize = 256;
constexpr uint16_t kReaderAnswerSize = 256;
constexpr auto kRequestPollInterval = std::chrono::milliseconds(200);

const pc::EntryPoints& fn() { return g_PCSCEntryPoints.fn; }

uint32_t pcscParam(long n) {
    uint32_t v = 0;
    return RegistryGetPCSCParam(n, &v) ? v : 0;
}

// ---- Answers ---------------------------------------------------------------------------------
// Every answer ends with its status word and fits into the caller's buffer; one that would not
// fit is refused as a whole (IS_INVALID), never cut.

int statusAnswer(uint8_t* response, uint16_t size, uint8_t sw1, uint8_t sw2) {
    if (!response || size < 2) return IS_INVALID;
    response[0] = sw1;
    response[1] = sw2;
    return 2;
}

int dataAnswer(uint8_t* response, uint16_t size, const uint8_t* data, size_t n, uint8_t sw1,
               uint8_t sw2) {
    if (!response || n + 2 > size) return IS_INVALID;
    if (n > 0) std::memmove(response, data, n);
    response[n] = sw1;
    response[n + 1] = sw2;
    return static_cast<int>(n + 2);
}

bool processorCard(const uint8_t* atr, size_t n) {
    return n > 0 && (atr[0] == 0x3B || atr[0] == 0x3F);
}

struct Atr {
    uint8_t bytes[kAtrWorkSize];
    uint32_t length = 0;
    ScResult rc = -1;
};

Atr readAtr(PortData* pd) {
    Atr atr;
    atr.rc = PCSCGetAttribute(pd, pc::kAttrAtrString, atr.bytes, sizeof(atr.bytes), &atr.length);
    if (atr.rc != pc::kScardSuccess || atr.length > sizeof(atr.bytes)) atr.length = 0;
    return atr;
}

// A cold reset on an exclusive connection with T=0 or T=1. A card that offers neither (a memory
// card) is reset on a raw connection, and where that is refused too on a direct one, which
// still serves the terminal's commands.
ScResult coldReconnect(PortData* pd) {
    if (!fn().SCardReconnect) return -1;
    const auto reconnect = [pd](uint32_t share, uint32_t protocols) {
        pd->shareMode = share;
        pd->preferredProtocols = protocols;
        return fn().SCardReconnect(pd->hCard, share, protocols, pc::kUnpowerCard,
                                   &pd->activeProtocol);
    };
    const ScResult rc = reconnect(pc::kShareExclusive, pc::kProtocolT0 | pc::kProtocolT1);
    if (!cardWithoutIsoProtocol(rc)) return rc;
    if (reconnect(pc::kShareExclusive, pc::kProtocolRaw) == pc::kScardSuccess) {
        return pc::kScardSuccess;
    }
    pd->activeProtocol = 0;
    return reconnect(pc::kShareDirect, 0);
}

// ---- RESET CT ----------------------------------------------------------------------------------

int resetCardStatus(PortData* pd, const uint8_t* command, uint16_t length, const Atr& atr,
                    bool withAtr, uint8_t* response, uint16_t size) {
    const size_t n = withAtr ? atr.length : 0;
    if (processorCard(atr.bytes, atr.length)) {
        return dataAnswer(response, size, atr.bytes, n, 0x90, 0x01);
    }
    if (atr.length <= 4) {
        uint32_t autoSync = 1;
        RegistryGetOptionDefault(OptionAutoSyncMode, &autoSync, 1);
        if (autoSync) {
            // A synchronous memory card: the reader knows how to reset it.
            uint8_t answer[kReaderAnswerSize];
            uint16_t got = sizeof(answer);
            const ScResult rc = PCSCReaderDirectControl(pd, 1, 2, command, length, answer, &got);
            if (rc == pc::kScardSuccess && got >= 2) {
                return dataAnswer(response, size, answer, got - 2u, answer[got - 2],
                                  answer[got - 1]);
            }
        }
    }
    // A memory card; an answer without a status word would leave the caller guessing.
    return dataAnswer(response, size, atr.bytes, n, 0x90, 0x00);
}

// ---- REQUEST ICC ------------------------------------------------------------------------------

struct Pass {
    bool answered = false;
    bool cardFound = false;
    Atr answerData;
    size_t dataLength = 0;
    uint8_t sw1 = 0;
    uint8_t sw2 = 0;
};

constexpr bool kKindFromAtr = ctvariant::kRequestIccByCardKind;

// The answer for a card handed to the application, by P2: 0 the status word, 1 the ATR, 2 the
// historical bytes. *kind remembers the card kind found by the call (0 unknown, 1 processor
// card, 2 memory card) for a later pass whose ATR cannot be read.
void cardAnswer(PortData* pd, uint8_t p2, int* kind, Pass* pass) {
    pass->answered = true;
    pass->cardFound = true;
    const Atr atr = readAtr(pd);
    if (atr.rc == pc::kScardSuccess) *kind = processorCard(atr.bytes, atr.length) ? 1 : 2;
    const bool memoryCard = kKindFromAtr && *kind == 2;
    pass->sw1 = 0x90;
    pass->sw2 = memoryCard ? 0x00 : 0x01;
    if (atr.rc != pc::kScardSuccess) return;
    if (p2 == 1) {
        std::memcpy(pass->answerData.bytes, atr.bytes, atr.length);
        pass->dataLength = atr.length;
    } else if (p2 == 2 && memoryCard) {
        // The memory card's answer in place of historical bytes: its third and fourth ATR byte.
        const size_t n = atr.length > 2 ? (atr.length >= 4 ? 2 : atr.length - 2) : 0;
        std::memcpy(pass->answerData.bytes, atr.bytes + 2, n);
        pass->dataLength = n;
    } else if (p2 == 2) {
        PCSCATRInfo info;
        PCSCParseATR(atr.bytes, atr.length, &info);
        std::memcpy(pass->answerData.bytes, info.historical, info.historicalCount);
        pass->dataLength = info.historicalCount;
    }
}

void traceRequestPass() {
    if constexpr (ctvariant::kTracesRequestIccPasses) {
        // The caller's trace stays open: closing it here would lose the rest of CT_data's
        // entries.
        LogOpen();
        LogPrint(1, kSource, " Request ICC \n %s\n", "\n BEGIN in PCSCCTAPICmdRequestICC \n");
    }
}

// The waiting time of the command's data object 80, in seconds; -1 without the object.
long waitingTime(const uint8_t* command, uint16_t length) {
    std::vector<uint8_t> object(length);  // an object never outgrows its command
    uint16_t objectSize = length;
    if (!FindDataObject(command, length, 0x80, object.data(), &objectSize)) return -1;
    if (objectSize > length || objectSize < 2) return 0;
    const size_t header = object[1] == 0xFF ? 4 : 2;
    return objectSize > header ? object[header] : 0;
}

// The card's connection can carry card commands; a direct one (opened while no card was there)
// cannot, so the card gets the same re-synchronisation as an unpowered one.
bool needsResync(const PortData* pd, uint32_t state) {
    return state == pc::kCardSwallowed ||
           (state >= pc::kCardPowered && pd->shareMode == pc::kShareDirect);
}

long waitedMs(zv::platform::Clock::Monotonic start) {
    const auto d = zv::platform::currentClock().now() - start;
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// ---- Handlers -------------------------------------------------------------------------------

int PCSCCTAPICmdReset(PortData* pd, uint8_t*, uint8_t*, const uint8_t* command, uint16_t length,
                      uint8_t* response, uint16_t size) {
    if (!pd || !command || length < 4 || (command[1] != 0x10 && command[1] != 0x11)) return 0;
    const uint8_t p1 = command[2];
    const uint8_t p2 = command[3];
    const bool noPower = pcscParam(2) != 0;
    if (p1 == 0) {
        if (size < 2) return IS_INVALID;
        if (PCSCGetCardState(pd) > pc::kCardSwallowed && !noPower) {
            PCSCPowerICC(pd, SCARD_POWER_DOWN);
        }
        pd->cardRequested = 0;
        return statusAnswer(response, size, 0x90, 0x00);
    }
    if (p1 != 1 || p2 > 1) return 0;

    // P2 0 resets the card as P2 1 does and leaves only the ATR out of the answer.
    const uint32_t state = PCSCGetCardState(pd);
    if (state <= pc::kCardAbsent) return statusAnswer(response, size, 0x64, 0xA1);
    if (state == pc::kCardPresent) return statusAnswer(response, size, 0x64, 0x00);
    // A direct connection (opened while no card was there) cannot carry card commands.
    if (state == pc::kCardSwallowed || pd->shareMode == pc::kShareDirect ||
        (!noPower && pd->cardRequested == 1)) {
        const ScResult rc = coldReconnect(pd);
        LogPrint(3, kSource,
                 "\t\t/* PCSCCTAPICmdReset: SCardReconnect on cardstate=%ld returns %lx; new "
                 "state=%ld*/\n",
                 static_cast<long>(state), static_cast<long>(rc),
                 static_cast<long>(PCSCGetCardState(pd)));
        // A reset that did not happen is not answered as one.
        if (rc != pc::kScardSuccess) return statusAnswer(response, size, 0x64, 0x00);
    }
    const Atr atr = readAtr(pd);
    if (atr.rc == pc::kScardWResetCard || atr.rc == pc::kScardWRemovedCard) return 0;
    if (atr.rc != pc::kScardSuccess) return statusAnswer(response, size, 0x64, 0x00);
    const int r = resetCardStatus(pd, command, length, atr, p2 == 1, response, size);
    if (r > 0) pd->cardRequested = 1;
    return r;
}

int PCSCCTAPICmdRequestICC(PortData* pd, uint8_t*, uint8_t*, const uint8_t* command,
                           uint16_t length, uint8_t* response, uint16_t size) {
    if (!pd || !command || length < 4) return 0;
    const uint8_t p1 = command[2];
    const uint8_t p2 = command[3];
    auto& clock = zv::platform::currentClock();
    const auto start = clock.now();
    const long wait = waitingTime(command, length);
    int kind = 0;
    for (;;) {
        traceRequestPass();
        Pass pass;
        if (p1 == 1) {
            uint32_t state = PCSCGetCardState(pd);
            if (needsResync(pd, state)) {
                if (PCSCResyncSCardConnection(pd) == pc::kScardSuccess) {
                    state = pc::kCardSpecific;
                    if (kKindFromAtr) {
                        const Atr atr = readAtr(pd);
                        if (atr.rc == pc::kScardSuccess) {
                            kind = processorCard(atr.bytes, atr.length) ? 1 : 2;
                        }
                    }
                } else {
                    state = pc::kCardPresent;
                }
            }
            if (state <= pc::kCardAbsent) {
                pass = Pass{true, false, {}, 0, 0x62, 0x00};
            } else if (state <= pc::kCardSwallowed) {
                pass = Pass{true, false, {}, 0, 0x64, 0x00};
            } else if (state <= pc::kCardSpecific) {
                if (pd->cardRequested) {
                    pass = Pass{true, true, {}, 0, 0x62, 0x01};
                } else {
                    cardAnswer(pd, p2, &kind, &pass);
                }
            }
        }
        if (pass.cardFound || wait < 0 || waitedMs(start) >= wait * 1000) {
            if (!pass.answered) return 0;
            const int r = dataAnswer(response, size, pass.answerData.bytes, pass.dataLength,
                                     pass.sw1, pass.sw2);
            // The card counts as handed over only once the application has its answer.
            if (r > 0 && pass.cardFound && !(pass.sw1 == 0x62 && pass.sw2 == 0x01)) {
                pd->cardRequested = 1;
            }
            return r;
        }
        PumpDialogMessages(nullptr);
        clock.sleepFor(kRequestPollInterval);
        if (pd->owner && pd->owner->popup) {
            const long left = wait - (waitedMs(start) + 999) / 1000;
            PromptShowRemainingTime(pd->owner->promptWindow, left > 0 ? left : 0);
        }
    }
}

int PCSCCTAPICmdInput(PortData* pd, uint8_t*, uint8_t*, const uint8_t*, uint16_t, uint8_t* response,
                      uint16_t size) {
    if (!pd) return 0;
    if (pd->PCSCParam4 &&
        (pd->features[FEATURE_MKT_READERDIRECT - 1].code != 0 || !pd->ccid.identified)) {
        return 0;
    }
    return statusAnswer(response, size, 0x69, 0x00);
}

int PCSCCTAPICmdOutput(PortData* pd, uint8_t*, uint8_t*, const uint8_t*, uint16_t,
                       uint8_t* response, uint16_t size) {
    if (!pd) return 0;
    if (pd->PCSCParam4) return 0;
    return statusAnswer(response, size, 0x69, 0x00);
}

namespace {

// A PIN command's answer: the card's (or the reader's) with its status word; an answer shorter
// than a status word is a failed exchange, never passed on as an answer.
int pinAnswer(int n) { return n == 1 ? static_cast<int>(IS_CHECKSUM) : n; }

int pinCommand(PortData* pd, const uint8_t* command, uint16_t length, uint8_t* response,
               uint16_t size, bool modify) {
    if (!pd || !command) return 0;
    const uint32_t state = PCSCGetCardState(pd);
    if (state <= pc::kCardPresent) return statusAnswer(response, size, 0x64, 0xA1);
    if (state < pc::kCardSpecific) return statusAnswer(response, size, 0x64, 0xA2);

    uint16_t n = 0;
    auto part10 = modify ? DoCCIDPINModify : DoCCIDPINVerify;
    const PCSCFeature* start =
        PCSCFeatureByTag(pd, modify ? FEATURE_MODIFY_PIN_START : FEATURE_VERIFY_PIN_START);
    const PCSCFeature* direct =
        PCSCFeatureByTag(pd, modify ? FEATURE_MODIFY_PIN_DIRECT : FEATURE_VERIFY_PIN_DIRECT);
    if (start->code != 0) {
        return pinAnswer(part10(pd, command, length, response, size, &n, kPinModeStart));
    }
    if (direct->code != 0) {
        return pinAnswer(part10(pd, command, length, response, size, &n, kPinModeDirect));
    }
    if (pd->ccid.identified) {
        pd->ccid.context = pd->hContext;
        pd->ccid.card = pd->hCard;
        const int r = modify ? DoVaskCCIDPINModify(&pd->ccid, command, length, response, size, &n)
                             : DoVaskCCIDPINVerify(&pd->ccid, command, length, response, size, &n);
        if (r == 0) return n >= 2 ? static_cast<int>(n) : static_cast<int>(IS_CHECKSUM);
        if (r == -4) return statusAnswer(response, size, 0x69, 0x00);
        if (r == -1) return IS_INVALID;
        return 0;
    }

    // The reader takes the PIN itself; the prompt window shows its picture.
    PromptWindow* window = pd->owner ? pd->owner->promptWindow : nullptr;
    PromptDialogControl(window, 7, 1);
    if (!modify) return 0;
    PromptDialogKey(window, PROMPT_KEY_CLEAR);
    PumpDialogMessages(window);
    PromptDialogControl(window, 18, 0);
    PromptDialogControl(window, 11, 1);
    // Nothing can be sent: the port answers it as for any command it cannot send.
    if (pd->PCSCParam0 || !fn().SCardControl) return 0;
    uint16_t got = size;
    const ScResult rc = PCSCReaderDirectControl(pd, 1, 2, command, length, response, &got);
    // Declining a command the reader already had would make the user type the PINs again.
    if (rc != pc::kScardSuccess || got < 2) return IS_CHECKSUM;
    return got;
}

// The terminal-held files: the reader's answer when it has one, else the host's tree.
int fileCommand(PortData* pd, const uint8_t* command, uint16_t length, uint8_t* response,
                uint16_t size) {
    CTContext* entry = pd ? pd->owner : nullptr;
    if (!entry || !command || length < 2) return 0;
    const uint8_t ins = command[1];
    const PCSCHostFiles* files = g_PCSCHostFiles.get();
    const uint16_t hostFile = files ? files->selectedId(entry) : 0;
    // The card state file of the host's tree tells what the PC/SC card state is; a reader's
    // own answer would not.
    const bool askReader = !(ins == 0xB0 && (hostFile == 0x7021 || hostFile == 0x7121));
    if (askReader) {
        uint16_t got = size;
        const ScResult rc = PCSCReaderDirectControl(pd, 1, 2, command, length, response, &got);
        if (rc == pc::kScardSuccess && got >= 2 &&
            !(got == 2 && response[0] == 0x6D && response[1] == 0x00)) {
            return got;
        }
    }
    if (ins == 0xA4) {
        LogPrint(3, kSource, "\t\t/* PCSCCTAPICmdSelectFileID UseInternalFunction = %ld */\r\n",
                 1l);
    }
    if (ins == 0xA4 || ins == 0xB0) PCSCSetICCStatusByte(pd);
    // Within the caller's buffer, whatever the file: a bigger room would be written past it.
    return files ? files->answer(entry, command, length, response, size) : 0;
}

}  // namespace

int PCSCCTAPICmdReadBinary(PortData* pd, uint8_t*, uint8_t*, const uint8_t* command,
                           uint16_t length, uint8_t* response, uint16_t size) {
    return fileCommand(pd, command, length, response, size);
}

int PCSCCTAPICmdWriteBinary(PortData* pd, uint8_t*, uint8_t*, const uint8_t* command,
                            uint16_t length, uint8_t* response, uint16_t size) {
    return fileCommand(pd, command, length, response, size);
}

int PCSCCTAPICmdSelectFileID(PortData* pd, uint8_t*, uint8_t*, const uint8_t* command,
                             uint16_t length, uint8_t* response, uint16_t size) {
    return fileCommand(pd, command, length, response, size);
}

int PCSCCTAPICmdPerformVerification(PortData* pd, uint8_t*, uint8_t*, const uint8_t* command,
                                    uint16_t length, uint8_t* response, uint16_t size) {
    return pinCommand(pd, command, length, response, size, false);
}

int PCSCCTAPICmdModifyVerificationData(PortData* pd, uint8_t*, uint8_t*, const uint8_t* command,
                                       uint16_t length, uint8_t* response, uint16_t size) {
    return pinCommand(pd, command, length, response, size, true);
}

int PCSCCTAPICmdDecline(PortData*, uint8_t*, uint8_t*, const uint8_t*, uint16_t, uint8_t*,
                        uint16_t) {
    return 0;
}

// clang-format off
const PCSCCTCommand PCSCCTCommandTable[] = {
    {0x20, 0x10, {0, 0}, PCSCCTAPICmdReset},
    {0x20, 0x11, {0, 0}, PCSCCTAPICmdReset},
    {0x20, 0x12, {0, 0}, PCSCCTAPICmdRequestICC},
    {0x20, 0x13, {0, 0}, PCSCCTAPICmdGetStatus},
    {0x20, 0x14, {0, 0}, PCSCCTAPICmdResetICC},
    {0x20, 0x15, {0, 0}, PCSCCTAPICmdEjectICC},
    {0x20, 0x16, {0, 0}, PCSCCTAPICmdInput},
    {0x20, 0x17, {0, 0}, PCSCCTAPICmdOutput},
    {0x20, 0x18, {0, 0}, PCSCCTAPICmdPerformVerification},
    {0x20, 0x19, {0, 0}, PCSCCTAPICmdModifyVerificationData},
    {0x80, 0x60, {0, 0}, PCSCCTAPICmdDecline},
    {0x80, 0x61, {0, 0}, PCSCCTAPICmdDecline},
    {0x80, 0x70, {0, 0}, PCSCCTAPICmdDecline},
    {0x80, 0x71, {0, 0}, PCSCCTAPICmdDecline},
    {0x80, 0xFF, {0, 0}, PCSCCTAPICmdDecline},
    {0x00, 0xB0, {0, 0}, PCSCCTAPICmdReadBinary},
    {0x00, 0xD0, {0, 0}, PCSCCTAPICmdWriteBinary},
    {0x00, 0xA4, {0, 0}, PCSCCTAPICmdSelectFileID},
    {0xFF, 0xFF, {0, 0}, nullptr},
};
// clang-format on
