/*
 * Runs the PC/SC side of a terminal, from loading the library to answering terminal commands. The
 * loader fills one process-wide entry point table, and a port then moves from library to context
 * to connected, with PortData holding the handles, share mode, protocols and last card state.
 * Functions that meet a reset or removed card rebuild that chain through the resynchronisation or
 * fall back to a direct connection. A bracketed device name is resolved by parsing its keys into a
 * shared table and judging each listed reader against them. The command handlers at the end turn
 * the card state into status words, asking the reader first where it may know better.
 */
#include "PCSCMisc.h"

#include <strings.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "CTBCSData.h"
#include "CTContext.h"
#include "pcsc_seams.h"
#include "zv/platform/ccid_codes.h"
#include "zv/platform/clock.h"
#include "zv/platform/module.h"
#include "zv/platform/path.h"
#include "zv/platform/pcsc_features.h"

namespace pc = zv::platform::pcsc;

// The function pointers are null until a load succeeds and again after the last unload, which is
// why callers test an entry before using it.
PCSCEntryPoints g_PCSCEntryPoints{};
Seam<const PCSCHostFiles*> g_PCSCHostFiles;

// The value and present columns are scratch space: each parse overwrites them for all rows, so a
// result holds only until the next parse. The row with the null key ends every walk over the
// table.
PCSCSelectorKey PCSCSelectorKeyTable[] = {
    {"SN=", PCSC_KEY_SN, pc::kAttrVendorIfdSerialNo, {}, 0},
    {"CNT=", PCSC_KEY_CNT, 0, {}, 0},
    {"RDR=", PCSC_KEY_RDR, 0, {}, 0},
    {"SMEM=", PCSC_KEY_SMEM, 0, {}, 0},
    {"RWT=", PCSC_KEY_RWT, 0, {}, 0},
    {"ATR=", PCSC_KEY_ATR, 0, {}, 0},
    {"IDX=", PCSC_KEY_IDX, 0, {}, 0},
    {nullptr, 0, 0, {}, 0},
};

namespace {

// The source name under which this code's trace entries are written.
constexpr const char* kSource = "PCSCMisc";

// Loads and unloads come from CT_init and CT_close of any thread; the entry points change only
// under this lock and only while no terminal holds a use.
std::mutex g_loaderMutex;

// The process-wide selector key table is parsed and searched by the open of any terminal, and
// terminals open on several threads: one search at a time. A leaf lock: nothing else is locked
// while it is held, except inside the PC/SC library and the trace.
std::mutex g_selectorMutex;

// The recovery loops of the resynchronisation stop after this many passes.
constexpr int kMaxResyncPasses = 4;

// Reads the table without g_loaderMutex. A terminal must therefore hold its load for as long as it
// makes PC/SC calls, since the last unload clears these pointers.
const pc::EntryPoints& fn() { return g_PCSCEntryPoints.fn; }

// These three give trace arguments the long width that %lx and %ld read from a variable argument
// list; a 32-bit value passed there would not match the conversion where long has 64 bits.
unsigned long ul(uint32_t v) { return v; }
long sl(ScResult v) { return v; }
unsigned long uh(uintptr_t v) { return static_cast<unsigned long>(v); }

void waitMs(int ms) { zv::platform::currentClock().sleepFor(std::chrono::milliseconds(ms)); }

// The entry points without which a load is refused. SCardReconnect and SCardGetStatusChangeA are
// not among them, so their users have to cope with a null pointer even after a successful load.
bool requiredPresent(const pc::EntryPoints& e) {
    return e.SCardEstablishContext && e.SCardConnectA && e.SCardTransmit && e.SCardControl &&
           e.SCardDisconnect && e.SCardReleaseContext && e.SCardListReadersA && e.SCardGetAttrib &&
           e.SCardStatusA && e.SCardFreeMemory;
}

// The loaded library; its handle for the terminals is a load count, so that a handle from an
// earlier load never matches a later one.
zv::platform::Library g_library;
intptr_t g_loadCount = 0;

// Callback for resolveEntryPoints; library must point to a zv::platform::Library, as the loader's
// &g_library does.
void* findSymbol(void* library, const char* name) {
    return static_cast<zv::platform::Library*>(library)->symbol(name);
}

// A library path from a setting is honoured only as an absolute path.
bool loadFromSetting(const std::string& path) {
    // A setting that is empty or relative counts as not given, and the loader goes on to its next
    // source.
    if (path.empty() || !zv::platform::isAbsolutePath(path)) return false;
    g_library = zv::platform::Library::open(path);
    return g_library.isOpen();
}

// For the trace only. The argument is a bit mask, so 3 is T=0 (1) and T=1 (2) offered together.
const char* protocolText(uint32_t protocols) {
    switch (protocols) {
        case 0:
            return "\"Direct\"";
        case 1:
            return "\"T=0\"";
        case 2:
            return "\"T=1\"";
        case 3:
            return "\"T=0 | T=1\"";
        case pc::kProtocolRaw:
            return "\"RAW\"";
        default:
            return "?";
    }
}

// Cuts the text to size - 1 characters and terminates it; a null source gives an empty string.
void copyText(char* dst, size_t size, const char* src) {
    if (!dst || size == 0) return;
    std::snprintf(dst, size, "%s", src ? src : "");
}

// An attribute text as the reader gave it: not necessarily terminated.
std::string attributeText(const uint8_t* bytes, uint32_t length) {
    // Stops at the first NUL or at length, whichever comes first: the bytes 41 42 00 with length 3
    // and 41 42 with length 2 both give "AB".
    size_t n = 0;
    while (n < length && bytes[n] != 0) ++n;
    return std::string(reinterpret_cast<const char*>(bytes), n);
}

// Returns only the result and the state; name, protocol and ATR are read into local buffers and
// dropped. The state is preset to unknown, so it is defined when the call fails. The caller must
// have checked that SCardStatusA is present.
ScResult statusOf(ScHandle card, uint32_t* state) {
    char name[200];
    uint32_t nameLength = sizeof(name);
    uint8_t atr[pc::kMaxAtrSize];
    uint32_t atrLength = sizeof(atr);
    uint32_t protocol = 0;
    *state = pc::kCardUnknown;
    return fn().SCardStatusA(card, name, &nameLength, state, &protocol, atr, &atrLength);
}

// The results that say the card was reset, unpowered or removed since the handle was made. The
// resynchronisation answers them with another connection instead of giving up.
bool isCardChange(ScResult rc) {
    return rc == pc::kScardWUnpoweredCard || rc == pc::kScardWResetCard ||
           rc == pc::kScardWRemovedCard;
}

}  // namespace

// Establishes the layout the lookups rely on: tag t sits at index t - 1, so tag 1 is features[0].
// A code of 0 means the reader has not offered the feature.
void PCSCResetFeatures(PortData* pd) {
    for (size_t i = 0; i < kPCSCFeatureCount; ++i) {
        const auto tag = static_cast<uint32_t>(i + 1);
        pd->features[i] = PCSCFeature{tag, 0, pc::featureName(tag), 0};
    }
}

// Tags run from 1 to kPCSCFeatureCount; anything else gives null. The result points into the
// port's own array, so changes through it are kept and it lives as long as the port.
PCSCFeature* PCSCFeatureByTag(PortData* pd, uint32_t tag) {
    if (!pd || tag < 1 || tag > kPCSCFeatureCount) return nullptr;
    return &pd->features[tag - 1];
}

