/*
 * Tests a purse card and the terminal application that reads and debits it, first the card alone,
 * then the terminal on a card, then the terminal behind a keypad reader. Commands go in as bytes
 * and whole answers are compared, so amounts and sequence numbers can be followed from step to
 * step. The card and terminal keep state between commands, which makes the order of the table rows
 * matter.
 */
#include "zv/sim/geldkarte_terminal.h"

#include <gtest/gtest.h>

#include "zv/sim/filesystem_card.h"
#include "zv/sim/geldkarte_card.h"
#include "zv/sim/keypad_reader.h"

namespace zv::sim {
namespace {

// An extended-length GeldKarte command: header, 00, Lc (2), data, 00 00.
Bytes command(const char* header, const Bytes& data = {}) {
    Bytes c = fromHex(header);
    c.push_back(0x00);
    // The length is two bytes, high byte first: three bytes of data give 00 00 03 after the
    // header.
    c.push_back(static_cast<uint8_t>(data.size() >> 8));
    c.push_back(static_cast<uint8_t>(data.size()));
    c.insert(c.end(), data.begin(), data.end());
    c.push_back(0x00);
    c.push_back(0x00);
    return c;
}

TEST(GeldKarteCardCommands, AnswerOnlyAfterSelectionAndGuardTheSequence) {
    GeldKarteCard card({.cardNumber = "6726009876", .balance = 1000, .sequence = 7});
    EXPECT_TRUE(card.transmit(fromHex("00 B2 01 0C 00")).empty());  // no power
    card.powerOn();
    struct Case {
        const char* apdu;
        const char* answer;
    };
    // One card runs through all rows. It starts at 1000 (00 03 E8) with sequence 7. Debits with
    // sequence 6, with 1001 (00 03 E9), with zero or with short data are refused and must change
    // nothing. Then 100 (00 00 64) with sequence 7 leaves 900 (00 03 84) and sequence 8. The
    // record read with 00 B2 01 14 does not exist before that debit and afterwards shows amount,
    // sequence, new balance and the debit's last four bytes.
    const Case cases[] = {
        {"00 B2 01 0C 00", "69 85"},
        {"00 A4 04 0C 03 A0 00 01", "6A 82"},
        {"00 A4 04 0C 08 F0 5A 56 47 4B 41 52 54", "90 00"},
        {"00 B2 01 0C 00", "67 26 00 98 76 45 55 52 00 03 E8 00 4E 20 00 07 90 00"},
        {"00 B2 01 14 00", "6A 83"},
        {"80 30 00 00 09 00 00 64 00 06 5A 56 00 01", "69 82"},
        {"80 30 00 00 09 00 03 E9 00 07 5A 56 00 01", "6A 80"},
        {"80 30 00 00 09 00 00 00 00 07 5A 56 00 01", "6A 80"},
        {"80 30 00 00 05 00 00 64 00 07", "67 00"},
        {"80 30 00 00 09 00 00 64 00 07 5A 56 00 01", "00 03 84 00 08 90 00"},
        {"00 B2 01 14 00", "00 00 64 00 07 00 03 84 5A 56 00 01 90 00"},
        {"00 CA 00 00 00", "6D 00"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(toHex(card.transmit(fromHex(c.apdu))), c.answer) << c.apdu;
    EXPECT_EQ(card.balance(), 900u);
    EXPECT_EQ(card.sequence(), 8);
    // The four refused debits must leave no entry.
    ASSERT_EQ(card.debits().size(), 1u);
    EXPECT_EQ(card.debits()[0].amount, 100u);
}

TEST(GeldKarteTerminalApplication, ReadsDebitsAndFinishesOnTheCard) {
    GeldKarteCard card({.cardNumber = "6726001234", .balance = 5000, .sequence = 1});
    GeldKarteTerminal terminal;
    struct Step {
        Bytes command;
        const char* reply;
    };
    // The card starts at 5000 (00 13 88) and is not powered by the test. Finishing with 20 22
    // before a debit is out of order (69 85), and 5001 (00 13 89) is more than the purse holds.
    // Then 250 (00 00 FA) is accepted, and 20 22 reports 4750 (00 12 8E) with sequence 2. In the
    // refusals a 60 block carries E0 and a number for the kind of error, and the status word
    // follows at the end.
    const Step steps[] = {
        {command("20 20 00 00"),
         "61 10 67 26 00 12 34 45 55 52 00 13 88 00 4E 20 00 01 "
         "62 0A 67 26 00 12 34 00 13 88 00 01 90 00"},
        {command("20 22 00 00"), "60 06 E0 04 00 00 00 00 69 85"},
        {command("20 21 00 00", fromHex("00 13 89")), "60 06 E0 03 00 00 00 00 6A 80"},
        {command("20 21 00 01", fromHex("00 00 FA")),
         "61 08 00 00 FA 00 13 88 00 01 62 0A 67 26 00 12 34 00 00 FA 00 01 90 00"},
        {command("20 22 00 00"),
         "61 05 00 12 8E 00 02 63 11 67 26 00 12 34 00 00 FA 00 12 8E 00 02 5A 56 00 01 62 00"},
        {command("20 25 00 00"), "90 00"},
        {command("20 23 00 00"), "60 06 E0 04 00 00 00 00 69 85"},
        {fromHex("20 27 00 00 06 01 02 03 04 05 06 00"), "90 00"},
        {fromHex("20 20 00 00 00 01"), "60 06 E0 06 00 00 00 00 67 00"},
    };
    for (const Step& s : steps) {
        const std::optional<Bytes> reply = terminal.answer(s.command, &card);
        // An empty optional means that the terminal stayed silent, which is not the same as an
        // error reply.
        ASSERT_TRUE(reply) << toHex(s.command);
        EXPECT_EQ(toHex(*reply), s.reply) << toHex(s.command);
    }
    EXPECT_EQ(card.balance(), 4750u);
    EXPECT_EQ(card.sequence(), 2);
    ASSERT_EQ(terminal.reportedErrors().size(), 1u);
    EXPECT_EQ(toHex(terminal.reportedErrors()[0]), "01 02 03 04 05 06");
    // Refused commands are recorded as well, so the count equals the number of steps.
    EXPECT_EQ(terminal.commands().size(), std::size(steps));
}

TEST(GeldKarteTerminalApplication, RefusesWithoutAPurseAndFollowsItsScript) {
    GeldKarteTerminal terminal;
    // No card at all gives E0 01 with 64 A1.
    EXPECT_EQ(toHex(*terminal.answer(command("20 20 00 00"), nullptr)),
              "60 06 E0 01 00 00 00 00 64 A1");
    // A card without a purse refuses the selection. Its own 6A 82 appears inside the error block
    // and again as the final status.
    auto other = makeDemoCard(Protocol::T1);
    EXPECT_EQ(toHex(*terminal.answer(command("20 20 00 00"), other.get())),
              "60 06 E0 02 6A 82 00 00 6A 82");

    GeldKarteCard card;
    // Scripted replies are used up in order before the terminal works again: first the bytes, then
    // the silence, then a real answer to the third command.
    terminal.script(fromHex("61 01"));
    terminal.scriptSilence();
    EXPECT_EQ(toHex(*terminal.answer(command("20 20 00 00"), &card)), "61 01");
    EXPECT_FALSE(terminal.answer(command("20 20 00 00"), &card));
    EXPECT_TRUE(terminal.answer(command("20 20 00 00"), &card));
    // The instruction byte decides: 20 13 is left to the reader, 20 27 belongs to the terminal.
    EXPECT_FALSE(GeldKarteTerminal::handles(fromHex("20 13 00 81")));
    EXPECT_TRUE(GeldKarteTerminal::handles(fromHex("20 27 00 00")));
}

TEST(GeldKarteTerminalApplication, AnswersAsTheKeypadReadersReaderDirectCommands) {
    auto terminal = std::make_shared<GeldKarteTerminal>();
    KeypadOptions options;
    // The test keeps its own pointer, so what it scripts later still reaches the terminal inside
    // the reader.
    options.geldkarte = terminal;
    KeypadReader reader({"ZORVA Keypad", "ZORVA", "Keypad", "1"}, options);
    reader.insertCard(std::make_shared<GeldKarteCard>());
    const Reply reply = reader.control({kCodeMktReaderDirect, command("20 20 00 00"), 4096});
    ASSERT_EQ(reply.status, Status::Ok);
    // Only the status word is compared, as the purse data depends on the card's default options.
    EXPECT_EQ(toHex(Bytes(reply.data.end() - 2, reply.data.end())), "90 00");
    // Silence of the terminal shows up one level higher as a time-out of the control request.
    terminal->scriptSilence();
    EXPECT_EQ(reader.control({kCodeMktReaderDirect, command("20 20 00 00"), 4096}).status,
              Status::Timeout);
    // Without the application the reader knows no such command.
    KeypadReader plain({"ZORVA Keypad", "ZORVA", "Keypad", "2"}, KeypadOptions{});
    EXPECT_EQ(toHex(plain.control({kCodeMktReaderDirect, command("20 20 00 00"), 4096}).data),
              "6D 00");
}

}  // namespace
}  // namespace zv::sim
