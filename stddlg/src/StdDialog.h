// What every dialog of the library shares: the template it is built from, its own window
// handle, the caller's parent window, the skin steps and host notifications, F1 help
// forwarding, and the keys and buttons that end it (Return OK, Escape and the close box
// Cancel, as the dialog manager does).
#pragma once

#include <QDialog>
#include <QPixmap>
#include <optional>

#include "zv/platform/window_qt.h"

class QPushButton;

namespace zv::stddlg {

class CColorButton;

class StdDialog : public QDialog {
  public:
    // When F1 help is forwarded.
    enum class HelpRule { Never, UnlessMinusOne, UnlessZero, Always };
    // How the skin's background bitmap is drawn.
    enum class Background { OwnSize, StretchWhenNarrower };

    StdDialog(int templateId, platform::HWND parent);
    ~StdDialog() override;

    platform::HWND handle() const { return m_handle; }
    platform::HWND parentHandle() const { return m_parent; }
    // The caller's parent as a widget, when it is one.
    static QWidget* qtParentOf(platform::HWND parent);

    // The control with id of class W.
    template <class W>
    W* item(int id) const {
        return platform::control<W>(this, id);
    }
    CColorButton* okButton() const;
    CColorButton* cancelButton() const;

    // What a modal run answered: 1 OK, 2 Cancel.
    int result() const { return QDialog::result(); }

  protected:
    // Builds the controls; OK and Cancel become CColorButton, drawn by themselves where the
    // template makes them owner-drawn.
    void build(const platform::ControlFactory& factory = {});

    void setHelp(HelpRule rule, int helpValue);
    // Skin step 1 (background and coloured buttons); later steps are the dialog's.
    void applySkin(Background fit);
    bool skinned() const { return m_skinned; }
    void setSkinned(bool on) { m_skinned = on; }
    void postOpenNotice();
    void postCloseNotice();

    virtual void onOk() { done(1); }
    virtual void onCancel() { done(2); }
    // A message that reached the dialog's handle; nothing for the default.
    virtual std::optional<platform::LRESULT> onMessage(std::uint32_t message,
                                                       platform::WPARAM wParam,
                                                       platform::LPARAM lParam);

    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

    // The skin's background, null without one.
    const QPixmap& background() const { return m_background; }

  private:
    std::optional<platform::LRESULT> handleMessage(std::uint32_t message, platform::WPARAM wParam,
                                                   platform::LPARAM lParam);
    void forwardHelp(const platform::HELPINFO* incoming);

    const int m_templateId;
    const platform::HWND m_parent;
    platform::HWND m_handle = nullptr;
    HelpRule m_helpRule = HelpRule::Never;
    int m_helpValue = 0;
    bool m_skinned = false;
    Background m_fit = Background::OwnSize;
    QPixmap m_background;
};

}  // namespace zv::stddlg
