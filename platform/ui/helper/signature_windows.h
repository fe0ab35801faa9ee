// The windows of the signature library: a notification, the PIN-entry window with key echo and
// countdown, and two questions (a confirmation, a password typed on the PC). German texts,
// laid out as the library's dialog templates in dialog units.
#pragma once

#include <QWidget>
#include <functional>
#include <string>

#include "dialog_windows.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace zvdialog {

// Shows one text until the library closes it.
class NotificationWindow final : public QWidget, public HelperWindow {
  public:
    NotificationWindow();
    QWidget* widget() override { return this; }
    void set(const std::string& field, const std::string& value) override;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QLabel* m_text;
};

// Beside a PIN typed on the reader's keypad: the message, the label, one mark per key and the
// seconds left. The digits never reach the helper.
class PinEntryWindow final : public QWidget, public HelperWindow {
  public:
    PinEntryWindow();
    QWidget* widget() override { return this; }
    void set(const std::string& field, const std::string& value) override;

    QLabel* keysLabel() const { return m_keys; }
    QLabel* timerLabel() const { return m_timer; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    QLabel* m_message;
    QLabel* m_label;
    QLabel* m_keys;
    QLabel* m_timer;
};

// A question with OK and "Abbrechen", answered once per ASK: OK, cancel (the button, Escape or
// the close box) or the time-out.
class QuestionWindow : public QWidget, public HelperWindow {
  public:
    // A question still open when the window goes is answered cancel.
    ~QuestionWindow() override;
    QWidget* widget() override { return this; }
    bool ask(int timeoutMs, Answer done) override;

    QPushButton* okButton() const { return m_ok; }
    QPushButton* cancelButton() const { return m_cancel; }

  protected:
    QuestionWindow(int width, int height, int buttonsY, int okX, int cancelX);
    void finish(const char* answer, const std::string& text = {});
    virtual std::string answerText() const { return {}; }
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QPushButton* m_ok;
    QPushButton* m_cancel;
    QTimer* m_timer;
    Answer m_done;
};

// "Benachrichtigung" with a text and the two buttons.
class ConfirmWindow final : public QuestionWindow {
  public:
    ConfirmWindow();
    void set(const std::string& field, const std::string& value) override;

  private:
    QLabel* m_text;
};

// A title, a prompt and a masked edit; OK hands back what was typed.
class PasswordWindow final : public QuestionWindow {
  public:
    PasswordWindow();
    void set(const std::string& field, const std::string& value) override;
    QLineEdit* edit() const { return m_edit; }

  protected:
    std::string answerText() const override;

  private:
    QLabel* m_prompt;
    QLineEdit* m_edit;
};

}  // namespace zvdialog