// Unlike the raw code in the feature entry, this one is adapted by featureControlCode to whether
// the owner marks the reader as the maker's. A bad tag or null port gives 0, and a port without an
// owner counts as another maker's reader.
uint32_t PCSCFeatureCode(const PortData* pd, uint32_t tag) {
    if (!pd || tag < 1 || tag > kPCSCFeatureCount) return 0;
    const bool makers = pd->owner && pd->owner->makersReader;
    return pc::featureControlCode(pd->features[tag - 1].code, makers);
}

// Tries the environment setting, then the machine-wide value, then the default library name, and
// stops at the first that opens. Returns a positive handle that the caller must give back through
// PCSCUnloadPCSCLibrary, -1 when nothing opened, or -2 when a required entry point is absent.
intptr_t PCSCLoadPCSCLibrary() {
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    PCSCEntryPoints& ep = g_PCSCEntryPoints;
    // While the library is loaded, a further terminal only adds a use and gets the same handle;
    // the settings are not read again, so a changed path takes effect after the last unload.
    if (ep.module) {
        ++ep.useCount;
        return ep.module;
    }

    bool loaded = false;
    if (auto path = zv::platform::secureEnv("WINSCARD_PATH")) {
        loaded = loadFromSetting(*path);
        if (loaded) {
            LogPrint(1, kSource,
                     "scinit: load <%s> from env <WINSCARD_PATH> with LastError=0x%08lX\n",
                     path->c_str(), 0ul);
        }
    }
    if (!loaded) {
        // Only the machine-wide value: a per-user value must not choose the library.
        const std::string path = pcsc_seams::machineWinscardValue();
        loaded = loadFromSetting(path);
        if (loaded) {
            LogPrint(1, kSource, "scinit: load <%s> with LastError=0x%08lX\n", path.c_str(), 0ul);
        }
    }
    if (!loaded) {
        // The fixed default name is not a setting, so the absolute-path rule does not apply to it.
        // Without a mapped file name the library stays closed and the load ends with -1.
        const auto file = zv::platform::linuxFileName("winscard.dll");
        if (file) g_library = zv::platform::Library::open(std::string(*file));
        loaded = g_library.isOpen();
    }
    if (!loaded) {
        LogPrint(1, kSource,
                 "scinit: winscard.dll nicht vorhanden -> kein PCSC LastError=0x%08lX\n", 0ul);
        return -1;
    }

    // Resolves straight into the shared table, so the failure branch below has to clear the table
    // as well as close the library.
    pc::resolveEntryPoints(&findSymbol, &g_library, &ep.fn);
    if (!requiredPresent(ep.fn)) {
        LogPrint(1, kSource,
                 "PCSCLoadPCSCLibrary: mindestens ein Einsprungspunkt existiert nicht\n");
        // The caller keeps no handle for a failed load, so no use may stay behind.
        pc::clearEntryPoints(&ep.fn);
        g_library.close();
        return -2;
    }
    // Set last, because a non-zero module is what marks the library as loaded. The count is raised
    // before it is used: the first handle is 1 and 0 stays free for "not loaded".
    ep.module = ++g_loadCount;
    ep.useCount = 1;
    return ep.module;
}

// Returns 1 when a use was given back, else 0, and zeroes the caller's handle so that a second
// call with it does nothing. With two terminals on handle 1, the first unload lowers the count to
// 1 and the second closes the library; the next load hands out 2, so a leftover copy of 1 no
// longer matches.
int PCSCUnloadPCSCLibrary(intptr_t* module) {
    if (!module) return 0;
    std::lock_guard<std::mutex> lock(g_loaderMutex);
    PCSCEntryPoints& ep = g_PCSCEntryPoints;
    // Only a handle of the loaded library holds a use; any other must not drop someone else's.
    if (*module == 0 || *module != ep.module) {
        *module = 0;
        return 0;
    }
    if (ep.useCount > 0) --ep.useCount;
    if (ep.useCount == 0) {
        pc::clearEntryPoints(&ep.fn);
        g_library.close();
        ep.module = 0;
    }
    *module = 0;
    return 1;
}

// The port must not have a context yet: a second call returns -1 and leaves the existing one
// untouched. Success moves the port to PCSC_STATE_CONTEXT, the state from which the
// resynchronisation connects.
ScResult PCSCEstablishSCardContext(PortData* pd) {
    if (!pd || pd->hContext != 0) return -1;
    if (!fn().SCardEstablishContext) {
        LogPrint(3, kSource, "\t\t/* CTAPI_SCardEstablishContext == NULL */\r\n");
        return -1;
    }
    const ScResult rc = fn().SCardEstablishContext(pc::kScopeUser, nullptr, nullptr, &pd->hContext);
    // A non-zero hContext stands for a live context throughout, so nothing the failed call may
    // have stored there can be kept.
    if (rc != pc::kScardSuccess) pd->hContext = 0;
    pd->state = rc == pc::kScardSuccess ? PCSC_STATE_CONTEXT : PCSC_STATE_NO_CONTEXT;
    LogPrint(3, kSource, "\t\t/* SCardEstablishContext(%s) = 0x%08lx; hContext=%lx */\r\n",
             pd->readerName, sl(rc), uh(pd->hContext));
    LogPrint(2, kSource, "\t/* PCSCEstablishSCardContext(%s) = 0x%08lx; hContext=0x%lx*/\r\n",
             pd->readerName, sl(rc), uh(pd->hContext));
    return rc;
}

// Connects with the share mode and protocols already stored in the port, which connectExclusive
// and connectDirect set beforehand. An open handle is given up first; if that fails, the old
// handle stays, no connection is tried and the disconnect error is returned.
ScResult PCSCConnectSCard(PortData* pd) {
    if (!pd || pd->hContext == 0) return -1;
    ScResult rc = pc::kScardSuccess;
    if (pd->hCard != 0) {
        if (fn().SCardDisconnect) {
            // The card is left as it is, since the handle is only being exchanged;
            // PCSCDisconnectSCard is the one that takes the power away.
            rc = fn().SCardDisconnect(pd->hCard, pc::kLeaveCard);
            if (rc == pc::kScardSuccess) {
                pd->state = PCSC_STATE_CONTEXT;
                pd->hCard = 0;
            }
            LogPrint(3, kSource, "\t\t/* SCardDisconnect(%s) = 0x%08lx */\r\n", pd->readerName,
                     sl(rc));
        } else {
            LogPrint(3, kSource, "\t\t/* SCardDisconnect(%s) == NULL */\r\n", pd->readerName);
        }
    }
    if (pd->hCard == 0 && fn().SCardConnectA) {
        rc = fn().SCardConnectA(pd->hContext, pd->readerName, pd->shareMode, pd->preferredProtocols,
                                &pd->hCard, &pd->activeProtocol);
        // A new connection voids an earlier handover, whether or not it succeeds, so REQUEST ICC
        // will offer the card to the application again.
        pd->cardRequested = 0;
        if (rc == pc::kScardSuccess) {
            pd->state = PCSC_STATE_CONNECTED;
        } else {
            pd->hCard = 0;
        }
        LogPrint(3, kSource,
                 "\t\t/* hContext=%lx: SCardConnect(%s, %x, %x) = %lx (active protocol: 0x%x; "
                 "h=0x%lx)*/\r\n",
                 uh(pd->hContext), pd->readerName, pd->shareMode, pd->preferredProtocols, sl(rc),
                 pd->activeProtocol, uh(pd->hCard));
    } else if (pd->hCard == 0) {
        // Without this, a missing SCardConnectA would return the success value that rc started
        // with.
        rc = -1;
    }
    LogPrint(2, kSource, "\t/* PCSCConnectSCard(%s, %s) = 0x%08lx */\r\n", pd->readerName,
             protocolText(pd->preferredProtocols), sl(rc));
    return rc;
}

