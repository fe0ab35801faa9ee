// The hex dialog and CHexEdit on the offscreen platform with a scripted user.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <sstream>

#include "HexDumpDialog.h"
#include "Templates.h"
#include "ZVLStdDlg.h"
#include "widget_support.h"
#include "zv/testsupport/scripted_user.h"

using namespace zv::stddlg;
using namespace zv::stddlg::testing;
namespace p = zv::platform;
using zv::testsupport::ScriptedUser;

namespace {

// Binary mode keeps line ends as they are in the file, which the byte comparisons need. A file
// that cannot be opened gives an empty string.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts up from 0x40, so the value tells the position: byte 15 is 0x4F. Longer buffers wrap
// around in 8 bits, and byte 192 is 0x00.
std::vector<std::uint8_t> bytes(int n) {
    std::vector<std::uint8_t> b(static_cast<std::size_t>(n));
    std::iota(b.begin(), b.end(), 0x40);
    return b;
}

// The cast is not checked, so the widget must be the hex dialog itself (3001 or 3005) and not the
// format question (3000).
CHexEdit* editorOf(QWidget* w) { return static_cast<CHexDumpDialog*>(w)->editor(); }

struct HexDialog : ::testing::Test {
    RecordingSeam seam;
    // Files stay here between runs, so a test that depends on a file being absent or having a
    // known content has to arrange that first.
    std::string folder = std::string(ZV_TEST_OUTPUT_DIR) + "/hex_saves";
    void SetUp() override { std::filesystem::create_directories(folder); }
};

TEST_F(HexDialog, TheLengthChoosesTemplateAndRowWidth) {
    // The two sides of the limit: 255 bytes use template 3001 with 8 bytes in a row, 256 bytes use
    // template 3005 with 16.
    for (int n : {255, 256}) {
        std::vector<std::uint8_t> data = bytes(n);
        ScriptedUser user;
        user.inDialog(n == 255 ? 3001 : 3005)
            .then([n](QWidget* w) {
                CHexEdit* e = editorOf(w);
                EXPECT_EQ(e->model().rowWidth(), n == 255 ? 8 : 16);
                // Here 3005 is the number of a label inside the dialog, separate from the template
                // of the same number. Button 3006 is disabled because the save flag is not passed.
                EXPECT_EQ(static_cast<CHexDumpDialog*>(w)->item<QLabel>(3005)->text(),
                          QStringLiteral("%1 bytes").arg(n));
                EXPECT_FALSE(static_cast<CHexDumpDialog*>(w)->item<QPushButton>(3006)->isEnabled());
                screenshot(w, "hexdump_" + std::to_string(n) + ".png");
            })
            .click(1);
        EXPECT_EQ(ZVLStdDialog_HexDump(nullptr, "Daten", data.data(), static_cast<std::uint16_t>(n),
                                       0, -1),
                  0);
    }
}

TEST_F(HexDialog, TypedNibblesAreCopiedBackOnlyWithTheFlag) {
    // Runs the same edits without and with the flag. The editor shows 0xFA in both rounds, but
    // only with the flag may the caller's buffer change.
    for (std::uint32_t flags : {0u, unsigned(ZVL_HEX_COPY_BACK)}) {
        std::vector<std::uint8_t> data = bytes(16);
        ScriptedUser user;
        user.inDialog(3001)
            .then([](QWidget* w) {
                CHexEdit* e = editorOf(w);
                e->setFocus();
                QTest::keyClicks(e, QStringLiteral("F"));  // upper case: nothing
                EXPECT_EQ(e->model().data()[0], 0x40);
                // Each key sets half a byte: f the high half and a the low half, so 0x40 becomes
                // 0xFA. The refused F before it must not have moved the caret, or the halves would
                // land elsewhere.
                QTest::keyClicks(e, QStringLiteral("fa"));
                EXPECT_EQ(e->model().data()[0], 0xFA);
                QTest::keyClick(e, Qt::Key_Insert);  // refused when the length is locked
            })
            .click(1);
        ASSERT_EQ(ZVLStdDialog_HexDump(nullptr, "", data.data(), 16, flags, -1), 0);
        EXPECT_EQ(data[0], flags ? 0xFA : 0x40) << flags;
        // The caller's buffer holds exactly 16 bytes. An inserted byte copied back would push 0x4F
        // out of the last place.
        EXPECT_EQ(data[15], 0x4F) << "nothing shifted";
    }
}

// Saving opens a second dialog on top of the first, so the script changes between 3001 and 3000
// and back. The last click is Cancel, hence the result 1, and the file is written all the same.
TEST_F(HexDialog, SaveAsksTheFormatFirstAndWritesTheBytesAsPassedIn) {
    const std::string path = folder + "/data.txt";
    // Removes what an earlier run left, so that the content checked below can only come from this
    // save.
    std::filesystem::remove(path);
    seam.path = path;
    std::vector<std::uint8_t> data{0x00, 0x4F, 0xFF};
    ScriptedUser user;
    user.inDialog(3001)
        .then([](QWidget* w) { QTest::keyClicks(editorOf(w), QStringLiteral("12")); })
        .click(3006);
    user.inDialog(3000).then([](QWidget* w) {
        EXPECT_EQ(w->windowTitle(), QStringLiteral("Type of data"));
        auto* d = static_cast<QDialog*>(w);
        auto* list = w->findChild<QWidget*>(QStringLiteral("3001"));
        ASSERT_TRUE(list);
        screenshot(w, "hexdump_save_format.png");
        (void)d;
    });
    user.inDialog(3000).then([](QWidget* w) {
        // "Hexadecimal text" sorts after "Binary"; choose it and confirm.
        auto* list = w->findChild<QListWidget*>(QStringLiteral("3001"));
        list->setCurrentRow(1);
        // Button 1 confirms the question, so the dialog closes and the next steps meet the hex
        // dialog again.
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("1")), Qt::LeftButton);
    });
    user.inDialog(3001).click(2);
    ASSERT_EQ(ZVLStdDialog_HexDump(nullptr, "", data.data(), 3, ZVL_HEX_SAVE, -1), 1);
    ASSERT_EQ(seam.asked.size(), 1u);
    EXPECT_EQ(seam.asked[0].title, "Save Data To File");
    EXPECT_EQ(seam.asked[0].filter, "all Files (*.*)|*.*||");
    EXPECT_TRUE(seam.asked[0].save && seam.asked[0].overwritePrompt && seam.asked[0].hideReadOnly);
    // Each byte becomes two upper-case digits and a space, also after the last one, so three bytes
    // give nine characters.
    EXPECT_EQ(fileText(path), "00 4F FF ") << "the bytes as passed in, not the edits";
}

