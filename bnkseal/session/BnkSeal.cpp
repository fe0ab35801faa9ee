// The session record, the session list with its lookups, and the frame of a reader's sessions:
// open, close, clear, card_available and getinfo.
#include "session/BnkSeal.h"

#include <algorithm>
#include <new>
#include <utility>

#include "reader/TraceLog.h"
#include "session/CardCommands.h"
#include "session/OperationFrame.h"
#include "session/ReaderAccess.h"
#include "session/SessionLocks.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kTraceSize = 1024;
// Lines of the session class text the reader layer's traces use.
constexpr const char* kReaderLevelClass = "C_BnkSeal";

// Record 1 of the file with short identifier 23, which holds EF_ID.
const C_Bytelist kReadEfIdRecord = {0x00, 0xB2, 0x01, 0xBC, 0x00};
constexpr std::size_t kShortestEfIdResult = 24;

// Lets callers write the status bytes as a brace list, as in resultOf(3, {0x00, 0x05}).
C_BnkSealResult resultOf(int code, std::initializer_list<std::uint8_t> scec) {
    return C_BnkSealResult(code, bytes(scec));
}

}  // namespace

// ---- The session list ---------------------------------------------------------------------------

std::vector<SessionPtr> C_SessionList::snapshot() const {
    // The copy is made under the mutex and walked without it. Its shared pointers keep each
    // session alive even if another thread drops it from the list meanwhile.
    std::lock_guard guard(m_mutex);
    return m_sessions;
}

void C_SessionList::append(SessionPtr session) {
    std::lock_guard guard(m_mutex);
    m_sessions.push_back(std::move(session));
}

void C_SessionList::drop(const C_BnkSeal* session) {
    SessionPtr last;  // released outside the list's mutex: a destructor talks to the reader
    {
        std::lock_guard guard(m_mutex);
        auto it = std::find_if(m_sessions.begin(), m_sessions.end(),
                               [&](const SessionPtr& s) { return s.get() == session; });
        // A session that is no longer listed, for instance after clear(), is no error.
        if (it == m_sessions.end()) return;
        // Moved out before the erase, so that erasing destroys only an empty pointer. The session
        // itself is let go when last leaves its scope, after the guard of the inner block is gone.
        last = std::move(*it);
        m_sessions.erase(it);
    }
}

std::vector<SessionPtr> C_SessionList::takeAll() {
    std::lock_guard guard(m_mutex);
    // Leaves an empty list behind and hands the sessions to the caller, so they are destroyed
    // outside this mutex too.
    return std::exchange(m_sessions, {});
}

std::size_t C_SessionList::size() const {
    std::lock_guard guard(m_mutex);
    return m_sessions.size();
}

C_SessionList& g_sessionList() {
    // Taking the services first orders their construction before the list's (and so their
    // destruction after it).
    static C_SessionList& list = []() -> C_SessionList& {
        // Runs once, on the first call, even if several threads arrive together, as the language
        // guarantees for local statics.
        initSessionServices();
        static C_SessionList sessions;
        return sessions;
    }();
    return list;
}

void initSessionStatics() {
    initSessionServices();
    g_sessionList();
}

// ---- The session record -------------------------------------------------------------------