// Unpowers the card and takes the port back to PCSC_STATE_CONTEXT. Without a handle it does
// nothing and reports success; when the library refuses, handle and state stay so that the call
// can be repeated.
ScResult PCSCDisconnectSCard(PortData* pd) {
    if (!pd) return -1;
    ScResult rc = pc::kScardSuccess;
    if (pd->hCard != 0 && fn().SCardDisconnect) {
        rc = fn().SCardDisconnect(pd->hCard, pc::kUnpowerCard);
        if (rc == pc::kScardSuccess) {
            pd->hCard = 0;
            pd->state = PCSC_STATE_CONTEXT;
            pd->cardState = 0;
        }
        LogPrint(3, kSource, "\t\t/* SCardDisconnect(%s) returns 0x%08lx */\r\n", pd->readerName,
                 sl(rc));
    }
    LogPrint(2, kSource, "\t/* PCSCDisconnectSCard(%s) returns 0x%lx */\r\n", pd->readerName,
             sl(rc));
    return rc;
}

// Takes the port back to PCSC_STATE_LIBRARY. It does not give up a card handle itself, so
// PCSCDisconnectSCard belongs before it.
ScResult PCSCReleaseSCardContext(PortData* pd) {
    if (!pd) return -1;
    ScResult rc = pc::kScardSuccess;
    if (pd->hContext != 0 && fn().SCardReleaseContext) {
        rc = fn().SCardReleaseContext(pd->hContext);
        if (rc == pc::kScardSuccess) {
            pd->hContext = 0;
            pd->state = PCSC_STATE_LIBRARY;
            pd->cardState = 0;
        }
        LogPrint(3, kSource,
                 "\t\t/* SCardReleaseContext(%s) returns 0x%08lx; hContext(should be NULL)=0x%lx "
                 "*/\r\n",
                 pd->readerName, sl(rc), uh(pd->hContext));
    }
    return rc;
}

// The share mode and protocols of the last attempt stay in the port, and PCSCPowerICC later
// reconnects with them. When the raw attempt fails too, the first result is returned, so that a
// caller can still recognise the card with cardWithoutIsoProtocol and try a direct connection.
ScResult connectExclusive(PortData* pd) {
    pd->shareMode = pc::kShareExclusive;
    pd->preferredProtocols = pc::kProtocolT0 | pc::kProtocolT1;
    const ScResult rc = PCSCConnectSCard(pd);
    if (!cardWithoutIsoProtocol(rc)) return rc;
    // A card whose ATR offers neither T=0 nor T=1 (a memory card): readers that handle such
    // cards themselves carry its commands on a raw connection, as Windows readers do for a
    // memory card they present as T=0.
    pd->preferredProtocols = pc::kProtocolRaw;
    const ScResult raw = PCSCConnectSCard(pd);
    return raw == pc::kScardSuccess ? raw : rc;
}

// Limits the raw and direct fallbacks to a protocol mismatch or an unsupported card; other
// failures, such as a removed card, go back to the caller unchanged.
bool cardWithoutIsoProtocol(ScResult rc) {
    return rc == pc::kScardEProtoMismatch || rc == pc::kScardECardUnsupported;
}

// A direct connection names no protocol and needs no card. It serves status, attributes and
// control codes, but not card commands.
ScResult connectDirect(PortData* pd) {
    pd->shareMode = pc::kShareDirect;
    pd->preferredProtocols = 0;
    return PCSCConnectSCard(pd);
}

// Brings the port back to a usable connection. For a port already connected to a powered card, one
// pass reads the state, disconnects, releases the context, waits 500 ms, builds both again and
// ends. Other passes are repeats after a card change or an unknown state. Returns -128 for a null
// port or when no context can be had; the closing trace shows the last connect result, which can
// differ from the returned one.
ScResult PCSCResyncSCardConnection(PortData* pd) {
    if (!pd) return -128;
    ScResult lastConnect = pc::kScardSuccess;
    ScResult result = pc::kScardSuccess;
    // An unknown state is read a second time before it is accepted; the second one ends the loop
    // with success.
    bool unknownSeen = false;
    for (int pass = 0; pass < kMaxResyncPasses; ++pass) {
        if (pd->state == PCSC_STATE_LIBRARY) {
            if (PCSCEstablishSCardContext(pd) != pc::kScardSuccess) return -128;
        }
        if (pd->state == PCSC_STATE_CONTEXT) {
            lastConnect = connectExclusive(pd);
            // A reader that is not ready gets 500 ms and then a direct connection, so that its
            // state can at least be read below.
            if (lastConnect == pc::kScardENotReady) {
                waitMs(500);
                lastConnect = connectDirect(pd);
            } else if (isCardChange(lastConnect)) {
                lastConnect = connectDirect(pd);
            }
        }
        if (!fn().SCardStatusA) {
            result = pc::kScardSuccess;
            break;
        }
        uint32_t state = 0;
        const ScResult rc = statusOf(pd->hCard, &state);
        LogPrint(3, kSource, "\t\t/* SCardStatus(%s) = 0x%08lx; state = %ld */\r\n", pd->readerName,
                 sl(lastConnect), static_cast<long>(state));
        if (rc != pc::kScardSuccess) {
            if (isCardChange(rc)) {
                // The disconnect puts the port back to the context state, which makes the next
                // pass connect anew. The result is remembered in case the passes run out on
                // repeated card changes.
                PCSCDisconnectSCard(pd);
                result = rc;
                continue;
            }
            return rc;
        }
        pd->cardState = state;
        if (state == pc::kCardUnknown) {
            result = pc::kScardSuccess;
            if (unknownSeen) break;
            unknownSeen = true;
            continue;
        }
        // Without a card in working position there is nothing to synchronise. The connection stays
        // open for the terminal's own commands, and the caller learns of the missing card from the
        // result.
        if (state == pc::kCardAbsent || state == pc::kCardPresent) {
            result = pc::kScardWRemovedCard;
            break;
        }
        // The card is in position without power. The outcome of the reset is not examined, as the
        // new connection below decides.
        if (state == pc::kCardSwallowed) PCSCPowerICC(pd, SCARD_COLD_RESET);
        // The order matters: the card handle belongs to the context and goes first, and
        // PCSCEstablishSCardContext refuses to run while the port still has a context.
        PCSCDisconnectSCard(pd);
        PCSCReleaseSCardContext(pd);
        waitMs(500);
        PCSCEstablishSCardContext(pd);
        lastConnect = connectExclusive(pd);
        result = lastConnect;
        // A card no connection carries commands to is still there for the terminal's commands.
        if (cardWithoutIsoProtocol(lastConnect) && connectDirect(pd) == pc::kScardSuccess) {
            result = pc::kScardSuccess;
        }
        break;
    }
    LogPrint(2, kSource, "\t/* PCSCResyncSCardConnection(%s) = 0x%08lx */\r\n", pd->readerName,
             sl(lastConnect));
    return result;
}