// The path is chosen first and the format second. Opening the file for writing before the format
// is known would already empty it, and the cancel would come too late.
TEST_F(HexDialog, ACancelledFormatQuestionLeavesAnExistingFileAsItWas) {
    const std::string path = folder + "/kept.bin";
    { std::ofstream(path, std::ios::binary) << "precious"; }
    seam.path = path;
    std::vector<std::uint8_t> data{1, 2, 3};
    ScriptedUser user;
    user.inDialog(3001).click(3006);
    user.inDialog(3000).click(2);
    user.inDialog(3001).click(1);
    ASSERT_EQ(ZVLStdDialog_HexDump(nullptr, "", data.data(), 3, ZVL_HEX_SAVE, -1), 0);
    EXPECT_EQ(fileText(path), "precious");

    seam.path = std::nullopt;  // the file dialog cancelled: no question at all
    ScriptedUser again;
    // With no path there is no format question, so both clicks go to the same dialog. A question
    // that did appear would have no script to answer it.
    again.inDialog(3001).click(3006).click(1);
    EXPECT_EQ(ZVLStdDialog_HexDump(nullptr, "", data.data(), 3, ZVL_HEX_SAVE, -1), 0);
}

TEST_F(HexDialog, BinarySaveWritesTheBytesUnchanged) {
    const std::string path = folder + "/data.bin";
    seam.path = path;
    // Includes a zero byte and both line-end characters, which a text-mode write or a
    // zero-terminated string could change or cut off.
    std::vector<std::uint8_t> data{0x00, 0x0A, 0x0D, 0xFF};
    ScriptedUser user;
    user.inDialog(3001).click(3006);
    user.inDialog(3000).then([](QWidget* w) {
        w->findChild<QListWidget*>(QStringLiteral("3001"))->setCurrentRow(0);
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("1")), Qt::LeftButton);
    });
    user.inDialog(3001).click(1);
    ZVLStdDialog_HexDump(nullptr, "", data.data(), 4, ZVL_HEX_SAVE, -1);
    // The length is given explicitly because the first byte is zero; without it the expected
    // string would be empty.
    EXPECT_EQ(fileText(path), std::string("\x00\x0A\x0D\xFF", 4));
}

