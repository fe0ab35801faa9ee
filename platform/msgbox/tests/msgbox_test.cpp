/*
 * Checks the order in which a message finds its destination: sink, presenter, record. The display
 * is simulated through environment variables alone, and counting or capturing lambdas stand in for
 * the presenter. Since the routes and the record are process-wide, the fixture resets them around
 * each test.
 */
#include "zv/platform/msgbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace zv::platform {
namespace {

class MessageBoxTest : public ::testing::Test {
  protected:
    // A display in the environment of whoever runs the tests would otherwise change the route.
    void SetUp() override {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        clearRecordedMessages();
    }
    // The presenters capture locals of the test body by reference, so none may stay installed for
    // a later test.
    void TearDown() override {
        setMessagePresenter({});
        setMessageSink({});
        unsetenv("DISPLAY");
    }
};

TEST_F(MessageBoxTest, WithoutADisplayIsRecordedAndPrintsNothing) {
    int presented = 0;
    // The comma expression counts the call and then reports the message as shown.
    setMessagePresenter([&](const ShownMessage&) { return ++presented, true; });
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    messageBox("Can't create logfile", "CHIPTERM32.DLL Message", MessageIcon::Warning);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(presented, 0);
    const auto recorded = recordedMessages();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].text, "Can't create logfile");
    EXPECT_EQ(recorded[0].caption, "CHIPTERM32.DLL Message");
    EXPECT_EQ(recorded[0].icon, MessageIcon::Warning);
}

TEST_F(MessageBoxTest, GoesToTheInstalledSinkBeforeAnythingElse) {
    setenv("DISPLAY", ":0", 1);
    int presented = 0;
    setMessagePresenter([&](const ShownMessage&) { return ++presented, true; });
    {
        // The inner block ends the recorder's life, which removes its sink before the last
        // message.
        MessageRecorder recorder;
        messageBox("one", "c", MessageIcon::Error);
        messageBox("two", "c", MessageIcon::None);
        ASSERT_EQ(recorder.messages().size(), 2u);
        EXPECT_EQ(recorder.messages()[1].text, "two");
    }
    EXPECT_EQ(presented, 0);
    EXPECT_TRUE(recordedMessages().empty());
    messageBox("after", "c", MessageIcon::None);  // the recorder is gone: the presenter shows it
    EXPECT_EQ(presented, 1);
}

TEST_F(MessageBoxTest, WithADisplayThePresenterShowsItOrItIsRecorded) {
    setenv("DISPLAY", ":0", 1);
    std::string shown;
    bool canShow = true;
    setMessagePresenter([&](const ShownMessage& m) {
        if (canShow) shown = m.text;
        return canShow;
    });
    messageBox("on screen", "c", MessageIcon::Information);
    EXPECT_EQ(shown, "on screen");
    EXPECT_TRUE(recordedMessages().empty());
    // The presenter holds canShow by reference, so it now refuses without being installed again.
    canShow = false;
    messageBox("no helper", "c", MessageIcon::Information);
    ASSERT_EQ(recordedMessages().size(), 1u);
    EXPECT_EQ(recordedMessages()[0].text, "no helper");
}

TEST_F(MessageBoxTest, RecordKeepsOnlyTheLatestMessages) {
    for (int i = 0; i < 1000; ++i) messageBox(std::to_string(i), "c", MessageIcon::None);
    const auto recorded = recordedMessages();
    ASSERT_FALSE(recorded.empty());
    // Looser than the actual limit of 64, so that limit may change up to 100 without breaking the
    // test.
    EXPECT_LE(recorded.size(), 100u);
    EXPECT_EQ(recorded.back().text, "999");
}

}  // namespace
}  // namespace zv::platform