// Reading the state can change the connection: when the first status call fails, the card is
// disconnected and the port left on a direct connection, which also clears cardRequested. Callers
// must therefore look at shareMode after this call, not before. When both attempts fail the result
// is 0, which the command handlers treat like an absent card.
uint32_t PCSCGetCardState(PortData* pd) {
    if (!pd) return 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fn().SCardStatusA) {
            uint32_t state = 0;
            const ScResult rc = statusOf(pd->hCard, &state);
            LogPrint(3, kSource, "\t\t/* SCardStatus(%s) = 0x%08lx; state = %ld */\r\n",
                     pd->readerName, sl(rc), static_cast<long>(state));
            if (rc == pc::kScardSuccess) {
                pd->cardState = state;
                LogPrint(2, kSource, "\t/* PCSCGetCardState(%s) = %ld */\r\n", pd->readerName,
                         static_cast<long>(state));
                return state;
            }
        }
        // The state is read once more over a direct connection, which works without a card.
        if (attempt > 0) break;
        PCSCDisconnectSCard(pd);
        if (connectDirect(pd) != pc::kScardSuccess) break;
    }
    pd->cardState = 0;
    LogPrint(2, kSource, "\t/* PCSCGetCardState(%s) = %ld */\r\n", pd->readerName, 0l);
    return 0;
}

// size is the room in buffer; *length becomes the number of bytes delivered and is 0 on every
// failure. The call may replace the port's card handle, because a reset card leads to a
// resynchronisation.
ScResult PCSCGetAttribute(PortData* pd, uint32_t attributeId, uint8_t* buffer, uint32_t size,
                          uint32_t* length) {
    if (length) *length = 0;
    if (!pd || !fn().SCardGetAttrib) {
        LogPrint(2, kSource, "\t/* PCSCGetAttribute(%s) returns 0x%lx */\r\n",
                 pd ? pd->readerName : "", -1l);
        return -1;
    }
    ScResult rc = pc::kScardSuccess;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Set again for each attempt, since the library overwrites it with the length it returned
        // or wanted.
        uint32_t got = size;
        rc = fn().SCardGetAttrib(pd->hCard, attributeId, buffer, &got);
        LogPrint(3, kSource, "\t\t/* SCardGetAttrib(%s, %ld) returns 0x%08lx */\r\n",
                 pd->readerName, static_cast<long>(attributeId), sl(rc));
        if (rc == pc::kScardSuccess) {
            if (length) *length = got;
            break;
        }
        // Only a reset card is worth a second try, and only one; the retry uses the handle that
        // the resynchronisation has put into the port.
        if (rc != pc::kScardWResetCard || attempt > 0) break;
        if (PCSCResyncSCardConnection(pd) != pc::kScardSuccess) break;
    }
    LogPrint(2, kSource, "\t/* PCSCGetAttribute(%s) returns 0x%lx */\r\n", pd->readerName, sl(rc));
    return rc;
}

// Expresses a power request as SCardDisconnect or SCardReconnect, as cardPowerCall decides; a mode
// that maps to neither gives -1, as does a port without power control. After the disconnect form
// the port has no card handle, so the next user has to connect again.
ScResult PCSCPowerICC(PortData* pd, uint32_t mode) {
    if (!pd || !pd->powerControlAllowed) return -1;
    ScResult rc = -1;
    const pc::CardPowerCall power = pc::cardPowerCall(mode);
    if (power.call == pc::PowerCall::Disconnect) {
        if (!fn().SCardDisconnect) return -1;
        rc = PCSCDisconnectSCard(pd);
    } else if (power.call == pc::PowerCall::Reconnect) {
        if (!fn().SCardReconnect) return -1;
        rc = fn().SCardReconnect(pd->hCard, pd->shareMode, pd->preferredProtocols,
                                 power.disposition, &pd->activeProtocol);
    }
    LogPrint(3, kSource, "\t\t/* SCardControl(%s, IOCTL_SMARTCARD_POWER, %lx) = 0x%08lx */\r\n",
             pd->readerName, ul(mode), sl(rc));
    return rc;
}

// *responseLength is the room on entry and the answer length on return. Success alone does not
// mean an answer: without SCardControl the result is 0 with length 0, so callers also ask for at
// least the two status bytes. The two address parameters are not used.
ScResult PCSCReaderDirectControl(PortData* pd, uint8_t, uint8_t, const uint8_t* command,
                                 uint16_t commandLength, uint8_t* response,
                                 uint16_t* responseLength) {
    if (!pd || !responseLength) return -1;
    if (!fn().SCardControl) {
        *responseLength = 0;
        return 0;
    }
    // With this setting nothing is sent to the reader, and callers fall back to their own answers.
    if (pd->PCSCParam0) {
        *responseLength = 0;
        return -1;
    }
    uint32_t code = PCSCFeatureCode(pd, FEATURE_MKT_READERDIRECT);
    // The reader's own direct feature has priority. Without it, an identified CCID reader gets the
    // escape code and any other reader the platform form of the vendor code.
    if (code == 0) {
        code = pd->ccid.identified ? IOCTL_CCID_ESCAPE
                                   : pc::platformControlCode(IOCTL_SMARTCARD_ZORVA_SPECIFIC);
    }
    uint32_t returned = 0;
    const ScResult rc = fn().SCardControl(pd->hCard, code, command, commandLength, response,
                                          response ? *responseLength : 0, &returned);
    *responseLength = static_cast<uint16_t>(returned);
    LogPrint(3, kSource,
             "\t\t/* SCardControl(%s, IOCTL_SMARTCARD_ZORVA_SPECIFIC) returns 0x%08lx with %ld "
             "bytes*/\r\n",
             pd->readerName, sl(rc), static_cast<long>(returned));
    if (returned == 2) {
        LogPrint(3, kSource, "\t\t\t/* Result: %02X %02X\r\n", response[0], response[1]);
    }
    if (rc != pc::kScardSuccess) PCSCNoteControlError(pd, rc);
    return rc;
}