C_BnkSeal::C_BnkSeal(std::string& readerName, int ctHandle) : m_CtHandle(ctHandle) {
    traceSession(formatTrace(kTraceSize, "-> C_BnkSeal(%s, %d)", readerName.c_str(), ctHandle));
    SessionReaderAccess& access = readerAccess();
    // The constructor takes one reference to the process's context; a constructor that throws
    // gives it back itself, since no destructor runs for it.
    if (access.openContext() == ktSuccess()) {
        // Set only on success, so that closeContext() is called just when a reference was taken. A
        // failure here is traced and the search for a reader still goes on.
        m_contextTaken = true;
    } else {
        g_traceLog().logKT(kReaderLevelClass, " <- C_BnkSeal() ** Error openContext");
    }
    try {
        std::string found;
        // A configured reader name takes precedence over the built-in search text, and the name
        // the caller passed in plays no part in the search.
        const std::string& wanted = m_config().getReaderName();
        if (!wanted.empty()) {
            traceSession(formatTrace(kTraceSize, "   Searching for reader = %s", wanted.c_str()));
            access.searchReader(found, wanted);
        } else {
            g_traceLog().logKT(kReaderLevelClass, " m_config.getReaderName().empty");
            if (access.searchReader(found, "ZORVA") == 0) {
                g_traceLog().logKT(kReaderLevelClass, " <- C_BnkSeal() ** No Reader");
                throw C_NoReaderException();
            }
        }
        const std::string& type = m_config().getReaderType();
        traceSession(formatTrace(kTraceSize, "   Reader = %s (%s)", found.c_str(), type.c_str()));
        m_reader = access.makeReader(chooseReaderModel(found, type), found);
        if (!m_reader) throw C_NoReaderException();
        m_readerName = found;
        // The caller gets back the name of the reader that was found; open() compares later
        // requests with the same name in m_readerName.
        readerName = found;
        m_readerVersion = m_reader->firmwareVersion();
    } catch (...) {
        // The reader has to go before the context it was made under. Left to the automatic
        // destruction of members it would go only after this block, when the context is already
        // given back.
        m_reader.reset();
        if (m_contextTaken) access.closeContext();
        throw;
    }
    m_vendor = kVendor;
    traceSession(
        formatTrace(kTraceSize, "<- C_BnkSeal(%s, %d) - ok", readerName.c_str(), ctHandle));
}

C_BnkSeal::~C_BnkSeal() {
    try {
        traceSession(" -> ~C_BnkSeal");
        // Reset by hand for the same order as in the constructor's failure path: members are
        // destroyed only after the destructor's body, which gives back the context.
        m_reader.reset();
        if (m_contextTaken) readerAccess().closeContext();
        traceSession(" <- ~C_BnkSeal");
    } catch (...) {
        // A destructor ends quietly: the trace is all that could have failed.
    }
}

int C_BnkSeal::openCount() const {
    // Changed only under the global lock; read by tests between calls.
    return m_openCount;
}

std::uint16_t C_BnkSeal::modLengthSKCHDS() const {
    // The getters of the card fields return copies taken under this mutex. Two calls in a row may
    // still see different values if another thread updates the fields between them.
    std::lock_guard guard(m_cardFieldsMutex);
    return m_modLengthSKCHDS;
}

std::uint16_t C_BnkSeal::modLengthSKCHAUT() const {
    std::lock_guard guard(m_cardFieldsMutex);
    return m_modLengthSKCHAUT;
}

std::uint16_t C_BnkSeal::modLengthSKCHKE() const {
    std::lock_guard guard(m_cardFieldsMutex);
    return m_modLengthSKCHKE;
}

std::uint8_t C_BnkSeal::keyFlag() const {
    std::lock_guard guard(m_cardFieldsMutex);
    return m_keyFlag;
}

int C_BnkSeal::getSupportedPaddingCount(const C_BnkSeal& session) {
    std::lock_guard guard(session.m_cardFieldsMutex);
    return static_cast<int>(session.m_supportedPaddings.size());
}

int C_BnkSeal::getSupportedPadding(const C_BnkSeal& session, unsigned index) {
    std::lock_guard guard(session.m_cardFieldsMutex);
    // An index past the end gives 0, so a count fetched earlier may be out of date without leading
    // to a read outside the list.
    return index < session.m_supportedPaddings.size() ? session.m_supportedPaddings[index] : 0;
}

// ---- Lookups ------------------------------------------------------------------------------

