/*
 * Carries card commands to a reader over PC/SC and keeps the connection they need. The context
 * must be opened first, since both the reader search and the connect pass m_pcscHandle. A command
 * then runs through exchangeWithCard, which connects, transmits and calls disconnectReader;
 * m_protocol decides there whether the handle survives: a T=0 or T=1 connection stays for the next
 * command, a direct one (m_protocol 0) is given back. Context, context user count, user time-out
 * and reader object count belong to the whole process, while handle, protocol and feature codes
 * belong to one object and are used without a lock.
 */
#include "access/PCSCReader.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "reader/CardTrace.h"
#include "reader/SessionServices.h"
#include "reader/Timeout.h"
#include "zv/platform/clock.h"
#include "zv/platform/pcsc_features.h"
#include "zvcrypt/zvError.h"

namespace zv::bnkseal {
namespace {

namespace pcsc = zv::platform::pcsc;
using pcsc::ScResult;
using zv::platform::currentClock;

constexpr const char* kClass = "C_PCSCReader";
constexpr std::size_t kTraceSize = 1024;
constexpr std::size_t kFeatureAnswerSize = 128;
// The limit in seconds for connectReader and for rs_waitForCard; each starts a count of its own,
// so a wait followed by a connect can take longer than this in all.
constexpr unsigned kConnectSeconds = 20;
constexpr auto kConnectPause = std::chrono::milliseconds(50);
constexpr auto kSharingPause = std::chrono::milliseconds(500);
// Failed connects other than a sharing violation back off up to this, instead of hammering the
// resource manager for 20 seconds.
constexpr auto kRetryPauseMax = std::chrono::milliseconds(400);
// Slept once rs_checkCard has seen a card, before it reports true, so a caller's first command
// comes at least this long after the card was noticed.
constexpr auto kCardSeenPause = std::chrono::milliseconds(250);
constexpr auto kCardPollPause = std::chrono::milliseconds(500);
constexpr auto kSearchPassPause = std::chrono::milliseconds(250);
// The limit of one status wait in searchReader, not of the whole search: a pass that ends with a
// state change but no usable card starts a new 30 s wait.
constexpr std::uint32_t kSearchWaitMs = 30000;
constexpr std::uint32_t kScopeSystem = 2;
constexpr std::uint32_t kStateEmpty = 0x0010;
constexpr std::uint32_t kStateMute = 0x0200;

// Null selects the linked library. The pointer is neither atomic nor locked, so it may change only
// while no other thread makes PC/SC calls.
const pcsc::EntryPoints* g_calls = nullptr;
// Guards the count of the process context's users.
std::mutex g_contextMutex;
// Above 0 only while m_pcscHandle holds a context; openContext and closeContext change the two
// together under g_contextMutex.
int g_contextUsers = 0;

// The status word handed to exceptions raised here for failures that have no card answer behind
// them, such as time-outs and failed transmits.
const C_Bytelist kOk = {0x90, 0x00};

void trace(const std::string& text) { getTraceLog().logKT(kClass, text); }

// Handles can be wider than the eight hex digits of the trace; only the low half is shown, so
// 0x123456789 is traced as 0x23456789. For tracing only, never for a call.
unsigned low32(std::uintptr_t v) { return static_cast<unsigned>(v & 0xFFFFFFFFu); }

// Parts of reader names, compared by substring. searchReader uses them to prefer one reader when
// several names contain the search text.
const char* const kKnownModels[] = {"VEDA Advanced", "Class 3", "LumiVEX Reader III",
                                    "VEDA Professional", "Q7 Pro"};

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// The system's texts of the PC/SC results a reader meets most.
struct ErrorText {
    ScResult code;
    const char* text;
};
constexpr ErrorText kErrorTexts[] = {
    {pcsc::kScardECancelled, "The action was cancelled by an SCardCancel request."},
    {pcsc::kScardEInvalidHandle, "The supplied handle was invalid."},
    {pcsc::kScardETimeout, "The user-specified timeout value has expired."},
    {pcsc::kScardESharingViolation,
     "The smart card cannot be accessed because of other connections outstanding."},
    {pcsc::kScardENoSmartcard,
     "The operation requires a Smart Card, but no Smart Card is currently in the device."},
    {pcsc::kScardEUnknownReader, "The specified reader name is not recognized."},
    {pcsc::kScardEProtoMismatch,
     "The requested protocols are incompatible with the protocol currently in use with the smart "
     "card."},
    {pcsc::kScardENotReady, "The reader or smart card is not ready to accept commands."},
    {pcsc::kScardENoService, "The Smart card resource manager is not running."},
    {pcsc::kScardEReaderUnavailable, "The specified reader is not currently available for use."},
    {pcsc::kScardWUnresponsiveCard, "The smart card is not responding to a reset."},
    {pcsc::kScardWRemovedCard,
     "The smart card has been removed, so that further communication is not possible."},
    {pcsc::kScardWResetCard,
     "The smart card has been reset, so any shared state information is invalid."},
};

// Codes outside the table fall through to zvErrorText, so a new PC/SC code needs an entry here
// only when it should have its own wording.
std::string errorText(ScResult code) {
    for (const ErrorText& e : kErrorTexts) {
        if (e.code == code) return e.text;
    }
    return zvcrypt::zvErrorText(code);
}

// Shared end of connectReader and rs_waitForCard when their time is up. The whole exit line of the
// trace is passed as traceClass and logged with an empty text, so it does not appear under kClass.
[[noreturn]] void throwTimeout(const std::string& traceClass) {
    getTraceLog().logKT(traceClass, "");
    C_ReaderException e(0, makeErrorCode(0x02, 0x08), kOk);
    e.text = kTextAborted;
    throw e;
}

}  // namespace

// The returned table may have null entries. Callers here test an entry before using it and mostly
// put kScardFInternalError in place of the result, so a missing call takes the same path as a
// failed one.
const pcsc::EntryPoints& pcscCalls() { return g_calls ? *g_calls : pcsc::linkedEntryPoints(); }

void setPcscCalls(const pcsc::EntryPoints* calls) { g_calls = calls; }

C_PCSCReader::C_PCSCReader(std::string readerName) : C_SmartcardReader(std::move(readerName)) {
    trace(" -> C_PCSCReader()");
    // A session opened while another lives must not take that one's time-out away.
    if (m_readerObjects.fetch_add(1) == 0) m_userTimeout = 0;
    trace(" <- C_PCSCReader() ");
}

// Disconnects directly instead of through disconnectReader, which would keep a T=0 or T=1
// connection open. The context is left alone: it is counted by openContext and closeContext, not
// by reader objects.
C_PCSCReader::~C_PCSCReader() {
    trace(" -> ~C_PCSCReader()");
    m_readerObjects.fetch_sub(1);
    if (m_hCardHandle != 0 && pcscCalls().SCardDisconnect) {
        pcscCalls().SCardDisconnect(m_hCardHandle, pcsc::kLeaveCard);
        m_hCardHandle = 0;
    }
    trace(" <- ~C_PCSCReader()");
}

void C_PCSCReader::showLastError(ScResult code) {
    trace(formatTrace(kTraceSize, " -> showLastError(0x%8.8X)", static_cast<unsigned>(code)));
    trace(formatTrace(kTraceSize, " <- showLastError() %s", errorText(code).c_str()));
}

// The lock covers the test and the establishing, so two threads opening at once cannot both create
// a context: the second finds the handle set and only raises the count. A failed open leaves the
// count as it was and must not be matched by a closeContext.
KtResultString C_PCSCReader::openContext() {
    try {
        std::lock_guard lock(g_contextMutex);
        trace(formatTrace(kTraceSize, " -> openContext(m_pcscHandle = 0x%8.8X)",
                          low32(m_pcscHandle.load())));
        if (m_pcscHandle.load() != 0 && g_contextUsers > 0) {
            ++g_contextUsers;
            trace(formatTrace(kTraceSize, " <- openContext - ok (m_pcscHandle = 0x%8.8X)",
                              low32(m_pcscHandle.load())));
            return ktSuccess();
        }
        const pcsc::EntryPoints& fn = pcscCalls();
        if (!fn.SCardEstablishContext) return ktFailure(bytes({0xFF}));
        pcsc::ScContext context = 0;
        const ScResult rc = fn.SCardEstablishContext(pcsc::kScopeUser, nullptr, nullptr, &context);
        if (rc == pcsc::kScardSuccess) {
            m_pcscHandle = context;
            g_contextUsers = 1;
            trace(formatTrace(kTraceSize, " <- openContext - ok (m_pcscHandle = 0x%8.8X)",
                              low32(context)));
            return ktSuccess();
        }
        if (rc == pcsc::kScardESharingViolation) {
            trace(" <- openContext - ** SCARD_E_SHARING_VIOLATION");
            return ktFailure(bytes({0x02}));
        }
        trace(formatTrace(kTraceSize, " <- openContext - ** scard_error = 0x%x (%d)",
                          static_cast<unsigned>(rc), rc));
        return ktFailure(bytes({0xFF}));
    } catch (...) {
        trace(" <- openContext - ** serious");
        return ktFailure(bytes({0xFF}));
    }
}

// Needs one call for each successful openContext. With three users the count goes 3, 2, 1 and the
// third close releases the context. A further close finds the handle at 0 and succeeds without
// doing anything.
KtResultString C_PCSCReader::closeContext() {
    try {
        std::lock_guard lock(g_contextMutex);
        trace(formatTrace(kTraceSize, " -> closeContext(m_pcscHandle = 0x%8.8X)",
                          low32(m_pcscHandle.load())));
        if (g_contextUsers > 1) {
            --g_contextUsers;  // others still use it
        } else if (const pcsc::ScContext context = m_pcscHandle.load(); context != 0) {
            const pcsc::EntryPoints& fn = pcscCalls();
            // On a failed release both the handle and the count stay, so the context still counts
            // as open and a later close tries again.
            if (!fn.SCardReleaseContext || fn.SCardReleaseContext(context) != pcsc::kScardSuccess) {
                return ktFailure(bytes({0xFF}));
            }
            m_pcscHandle = 0;
            g_contextUsers = 0;
        }
        trace(" <- CloseContext - ok");
        return ktSuccess();
    } catch (...) {
        trace(" <- closeContext - ** serious");
        return ktFailure(bytes({0xFF}));
    }
}

// Whole seconds are kept and the rest is cut off before the range is applied: 999 ms gives 0, 5999
// ms gives 5 and is raised to 6, 30500 ms gives 30, and 300000 ms gives 300 and is lowered to 255.
void C_PCSCReader::set_user_timeout(std::uint32_t milliseconds) {
    trace(formatTrace(kTraceSize, " -> set_user_timeout (%u)", milliseconds));
    const std::uint32_t s = milliseconds / 1000;
    if (s == 0) {
        m_userTimeout = 0;
    } else if (s < 6) {
        m_userTimeout = 6;
        trace(formatTrace(kTraceSize, " *** use minimum length_timeout (%d)", 6));
    } else if (s <= 255) {
        m_userTimeout = s;
    } else {
        m_userTimeout = 255;
        trace(formatTrace(kTraceSize, " *** use maximum length_timeout (%d)", 255));
    }
    trace(" <- set_user_timeout");
}

std::uint32_t C_PCSCReader::get_user_timeout() {
    trace(" -> get_user_timeout");
    const std::uint32_t t = m_userTimeout;
    trace(formatTrace(kTraceSize, " <- get_user_timeout (%u)", t));
    return t;
}

// Lists the readers and chooses in steps: the last name containing search is the fallback, a
// single known model among the matches replaces it, and several known models are settled by where
// the user inserts a card, if search asks for that. Without a match, name stays untouched and the
// result is 0.
int C_PCSCReader::searchReader(std::string& name, const std::string& search) {
    const pcsc::EntryPoints& fn = pcscCalls();
    trace(formatTrace(kTraceSize, " -> searchReader (m_pcscHandle = 0x%8.8X, search = %s)",
                      low32(m_pcscHandle.load()), search.c_str()));
    if (!fn.SCardListReadersA) return 0;
    char* names = nullptr;
    // With kAutoAllocate the library allocates the list itself and writes its address through the
    // second-last argument, hence the cast of &names. The list is copied at once and the library's
    // memory returned through SCardFreeMemory, so no later exit has to free it.
    std::uint32_t length = pcsc::kAutoAllocate;
    const ScResult rc =
        fn.SCardListReadersA(m_pcscHandle, nullptr, reinterpret_cast<char*>(&names), &length);
    trace(formatTrace(kTraceSize, " SCardListReaders - 0x%8.8X", static_cast<unsigned>(rc)));
    if (rc != pcsc::kScardSuccess || !names) return 0;
    const std::vector<char> list(names, names + length);
    if (fn.SCardFreeMemory) fn.SCardFreeMemory(m_pcscHandle, names);
    int result = 0;
    std::vector<std::string> known;
    // A multi-string: names ended by NUL, the list by a further NUL; never read past it.
    for (std::size_t at = 0; at < list.size() && list[at] != '\0';) {
        std::size_t end = at;
        while (end < list.size() && list[end] != '\0') ++end;
        const std::string reader(list.data() + at, end - at);
        at = end + 1;
        getTraceLog().logKT("    Found ", reader);
        if (!contains(reader, search.c_str())) continue;
        // Overwritten by each further match, so the last one stands unless the known models decide
        // otherwise below. Matches A (known) and B (not known) leave B here, and then A is taken
        // as the only known model.
        name = reader;
        result = 1;
        for (const char* model : kKnownModels) {
            if (contains(reader, model)) {
                known.push_back(reader);
                break;
            }
        }
    }
    if (known.size() == 1) {
        name = known.front();
    } else if (known.size() > 1 && contains(search, "ZORVA")) {
        // The user chooses by inserting the card, on a context of its own, so that a cancel of
        // the process context does not end this wait.
        trace("    more then one Zorva Reader found ");
        for (std::size_t i = 0; i < known.size(); ++i) {
            trace(formatTrace(kTraceSize, "    Reader[%d] %s", static_cast<int>(i),
                              known[i].c_str()));
        }
        // If this second context cannot be made, the search still succeeds with the last match
        // already in name.
        pcsc::ScContext wait = 0;
        if (!fn.SCardEstablishContext || fn.SCardEstablishContext(kScopeSystem, nullptr, nullptr,
                                                                  &wait) != pcsc::kScardSuccess) {
            return 1;
        }
        std::vector<pcsc::ReaderState> states(known.size());
        for (std::size_t i = 0; i < known.size(); ++i) {
            states[i] = {};
            // The state keeps a bare pointer into known, so known must not be changed while states
            // is in use.
            states[i].reader = known[i].c_str();
            // Claiming that the readers are empty makes a card that is already inserted count as a
            // change, so the first wait returns at once for it instead of asking the user to take
            // it out and insert it again.
            states[i].currentState = kStateEmpty;
        }
        {
            // The inner block ends the dialog's lifetime before the wait context is released and
            // the method returns.
            UiThread dialog(notificationThreadProc);
            dialog.post(UITHREAD_MSG_SETTEXT, 1, "Bitte Signaturkarte einstecken.\n");
            for (;;) {
                const ScResult rc =
                    fn.SCardGetStatusChangeA
                        ? fn.SCardGetStatusChangeA(wait, kSearchWaitMs, states.data(),
                                                   static_cast<std::uint32_t>(states.size()))
                        : pcsc::kScardFInternalError;
                if (rc != pcsc::kScardSuccess) showLastError(rc);
                bool won = false;
                for (pcsc::ReaderState& s : states) {
                    const bool present = (s.eventState & pcsc::kStatePresent) != 0;
                    const bool was = (s.currentState & pcsc::kStatePresent) != 0;
                    const bool mute = (s.eventState & kStateMute) != 0;
                    // The seen state becomes the expected one, so the next wait blocks until
                    // something changes again. It is updated before the test, which therefore
                    // works with was, read beforehand.
                    s.currentState = s.eventState;
                    // Only a change from no card to a card counts, and a mute card, one that does
                    // not answer the reset, is passed over. The user can take it out and insert it
                    // again, which shows up as a new change.
                    if (rc == pcsc::kScardSuccess && present && !was && !mute) {
                        name = s.reader;
                        trace(
                            formatTrace(kTraceSize, "    Chipcard is inside in %s)", name.c_str()));
                        won = true;
                        break;
                    }
                }
                // Nobody inserted a card within the wait, so the first known reader is taken.
                // After any other error name keeps the last match from the listing; the result is
                // 1 in both cases.
                if (rc == pcsc::kScardETimeout) {
                    name = known.front();
                    trace(formatTrace(kTraceSize, "    SCARD_E_TIMEOUT use first reader %s)",
                                      name.c_str()));
                }
                if (won || rc != pcsc::kScardSuccess) break;
                currentClock().sleepFor(kSearchPassPause);
            }
        }
        if (fn.SCardReleaseContext) fn.SCardReleaseContext(wait);
        return 1;
    }
    trace(formatTrace(kTraceSize, " <- searchReader (%d, %s)", result, name.c_str()));
    return result;
}

// True only when the handle is valid and a card is in the reader. A direct connection to an empty
// reader therefore gives false although its handle works, which makes connectReader try for the
// card again.
bool C_PCSCReader::checkCardStatus() {
    trace(formatTrace(kTraceSize, " -> checkCardStatus (m_hCardHandle = 0x%8.8X)",
                      low32(m_hCardHandle)));
    if (m_hCardHandle == 0) {
        trace(" <- checkCardStatus - false");
        return false;
    }
    const pcsc::EntryPoints& fn = pcscCalls();
    char readerName[200];
    std::uint32_t nameLength = sizeof readerName;
    std::uint8_t atr[pcsc::kMaxAtrSize];
    std::uint32_t atrLength = sizeof atr;
    std::uint32_t state = 0;
    std::uint32_t protocol = 0;
    const ScResult rc = fn.SCardStatusA ? fn.SCardStatusA(m_hCardHandle, readerName, &nameLength,
                                                          &state, &protocol, atr, &atrLength)
                                        : pcsc::kScardFInternalError;
    if (rc == pcsc::kScardWRemovedCard) {
        // disconnectReader gives the handle back only at protocol 0, so this has to come first;
        // otherwise the handle of the removed card would be kept.
        m_protocol = 0;
        disconnectReader();
        trace(" <- checkCardStatus - false");
        return false;
    }
    if (rc != pcsc::kScardSuccess) {
        trace(formatTrace(kTraceSize, "<- checkCardStatus - ** Error in SCardStatus 0x%8.8X\n",
                          static_cast<unsigned>(rc)));
        // The handle stays set here, for example after another process has reset the card;
        // connectReader gives it back before it connects anew.
        return false;
    }
    // Refreshed from the live connection, because exchangeWithCard picks the control information
    // by it and disconnectReader decides by it whether to keep the handle.
    m_protocol = protocol;
    static constexpr const char* kStates[] = {
        "    card status = UNKNOWN",       "    card status = SCARD_ABSENT",
        "    card status = SCARD_PRESENT", "    card status = SCARD_SWALLOWED",
        "    card status = SCARD_POWERED", "    card status = SCARD_NEGOTIABLE",
        "    card status = SCARD_SPECIFIC"};
    // The state serves as an index into the table; a value beyond its end is traced as unknown
    // instead of reading past it.
    trace(state < std::size(kStates) ? kStates[state] : kStates[0]);
    const bool card = state >= pcsc::kCardPresent && state <= pcsc::kCardSpecific;
    trace(card ? " <- checkCardStatus - true" : " <- checkCardStatus - false");
    return card;
}

// Reuses a live card connection, else tries a shared one and, in the same pass, a direct one. True
// means that the reader is connected, not that a card is there: m_protocol is 0 after a direct
// connect. It does not return false; when the time is up it throws.
bool C_PCSCReader::connectReader() {
    currentClock().sleepFor(kConnectPause);
    trace(formatTrace(kTraceSize,
                      " -> connectReader (m_hCardHandle = 0x%8.8X, m_protocol = 0x%8.8X)",
                      low32(m_hCardHandle), m_protocol));
    auto connected = [this] {
        trace(formatTrace(kTraceSize,
                          " <- connectReader - true (m_hCardHandle = 0x%8.8X, m_protocol = %d)",
                          low32(m_hCardHandle), static_cast<int>(m_protocol)));
        return true;
    };
    if (checkCardStatus()) return connected();
    const pcsc::EntryPoints& fn = pcscCalls();
    // A handle that no longer reports a card (reset by another process, say) is given back
    // before a new connection takes its place.
    if (m_hCardHandle != 0 && fn.SCardDisconnect)
        fn.SCardDisconnect(m_hCardHandle, pcsc::kLeaveCard);
    m_hCardHandle = 0;
    C_Timeout timeout;
    timeout.start(kConnectSeconds);
    auto pause = std::chrono::milliseconds(25);
    for (;;) {
        ScResult rc = fn.SCardConnectA
                          ? fn.SCardConnectA(m_pcscHandle, m_readerName.c_str(), pcsc::kShareShared,
                                             pcsc::kProtocolT0 | pcsc::kProtocolT1, &m_hCardHandle,
                                             &m_protocol)
                          : pcsc::kScardFInternalError;
        if (rc == pcsc::kScardSuccess) return connected();
        trace(
            formatTrace(kTraceSize, "    SCARD_SHARE_SHARED = 0x%8.8X", static_cast<unsigned>(rc)));
        // Reached when the card could not be connected, as with an empty reader. From here on rc
        // is the direct attempt's result, and that alone decides about the pause and the traced
        // error.
        rc = fn.SCardConnectA ? fn.SCardConnectA(m_pcscHandle, m_readerName.c_str(),
                                                 pcsc::kShareDirect, 0, &m_hCardHandle, &m_protocol)
                              : pcsc::kScardFInternalError;
        if (rc == pcsc::kScardSuccess) {
            // Marks the connection as direct, so the next disconnectReader drops it and a card
            // inserted later gets a shared connection.
            m_protocol = 0;
            return connected();
        }
        m_hCardHandle = 0;
        showLastError(rc);
        if (rc == pcsc::kScardESharingViolation) {
            trace(" #### try again connectReader");
            currentClock().sleepFor(kSharingPause);
        } else {
            currentClock().sleepFor(pause);
            // Doubles from 25 ms: the pauses are 25, 50, 100, 200, 400 and then 400 ms each time.
            pause = std::min(pause * 2, kRetryPauseMax);
        }
        // Tested after the attempt and its pause, so at least one attempt is made, and the total
        // can exceed the limit by the length of the last pass.
        if (timeout.expired()) throwTimeout(" <- connectReader (timeout)");
    }
}

// Despite its name it keeps a T=0 or T=1 connection, so a series of commands runs on one handle
// without a new connect. Only a direct connection is closed; the destructor closes whatever is
// left.
void C_PCSCReader::disconnectReader() {
    trace(formatTrace(kTraceSize, " -> disconnectReader (m_protocol = %d)",
                      static_cast<int>(m_protocol)));
    if (m_protocol == 0) {
        if (m_hCardHandle != 0 && pcscCalls().SCardDisconnect) {
            pcscCalls().SCardDisconnect(m_hCardHandle, pcsc::kLeaveCard);
        }
        m_hCardHandle = 0;
    }
    trace(" <- disconnectReader");
}

// Needs a connection, since the request goes to m_hCardHandle. A control code that the reader does
// not list stays 0. After a failed request a second call returns without an exception and with the
// codes still 0.
void C_PCSCReader::getFeatures() {
    if (m_featuresRead) return;
    m_featuresRead = 1;  // before asking: a failed request is not repeated
    trace(" -> getFeatures");
    std::vector<pcsc::FeatureRecord> records;
    const ScResult rc =
        pcsc::requestFeatureList(pcscCalls(), m_hCardHandle, kFeatureAnswerSize, &records);
    if (rc != pcsc::kScardSuccess) {
        showLastError(rc);
        trace(" <- getFeatures - ** Error getting features");
        throw C_OpenReaderException();
    }
    for (const pcsc::FeatureRecord& r : records) {
        // The maker's drivers write the codes least significant byte first, as read here.
        switch (r.tag) {
            case FEATURE_VERIFY_PIN_START:
                m_dwIoctlVerifyStart = r.code;
                break;
            case FEATURE_VERIFY_PIN_FINISH:
                m_dwIoctlVerifyFinish = r.code;
                break;
            case FEATURE_MODIFY_PIN_START:
                m_dwIoctlModifyStart = r.code;
                break;
            case FEATURE_MODIFY_PIN_FINISH:
                m_dwIoctlModifyFinish = r.code;
                break;
            case FEATURE_GET_KEY_PRESSED:
                m_dwIoctlGetKeypress = r.code;
                break;
            case FEATURE_VERIFY_PIN_DIRECT:
                m_dwIoctlVerifyPinDirect = r.code;
                break;
            case FEATURE_MODIFY_PIN_DIRECT:
                m_dwIoctlModifyPinDirect = r.code;
                break;
            case FEATURE_MKT_READERDIRECT:
                m_dwIoctlMKTDirect = r.code;
                break;
            case FEATURE_ABORT:
                m_dwIoctlAbort = r.code;
                break;
            default:
                break;
        }
    }
    struct Line {
        const char* name;
        std::uint32_t value;
    };
    const Line lines[] = {
        {"                 m_dwIoctlModifyStart  = ", m_dwIoctlModifyStart},
        {"                 m_dwIoctlVerifyStart  = ", m_dwIoctlVerifyStart},
        {"                 m_dwIoctlGetKeypress  = ", m_dwIoctlGetKeypress},
        {"                 m_dwIoctlModifyFinish = ", m_dwIoctlModifyFinish},
        {"                 m_dwIoctlVerifyFinish = ", m_dwIoctlVerifyFinish},
        {"                 m_dwIoctlMKTDirect    = ", m_dwIoctlMKTDirect},
        {"                 m_dwIoctlAbort\t     = ", m_dwIoctlAbort},
        {"                 m_dwIoctlVerifyPinDirect= ", m_dwIoctlVerifyPinDirect},
        {"                 m_dwIoctlModifyPinDirect= ", m_dwIoctlModifyPinDirect},
    };
    for (const Line& l : lines) getTraceLog().logKT(l.name, formatTrace(16, "0x%8.8X", l.value));
    trace(" <- getFeatures");
}

C_Bytelist C_PCSCReader::exchangeWithCard(const C_Bytelist& apdu, std::uint8_t step,
                                          const char* failure) {
    // May end in a direct connection when no card answers; the transmit then fails and becomes the
    // exception below. A time-out of the connect leaves this method as its own exception, without
    // step.
    connectReader();
    const pcsc::EntryPoints& fn = pcscCalls();
    // The control information of the connection's protocol: pcsc-lite refuses any other. A
    // direct connection has none and gets T=1's, as the command then fails anyway.
    const pcsc::IoRequest pci{
        m_protocol == pcsc::kProtocolT0 ? pcsc::kProtocolT0 : pcsc::kProtocolT1, 8};
    // Full size on each call; after the first one this allocates nothing. length goes in as the
    // room available and comes back as the number of bytes received.
    m_answer.resize(kAnswerBufferSize);
    std::uint32_t length = static_cast<std::uint32_t>(m_answer.size());
    const ScResult rc = fn.SCardTransmit ? fn.SCardTransmit(m_hCardHandle, &pci, apdu.data(),
                                                            static_cast<std::uint32_t>(apdu.size()),
                                                            nullptr, m_answer.data(), &length)
                                         : pcsc::kScardFInternalError;
    // Before the result is looked at, so a direct connection is given back on the failure path
    // too. rc is a copy and is not affected.
    disconnectReader();
    if (rc != pcsc::kScardSuccess) {
        showLastError(rc);
        // failure is used as a format string and must hold exactly one conversion for an unsigned
        // value.
        trace(formatTrace(kTraceSize, failure, static_cast<unsigned>(rc)));
        throw C_ReaderException(1, makeErrorCode(0x00, step), kOk);
    }
    // Limits the copy to the buffer, whatever length the library reports.
    return C_Bytelist(m_answer.data(), std::min<std::size_t>(length, m_answer.size()));
}

C_Bytelist C_PCSCReader::transmitCommand(const C_Bytelist& apdu, std::uint8_t step,
                                         const char* entry, const char* failure) {
    // entry must hold exactly one %s for the command. When m_callerCommand is set, the text comes
    // from toSecretApduTrace instead of toApduTrace; a new trace of a command has to make the same
    // choice.
    trace(formatTrace(kTraceSize, entry,
                      (m_callerCommand ? toSecretApduTrace(apdu) : toApduTrace(apdu)).c_str()));
    return exchangeWithCard(apdu, step, failure);
}

C_Bytelist C_PCSCReader::rs_sendCommand(const C_Bytelist& apdu, std::uint8_t& step) {
    try {
        const C_Bytelist answer = transmitCommand(apdu, step, " -> rs_sendCommand (%s)",
                                                  " <- rs_sendCommand - ** exception 0x%8.8X");
        C_Bytelist data = checkResponse(answer, step, false);
        trace(" <- rs_sendCommand - ok");
        return data;
    } catch (const C_ReaderException&) {
        // Already carries its error code, from the exchange or from checkResponse, and must not be
        // replaced by the general one below.
        throw;
    } catch (...) {
        // Anything else is a failed exchange too: never data the caller would take for the
        // card's.
        trace(" <- rs_sendCommand - ** throw exception");
        throw C_ReaderException(1, makeErrorCode(0x00, step), kOk);
    }
}

// The same path and the same handling of exceptions as rs_sendCommand; apart from the trace texts
// only the true passed to checkResponse differs.
C_Bytelist C_PCSCReader::rs_verifyWithoutInputdata(const C_Bytelist& apdu, std::uint8_t& step) {
    try {
        const C_Bytelist answer =
            transmitCommand(apdu, step, " -> rs_verifyWithoutInputdata (%s)",
                            " <- rs_verifyWithoutInputdata - ** exception 0x%8.8X");
        return checkResponse(answer, step, true);
    } catch (const C_ReaderException&) {
        throw;
    } catch (...) {
        trace(" <- rs_verifyWithoutInputdata - ** throw exception");
        throw C_ReaderException(1, makeErrorCode(0x00, step), kOk);
    }
}

// Returns the raw answer with its status word and does not run checkResponse, so the caller has to
// judge the status word. The command bytes are not traced. With checkActive other than 0 an
// inactive signature application throws before anything reaches the card.
C_Bytelist C_PCSCReader::rs_sendTranspCommand(const C_Bytelist& apdu, int checkActive) {
    trace(formatTrace(kTraceSize, " -> rs_sendTranspCommand (checkActive %d)", checkActive));
    if (checkActive && !rs_application_active()) {
        trace(" <- rs_sendTranspCommand - ** PKCS#11 Bug");
        throw C_ReaderException(0, makeErrorCode(0x02, 0x00, 0x00, 0x01), kOk);
    }
    // A failed exchange of a transparent command names no step.
    C_Bytelist answer = exchangeWithCard(
        apdu, 0x00, " <- rs_sendTranspCommand - ** SCardTransmit returned = 0x%8.8X");
    trace(" <- rs_sendTranspCommand - ok");
    return answer;
}

bool C_PCSCReader::rs_checkCard() {
    trace(" -> rs_checkCard");
    const pcsc::EntryPoints& fn = pcscCalls();
    pcsc::ReaderState state{};
    state.reader = m_readerName.c_str();
    // With the state given as unaware, SCardGetStatusChange reports the current state at once, so
    // the infinite time-out does not block here. Any other start value could make this check wait
    // for a change.
    state.currentState = pcsc::kStateUnaware;
    const ScResult rc = fn.SCardGetStatusChangeA
                            ? fn.SCardGetStatusChangeA(m_pcscHandle, pcsc::kInfinite, &state, 1)
                            : pcsc::kScardFInternalError;
    if (rc != pcsc::kScardSuccess) showLastError(rc);
    trace(formatTrace(kTraceSize, "    SCardGetStatusChange = 0x%8.8X (0x%8.8X)",
                      static_cast<unsigned>(rc), state.eventState));
    if (rc == pcsc::kScardSuccess && (state.eventState & pcsc::kStatePresent)) {
        currentClock().sleepFor(kCardSeenPause);
        trace(" <- rs_checkCard - true");
        return true;
    }
    trace(" <- rs_checkCard - false");
    return false;
}

// Looks at once, then again after each 500 ms pause. The dialog appears only in the second pass,
// when two checks have failed, so a card that is inserted or noticed quickly brings up no window.
void C_PCSCReader::rs_waitForCard(const std::string& prompt) {
    trace(formatTrace(kTraceSize, " -> rs_waitForCard (m_hCardHandle = 0x%8.8X)",
                      low32(m_hCardHandle)));
    C_Timeout timeout;
    timeout.start(kConnectSeconds);
    if (rs_checkCard()) {
        trace(" <- rs_waitForCard");
        return;
    }
    std::optional<UiThread> dialog;
    for (int pass = 1;; ++pass) {
        if (pass == 2) {
            trace("    rs_waitForCard - show dialog");
            dialog.emplace(notificationThreadProc);
            dialog->post(UITHREAD_MSG_SETTEXT, 1, prompt);
        }
        if (timeout.expired()) {
            // Takes the dialog down before the exception leaves, as the success path does before
            // it returns.
            dialog.reset();
            throwTimeout(" <- rs_waitForCard (timeout)");
        }
        currentClock().sleepFor(kCardPollPause);
        if (rs_checkCard()) break;
    }
    dialog.reset();
    trace(" <- rs_waitForCard");
}

void C_PCSCReader::rs_reset_card() {
    trace(" -> rs_reset_card");
    connectReader();
    if (isClass3Reader(m_readerName)) {
        trace(" reset AktivationID for EMVOmnifund reader");
        // The card is about to lose power, and for these readers the activation is kept on the
        // host, where the reset would not clear it. It is cleared before the reconnect, so it is
        // gone even when that fails.
        g_activationID() = C_Bytelist(4, 0x00);
    }
    const pcsc::EntryPoints& fn = pcscCalls();
    std::uint32_t protocol = m_protocol;
    // kUnpowerCard makes this a cold reset. The card may settle on another protocol, which is
    // taken over only on success; after a failure m_protocol still describes the old connection
    // for disconnectReader.
    const ScResult rc = fn.SCardReconnect ? fn.SCardReconnect(m_hCardHandle, pcsc::kShareShared,
                                                              pcsc::kProtocolT0 | pcsc::kProtocolT1,
                                                              pcsc::kUnpowerCard, &protocol)
                                          : pcsc::kScardFInternalError;
    if (rc == pcsc::kScardSuccess) m_protocol = protocol;
    disconnectReader();
    // A failed reset is only traced, not thrown, so the caller does not learn of it from this
    // method.
    if (rc != pcsc::kScardSuccess) showLastError(rc);
    trace(formatTrace(kTraceSize, " <- rs_reset_card (0x%8.8X)", static_cast<unsigned>(rc)));
}

}  // namespace zv::bnkseal