// Bit 0 of flags asks for the request to be fitted to the reader: PIN structures are widened for
// other makers' readers, while the maker's reader gets the structure as given under an adapted
// control code. Without the bit, data and code go out unchanged. Failures before sending come back
// as invalid parameter or invalid function.
ScResult PCSCSendFeatureRequest(PortData* pd, const uint8_t* input, uint32_t inputLength,
                                uint8_t* output, uint16_t outputSize, uint32_t* returned,
                                const PCSCFeature* feature, uint32_t flags) {
    if (returned) *returned = 0;
    if (!pd || !feature || (!input && inputLength > 0)) return pc::kErrorInvalidParameter;
    if (!fn().SCardControl) return pc::kErrorInvalidFunction;
    const bool makers = pd->owner && pd->owner->makersReader;
    const bool standard = (flags & 1) && !makers;

    // Declared outside the block below because send may point into it until SCardControl has
    // returned.
    std::vector<uint8_t> widened;
    const uint8_t* send = input;
    uint32_t sendLength = inputLength;
    if (standard) {
        const std::span<const uint8_t> source(input, inputLength);
        int rc = 0;
        bool widen = true;
        // Only the verify and modify structures have a second layout; requests for other features
        // are passed on as they came.
        if (feature->tag == FEATURE_VERIFY_PIN_START || feature->tag == FEATURE_VERIFY_PIN_DIRECT) {
            rc = WidenPinVerifyStructure(source, widened);
        } else if (feature->tag == FEATURE_MODIFY_PIN_START ||
                   feature->tag == FEATURE_MODIFY_PIN_DIRECT) {
            rc = WidenPinModifyStructure(source, widened);
        } else {
            widen = false;
        }
        if (rc != 0) return pc::kErrorInvalidParameter;
        if (widen) {
            send = widened.data();
            sendLength = static_cast<uint32_t>(widened.size());
        }
    }
    const uint32_t code = pc::featureControlCode(feature->code, (flags & 1) && makers);
    LogPrint(3, kSource, "\t\t/* PCSCSendFeatureRequest: send request 0x%08lx with %ld bytes */\n",
             ul(code), static_cast<long>(sendLength));
    uint32_t got = 0;
    const ScResult rc =
        fn().SCardControl(pd->hCard, code, send, sendLength, output, output ? outputSize : 0, &got);
    // Cut to the caller's room, so that the count can be used on the buffer directly: a reported
    // 300 with room for 256 becomes 256.
    if (returned) *returned = got < outputSize ? got : outputSize;
    return rc;
}

// A removed card takes a connected port back to the context state, so the next resynchronisation
// connects again. The old handle stays in hCard, where PCSCConnectSCard gives it up first. The
// result is 0 in every case.
int PCSCNoteControlError(PortData* pd, ScResult result) {
    if (pd && pd->state == PCSC_STATE_CONNECTED && result == pc::kScardWRemovedCard) {
        pd->state = PCSC_STATE_CONTEXT;
    }
    return 0;
}

// Copies as much as fits and reports it: 10 bytes into room for 4 give a count of 4. The areas may
// overlap, and a null source or destination copies nothing and counts 0.
void PCSCCopyData(const void* source, size_t sourceLength, void* destination,
                  size_t destinationSize, size_t* count) {
    const size_t n = sourceLength < destinationSize ? sourceLength : destinationSize;
    if (n > 0 && source && destination) std::memmove(destination, source, n);
    if (count) *count = (source && destination) ? n : 0;
}

// Refreshes the status byte that the host's file tree is answered from. The values follow the
// native status byte: 0F has neither card bit, 4F adds bit 6 for an inserted card, 6F adds bit 5
// for a powered one, and the low nibble F stays. A state above 6 leaves the byte alone.
void PCSCSetICCStatusByte(PortData* pd) {
    if (!pd) return;
    const uint32_t state = PCSCGetCardState(pd);
    if (!pd->owner) return;
    if (state <= 2) {
        pd->owner->ReaderStatus = 0x0F;
    } else if (state == 3) {
        pd->owner->ReaderStatus = 0x4F;
    } else if (state <= 6) {
        pd->owner->ReaderStatus = 0x6F;
    }
}

// An identified CCID reader yields its serial number, or an empty text with result 0 when it has
// none to give. Any other reader is asked twice, for software and for hardware data, and the
// result is that of the second request. In that case text must already be a terminated string,
// because the hardware part is appended to whatever it holds.
int PCSCGetReaderVersionText(PortData* pd, char* text, size_t size) {
    if (!pd || !text || size == 0) return -1;
    if (pd->ccid.identified) {
        std::memset(text, 0, size);
        if (fn().SCardGetAttrib) {
            uint8_t serial[260];
            uint32_t length = sizeof(serial);
            if (fn().SCardGetAttrib(pd->hCard, pc::kAttrVendorIfdSerialNo, serial, &length) ==
                pc::kScardSuccess) {
                std::snprintf(text, size, "SN=%s", attributeText(serial, length).c_str());
            }
        }
        return 0;
    }
    if (!fn().SCardControl) return 0;
    // Builds one fixed-size request whose first byte is its own length; the value goes in low byte
    // first, so 1 is stored as 01 00. The answer buffer must hold kConverterRecordSize bytes.
    auto ask = [&](uint16_t value, uint8_t* answer, uint32_t* returned) {
        uint8_t request[kConverterRecordSize] = {};
        request[0] = static_cast<uint8_t>(kConverterRecordSize);
        request[kConverterRequest] = kConverterReadInfo;
        request[kConverterValue] = static_cast<uint8_t>(value & 0xFF);
        request[kConverterValue + 1] = static_cast<uint8_t>(value >> 8);
        *returned = 0;
        return fn().SCardControl(pd->hCard, IOCTL_CONVERTER_CONTROL, request, sizeof(request),
                                 answer, kConverterRecordSize, returned);
    };
    // The answer words sit in bytes 5 to 8; a shorter answer carries none.
    constexpr uint32_t kWordsEnd = 9;
    uint8_t answer[kConverterRecordSize] = {};
    uint32_t returned = 0;
    if (ask(1, answer, &returned) == pc::kScardSuccess && returned >= kWordsEnd) {
        // With the answer bytes 1, 2, 3, 4 at offsets 5 to 8 this gives "PCSC via USB: SW 1.2
        // Build 3 (04)".
        std::snprintf(text, size, "PCSC via USB: SW %d.%d Build %d (%02d)", answer[5], answer[6],
                      answer[7], answer[8]);
    }
    uint8_t hardware[kConverterRecordSize] = {};
    const ScResult rc = ask(2, hardware, &returned);
    if (rc == pc::kScardSuccess && returned >= kWordsEnd) {
        // The bytes 0A 01 02 03 add "; HW (0A-01-02-03)", cut where the caller's buffer ends.
        const size_t used = std::strlen(text);
        if (used < size) {
            std::snprintf(text + used, size - used, "; HW (%02X-%02X-%02X-%02d)", hardware[5],
                          hardware[6], hardware[7], hardware[8]);
        }
    }
    return rc;
}

namespace {

// Looks for each key by itself, so their order in the text does not matter and the first
// occurrence counts. In [SN="12 34";RWT=ANY] the key SN= gets 12 34, ended by the closing quote,
// and RWT= gets ANY, ended by the bracket. Takes no lock: for the shared table the caller must
// hold g_selectorMutex. A null text clears all values.
void parseSelector(PCSCSelectorKey* table, const char* text) {
    for (PCSCSelectorKey* k = table; k->key; ++k) {
        k->value[0] = '\0';
        k->present = 0;
        if (!text) continue;
        const char* at = std::strstr(text, k->key);
        if (!at) continue;
        size_t used = 0;
        bool quoted = false;
        for (const char* c = at + std::strlen(k->key); *c; ++c) {
            bool more = true;
            bool append = false;
            // A space ends an unquoted value but belongs to a quoted one. An apostrophe, semicolon
            // or closing bracket ends the value even inside quotes.
            if (*c == ' ') {
                append = quoted;
                more = quoted;
            } else if (*c == '"') {
                if (quoted) more = false;
                quoted = !quoted;
            } else if (*c == '\'' || *c == ';' || *c == ']') {
                more = false;
            } else {
                append = true;
            }
            // Values are cut at the size of the table's value field.
            if (append && used + 1 < sizeof(k->value)) k->value[used++] = *c;
            // One character after the key is enough, even a terminator: "SN=;" is present with an
            // empty value, whereas "SN=" at the very end of the text is not present.
            k->present = 1;
            if (!more) break;
        }
        k->value[used] = '\0';
    }
}

}  // namespace

