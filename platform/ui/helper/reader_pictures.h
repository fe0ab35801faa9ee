// The pictures of card readers that the prompt window shows, drawn here rather than loaded.
#pragma once

#include <QPixmap>

namespace zvdialog {

// Picture numbers as the prompt window names them: 102 (first shown), 103, 104, 105, 107.
bool isReaderPicture(int number);
// A null pixmap for any other number.
QPixmap readerPicture(int number);

}  // namespace zvdialog
