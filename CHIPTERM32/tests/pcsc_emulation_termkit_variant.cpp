// REQUEST ICC of the TermKit build: every card answers 90 01, whatever its ATR.
#include "emulation_fakes.h"

namespace emultest {
namespace {

using TermKitEmulationTest = EmulationFixture;

TEST_F(TermKitEmulationTest, RequestIccAnswers9001ForEveryCard) {
    struct Case {
        Bytes atr;
        const char* command;
        std::string answer;
    };
    const Case cases[] = {
        {kMemoryAtr, "20 12 01 00 00", "90 01"},
        {kMemoryAtr, "20 12 01 01 00", "A2 13 10 91 90 01"},
        // The historical bytes as the ATR announces them: one of three is there.
        {kMemoryAtr, "20 12 01 02 00", "91 90 01"},
        {kProcessorAtr, "20 12 01 01 00", toHex(kProcessorAtr) + " 90 01"},
        {kProcessorAtr, "20 12 01 02 00", "4B 41 52 54 45 90 01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Reset();
        Card().atr = c.atr;
        EXPECT_EQ(RunCommand(c.command), c.answer);
    }
}

}  // namespace
}  // namespace emultest
