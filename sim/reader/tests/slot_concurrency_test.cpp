#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "zv/sim/filesystem_card.h"
#include "zv/sim/reader.h"

namespace zv::sim {
namespace {

// The test thread swaps cards while a server thread keeps talking to the slot: every answer is
// a whole card answer or a clean "no card"/"no power", never a torn one.
TEST(SimReaderSlot, CardsComeAndGoWhileTheReaderIsInUse) {
    SimReader reader({"R", "", "", ""});
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};

    std::thread server([&] {
        const Bytes select = fromHex("00 A4 00 0C 02 3F 00");
        while (!done) {
            reader.power(PowerAction::Up);
            Reply r = reader.transmit(select);
            if (r.status == Status::Ok) {
                EXPECT_EQ(toHex(r.data), "90 00");
                ++answered;
            } else {
                EXPECT_TRUE(r.status == Status::NoCard || r.status == Status::CommError);
            }
            reader.attribute(kAttrAtrString);
        }
    });

    for (int i = 0; i < 2000 || answered == 0; ++i) {
        reader.insertCard(makeDemoCard(i % 2 ? Protocol::T0 : Protocol::T1));
        if (i % 3 == 0) reader.removeCard();
        reader.clearExchanges();
    }
    done = true;
    server.join();
    EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace zv::sim
