// The frame every locked session operation follows: the entry line, the wait for its lock (a
// time-out gives 3 / 00 03 without touching the card), one protected block, and the exit line
// with " - ok" or " - ** " and a reason. The block ends through these clauses, in this order:
// an early exit the operation chose (its own result and line), a reader result with error
// bytes (mapped, "KT error"), C_BnkSealException (its result), a standard exception (3 / 03 01,
// where the operation has that clause), anything else (3 / 03 01). The lock is released
// before the exit line is written, on every path.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "reader/Results.h"
#include "session/SessionLocks.h"

namespace zv::bnkseal {

class C_BnkSeal;

enum class FrameLock { Global, Session, None };

struct FrameRule {
    const char* name;  // in the exit lines: " <- <name> - ..."
    FrameLock lock;
    // The trace reason of the clause for standard exceptions: nullptr when the operation has
    // none (they reach the last clause), "" for "exception (what = <text>)".
    const char* standardClause = nullptr;
    // Appended to the time-out reason, with the wait result (alive: " 0x%8.8X").
    const char* timeoutDetail = nullptr;
};

// Ends the protected block early with a result and the exit line to write.
struct FrameExit {
    C_BnkSealResult result;
    std::string line;
};

class Frame {
  public:
    explicit Frame(const FrameRule& rule) : m_rule(rule) {}

    // The exit line for a failure: " <- <name> - ** <reason>".
    std::string failure(const std::string& reason) const;
    // Leaves with result and " <- <name> - ** <reason>".
    [[noreturn]] void leave(int code, C_Bytelist scec, const std::string& reason) const;
    // Leaves with result and exactly this exit line.
    [[noreturn]] void leaveWithLine(C_BnkSealResult result, std::string line) const;
    // Parses a reader result; error bytes leave with the mapped result and "KT error (...)".
    C_KtResult kt(const KtResultString& s) const;
    // Takes a session lock inside the block, after the lock of the frame (the global one):
    // a time-out leaves with 3 / 00 03 and "timeout".
    LockHold holdSession(C_BnkSeal& session) const;

    // Replaces the " - ok" of the success line (some operations show their output).
    std::optional<std::string> okLine;
    // Written after the exit line, on every path (a line of another category, say).
    std::function<void()> afterExit;

    const FrameRule& rule() const { return m_rule; }

  private:
    const FrameRule& m_rule;
};

// Runs body in the frame. For FrameLock::Session the session's mutex is taken; for Global the
// global lock. entry is the whole entry line.
C_BnkSealResult runFrame(const FrameRule& rule, C_BnkSeal* session, const std::string& entry,
                         const std::function<C_BnkSealResult(Frame&)>& body);

// One line at the API level under the session class text.
void traceSession(const std::string& text);

}  // namespace zv::bnkseal
