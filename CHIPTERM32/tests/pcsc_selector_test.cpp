#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PCSCMisc.h"

namespace {

struct Expect {
    int id;
    const char* value;  // null: absent
};

struct ParseCase {
    const char* text;
    std::vector<Expect> keys;  // keys not listed must be absent
};

void expectTable(const ParseCase& c) {
    for (int id = PCSC_KEY_SN; id <= PCSC_KEY_IDX; ++id) {
        const PCSCSelectorKey* k = PCSCFindSelectorKey(nullptr, id);
        ASSERT_NE(k, nullptr);
        const char* want = nullptr;
        for (const Expect& e : c.keys) {
            if (e.id == id) want = e.value;
        }
        if (want) {
            EXPECT_EQ(k->present, 1u) << c.text << " key " << k->key;
            EXPECT_STREQ(k->value, want) << c.text << " key " << k->key;
        } else {
            EXPECT_EQ(k->present, 0u) << c.text << " key " << k->key;
        }
    }
}

}  // namespace

TEST(PcscSelectorParse, ValuesEndAtBlanksQuotesSemicolonsAndBrackets) {
    const std::string longValue(300, 'x');
    const std::string longText = "[RDR=" + longValue + "]";
    const ParseCase cases[] = {
        {"[RWT=\"FWC\" ]", {{PCSC_KEY_RWT, "FWC"}}},
        {"[SN=\"ab\" CNT=\"Class 3\" ]", {{PCSC_KEY_SN, "ab"}, {PCSC_KEY_CNT, "Class 3"}}},
        {"[IDX=2]", {{PCSC_KEY_IDX, "2"}}},
        {"[CNT=Class 3]", {{PCSC_KEY_CNT, "Class"}}},
        // Two double quotes: present and empty; a key at the very end: absent.
        {"[RDR=\"\" ]", {{PCSC_KEY_RDR, ""}}},
        {"[ATR=", {}},
        {"[SN=]", {{PCSC_KEY_SN, ""}}},
        {"[CNT='x']", {{PCSC_KEY_CNT, ""}}},
        {"[RDR=\"A;B\"]", {{PCSC_KEY_RDR, "A"}}},
        // No separator needed: a value runs into the next key, which is found on its own.
        {"[IDX=1RWT=ANY]", {{PCSC_KEY_IDX, "1RWT=ANY"}, {PCSC_KEY_RWT, "ANY"}}},
        // A key is found anywhere, also inside another key's value.
        {"[RDR=\"xSN=5\"]", {{PCSC_KEY_RDR, "xSN=5"}, {PCSC_KEY_SN, "5"}}},
        {"no keys at all", {}},
        {longText.c_str(), {{PCSC_KEY_RDR, nullptr}}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(PCSCParseSelector(nullptr, c.text), 0);
        if (c.text == longText.c_str()) {
            // Cut at the value field, never written past it.
            const PCSCSelectorKey* rdr = PCSCFindSelectorKey(nullptr, PCSC_KEY_RDR);
            EXPECT_EQ(rdr->present, 1u);
            EXPECT_EQ(std::string(rdr->value), longValue.substr(0, kPCSCSelectorValueSize - 1));
            continue;
        }
        expectTable(c);
    }
}

TEST(PcscSelectorParse, ANewParseForgetsTheLastOne) {
    PCSCParseSelector(nullptr, "[SN=\"1\" IDX=3]");
    PCSCParseSelector(nullptr, "[RWT=\"ANY\" ]");
    expectTable({"second", {{PCSC_KEY_RWT, "ANY"}}});
}

TEST(PcscDeviceName, PlainNamesAreCopiedWithoutAskingPcsc) {
    // No library is loaded here: any PC/SC call would find no entry point and yield nothing.
    PortData pd{};
    char name[kPCSCReaderNameSize];
    struct Case {
        const char* device;
        int mode;
        const char* name;
    };
    const Case cases[] = {
        {"ZORVA VEDA Std 00 00", 0, "ZORVA VEDA Std 00 00"},
        {"[IDX=1]", 2, "[IDX=1]"},
        {"[IDX=1]", 0, ""},  // parsed: no reader to match
        {"Reader", 1, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PCSCGetDeviceNameFromPortDeviceName(&pd, c.device, name, sizeof(name), c.mode),
                  name);
        EXPECT_STREQ(name, c.name) << c.device << " mode " << c.mode;
    }
    EXPECT_EQ(PCSCGetDeviceNameFromPortDeviceName(&pd, nullptr, name, sizeof(name), 0), nullptr);

    char small[6];
    PCSCGetDeviceNameFromPortDeviceName(&pd, "ZORVA VEDA", small, sizeof(small), 0);
    EXPECT_STREQ(small, "ZORVA");
}
