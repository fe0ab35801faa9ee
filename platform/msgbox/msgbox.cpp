/*
 * Routes each message to one place: the installed sink, else the presenter when there is a
 * display, else a bounded record in memory. The sink, the presenter and the record are
 * process-wide and share one mutex. MessageRecorder is built on the sink and so takes precedence
 * while it lives.
 */
#include "zv/platform/msgbox.h"

#include <deque>
#include <memory>
#include <mutex>

#include "zv/platform/path.h"

namespace zv::platform {
namespace {

// Enough to see what a process reported lately, without growing in a long-running host.
constexpr std::size_t kRecordLimit = 64;

std::mutex g_mutex;
MessageSink g_sink;
MessagePresenter g_presenter;
std::deque<ShownMessage> g_recorded;

// Takes g_mutex itself, so the caller must not hold it. The 65th message pushes out the first.
void record(const ShownMessage& m) {
    std::lock_guard guard(g_mutex);
    g_recorded.push_back(m);
    if (g_recorded.size() > kRecordLimit) g_recorded.pop_front();
}

}  // namespace

bool displayAvailable() {
    for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        if (auto v = env(var); v && !v->empty()) return true;
    }
    return false;
}

void messageBox(std::string_view text, std::string_view caption, MessageIcon icon) {
    const ShownMessage m{std::string(text), std::string(caption), icon};
    MessageSink sink;
    MessagePresenter presenter;
    {
        std::lock_guard guard(g_mutex);
        // Copies keep the functions alive for this call even if another thread replaces them
        // meanwhile.
        sink = g_sink;
        presenter = g_presenter;
    }
    // Called outside the lock, so that a sink or presenter may show further messages.
    if (sink) {
        sink(m);
        return;
    }
    if (presenter && displayAvailable() && presenter(m)) return;
    record(m);
}

void setMessagePresenter(MessagePresenter presenter) {
    std::lock_guard guard(g_mutex);
    g_presenter = std::move(presenter);
}

void setMessageSink(MessageSink sink) {
    std::lock_guard guard(g_mutex);
    g_sink = std::move(sink);
}

std::vector<ShownMessage> recordedMessages() {
    std::lock_guard guard(g_mutex);
    return {g_recorded.begin(), g_recorded.end()};
}

void clearRecordedMessages() {
    std::lock_guard guard(g_mutex);
    g_recorded.clear();
}

// Owned jointly with the sink, because a messageBox call that already copied the sink may still
// write here after the recorder is gone.
struct MessageRecorder::State {
    mutable std::mutex mutex;
    std::vector<ShownMessage> messages;
};

MessageRecorder::MessageRecorder() : m_state(std::make_shared<State>()) {
    setMessageSink([s = m_state](const ShownMessage& m) {
        std::lock_guard guard(s->mutex);
        s->messages.push_back(m);
    });
}

// Returns to the default route, not to a sink installed before the recorder.
MessageRecorder::~MessageRecorder() { setMessageSink({}); }

std::vector<ShownMessage> MessageRecorder::messages() const {
    std::lock_guard guard(m_state->mutex);
    return m_state->messages;
}

}  // namespace zv::platform