TEST_F(HexDialog, CopyPutsBothFormatsWithoutAZeroAndPasteTakesTheTextAlone) {
    std::vector<std::uint8_t> data = bytes(8);
    ScriptedUser user;
    user.inDialog(3001)
        .then([](QWidget* w) {
            CHexEdit* e = editorOf(w);
            // The caret moves by half a byte, so three steps end on the low half of the second
            // byte. The selection then covers two whole bytes, 40 and 41.
            QTest::keyClick(e, Qt::Key_Right, Qt::ShiftModifier);
            QTest::keyClick(e, Qt::Key_Right, Qt::ShiftModifier);
            QTest::keyClick(e, Qt::Key_Right, Qt::ShiftModifier);
            QTest::keyClick(e, Qt::Key_C, Qt::ControlModifier);
            const QMimeData* mime = QApplication::clipboard()->mimeData();
            ASSERT_TRUE(mime);
            // Exactly two bytes and no closing zero. The text form of the same selection is "40 41
            // ", and both are on the clipboard together.
            EXPECT_EQ(mime->data(QString::fromLatin1(kBinaryDataMime)), QByteArray("\x40\x41", 2));
            EXPECT_EQ(mime->text(), QStringLiteral("40 41 "));
            // Text from elsewhere, ending in a zero.
            QApplication::clipboard()->setText(QString::fromUtf8("Z\xC3\xA4") + QChar(0) +
                                               QStringLiteral("rest"));
            // Without Shift this drops the selection, so the paste adds to the eight bytes instead
            // of replacing two of them.
            QTest::keyClick(e, Qt::Key_End, Qt::ControlModifier);
            QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
            // The caret is still on a low nibble: the text goes after the last byte.
            EXPECT_EQ(e->model().length(), 10u);
            EXPECT_EQ(e->model().data()[7], 0x47);
            EXPECT_EQ(e->model().data()[8], 'Z');
            // The two UTF-8 bytes C3 A4 are one character, which is stored as the single byte
            // 0xE4. The text ends at the zero, so "rest" is left out and the length is 8 + 2 = 10.
            EXPECT_EQ(e->model().data()[9], 0xE4);
        })
        .click(2);
    ZVLStdDialog_HexDump(nullptr, "", data.data(), 8, 0, -1);
}

