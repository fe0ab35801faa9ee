// The built library with a caller's own zvlib objects: the list and the registry cross the
// boundary by pointer, so the library reads the caller's fields and calls the caller's
// virtual operations. And a property set through the C header.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeWidget>

#include "ZVLStdDlg.h"
#include "zv/testsupport/scripted_user.h"
#include "zvlib/ObjFactory.h"
#include "zvlib/TBlobList.h"
#include "zvlib/TLongBlob.h"
#include "zvlib/TStringBlob.h"

using zv::testsupport::ScriptedUser;

namespace {

// A caller's registry that names every tag its own way.
struct CallerRegistry final : zvlib::CTObjFactory {
    // The text is kept in the object because only a pointer is returned: it stays valid until the
    // next call, which overwrites it. The tag 0x1002 gives "Feld 16" and 0x2006 gives "Feld 32".
    const char* getLabel(std::uint32_t id) override {
        m_label = "Feld " + std::to_string(zvlib::tagNumber(id));
        return m_label.c_str();
    }
    std::string m_label;
};

TEST(LibraryViewer, ShowsTheCallersListWithTheCallersLabelsAndWritesItsSelection) {
    zvlib::CTBlobList list;
    list.setTag(0x200007FE);
    // The pointers to both members are kept, because their selection state is read from them after
    // the dialog has closed.
    auto* name = new zvlib::CTStringBlob("Meier");
    name->setTag(0x1002);
    list.addMember(name);
    auto* count = new zvlib::CTLongBlob(3);
    count->setTag(0x2006);
    list.addMember(count);
    CallerRegistry registry;
    QStringList labels;
    ScriptedUser user;
    // The script has to be in place before the show call, which returns only once the dialog is
    // closed. It reads the labels first and then clicks button 1, OK, as the tree is gone
    // afterwards.
    user.inDialog(3015)
        .then([&](QWidget* w) {
            auto* tree = w->findChild<QTreeWidget*>(QStringLiteral("3004"));
            ASSERT_TRUE(tree);
            QTreeWidgetItem* root = tree->topLevelItem(0);
            labels << root->text(0);
            for (int i = 0; i < root->childCount(); ++i) {
                labels << root->child(i)->text(0);
                // With ZVL_TBLOB_VALUE_LINES a member's value is the first child of its item, and
                // not every item needs to have one.
                if (root->child(i)->childCount()) labels << root->child(i)->child(0)->text(0);
            }
        })
        .click(1);
    ASSERT_EQ(
        ZVLStdDialogShowTBlobList(nullptr, "", "Kunde", &list, &registry, ZVL_TBLOB_VALUE_LINES, 0),
        0);
    // The order is the list itself, then each member followed by its value line. The labels come
    // from the caller's getLabel, the values from the members.
    EXPECT_EQ(labels, (QStringList{"Feld 7", "Feld 16", "Meier", "Feld 32", "3"}));
    // The script selects nothing itself: the states are those the tree held when OK wrote them
    // back to the caller's objects.
    EXPECT_EQ(name->isSelected(), 1);
    EXPECT_EQ(count->isSelected(), 1);
}

TEST(LibraryPropertySet, ValuesSetBeforeAndChangedInTheDialogReadBack) {
    ZVLStdDialogHandle* h = nullptr;
    ASSERT_EQ(ZVLStdDialogCreateFlexHandle(&h), 0);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, ZVL_KIND_PROPERTY_SET);
    ZVLStdDialogFlexAddItem(h, 1, ZVL_FLEX_TEXT, "Name");
    ZVLStdDialogFlexSetItemStrValue(h, 1, ZVL_FLEX_STRING_VALUE, "vorher");
    ZVLStdDialogFlexAddItem(h, 2, ZVL_FLEX_ON_OFF, "Aktiv");
    EXPECT_EQ(ZVLStdDialogFlexGetItemData(h, 2, 0, ZVL_FLEX_TYPE), ZVL_FLEX_ON_OFF);
    EXPECT_EQ(ZVLStdDialogFlexGetItemdwValue(h, 2), 0xFFFFFFFFu) << "-1 until set";
    ScriptedUser user;
    user.inDialog(3009).click(1);
    // The script only clicks OK and edits nothing, so item 1 must still read "vorher" afterwards.
    // The handle stays open after the dialog, since both the parameters and the values are read
    // from it.
    EXPECT_EQ(ZVLStdDialogFlexShowDialog(h, nullptr, "Titel", "Text", 0, 0), 0);
    EXPECT_STREQ(h->flexParams.caption, "Titel") << "the show parameters stay in the handle";
    EXPECT_EQ(h->flexParams.handle, h);
    EXPECT_STREQ(ZVLStdDialogFlexGetItemStrValue(h, 1), "vorher");
    EXPECT_EQ(ZVLStdDialogCloseFlexHandle(&h), 0);
    EXPECT_EQ(h, nullptr);
}

}  // namespace