SessionPtr C_BnkSeal::getBnkSealByCtHandle(int ctHandle) {
    traceSession(" -> getBnkSealByCtHandle");
    // The first match wins, and the returned pointer keeps the session alive for the caller even
    // if it is dropped from the list.
    for (const SessionPtr& s : g_sessionList().snapshot()) {
        if (s->m_CtHandle == ctHandle) {
            traceSession(" <- getBnkSealByCtHandle - handle ok");
            return s;
        }
    }
    traceSession(" <- getBnkSealByCtHandle - no handle");
    return nullptr;
}

SessionPtr C_BnkSeal::getBnkSealByCardHandle(int cardHandle) {
    traceSession(formatTrace(kTraceSize, " -> getBnkSealByCardHandle (%d)", cardHandle));
    for (const SessionPtr& s : g_sessionList().snapshot()) {
        // Loaded once, so the handle in the trace is the one compared, even if another thread
        // changes it in between.
        const int own = s->m_CardHandle.load();
        traceSession(formatTrace(kTraceSize, "    CardHandle (%d)", own));
        if (own == cardHandle) {
            traceSession(" <- getBnkSealByCardHandle - handle ok");
            return s;
        }
    }
    traceSession(" <- getBnkSealByCardHandle - no handle");
    return nullptr;
}

// ---- open, close, clear ---------------------------------------------------------------------

C_BnkSealResult C_BnkSeal::open(std::string& readerName, int& ctHandle, std::string& apiVersion,
                                std::string& readerVersion, std::string& vendor) {
    traceSession(formatTrace(kTraceSize, " -> open (%s)", readerName.c_str()));
    LockHold global = LockHold::global();
    // Without the lock nothing has been touched yet, so the call can end with code 3 and 00 03 and
    // needs no undoing.
    if (!global.held()) {
        traceSession(" <- open - ** timeout");
        return resultOf(3, {0x00, 0x03});
    }
    SessionPtr session;
    // Tells fail() whether this call has raised the open count; an exception can come before or
    // after that step.
    bool counted = false;
    // Reads the output parameters when it is called, not here, so a failure line shows the values
    // they have by then.
    auto values = [&](const char* format) {
        return formatTrace(kTraceSize, format, ctHandle, readerName.c_str(), apiVersion.c_str(),
                           readerVersion.c_str(), vendor.c_str());
    };
    // A failed open gives back the count it took and, for the rows that say so, drops the
    // session (calls still running on it keep it alive until they end).
    auto fail = [&](bool drop, const char* format, C_BnkSealResult result) {
        // The count is given back while the global lock is still held. The local session pointer
        // outlives the drop, so the object can be destroyed only after the lock has been released.
        if (session && counted) --session->m_openCount;
        if (drop && session) g_sessionList().drop(session.get());
        global.release();
        traceSession(values(format));
        return result;
    };
    try {
        // Ends one above the highest handle if no session matches: handles 1, 2 and 5 move it to
        // 2, 3 and then 6. An empty list gives 1.
        int newHandle = 1;
        for (const SessionPtr& s : g_sessionList().snapshot()) {
            // An empty name means any reader and takes the first session that has a name;
            // otherwise the names must be equal.
            if (s->m_readerName == readerName || (readerName.empty() && !s->m_readerName.empty())) {
                session = s;
                ctHandle = s->m_CtHandle;
                break;
            }
            if (newHandle <= s->m_CtHandle) {
                g_traceLog().logAPI("** else if( new_ct_handle <= bnk_seal->m_CtHandle )", "");
                newHandle = s->m_CtHandle + 1;
            }
        }
        if (!session) {
            ctHandle = newHandle;
            // Running out of memory has its own status, 00 06. Other exceptions of the constructor
            // reach the handlers below with session still null, so fail() has nothing to count
            // back or drop.
            try {
                session = std::make_shared<C_BnkSeal>(readerName, newHandle);
            } catch (const std::bad_alloc&) {
                global.release();
                return resultOf(3, {0x00, 0x06});
            }
            // Listed only after the constructor has finished, so other threads cannot find a
            // session without a reader.
            g_sessionList().append(session);
        }
        // Counted before the reader is opened; fail() takes it back if that goes wrong. The
        // reader's Open() is called on each open, its Close() only when the count returns to zero.
        ++session->m_openCount;
        counted = true;
        apiVersion = kApiSpecVersion;
        readerVersion = session->m_readerVersion;
        vendor = session->m_vendor;
        const C_KtResult opened(session->m_reader->Open());
        if (opened.haserror()) {
            C_BnkSealResult mapped;
            opened.toResult(mapped);
            // The session stays listed after an error the reader reported, so the next open finds
            // it again and returns the same handle.
            return fail(false, " <- open ** result.haserror() (%d, %s, %s, %s, %s)", mapped);
        }
        session->m_isOpen = true;
        global.release();
        traceSession(formatTrace(kTraceSize, " <- open (%d, %d, %s, %s, %s, %s)", ctHandle,
                                 session->m_openCount, readerName.c_str(), apiVersion.c_str(),
                                 readerVersion.c_str(), vendor.c_str()));
        return C_BnkSealResult();
    } catch (const C_BnkSealException& e) {
        // The three known exception types drop the session, and the next open then builds a new
        // one with a fresh search for the reader. The catch-all at the end keeps it.
        return fail(true, " <- open ** C_BnkSealException (%d, %s, %s, %s, %s)",
                    C_BnkSealResult(e.code, e.scec));
    } catch (const C_NoReaderException&) {
        return fail(true, " <- open ** C_NoReaderException (%d, %s, %s, %s, %s)",
                    resultOf(1, {0x01}));
    } catch (const C_OpenReaderException&) {
        return fail(true, " <- open ** C_OpenReaderException (%d, %s, %s, %s, %s)",
                    resultOf(1, {0x02}));
    } catch (...) {
        return fail(false, " <- open ** exception (%d, %s, %s, %s, %s)", resultOf(3, {0x03, 0x01}));
    }
}

