/*
 * Turns an update record into calls on a ProgressView, passing over each field whose mask bit is
 * clear.
 */
#include "ProgressModel.h"

#include <algorithm>

namespace zv::stddlg {

void applyProgressUpdate(const ZVLProgressUpdateInfo& u, ProgressView& view) {
    const auto has = [&u](std::uint32_t bit) { return (u.mask & bit) != 0; };
    if (has(ZVL_UPDATE_CAPTION) && u.caption) view.setCaption(u.caption);
    if (has(ZVL_UPDATE_TEXT) && u.text) view.setText(kProgressText, u.text);
    if (has(ZVL_UPDATE_SECOND_LINE) && u.secondLine)
        view.setText(kProgressSecondLine, u.secondLine);
    if (has(ZVL_UPDATE_ICON_LINE) && u.iconLine) view.setText(kProgressIconLine, u.iconLine);
    if (has(ZVL_UPDATE_BUTTON) && u.buttonText) view.setText(kProgressButton, u.buttonText);
    // Unlike the texts and the picture, the icon is passed on even when null; its mask bit alone
    // decides.
    if (has(ZVL_UPDATE_ICON)) view.setIcon(u.icon);
    // 150 becomes 100 and -5 becomes 0.
    if (has(ZVL_UPDATE_POSITION)) view.setPosition(std::clamp<int>(u.position, 0, 100));
    if (has(ZVL_UPDATE_PICTURE) && u.picture) view.setPicture(u.picture);
}

}  // namespace zv::stddlg
