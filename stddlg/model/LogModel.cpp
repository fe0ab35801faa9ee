/*
 * Does the arithmetic of the log window and carries out an action button's record. The functions
 * share no state; a caller can pass the count kept by LogLines to logTopIndex.
 */
#include "LogModel.h"

#include <algorithm>

#include "zv/platform/threads.h"
#include "zv/platform/window.h"

namespace zv::stddlg {

std::optional<int> LogLines::add(int width) {
    ++m_count;
    // The line is counted even when the extent stays as it is.
    if (width <= m_widest) return std::nullopt;
    m_widest = width;
    return width;
}

std::optional<int> logTopIndex(int count, std::uint32_t flags) {
    if (!(flags & ZVL_LOG_KEEP_LAST_TEN)) return std::nullopt;
    return std::max(0, count - 10);
}

int logTabWidth(int rowClientWidth, int count) {
    // A width of 304 with 3 buttons gives 300 / 3 - 3 = 97.
    return count > 0 ? (rowClientWidth - 4) / count - 3 : 0;
}

bool performLogTab(const ZVLLogTab& tab) {
    namespace p = zv::platform;
    switch (tab.kind) {
        case ZVL_TAB_SEND: {
            const auto window = p::handleFromValue<p::HWND>(tab.target);
            // The window is tested first because the result of sendMessage is the receiver's
            // answer and tells nothing about delivery.
            if (!p::isWindow(window)) return false;
            p::sendMessage(window, tab.message, tab.wParam, 0);
            return true;
        }
        case ZVL_TAB_POST:
            return p::postMessage(p::handleFromValue<p::HWND>(tab.target), tab.message, tab.wParam,
                                  0);
        case ZVL_TAB_SET_EVENT:
            return p::setEvent(p::handleFromValue<p::HANDLE>(tab.target));
        case ZVL_TAB_POST_THREAD:
            return p::postThreadMessage(tab.target, tab.message, tab.wParam, 0);
        default:
            return false;
    }
}

}  // namespace zv::stddlg