// A caller's own table needs no lock; null or the shared table is parsed under g_selectorMutex.
// That mutex is not recursive, so code already holding it must call parseSelector instead, as the
// reader search does.
int PCSCParseSelector(PCSCSelectorKey* table, const char* text) {
    if (table && table != PCSCSelectorKeyTable) {
        parseSelector(table, text);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_selectorMutex);
    parseSelector(PCSCSelectorKeyTable, text);
    return 0;
}

// A null table means the shared one, which is read here without a lock. Returns null for an id
// that has no row.
PCSCSelectorKey* PCSCFindSelectorKey(PCSCSelectorKey* table, int id) {
    if (!table) table = PCSCSelectorKeyTable;
    for (PCSCSelectorKey* k = table; k->key; ++k) {
        if (k->id == id) return k;
    }
    return nullptr;
}

namespace {

// A valid list with no names: a walk over it ends at once. It is static and must not go to
// SCardFreeMemory, which fromLibrary being false tells the caller.
const char kEmptyList[2] = {'\0', '\0'};

// A list from the library must end with two NULs inside the length it reported.
const char* checkedList(ScContext context, char* list, uint32_t length, bool* fromLibrary) {
    // A walk over the names stops only at the empty string behind the last one, so a list without
    // that ending is freed here and replaced by the empty one. "A", NUL, "B", NUL, NUL with length
    // 5 passes.
    if (list && length >= 2 && list[length - 1] == '\0' && list[length - 2] == '\0') {
        *fromLibrary = true;
        return list;
    }
    if (list && fn().SCardFreeMemory) fn().SCardFreeMemory(context, list);
    return kEmptyList;
}

// With automatic allocation the library writes the address of its own buffer through the text
// parameter, hence the cast of &list.
const char* listOn(ScContext context, bool* fromLibrary) {
    *fromLibrary = false;
    if (!fn().SCardListReadersA) return kEmptyList;
    char* list = nullptr;
    uint32_t length = pc::kAutoAllocate;
    if (fn().SCardListReadersA(context, nullptr, reinterpret_cast<char*>(&list), &length) !=
        pc::kScardSuccess) {
        return kEmptyList;
    }
    return checkedList(context, list, length, fromLibrary);
}

}  // namespace

// When *fromLibrary comes back true, the caller owns the list and must free it with
// SCardFreeMemory on the port's context. A caller that passes null for it cannot tell whether
// there is anything to free.
const char* PCSCListPortReaders(PortData* pd, bool* fromLibrary) {
    bool dummy = false;
    if (!fromLibrary) fromLibrary = &dummy;
    *fromLibrary = false;
    if (!pd) return kEmptyList;
    return listOn(pd->hContext, fromLibrary);
}

// Creates the context on first use and leaves it in the holder, where later calls find it again;
// this function does not release it.
const char* PCSCListReaders(PCSCContextHolder* holder, bool* fromLibrary) {
    bool dummy = false;
    if (!fromLibrary) fromLibrary = &dummy;
    *fromLibrary = false;
    if (!holder) return kEmptyList;
    if (holder->context == 0) {
        if (!fn().SCardEstablishContext ||
            fn().SCardEstablishContext(pc::kScopeUser, nullptr, nullptr, &holder->context) !=
                pc::kScardSuccess) {
            holder->context = 0;
            return kEmptyList;
        }
    }
    return listOn(holder->context, fromLibrary);
}

// Reads the reader's state and opens a direct connection unless someone else is using the reader.
// In that case the result is still success but *card is 0, so the handle has to be checked
// separately. With context 0 a temporary context serves the call.
ScResult PCSCConnectReaderDirect(const char* readerName, pc::ReaderState* state, ScContext context,
                                 ScHandle* card) {
    if (!readerName || !state || !card) return -1;
    *card = 0;
    ScContext temporary = 0;
    if (context == 0) {
        if (!fn().SCardEstablishContext) return -1;
        const ScResult rc =
            fn().SCardEstablishContext(pc::kScopeUser, nullptr, nullptr, &temporary);
        if (rc != pc::kScardSuccess) return rc;
        context = temporary;
    }
    state->reader = readerName;
    // From an unaware state the status call reports the present state at once instead of waiting
    // for a change; the 5000 ms are merely its upper limit.
    state->currentState = pc::kStateUnaware;
    state->eventState = 0;
    ScResult rc = pc::kScardSuccess;
    if (fn().SCardGetStatusChangeA) rc = fn().SCardGetStatusChangeA(context, 5000, state, 1);
    if (fn().SCardConnectA && rc == pc::kScardSuccess &&
        (state->eventState & (pc::kStateExclusive | pc::kStateInUse)) == 0) {
        uint32_t protocol = 0;
        rc = fn().SCardConnectA(context, readerName, pc::kShareDirect, 0, card, &protocol);
        if (rc != pc::kScardSuccess) *card = 0;
    }
    if (temporary != 0 && fn().SCardReleaseContext) fn().SCardReleaseContext(temporary);
    return rc;
}

namespace {

// This and keyValue read the shared table, so they may only run while the search holds
// g_selectorMutex.
bool keyPresent(int id) {
    const PCSCSelectorKey* k = PCSCFindSelectorKey(nullptr, id);
    return k && k->present;
}

const char* keyValue(int id) {
    const PCSCSelectorKey* k = PCSCFindSelectorKey(nullptr, id);
    return k ? k->value : "";
}

// Compares without regard to case and only over the length of the wanted text, so 12ab finds a
// reader with the serial 12AB99. A reader that could not be opened has card 0 and does not match.
bool matchesSerial(ScHandle card, const char* wanted) {
    if (card == 0 || !fn().SCardGetAttrib) return false;
    uint8_t serial[260];
    uint32_t length = sizeof(serial);
    if (fn().SCardGetAttrib(card, pc::kAttrVendorIfdSerialNo, serial, &length) !=
        pc::kScardSuccess) {
        return false;
    }
    const std::string text = attributeText(serial, length);
    const size_t n = std::strlen(wanted);
    return text.size() >= n && strncasecmp(text.c_str(), wanted, n) == 0;
}

// Judges one reader by the keys of the table; *tested records that a key other than RWT= and
// ATR= took part in the search.
bool readerMatches(const char* reader, long index, ScHandle card, const pc::ReaderState& state,
                   bool* tested) {
    // The keys are alternatives: IDX=, RDR=, CNT= and SN= are tried in this order until one
    // matches. RWT= comes last because it can overrule their outcome.
    bool match = false;
    bool byWaitRuleOnly = false;
    if (keyPresent(PCSC_KEY_SMEM)) {
        *tested = true;
        std::string text;
        if (pcsc_seams::readSelectorMapping(keyValue(PCSC_KEY_SMEM), &text)) {
            // The mapping's keys take over from the next reader on; this one is judged by the
            // wait rule alone.
            parseSelector(PCSCSelectorKeyTable, text.c_str());
            byWaitRuleOnly = true;
        }
    }
    if (!byWaitRuleOnly) {
        if (keyPresent(PCSC_KEY_IDX)) {
            *tested = true;
            // index counts from 1 in list order, so IDX=2 takes the second reader. A value that is
            // not a number converts to 0 and matches none.
            match = std::strtol(keyValue(PCSC_KEY_IDX), nullptr, 10) == index;
        }
        if (!match && keyPresent(PCSC_KEY_RDR)) {
            *tested = true;
            // The whole name must agree, case included; CNT= below accepts its text anywhere in
            // the name.
            match = std::strcmp(reader, keyValue(PCSC_KEY_RDR)) == 0;
        }
        if (!match && keyPresent(PCSC_KEY_CNT)) {
            *tested = true;
            match = std::strstr(reader, keyValue(PCSC_KEY_CNT)) != nullptr;
        }
        if (!match && keyPresent(PCSC_KEY_SN)) {
            *tested = true;
            match = matchesSerial(card, keyValue(PCSC_KEY_SN));
        }
    }
    // ANY takes the first reader if no other key took part. FWC insists on an inserted card: it
    // drops a reader that matched by name but is empty, and without other keys it takes the first
    // reader holding a card.
    if (keyPresent(PCSC_KEY_RWT)) {
        const char* rule = keyValue(PCSC_KEY_RWT);
        if (std::strcmp(rule, "ANY") == 0) {
            if (!*tested) match = true;
        } else if (std::strcmp(rule, "FWC") == 0) {
            if ((state.eventState & pc::kStatePresent) == 0) {
                match = false;
            } else if (!*tested) {
                match = true;
            }
        }
    }
    return match;
}

// Accepts 0, so the search can call it for readers that were busy or failed to open. The reconnect
// is a best effort; its result does not affect the disconnect.
void closeTemporary(ScHandle card) {
    if (card == 0) return;
    if (fn().SCardReconnect) {
        uint32_t protocol = 0;
        fn().SCardReconnect(card, pc::kShareShared, pc::kProtocolT0 | pc::kProtocolT1,
                            pc::kLeaveCard, &protocol);
    }
    if (fn().SCardDisconnect) fn().SCardDisconnect(card, pc::kUnpowerCard);
}

}  // namespace

