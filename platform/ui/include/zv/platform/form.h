// Dialogs of the core libraries whose logic is ours: a View holds the state of a dialog's
// controls (texts, entries, selections, check marks, what is shown and enabled), the dialog's
// logic reads and changes it and reacts to events, and runModal shows the View as a form window
// in the dialog helper, where the user's changes come back into the View. The logic is tested
// on a View alone, without any window: a test plays the user with the user* calls.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zv/platform/clock.h"

namespace zv::platform::form {

enum class Kind {
    Label,
    Edit,
    MultiLineEdit,
    Combo,      // a list to choose from
    EditCombo,  // a list with an edit field: the text may be any
    List,
    Check,
    Radio,
    Button,
    DefaultButton,
    Group,
};

// The buttons every dialog has by these ids.
inline constexpr int kOk = 1;
inline constexpr int kCancel = 2;

struct Control {
    int id = 0;
    Kind kind = Kind::Label;
    int x = 0, y = 0, width = 0, height = 0;  // dialog units
    std::string text;
    bool visible = true;
    bool enabled = true;
};

struct Layout {
    std::string caption;
    int width = 0, height = 0;  // dialog units
    std::vector<Control> controls;
};

enum class EventKind {
    Click,        // a button, check box or radio button
    DoubleClick,  // an entry of a list
    Selection,    // the chosen entry of a list or combo box changed
    Text,         // the text of an edit changed
    Timer,        // the dialog's timer ran out
};
// The close box and Escape come as a click of kCancel.

struct Event {
    int control = 0;
    EventKind kind = EventKind::Click;
};

class View {
  public:
    explicit View(Layout layout);
    virtual ~View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    const Layout& layout() const { return m_layout; }
    bool has(int id) const;

    const std::string& caption() const { return m_caption; }
    void setCaption(std::string caption);

    // Unknown ids read as empty, unchecked, unselected and change nothing.
    std::string text(int id) const;
    void setText(int id, std::string text);
    bool enabled(int id) const;
    void setEnabled(int id, bool on);
    bool visible(int id) const;
    void setVisible(int id, bool on);
    bool checked(int id) const;
    void setChecked(int id, bool on);
    const std::vector<std::string>& items(int id) const;
    void addItem(int id, std::string text);
    void clearItems(int id);
    int selected(int id) const;  // -1 none
    void select(int id, int index);
    // The first entry that begins with text (case ignored) from `from` on, or -1.
    int findItem(int id, const std::string& text, int from = 0) const;
    void setExtent(int id, int pixels);

    // The dialog's one timer; runModal hands out a Timer event when it runs out.
    void setTimer(std::chrono::milliseconds after);
    void killTimer();
    std::optional<Clock::Monotonic> timerDue() const { return m_timer; }

    // What the user did, as the window reports it; they change the state without an echo.
    void userText(int id, std::string text);
    void userSelect(int id, int index);
    void userCheck(int id, bool on);

    // A change made by the logic, for the window that shows the view (Items: the entries were
    // emptied, or one was added at the end).
    enum class Change {
        Caption,
        Text,
        Enabled,
        Visible,
        Checked,
        Cleared,
        Added,
        Selection,
        Extent
    };
    using Listener = std::function<void(int id, Change what)>;
    void setListener(Listener listener) { m_listener = std::move(listener); }
    int extent(int id) const;

  private:
    struct State {
        Control control;
        std::vector<std::string> items;
        int selected = -1;
        bool checked = false;
        int extent = 0;
    };
    State* find(int id);
    const State* find(int id) const;
    void changed(int id, Change what) {
        if (m_listener) m_listener(id, what);
    }

    Layout m_layout;
    std::string m_caption;
    std::map<int, State> m_states;
    std::optional<Clock::Monotonic> m_timer;
    Listener m_listener;
};

// What the logic says after an event: go on, or end the dialog with a result.
using Outcome = std::optional<int>;
using Handler = std::function<Outcome(View& view, const Event& event)>;

// Runs the view as a modal dialog: init sets the view up, then the window is shown with the
// view's state, and every event of the window or of the timer goes to onEvent until it gives a
// result, which runModal returns. Without a window (no display or helper, or the helper gone)
// the dialog ends at once with -1, as a dialog that cannot be shown does. A dialog left alone
// beyond `limit` (none: ten minutes) ends with kCancel, so that no caller waits for ever.
int runModal(View& view, const std::function<void(View&)>& init, const Handler& onEvent,
             std::chrono::milliseconds limit = std::chrono::milliseconds(0));

}  // namespace zv::platform::form
