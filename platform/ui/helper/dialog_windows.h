// The windows of the dialog helper. Each is driven field by field from the protocol; the texts
// come from the library that opened the window, in the user's language.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "prompt_layout.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace zvdialog {

class HelperWindow {
  public:
    using Cancelled = std::function<void()>;
    // A question's answer: "ok", "cancel" or "timeout", and for "ok" what was typed.
    using Answer = std::function<void(const char* answer, const std::string& text)>;
    virtual ~HelperWindow() = default;
    virtual QWidget* widget() = 0;
    // Unknown fields and malformed values change nothing.
    virtual void set(const std::string& field, const std::string& value) = 0;
    // Key echo; windows without one ignore it.
    virtual void key(const std::string&) {}
    // Runs the window as a question (0: no time-out) and answers through done, once. False for
    // windows that are no question.
    virtual bool ask(int /*timeoutMs*/, Answer /*done*/) { return false; }
    // A form's controls, entries and its start (CONTROL, ITEM, RUN); other windows ignore them.
    virtual void control(int /*id*/, const std::string& /*kind*/, int /*x*/, int /*y*/,
                         int /*width*/, int /*height*/, const std::string& /*text*/) {}
    virtual void item(int /*id*/, const std::string& /*text*/) {}
    virtual void run() {}
    void raise();
};

// The prompt window beside a command that waits for the user: title, instruction text, reader
// picture, the large text line and a cancel button that can be shown. Modeless and topmost;
// Enter, Escape and the close box do not close it, only the library does.
class PromptWindow final : public QWidget, public HelperWindow {
  public:
    explicit PromptWindow(Cancelled onCancel);
    QWidget* widget() override { return this; }
    void set(const std::string& field, const std::string& value) override;

    QLabel* lineLabel() const { return m_line; }
    QPushButton* cancelButton() const { return m_cancel; }
    const PromptGeometry& geometryNow() const { return m_geometry; }

  protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void applyGeometry();
    void paintColours();

    Cancelled m_onCancel;
    QLabel* m_text;
    QLabel* m_line;
    QLabel* m_picture;
    QPushButton* m_cancel;
    PromptGeometry m_geometry;
    std::string m_lineText;
    bool m_textColoured = false;
    bool m_lineColoured = false;
};

// The progress window of the reader searches: a title, the port being tried, a red bar and a
// cancel button that can be shown. Pressing cancel leaves the window open.
class ProgressWindow final : public QWidget, public HelperWindow {
  public:
    explicit ProgressWindow(Cancelled onCancel);
    QWidget* widget() override { return this; }
    void set(const std::string& field, const std::string& value) override;

    QPushButton* cancelButton() const { return m_cancel; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    Cancelled m_onCancel;
    QLabel* m_title;
    QLabel* m_device;
    QProgressBar* m_bar;
    QPushButton* m_cancel;
};

// Texts as they come ("\r\n" line ends) for a label.
QString displayText(const std::string& text);

}  // namespace zvdialog