// Mode 1 parses device as a selector, mode 0 does so when it starts with a bracket, and any other
// mode copies it, as happens without a port. Returns name, which is empty when no reader matched,
// or null for a null device.
char* PCSCGetDeviceNameFromPortDeviceName(PortData* pd, const char* device, char* name, size_t size,
                                          int mode) {
    if (!device) return nullptr;
    if (!name || size == 0) return name;
    LogPrint(3, kSource, "\t\t/* PCSCGetDeviceNameFromPortDeviceName called with %s */\r\n",
             device);
    name[0] = '\0';
    const bool parse = mode == 1 || (mode == 0 && device[0] == '[');
    if (!parse || !pd) {
        LogPrint(3, kSource,
                 "\t\t/* PCSCGetDeviceNameFromPortDeviceName: just copy port name  */\n");
        copyText(name, size, device);
        return name;
    }
    LogPrint(3, kSource, "\t\t/* PCSCGetDeviceNameFromPortDeviceName: name must be parsed */\n");
    // Held over the whole search, since readerMatches reads the shared keys for each reader and
    // may replace them through an SMEM= mapping.
    std::lock_guard<std::mutex> lock(g_selectorMutex);
    parseSelector(PCSCSelectorKeyTable, device);
    PCSCEstablishSCardContext(pd);
    bool fromLibrary = false;
    const char* list = PCSCListPortReaders(pd, &fromLibrary);

    bool tested = false;
    long index = 0;
    // Steps from name to name: in "A", NUL, "BC", NUL, NUL it moves on by 2 and then by 3, and
    // stops at the final NUL.
    for (const char* reader = list; *reader; reader += std::strlen(reader) + 1) {
        ++index;
        pc::ReaderState state{};
        ScHandle card = 0;
        bool match = false;
        if (PCSCConnectReaderDirect(reader, &state, pd->hContext, &card) == pc::kScardSuccess) {
            // tested is carried over from reader to reader, so a key that once took part keeps
            // RWT= from accepting a later reader on its own.
            match = readerMatches(reader, index, card, state, &tested);
        }
        // Closed for the matching reader too: the search delivers only a name, and the port
        // connects by itself afterwards.
        closeTemporary(card);
        if (match) {
            copyText(name, size, reader);
            break;
        }
        name[0] = '\0';
    }

    // The list was allocated on this context and has to be freed before the context goes.
    if (fromLibrary && fn().SCardFreeMemory) fn().SCardFreeMemory(pd->hContext, list);
    PCSCReleaseSCardContext(pd);
    return name;
}

// ---- Terminal-command emulation -------------------------------------------------------------

namespace {

// The answer is its status word alone; a buffer without room for it gets none.
int statusAnswer(uint8_t* response, uint16_t size, uint8_t sw1, uint8_t sw2) {
    if (!response || size < 2) return IS_INVALID;
    response[0] = sw1;
    response[1] = sw2;
    return 2;
}

// bytes already ends with its status word. An answer that does not fit is refused as a whole
// instead of being cut.
int bytesAnswer(uint8_t* response, uint16_t size, const uint8_t* bytes, size_t n) {
    if (!response || n > size) return IS_INVALID;
    std::memcpy(response, bytes, n);
    return static_cast<int>(n);
}

// A setting that cannot be read counts as 0.
uint32_t pcscParam(long n) {
    uint32_t v = 0;
    return RegistryGetPCSCParam(n, &v) ? v : 0;
}

// A reader answer counts only with its status word; 6D 00 says the reader does not know the
// command.
bool readerAnswered(ScResult rc, const uint8_t* answer, uint16_t length) {
    return rc == pc::kScardSuccess && length >= 2 &&
           !(length == 2 && answer[0] == 0x6D && answer[1] == 0x00);
}

// Shared by the reset and eject commands. The handover is cancelled before the state is judged, so
// REQUEST ICC is needed again whatever the answer. 64 A1 means no card in position, 64 A2 a card
// without power; where power control is switched off, the answer is 90 00 and the card is left
// alone.
int powerCommand(PortData* pd, uint8_t* response, uint16_t size, uint32_t mode, bool settle) {
    if (!pd) return IS_INVALID;
    const uint32_t state = PCSCGetCardState(pd);
    pd->cardRequested = 0;
    const bool noPower = pcscParam(2) != 0 || !pd->powerControlAllowed;
    if (state <= pc::kCardPresent) return statusAnswer(response, size, 0x64, 0xA1);
    if (state == pc::kCardSwallowed) return statusAnswer(response, size, 0x64, 0xA2);
    // Checked before the power request, so a card is not reset or ejected for a caller who could
    // not receive the answer.
    if (size < 2) return IS_INVALID;
    if (!noPower) {
        // A power request that fails did not reset or eject the card: never answered 90 00.
        if (PCSCPowerICC(pd, mode) != pc::kScardSuccess) {
            return statusAnswer(response, size, 0x64, 0x00);
        }
        if (settle) waitMs(500);
    }
    return statusAnswer(response, size, 0x90, 0x00);
}

}  // namespace

