/*
 * Checks the notice's placing arithmetic, its running dialog and its wording. The dialog test
 * scripts its user before the modal call, because that call returns only when the dialog has
 * ended, and then checks what the script saw. The Qt environment registered at namespace scope
 * provides the application the dialog needs.
 */
#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include "StrongEncryption.h"
#include "zv/platform/window_qt.h"
#include "zv/testsupport/qt_environment.h"
#include "zv/testsupport/scripted_user.h"

namespace p = zv::platform;

const auto* const kQt = zv::testsupport::addQtEnvironment("portprobe2_notice_tests");

TEST(StrongEncryptionNotice, CentresInTheReference) {
    // In the second case a window of 101 by 51 leaves 199 and 149 free, halved down to 99 and 74.
    // A window larger than its reference keeps its size and gets negative corners: (200 - 400) / 2
    // = -100.
    struct Case {
        p::Rect window, reference, placed;
    } cases[] = {
        {{0, 0, 100, 50}, {0, 0, 1000, 800}, {450, 375, 550, 425}},
        {{10, 10, 111, 61}, {0, 0, 300, 200}, {99, 74, 200, 125}},
        {{0, 0, 400, 300}, {0, 0, 200, 100}, {-100, -100, 300, 200}},
    };
    for (const Case& c : cases) EXPECT_EQ(portprobe2::CentredRect(c.window, c.reference), c.placed);
}

TEST(StrongEncryptionNotice, ShowsTheTextAndEndsOnlyWithOk) {
    zv::testsupport::ScriptedUser user;
    bool stillOpenAfterClose = false;
    user.inDialog(101)
        .then([&](QWidget* dialog) {
            auto* text = p::control<QLabel>(dialog, portprobe2::kNoticeTextId);
            ASSERT_NE(text, nullptr);
            EXPECT_EQ(text->text().toStdString(), portprobe2::NoticeText());
            EXPECT_EQ(dialog->windowTitle(), "Strong Encryption");
            auto* cancel = p::control<QPushButton>(dialog, 2);
            ASSERT_NE(cancel, nullptr);
            EXPECT_FALSE(cancel->isVisible());
            EXPECT_FALSE(cancel->isEnabled());
            // Closing must leave the dialog open; the click on control 1 that follows ends it.
            dialog->close();
            stillOpenAfterClose = dialog->isVisible();
        })
        .click(1);
    EXPECT_TRUE(portprobe2::ShowStrongEncryptionNotice(nullptr));
    EXPECT_TRUE(user.done());
    EXPECT_TRUE(stillOpenAfterClose);
}

TEST(StrongEncryptionNotice, TheTextHasBothParagraphsWithTheFolderName) {
    const std::string& t = portprobe2::NoticeText();
    // With position 0 rfind can match at the start alone, so this checks the prefix.
    EXPECT_EQ(t.rfind("\nMicrosoft High Encryption Pack is not installed! \n\n", 0), 0u);
    EXPECT_NE(t.find("into the \"UPDATE_IE\" directory"), std::string::npos);
    EXPECT_NE(t.find("im \"UPDATE_IE\" Verzeichnis"), std::string::npos);
    EXPECT_NE(t.find("ben\u00f6tigt"), std::string::npos);
    EXPECT_EQ(t.substr(t.size() - 12), "installiert.");
}
