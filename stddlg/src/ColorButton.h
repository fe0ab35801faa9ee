// CColorButton: OK and Cancel of the skinned dialogs. A button whose template makes it
// owner-drawn draws itself, in the look-and-feel colour once colouring is on; any other draws as
// a plain push button.
#pragma once

#include <QPushButton>

#include "zv/platform/window.h"

namespace zv::stddlg {

class CColorButton final : public QPushButton {
  public:
    CColorButton(const QString& text, bool ownerDrawn, QWidget* parent);

    // Sets the colour and switches colouring on.
    void setColour(platform::COLORREF colour);
    bool colouring() const { return m_colourOn; }
    platform::COLORREF colour() const { return m_colour; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    const bool m_ownerDrawn;
    bool m_colourOn = false;
    platform::COLORREF m_colour = 0;
};

}  // namespace zv::stddlg