// P2 46 and 81 for the terminal go to the reader first, and the host makes up an answer if the
// reader does not know them. The card status (P2 80, or P1 1) comes from the PC/SC state without
// asking the reader. Other requests with P1 0 are refused with 6A 00, and the rest are left to the
// reader, with 6A 00 if it gives no answer.
int PCSCCTAPICmdGetStatus(PortData* pd, uint8_t*, uint8_t*, const uint8_t* command, uint16_t length,
                          uint8_t* response, uint16_t size) {
    if (!pd || !command || length < 4) return 0;
    const uint8_t p1 = command[2];
    const uint8_t p2 = command[3];
    if (p1 == 0 && (p2 == 0x46 || p2 == 0x81)) {
        uint16_t got = size;
        const ScResult rc = PCSCReaderDirectControl(pd, 1, 2, command, length, response, &got);
        if (readerAnswered(rc, response, got)) return got;
        if (rc != pc::kScardSuccess) PCSCNoteControlError(pd, rc);
        if (p2 == 0x46) {
            const PCSCHostFiles* files = g_PCSCHostFiles.get();
            uint8_t answer[64];
            // Two of the 64 bytes are kept back for the status word, so the object may use 62.
            const int n = files ? files->manufacturerDataObject(answer, sizeof(answer) - 2)
                                : static_cast<int>(IS_INVALID);
            if (n < 0) return n;
            answer[n] = 0x90;
            answer[n + 1] = 0x00;
            return bytesAnswer(response, size, answer, static_cast<size_t>(n) + 2);
        }
        // Data object 81 with its length, the unit bytes and the status word. Without PIN support
        // the byte 50 is left out and the length falls from 2 to 1.
        static constexpr uint8_t kWithKeypad[] = {0x81, 0x02, 0x01, 0x50, 0x90, 0x00};
        static constexpr uint8_t kCardUnitOnly[] = {0x81, 0x01, 0x01, 0x90, 0x00};
        if (pd->ccid.identified && pd->ccid.pinVerifySupported) {
            return bytesAnswer(response, size, kWithKeypad, sizeof(kWithKeypad));
        }
        return bytesAnswer(response, size, kCardUnitOnly, sizeof(kCardUnitOnly));
    }
    if ((p1 == 0 && p2 == 0x80) || p1 == 1) {
        // Tested before anything else because the code below may clear cardRequested, which a
        // refused answer must not do.
        if (size < 5) return IS_INVALID;
        const uint32_t state = PCSCGetCardState(pd);
        uint8_t status = 0x00;
        if (p2 == 0x80) {
            // For P2 80: 00 without a card, 03 for a card not yet handed over, 05 for one that
            // REQUEST ICC or RESET CT has handed over. A ready card with cardRequested set is thus
            // answered 80 01 05 90 00.
            if (state <= pc::kCardPresent) {
                status = 0x00;
            } else if (state <= pc::kCardNegotiable) {
                status = 0x03;
            } else {
                status = pd->cardRequested ? 0x05 : 0x03;
            }
            // A card below the ready state has lost its earlier activation, so the next REQUEST
            // ICC must treat it as new.
            if (state <= pc::kCardNegotiable) pd->cardRequested = 0;
        } else if (state <= pc::kCardPresent) {
            pd->cardRequested = 0;
        }
        const uint8_t answer[] = {0x80, 0x01, status, 0x90, 0x00};
        return bytesAnswer(response, size, answer, sizeof(answer));
    }
    if (p1 == 0) return statusAnswer(response, size, 0x6A, 0x00);

    uint16_t got = size;
    const ScResult rc = PCSCReaderDirectControl(pd, 1, 2, command, length, response, &got);
    // Any answer with a status word is passed on here, 6D 00 included, since the host has no
    // substitute for these requests.
    if (rc == pc::kScardSuccess && got >= 2) return got;
    if (rc != pc::kScardSuccess) PCSCNoteControlError(pd, rc);
    return statusAnswer(response, size, 0x6A, 0x00);
}

// Answers with a status word alone, without the ATR; the half second gives the card time after the
// reset.
int PCSCCTAPICmdResetICC(PortData* pd, uint8_t*, uint8_t*, const uint8_t*, uint16_t,
                         uint8_t* response, uint16_t size) {
    return powerCommand(pd, response, size, SCARD_COLD_RESET, true);
}

int PCSCCTAPICmdEjectICC(PortData* pd, uint8_t*, uint8_t*, const uint8_t*, uint16_t,
                         uint8_t* response, uint16_t size) {
    return powerCommand(pd, response, size, SCARD_POWER_DOWN, false);
}

// Fills info and returns 0, or -1 for a null, short or truncated ATR, with what was read so far
// kept. In 3B 82 81 31 FE 45 41 42, 82 announces TD1 and two historical bytes, TD1 81 leads to TD2
// 31, and that to TA3 FE and TB3 45; 41 42 remain as historical bytes. Indices count from 0, so
// TA3 is TA[2].
int PCSCParseATR(const uint8_t* atr, size_t length, PCSCATRInfo* info) {
    if (!info) return -1;
    *info = PCSCATRInfo{};
    // ISO/IEC 7816-3 defaults: Fi/Di 372/1, no extra guard time, work waiting integer 10.
    info->TA[0] = 0x11;
    info->TC[1] = 0x0A;
    if (!atr || length < 2) return -1;
    info->TS = atr[0];
    info->T0 = atr[1];
    const size_t historical = atr[1] & 0x0F;
    size_t at = 2;
    uint8_t indicator = atr[1] >> 4;
    for (size_t group = 0; indicator != 0; ++group) {
        // A group beyond the fourth is skipped, so the historical bytes are still found.
        uint8_t* slots[4] = {};
        if (group < 4) {
            slots[0] = &info->TA[group];
            slots[1] = &info->TB[group];
            slots[2] = &info->TC[group];
            slots[3] = &info->TD[group];
        }
        // Bits 0 to 3 announce TA, TB, TC and TD in the order in which they follow. TD comes last,
        // so after the loop it is the byte just before at.
        for (int bit = 0; bit < 4; ++bit) {
            if ((indicator & (1u << bit)) == 0) continue;
            if (at >= length) return -1;
            if (slots[bit]) {
                *slots[bit] = atr[at];
                // Tells bytes the card really sent from defaults filled in by this function, which
                // do not set a bit.
                info->present[group] |= static_cast<uint8_t>(1u << bit);
            }
            if (bit == 3) info->lastProtocol = atr[at] & 0x0F;
            ++at;
        }
        if ((indicator & 0x08) == 0) break;
        const uint8_t td = atr[at - 1];
        indicator = td >> 4;
        // The first T=1 group after TD2 has its own defaults: IFSC 32, BWI 4, CWI 13.
        if (group == 1 && (td & 0x0F) == 1) {
            // The defaults apply only where the card sends no byte of its own. 4D holds BWI 4 in
            // the high nibble and CWI 13 (D) in the low one.
            if ((indicator & 0x01) == 0) info->TA[2] = 0x20;
            if ((indicator & 0x02) == 0) info->TB[2] = 0x4D;
        }
    }
    // For protocol type 14 the bytes that follow are not taken as historical bytes.
    if (info->lastProtocol == 14) return 0;
    const size_t present = length > at ? length - at : 0;
    // Copies no more than the ATR holds: if T0 announces five bytes and three are left, three are
    // copied and the result is -1. Bytes behind the historical ones, such as a check byte, are not
    // examined.
    const size_t n = historical < present ? historical : present;
    std::memcpy(info->historical, atr + at, n);
    info->historicalCount = static_cast<uint8_t>(n);
    return n == historical ? 0 : -1;
}
