/*
 * Runs a session operation, passed in as a callable body, inside one frame: runFrame writes the
 * entry line, takes the lock the rule names, calls the body and turns the way it ends into a
 * result and an exit line. The Frame helpers stop a body early by throwing FrameExit, so code
 * called from the body can end the operation too. When one operation calls another, the inner
 * frame hands a failure back as a result, which the outer body has to test.
 */
#include "session/OperationFrame.h"

#include <exception>
#include <utility>

#include "reader/TraceLog.h"
#include "session/BnkSeal.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kTraceSize = 1024;

C_BnkSealResult resultOf(int code, std::initializer_list<std::uint8_t> scec) {
    return C_BnkSealResult(code, bytes(scec));
}

}  // namespace

void traceSession(const std::string& text) { g_traceLog().logAPI(kSessionClass, text); }

std::string Frame::failure(const std::string& reason) const {
    return std::string(" <- ") + m_rule.name + " - ** " + reason;
}

void Frame::leave(int code, C_Bytelist scec, const std::string& reason) const {
    throw FrameExit{C_BnkSealResult(code, std::move(scec)), failure(reason)};
}

void Frame::leaveWithLine(C_BnkSealResult result, std::string line) const {
    throw FrameExit{std::move(result), std::move(line)};
}

C_KtResult Frame::kt(const KtResultString& s) const {
    C_KtResult parsed(s);
    if (parsed.haserror()) {
        C_BnkSealResult mapped;
        parsed.toResult(mapped);
        leaveWithLine(mapped, failure("KT error (" + toHexTrace(parsed.error) + ")"));
    }
    return parsed;
}

LockHold Frame::holdSession(C_BnkSeal& session) const {
    // A body that keeps the returned hold in a local drops it on ending, before finish releases
    // the lock of the frame.
    LockHold hold = LockHold::session(session.sessionMutex());
    if (!hold.held()) leave(3, bytes({0x00, 0x03}), "timeout");
    return hold;
}

C_BnkSealResult runFrame(const FrameRule& rule, C_BnkSeal* session, const std::string& entry,
                         const std::function<C_BnkSealResult(Frame&)>& body) {
    traceSession(entry);
    std::optional<LockHold> hold;
    // A Session rule with a null session runs its body without a lock.
    if (rule.lock == FrameLock::Global) {
        hold.emplace(LockHold::global());
    } else if (rule.lock == FrameLock::Session && session) {
        hold.emplace(LockHold::session(session->sessionMutex()));
    }
    Frame frame(rule);
    if (hold && !hold->held()) {
        std::string reason = "timeout";
        if (rule.timeoutDetail) {
            reason += formatTrace(kTraceSize, rule.timeoutDetail, hold->waitResult());
        }
        traceSession(frame.failure(reason));
        return resultOf(3, {0x00, 0x03});
    }
    // The body's locals are gone when afterExit runs, so it may refer only to things that outlive
    // them, such as the operation's parameters.
    auto finish = [&](C_BnkSealResult result, const std::string& line) {
        if (hold) hold->release();
        traceSession(line);
        if (frame.afterExit) frame.afterExit();
        return result;
    };
    // FrameExit is unrelated to C_BnkSealException, so a body's own clause for the latter lets
    // leave() pass; a catch (...) in a body has to rethrow.
    try {
        C_BnkSealResult result = body(frame);
        return finish(std::move(result),
                      frame.okLine ? *frame.okLine : std::string(" <- ") + rule.name + " - ok");
    } catch (FrameExit& e) {
        return finish(std::move(e.result), e.line);
    } catch (const C_BnkSealException& e) {
        return finish(C_BnkSealResult(e.code, e.scec), frame.failure("C_BnkSealException"));
    } catch (const std::exception& e) {
        if (!rule.standardClause) {
            return finish(resultOf(3, {0x03, 0x01}),
                          frame.failure("NO exception was thrown - very bad"));
        }
        const std::string reason = *rule.standardClause
                                       ? std::string(rule.standardClause)
                                       : std::string("exception (what = ") + e.what() + ")";
        return finish(resultOf(3, {0x03, 0x01}), frame.failure(reason));
    } catch (...) {
        return finish(resultOf(3, {0x03, 0x01}),
                      frame.failure("NO exception was thrown - very bad"));
    }
}

}  // namespace zv::bnkseal
