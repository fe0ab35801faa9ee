/*
 * Runs a modal form whose widgets live in a helper process, while the caller's logic works on a
 * View held here. runModal lets init fill the View, show copies it to the window and registers a
 * listener, and from then on the View's setters pass their changes to the window. Reports come
 * back through take, which writes the user's input into the View before the handler gets the
 * event. The user functions do not call changed() as the setters do, so input is not echoed to the
 * window it came from.
 */
#include "zv/platform/form.h"

#include <strings.h>

#include <algorithm>

#include "zv/platform/dialog.h"
#include "zv/platform/dialog_protocol.h"

namespace zv::platform::form {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kDefaultLimit = 10min;
// items() returns a reference, so an unknown id needs an empty vector that outlives the call.
const std::vector<std::string> kNoItems;

// These words must match the kinds that FormWindow::control compares with; it creates nothing for
// a word it does not know.
const char* kindName(Kind k) {
    switch (k) {
        case Kind::Label:
            return "label";
        case Kind::Edit:
            return "edit";
        case Kind::MultiLineEdit:
            return "multiedit";
        case Kind::Combo:
            return "combo";
        case Kind::EditCombo:
            return "editcombo";
        case Kind::List:
            return "list";
        case Kind::Check:
            return "check";
        case Kind::Radio:
            return "radio";
        case Kind::Button:
            return "button";
        case Kind::DefaultButton:
            return "defbutton";
        case Kind::Group:
            return "group";
    }
    return "label";
}

// Builds the name that FormWindow::set splits at the dot, such as "enabled.12" for control 12.
std::string field(const char* name, int id) { return std::string(name) + "." + std::to_string(id); }

// Sends the view's state to the window, and later every change the logic makes.
void show(View& view, DialogWindow& w) {
    const Layout& l = view.layout();
    w.set("caption", view.caption());
    w.set("size", std::to_string(l.width) + " " + std::to_string(l.height));
    for (const Control& c : l.controls) {
        // The order matters: a control must exist before its fields are set, and its items before
        // select, because the window turns an index outside its present entries into -1. State
        // that a new control has anyway, such as being visible and enabled, is not sent.
        w.addControl(c.id, kindName(c.kind), c.x, c.y, c.width, c.height, view.text(c.id));
        if (!view.visible(c.id)) w.set(field("visible", c.id), 0L);
        if (!view.enabled(c.id)) w.set(field("enabled", c.id), 0L);
        if (view.checked(c.id)) w.set(field("checked", c.id), 1L);
        for (const std::string& item : view.items(c.id)) w.addItem(c.id, item);
        if (view.selected(c.id) >= 0) w.set(field("select", c.id), view.selected(c.id));
        if (view.extent(c.id) > 0) w.set(field("extent", c.id), view.extent(c.id));
    }
    // Registered after the first copy, so changes made before it are not sent twice. The listener
    // holds both objects by reference and must be removed before w is destroyed.
    view.setListener([&view, &w](int id, View::Change what) {
        switch (what) {
            case View::Change::Caption:
                w.set("caption", view.caption());
                break;
            case View::Change::Text:
                w.set(field("text", id), view.text(id));
                break;
            case View::Change::Enabled:
                w.set(field("enabled", id), view.enabled(id) ? 1L : 0L);
                break;
            case View::Change::Visible:
                w.set(field("visible", id), view.visible(id) ? 1L : 0L);
                break;
            case View::Change::Checked:
                w.set(field("checked", id), view.checked(id) ? 1L : 0L);
                break;
            case View::Change::Cleared:
                w.set(field("clear", id), 1L);
                break;
            case View::Change::Added:
                // addItem appends before it announces the change, so back() is the new entry.
                w.addItem(id, view.items(id).back());
                break;
            case View::Change::Selection:
                w.set(field("select", id), view.selected(id));
                break;
            case View::Change::Extent:
                w.set(field("extent", id), view.extent(id));
                break;
        }
    });
}

// The event a report stands for, after its change went into the view; nothing for a report
// that means nothing here.
std::optional<Event> take(View& view, const FormReport& r) {
    // A close report concerns the whole window and carries control 0, so it may pass without a
    // control of that id.
    if (!view.has(r.control) && r.kind != "close") return std::nullopt;
    if (r.kind == "click") return Event{r.control, EventKind::Click};
    if (r.kind == "dblclick") return Event{r.control, EventKind::DoubleClick};
    if (r.kind == "close") return Event{kCancel, EventKind::Click};  // as the cancel button
    if (r.kind == "change") {
        view.userText(r.control, r.text);
        return Event{r.control, EventKind::Text};
    }
    if (r.kind == "check") {
        // Picking a radio button can bring two reports, one for the button that goes off and one
        // for the button that goes on; both become a Click.
        view.userCheck(r.control, r.text == "1");
        return Event{r.control, EventKind::Click};
    }
    if (r.kind == "select") {
        const auto n = dialog::parseNumber(r.text);
        // A list without a current row reports "-1", which parseNumber refuses, so the result is
        // -1 for no selection. The bound keeps the cast to int in range; userSelect then checks
        // the index against the items.
        view.userSelect(r.control, n && *n < 1000000 ? static_cast<int>(*n) : -1);
        return Event{r.control, EventKind::Selection};
    }
    return std::nullopt;
}

}  // namespace