// With no bytes left there is no valid caret position to read or write. Moving, deleting, typing,
// clicking and painting must all cope with that, and inserting must still bring the buffer back to
// life.
TEST_F(HexDialog, AnEmptiedBufferPaintsAndStillTakesInsertAndPaste) {
    std::vector<std::uint8_t> data = bytes(6);
    ScriptedUser user;
    user.inDialog(3001)
        .then([](QWidget* w) {
            CHexEdit* e = editorOf(w);
            e->command(kCommandSelectAll);
            e->command(kCommandDelete);
            ASSERT_EQ(e->model().length(), 0u);
            // Each key is sent plain and then with Shift and Ctrl, so moving, selecting and the
            // Ctrl variants all meet the empty buffer.
            for (Qt::Key k : {Qt::Key_Left, Qt::Key_Right, Qt::Key_End, Qt::Key_PageDown,
                              Qt::Key_Delete, Qt::Key_Backspace, Qt::Key_Tab}) {
                QTest::keyClick(e, k);
                QTest::keyClick(e, k, Qt::ShiftModifier | Qt::ControlModifier);
            }
            QTest::keyClicks(e, QStringLiteral("ab"));
            QTest::mouseClick(e->viewport(), Qt::LeftButton, {}, QPoint(40, 5));
            EXPECT_FALSE(screenshot(w, "hexdump_empty.png").empty());
            QTest::keyClick(e, Qt::Key_Insert);
            // Exactly one byte: the typed "ab" found no byte to change and added none, and only
            // Insert made one.
            EXPECT_EQ(e->model().length(), 1u);
            QApplication::clipboard()->setText(QStringLiteral("xy"));
            // Empties the buffer again, so the paste starts from nothing and the result holds just
            // the two pasted bytes.
            e->command(kCommandSelectAll);
            e->command(kCommandDelete);
            QTest::keyClick(e, Qt::Key_V, Qt::ControlModifier);
            EXPECT_EQ(e->model().data(), (std::vector<std::uint8_t>{'x', 'y'}));
        })
        .click(2);
    EXPECT_EQ(ZVLStdDialog_HexDump(nullptr, "", data.data(), 6, 0, -1), 1);
}

// The editor and its menu take turns: the first menu is opened without a selection, Select all is
// chosen there, and the second menu is opened with everything selected, so that Delete can be
// chosen.
TEST_F(HexDialog, TheContextMenuGreysWhatCannotBeDone) {
    std::vector<std::uint8_t> data = bytes(8);
    ScriptedUser user;
    user.inDialog(3001).then([](QWidget* w) {
        CHexEdit* e = editorOf(w);
        // Built as a keyboard request at a fixed point, so no mouse position or click can move the
        // caret or change the selection first.
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                  e->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(e, &menuKey);
    });
    user.inMenu()
        .then([](QWidget* m) {
            std::map<int, bool> enabled;
            for (QAction* a : m->actions()) {
                // Separators carry no command number and would all be filed under 0, so they are
                // skipped.
                if (!a->isSeparator()) enabled[a->data().toInt()] = a->isEnabled();
            }
            EXPECT_FALSE(enabled[kCommandUndo]);
            EXPECT_FALSE(enabled[kCommandPaste]);
            EXPECT_FALSE(enabled[kCommandCut]) << "no selection";
            EXPECT_FALSE(enabled[kCommandCopy]);
            EXPECT_FALSE(enabled[kCommandDelete]);
            EXPECT_TRUE(enabled[kCommandSelectAll]);
        })
        .choose(kCommandSelectAll);
    user.inDialog(3001).then([](QWidget* w) {
        EXPECT_TRUE(editorOf(w)->model().selection());
        screenshot(w, "hexdump_selected.png");
        CHexEdit* e = editorOf(w);
        QContextMenuEvent menuKey(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                  e->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(e, &menuKey);
    });
    // Runs against the second menu. Delete was greyed in the first one and can be chosen now
    // because of the selection.
    user.inMenu().choose(kCommandDelete);
    user.inDialog(3001)
        .then([](QWidget* w) { EXPECT_EQ(editorOf(w)->model().length(), 0u); })
        .click(2);
    ZVLStdDialog_HexDump(nullptr, "", data.data(), 8, 0, -1);
    // The deletion emptied the editor's bytes only; the caller's buffer still starts with its
    // first value.
    EXPECT_EQ(data[0], 0x40) << "Cancel: nothing copied back";
}

}  // namespace
