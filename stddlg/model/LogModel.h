// The log window apart from its widgets: line bookkeeping, the action-button row and what a
// button does.
#pragma once

#include <cstdint>
#include <optional>

#include "ZVLStdDlg.h"

namespace zv::stddlg {

// Control ids of template 3007.
inline constexpr int kLogList = 3008;
inline constexpr int kLogStatus = 3009;
inline constexpr int kLogTabs = 3010;

class LogLines {
  public:
    // The widest line starts at the list box's client width.
    explicit LogLines(int clientWidth) : m_widest(clientWidth) {}

    // Counts a line of this width; the new horizontal extent when it is the widest so far.
    std::optional<int> add(int width);
    int count() const { return m_count; }
    int widest() const { return m_widest; }

  private:
    int m_widest;
    int m_count = 0;
};

// The row at the top after a line was added: with ZVL_LOG_KEEP_LAST_TEN count - 10 (not
// below 0); nothing without the flag.
std::optional<int> logTopIndex(int count, std::uint32_t flags);

// Width of each action button of the row.
int logTabWidth(int rowClientWidth, int count);

// Sends, posts, sets or posts to a thread as the record's kind says; false for other kinds
// and targets that are not there.
bool performLogTab(const ZVLLogTab& tab);

}  // namespace zv::stddlg