C_BnkSealResult C_BnkSeal::close(int ctHandle) {
    traceSession(formatTrace(kTraceSize, " -> close (%d)", ctHandle));
    LockHold global = LockHold::global();
    if (!global.held()) {
        traceSession(" <- close - ** timeout");
        return resultOf(3, {0x00, 0x03});
    }
    // Looked up under the global lock, so the count read below cannot be changed by an open or
    // close on another thread.
    const SessionPtr session = getBnkSealByCtHandle(ctHandle);
    if (!session) {
        global.release();
        traceSession(" <- close - ** invalid handle");
        return resultOf(3, {0x00, 0x05});
    }
    // Releases the lock before writing the trace line, so that other threads do not wait for the
    // file.
    auto leave = [&](const char* format, int count, C_BnkSealResult result) {
        global.release();
        traceSession(formatTrace(kTraceSize, format, ctHandle, count));
        return result;
    };
    try {
        // A close beyond the opens changes nothing: the count never goes below zero, so the
        // next open opens the reader again and the close after it releases it.
        if (session->m_openCount <= 0) return leave(" <- close (%d, %d)", 0, C_BnkSealResult());
        // Only the close that brings the count to zero reaches the reader. After two opens the
        // first close leaves 1 and the reader stays open; the second leaves 0 and closes it.
        if (--session->m_openCount == 0) {
            const C_KtResult closed(session->m_reader->Close());
            if (closed.haserror()) {
                C_BnkSealResult mapped;
                closed.toResult(mapped);
                return leave(" <- close (%d, %d) ** result.haserror()", 0, mapped);
            }
            session->m_isOpen = false;
        }
        return leave(" <- close (%d, %d)", session->m_openCount, C_BnkSealResult());
    } catch (const C_BnkSealException& e) {
        return leave(" <- close (%d, %d) ** C_BnkSealException", 0,
                     C_BnkSealResult(e.code, e.scec));
    } catch (...) {
        return leave(" <- close (%d, %d) ** exception", 0, resultOf(3, {0x03, 0x01}));
    }
}

