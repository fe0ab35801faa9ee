// The type factory and the tag registry: classes for tags, names, labels and their fallbacks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "zvlib/ObjFactory.h"
#include "zvlib/TBlobList.h"
#include "zvlib/TLongBlob.h"
#include "zvlib/TStringBlob.h"

using namespace zvlib;

namespace {

// Checks which class, tag and base type a new value gets from its tag, and how a registry turns
// tags into names and labels and back. Values come either from the free CreateTaggedValue or from
// a registry's createValue, which also ties a list to that registry. Entries added with addEntry
// are asked first, and texts built from the tag number stand in where no usable one is found.
TEST(TypeFactory, EachTagGetsTheClassOfItsTypeAndItsTag) {
    const struct {
        std::uint32_t tag;
        const std::type_info& type;
        std::uint32_t baseType;
    } cases[] = {
        {0x1001, typeid(CTBlob), 0x1},
        {0x1002, typeid(CTStringBlob), 0x10000002},
        {0x1003, typeid(CTUNICODEStringBlob), 0x10000003},
        {0x1004, typeid(CTBlob), 0x4},
        {0x1005, typeid(CTBlobCompData), 0x10000005},
        {0x1006, typeid(CTLongBlob), 0x10000006},
        {0x1007, typeid(CTULongBlob), 0x10000007},
        {0x100C, typeid(CTBlob), 0xC},
        {0x10FE, typeid(CTBlobList), 0x200000FE},
        {0x20001002, typeid(CTBlobList), 0x200000FE},
        {0xC0001099, typeid(CTBlob), 0xC0000099},
    };
    // The low byte usually picks the class and the bits between it and the top ones drop out, so
    // 0xC0001099 has base type 0xC0000099. The bit 0x20000000 outweighs the low byte: 0x20001002
    // ends in 02 like a text but becomes a list.
    for (const auto& c : cases) {
        std::unique_ptr<CTBlob> v(CreateTaggedValue(c.tag));
        ASSERT_NE(v, nullptr);
        // typeid demands the exact class, where a dynamic_cast would also accept a derived one.
        EXPECT_EQ(typeid(*v), c.type) << std::hex << c.tag;
        EXPECT_EQ(v->getTag(), c.tag);
        EXPECT_EQ(v->getBaseType(), c.baseType) << std::hex << c.tag;
    }
    std::unique_ptr<CTBlob> text(CreateTaggedValue(0x1002));
    EXPECT_EQ(text->getValueLength(), 1u) << "the empty text";
}

TEST(Registry, FallbackNamesAndLabels) {
    CTObjFactory registry;
    // Names carry the tag in decimal and labels in hexadecimal: 0x1234 is 4660.
    EXPECT_STREQ(registry.getName(0x1234), "TAG4660");
    EXPECT_STREQ(registry.getLabel(0x1234), "TAG 1234");
    EXPECT_STREQ(registry.getLabel2(0x1234), "TAG 1234");
    EXPECT_EQ(registry.getId("TAG4660"), 0x1234u);
    EXPECT_EQ(registry.getId("TAG 1234"), 1234u) << "the hexadecimal label does not read back";
    EXPECT_EQ(registry.getId("no tag here"), 0u);
    EXPECT_EQ(registry.getId("xTAGy"), 0u);
    EXPECT_EQ(registry.getId(nullptr), 0u);
    EXPECT_STREQ(registry.getName(0x80000001), "TAG-2147483647") << "a 32-bit long";
    EXPECT_EQ(registry.getId("TAG-2147483647"), 0x80000001u);
    // A number too large for a signed 32-bit value stops at the maximum instead of wrapping.
    EXPECT_EQ(registry.getId("TAG99999999999"), 0x7FFFFFFFu);
    EXPECT_STREQ(registry.getLabel(0x200000FE), "TAG 200000FE");
}

TEST(Registry, EntriesAnswerFirstMatchAndEmptyLabelsFallBack) {
    CTObjFactory registry;
    CTObjEntry* a = registry.addEntry(0x101, 0x20000000, "Kunde", "Kundendaten", "Kunde (2)");
    // A second entry may share an id. Lookups by id still give the first one, while the name of
    // the second leads to the shared id.
    registry.addEntry(0x101, 0, "Zweiter", "zweite", "");
    registry.addEntry(0x202, 0, nullptr, "", "nur zweites");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->constructed);
    EXPECT_EQ(registry.findById(0x101), a);
    EXPECT_EQ(registry.findByName("Kunde"), a);
    EXPECT_EQ(registry.findByName("Kund"), nullptr) << "exact names only";
    EXPECT_EQ(registry.getId("Zweiter"), 0x101u);
    EXPECT_STREQ(registry.getLabel(0x101), "Kundendaten");
    EXPECT_STREQ(registry.getLabel2(0x101), "Kunde (2)");
    // An entry without a name answers with the empty text, unlike an empty label, which falls back
    // to the number.
    EXPECT_STREQ(registry.getName(0x202), "");
    EXPECT_STREQ(registry.getLabel(0x202), "TAG 202");
    EXPECT_STREQ(registry.getLabel2(0x202), "TAG 202") << "an empty first label falls back";
    std::size_t at = 0;
    int n = 0;
    for (CTObjEntry* e = registry.firstEntry(at); e; e = registry.nextEntry(at)) ++n;
    EXPECT_EQ(n, 3);
}

TEST(Registry, ValuesMadeHereAndTheListsPointingToIt) {
    CTObjFactory registry;
    CTBlob* list = registry.createValue(0x200100FE);
    ASSERT_NE(dynamic_cast<CTBlobList*>(list), nullptr);
    EXPECT_EQ(static_cast<CTBlobList*>(list)->getFactory(), &registry);
    // Read with the lowest byte first, this is tag 0x20010200 and length 0; the 0x20 in the top
    // byte makes it a list.
    const std::uint8_t member[] = {0x00, 0x02, 0x01, 0x20, 0, 0, 0, 0};  // an empty list
    static_cast<CTBlobList*>(list)->setValue(member, 8);
    auto* nested = dynamic_cast<CTBlobList*>(static_cast<CTBlobList*>(list)->member(0));
    ASSERT_NE(nested, nullptr);
    EXPECT_EQ(nested->getFactory(), &registry) << "parsed members come from the registry";
    registry.destroyValue(list);
    registry.destroyValue(nullptr);
}

}  // namespace