// m_caption is read from m_layout after the move, so m_layout has to be initialised first. Each
// control is copied into its state, and later changes of text, enabled and visible go there, not
// into the layout.
View::View(Layout layout) : m_layout(std::move(layout)), m_caption(m_layout.caption) {
    for (const Control& c : m_layout.controls) m_states[c.id].control = c;
}

View::State* View::find(int id) {
    const auto it = m_states.find(id);
    return it == m_states.end() ? nullptr : &it->second;
}

const View::State* View::find(int id) const {
    const auto it = m_states.find(id);
    return it == m_states.end() ? nullptr : &it->second;
}

bool View::has(int id) const { return find(id) != nullptr; }

void View::setCaption(std::string caption) {
    m_caption = std::move(caption);
    // Id 0 here means the form itself; the listener ignores the id for a caption.
    changed(0, Change::Caption);
}

std::string View::text(int id) const {
    const State* s = find(id);
    return s ? s->control.text : std::string();
}

void View::setText(int id, std::string text) {
    if (State* s = find(id)) {
        s->control.text = std::move(text);
        changed(id, Change::Text);
    }
}

// An unknown id reads as disabled, just as it reads as invisible, unchecked and without text in
// the other getters.
bool View::enabled(int id) const {
    const State* s = find(id);
    return s && s->control.enabled;
}

void View::setEnabled(int id, bool on) {
    if (State* s = find(id)) {
        s->control.enabled = on;
        changed(id, Change::Enabled);
    }
}

bool View::visible(int id) const {
    const State* s = find(id);
    return s && s->control.visible;
}

void View::setVisible(int id, bool on) {
    if (State* s = find(id)) {
        s->control.visible = on;
        changed(id, Change::Visible);
    }
}

bool View::checked(int id) const {
    const State* s = find(id);
    return s && s->checked;
}

void View::setChecked(int id, bool on) {
    if (State* s = find(id)) {
        s->checked = on;
        changed(id, Change::Checked);
    }
}

const std::vector<std::string>& View::items(int id) const {
    const State* s = find(id);
    return s ? s->items : kNoItems;
}

void View::addItem(int id, std::string text) {
    if (State* s = find(id)) {
        s->items.push_back(std::move(text));
        changed(id, Change::Added);
    }
}

// The selection goes with the items, because the old index would later point at an unrelated
// entry.
void View::clearItems(int id) {
    if (State* s = find(id)) {
        s->items.clear();
        s->selected = -1;
        changed(id, Change::Cleared);
    }
}

int View::selected(int id) const {
    const State* s = find(id);
    return s ? s->selected : -1;
}