// Handles given out earlier are no longer found afterwards, and with the list empty the next open
// starts again at handle 1.
void C_BnkSeal::clear() {
    traceSession(" -> clear ");
    // The list lets go of every session; each is deleted with its last running call.
    std::vector<SessionPtr> all = g_sessionList().takeAll();
    all.clear();
    traceSession(" <- clear - ok");
}

// ---- card_available and getinfo --------------------------------------------------------------

C_BnkSealResult C_BnkSeal::card_available(int ctHandle) {
    // No lock is taken by the frame, because the session is known only after the lookup by handle;
    // the body takes the session's lock itself once it has found it.
    static const FrameRule kRule{"card_available", FrameLock::None};
    return runFrame(kRule, nullptr, formatTrace(kTraceSize, " -> card_available (%d)", ctHandle),
                    [&](Frame& frame) {
                        SessionPtr session;
                        for (const SessionPtr& s : g_sessionList().snapshot()) {
                            if (s->m_CtHandle == ctHandle) session = s;  // the last one
                        }
                        if (!session) {
                            frame.leaveWithLine(resultOf(3, {0x00, 0x05}),
                                                " <- card_available - ** bnk_seal not found");
                        }
                        // Checked before waiting for the session's lock, so a session that is not
                        // open is answered at once with code 1.
                        if (!session->isOpen()) {
                            frame.leaveWithLine(resultOf(1, {0x01}),
                                                " <- card_available - ** bnk_seal not OPEN");
                        }
                        // Its commands must not land inside another thread's card sequence.
                        LockHold hold = frame.holdSession(*session);
                        C_SmartcardReader& r = *session->m_reader;
                        frame.kt(r.card_available());
                        // The record below is addressed by a short file identifier, which the card
                        // resolves in the current directory, so the master file has to be selected
                        // first.
                        r.transparent_cmd(kSelectMf, 0);
                        // The byte BC in the command is 23 * 8 + 4: file 23 in the upper five bits
                        // and the record number taken from P1 in the lower three. An answer under
                        // 24 bytes ends the call with code 3 and 01 03.
                        if (r.transparent_cmd(kReadEfIdRecord, 0).size() < kShortestEfIdResult) {
                            throw C_BnkSealException(3, bytes({0x01, 0x03}));
                        }
                        // Selected again because the probe has moved the card to the master file.
                        r.transparent_cmd(kSelectDfSig, 0);
                        return C_BnkSealResult();
                    });
}

std::string C_BnkSeal::getinfo(const C_BnkSeal* session) {
    traceSession(" -> getinfo");
    LockHold global = LockHold::global();
    if (!global.held()) {
        traceSession(" <- getinfo - ** timeout");
        // This text replaces the whole list, so a caller that splits the answer into key and value
        // must expect a line without an equals sign.
        return "** timeout **";
    }
    std::string text;
    auto line = [&](const char* key, const std::string& value) {
        text += key;
        text += value;
        text += "\r\n";
    };
    line("APISPECVERSION=", kApiSpecVersion);
    line("BNKSEALAPIVERSION=", kApiSpecVersion);
    line("BNKSEALAPIVENDOR=", kVendor);
    line("APILOGFILE=", m_config().getLogFile());
    line("APILOGLEVEL=", std::to_string(m_config().getLogLevel()));
    // A null session is allowed and gives just the five lines above, which do not depend on a
    // reader.
    if (session) {
        line("KTVERSION=", session->m_readerVersion);
        line("KTVENDOR=", session->m_vendor);
        line("KTNAME=", session->m_readerName);
    }
    traceSession(" <- getinfo - (" + text + ")");
    return text;
}

}  // namespace zv::bnkseal
