// Message boxes for code that may run in any host: a program with a desktop, a server without
// a display, a test. A message box never blocks its caller: it is handed on and the call
// returns at once.
//
// Where a message goes: to the sink a test installed; else, with a display, to the presenter
// (the seam for the dialog helper program that shows it for real); else, or when the
// presenter cannot show it, into a small in-memory record. Nothing is ever printed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

enum class MessageIcon { None, Information, Warning, Error, Question };

struct ShownMessage {
    std::string text;
    std::string caption;
    MessageIcon icon = MessageIcon::None;
};

void messageBox(std::string_view text, std::string_view caption, MessageIcon icon);

// True when DISPLAY or WAYLAND_DISPLAY names a display.
bool displayAvailable();

// Shows a message on the display; false when it could not (the message is then recorded).
using MessagePresenter = std::function<bool(const ShownMessage&)>;
void setMessagePresenter(MessagePresenter presenter);  // empty: none

using MessageSink = std::function<void(const ShownMessage&)>;
void setMessageSink(MessageSink sink);  // empty: the default route above

// The most recent messages that no sink or presenter took, oldest first.
std::vector<ShownMessage> recordedMessages();
void clearRecordedMessages();

// Collects every message for its lifetime (tests).
class MessageRecorder {
  public:
    MessageRecorder();
    ~MessageRecorder();
    MessageRecorder(const MessageRecorder&) = delete;
    MessageRecorder& operator=(const MessageRecorder&) = delete;

    std::vector<ShownMessage> messages() const;

  private:
    struct State;
    std::shared_ptr<State> m_state;  // shared with the installed sink
};

}  // namespace zv::platform