// An index outside the items clears the selection: with three items, 2 is kept, while 3 and -1
// both give -1.
void View::select(int id, int index) {
    if (State* s = find(id)) {
        s->selected = index >= 0 && static_cast<std::size_t>(index) < s->items.size() ? index : -1;
        // A combo box with an edit field shows the chosen entry in it.
        if (s->selected >= 0 && s->control.kind == Kind::EditCombo) {
            s->control.text = s->items[static_cast<std::size_t>(s->selected)];
        }
        // Selection is enough for an EditCombo as well, since the window fills its edit field from
        // the chosen entry.
        changed(id, Change::Selection);
    }
}

// Returns the first entry at or after from that begins with text, ignoring case, so "ab" finds
// "Abc". An empty text matches the first entry looked at, and a negative from starts at 0.
int View::findItem(int id, const std::string& text, int from) const {
    const State* s = find(id);
    if (!s) return -1;
    for (std::size_t i = static_cast<std::size_t>(std::max(from, 0)); i < s->items.size(); ++i) {
        if (strncasecmp(s->items[i].c_str(), text.c_str(), text.size()) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void View::setExtent(int id, int pixels) {
    if (State* s = find(id)) {
        s->extent = pixels;
        changed(id, Change::Extent);
    }
}

int View::extent(int id) const {
    const State* s = find(id);
    return s ? s->extent : 0;
}

// A view has one timer: a new call replaces the due time, and runModal fires it once.
void View::setTimer(std::chrono::milliseconds after) { m_timer = currentClock().now() + after; }
void View::killTimer() { m_timer.reset(); }

void View::userText(int id, std::string text) {
    if (State* s = find(id)) s->control.text = std::move(text);
}

// Applies the same range rule as select, and also copies the entry into an EditCombo's text, so
// the handler reads matching values.
void View::userSelect(int id, int index) {
    if (State* s = find(id)) {
        s->selected = index >= 0 && static_cast<std::size_t>(index) < s->items.size() ? index : -1;
        if (s->selected >= 0 && s->control.kind == Kind::EditCombo) {
            s->control.text = s->items[static_cast<std::size_t>(s->selected)];
        }
    }
}

void View::userCheck(int id, bool on) {
    if (State* s = find(id)) s->checked = on;
}

// Returns -1 if the window cannot be opened, kCancel when the limit passes or the window is lost,
// and otherwise the value in the handler's Outcome. init runs before the window opens, so its
// changes arrive in the one copy made by show.
int runModal(View& view, const std::function<void(View&)>& init, const Handler& onEvent,
             std::chrono::milliseconds limit) {
    if (init) init(view);
    DialogWindow w = DialogWindow::open(kFormWindow);
    if (!w.isOpen()) return -1;
    // Declared after w and therefore destroyed before it: on every return the listener, which
    // refers to w, is removed while w still exists.
    struct Unlisten {
        View& v;
        ~Unlisten() { v.setListener(nullptr); }
    } unlisten{view};
    show(view, w);
    w.run();
    Clock& clock = currentClock();
    // A limit of zero or less means the default of ten minutes. The deadline is fixed here, so
    // later events do not extend it.
    const auto deadline = clock.now() + (limit > 0ms ? limit : kDefaultLimit);
    for (;;) {
        const auto now = clock.now();
        if (view.timerDue() && *view.timerDue() <= now) {
            // Cleared before the handler runs, so that the handler can set the timer again;
            // clearing it afterwards would wipe the new time.
            view.killTimer();
            if (Outcome o = onEvent(view, Event{0, EventKind::Timer})) return *o;
            continue;
        }
        if (now >= deadline) return kCancel;
        auto until = deadline;
        if (view.timerDue()) until = std::min(until, *view.timerDue());
        // Rounded up, because 0.4 ms rounded down to 0 would wake the loop before the timer is due
        // and make it spin.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        const auto report = w.nextReport(std::max(wait, 1ms));
        if (!report) {
            if (!w.isOpen()) return kCancel;  // the helper went while the dialog was up
            continue;
        }
        if (const auto event = take(view, *report)) {
            if (Outcome o = onEvent(view, *event)) return *o;
        }
    }
}

}  // namespace zv::platform::form
