// The tap on a CCID reader's bulk pipes, as the demo shows the messages between driver and
// reader: one line per message, in the order they cross, never the data.
#include "zv/sim/ccid_tap.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "zv/sim/card.h"
#include "zv/sim/ccid_reader.h"

namespace zv::sim {
namespace {

using zv::usbd::UsbResult;

// This table checks ccidMessageLine alone, with no tap running. Lines toward the reader give slot,
// sequence and data length; lines from it also spell out the status and error bytes.
TEST(CcidTap, TellsEachMessageByNameWithoutItsData) {
    struct Case {
        bool toReader;
        const char* message;
        const char* line;
    };
    // The data length is the little-endian number in bytes 1 to 4, so 05 00 00 00 reads as 5. The
    // top two bits of the status byte tell how the command went, the low two the card's state: 42
    // holds 01 and 10, failed and no card; 81 holds 10 and 01, time extension and card inactive.
    // The last rows are an unknown type, shown by its number, and messages below the ten-byte
    // header, told by size alone.
    const Case cases[] = {
        {true, "6F 05 00 00 00 00 07 00 00 00 00 20 00 81 04",
         "> PC_to_RDR_XfrBlock       slot 0 seq   7, 5 data bytes"},
        {true, "62 00 00 00 00 01 FF 01 00 00",
         "> PC_to_RDR_IccPowerOn     slot 1 seq 255, 0 data bytes"},
        {false, "80 02 00 00 00 00 07 00 00 00 90 00",
         "< RDR_to_PC_DataBlock      slot 0 seq   7 status 00 error 00 (card active), 2 data "
         "bytes"},
        {false, "81 00 00 00 00 00 03 42 FE 00",
         "< RDR_to_PC_SlotStatus     slot 0 seq   3 status 42 error FE (failed, no card), 0 data "
         "bytes"},
        {false, "80 00 00 00 00 00 04 81 02 00",
         "< RDR_to_PC_DataBlock      slot 0 seq   4 status 81 error 02 (time extension, card "
         "inactive), 0 data bytes"},
        {false, "82 00 00 00 00 00 05 C3 00 00",
         "< RDR_to_PC_Parameters     slot 0 seq   5 status C3 error 00 (bad status, bad card "
         "status), 0 data bytes"},
        {true, "5A 00 00 00 00 00 01 00 00 00",
         "> message 5A               slot 0 seq   1, 0 data bytes"},
        {false, "80 00 00", "< short message, 3 bytes"},
        {true, "", "> short message, 0 bytes"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ccidMessageLine(c.toReader, fromHex(c.message)), c.line) << c.message;
    }
}

// The driver's side of the pipes: an OUT transfer with a command, an IN transfer for its reply.
class TapFixture : public ::testing::Test {
  protected:
    std::vector<std::string> lines() {
        std::lock_guard guard(m_lock);
        return m_lines;
    }
    // The IN transfer is queued before the command goes out, so it is already waiting when the
    // reply comes. A transfer that ends with anything but Ok yields empty bytes.
    Bytes exchange(const char* command) {
        std::promise<Bytes> reply;
        m_tap.submit(CcidReaderModel::kBulkIn, {}, 512, [&](UsbResult r, Bytes data) {
            // The line of the reply is out before the driver gets it.
            std::lock_guard guard(m_lock);
            m_seenBeforeReply = m_lines.size();
            reply.set_value(r == UsbResult::Ok ? data : Bytes{});
        });
        m_tap.submit(CcidReaderModel::kBulkOut, fromHex(command), 0, [](UsbResult, Bytes) {});
        auto f = reply.get_future();
        EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        return f.get();
    }
    std::shared_ptr<CcidReaderModel> m_model = std::make_shared<CcidReaderModel>();
    std::mutex m_lock;
    std::vector<std::string> m_lines;
    std::size_t m_seenBeforeReply = 0;
    // Declared last, so it is destroyed first, while the lock and the list its callback uses still
    // exist.
    CcidTap m_tap{m_model, [this](const std::string& l) {
                      std::lock_guard guard(m_lock);
                      m_lines.push_back(l);
                  }};
};

TEST_F(TapFixture, PassesTheDeviceThroughAndTellsCommandThenReplyBeforeTheDriverSeesIt) {
    m_model->insertCard(0, std::make_shared<EchoCard>(), false);
    EXPECT_EQ(toHex(exchange("62 00 00 00 00 00 01 00 00 00")),
              "80 04 00 00 00 00 01 00 00 00 3B 02 14 50");
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "> PC_to_RDR_IccPowerOn     slot 0 seq   1, 0 data bytes",
                           "< RDR_to_PC_DataBlock      slot 0 seq   1 status 00 error 00 (card "
                           "active), 4 data bytes"}));
    EXPECT_EQ(m_seenBeforeReply, 2u);
}

// The reply has 10 header bytes and 6 data bytes, the four echoed ones plus 90 00. Split, 13 bytes
// arrive first and the last three, 00 90 00, fill the next IN transfer. The line must give the
// header's length, 6, though only 3 data bytes came with it. The fifth line is the new command;
// its own reply is never fetched, so no sixth follows.
TEST_F(TapFixture, AReplyInTwoTransfersIsToldOnce) {
    m_model->insertCard(0, std::make_shared<EchoCard>(), false);
    exchange("62 00 00 00 00 00 01 00 00 00");
    CcidScript split;
    split.split = true;
    m_model->script(split);
    const Bytes first = exchange("6F 04 00 00 00 00 02 00 00 00 00 A4 00 00");
    EXPECT_EQ(first.size(), 13u);
    const Bytes second = exchange("65 00 00 00 00 00 03 00 00 00");  // the rest, then its own
    EXPECT_EQ(toHex(second), "00 90 00");
    EXPECT_EQ(lines().size(), 5u);
    EXPECT_EQ(lines()[3],
              "< RDR_to_PC_DataBlock      slot 0 seq   2 status 00 error 00 (card "
              "active), 6 data bytes");
    EXPECT_EQ(lines()[4], "> PC_to_RDR_GetSlotStatus  slot 0 seq   3, 0 data bytes");
}

}  // namespace
}  // namespace zv::sim
