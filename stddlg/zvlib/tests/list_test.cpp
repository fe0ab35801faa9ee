// Lists of tagged values: parsing and rebuilding member records, ownership of members,
// selection entries, and the comparisons of a list.
#include <gtest/gtest.h>

#include <vector>

#include "zvlib/ObjFactory.h"
#include "zvlib/TBlobList.h"
#include "zvlib/TLongBlob.h"
#include "zvlib/TStringBlob.h"

using namespace zvlib;

namespace {

using Bytes = std::vector<std::uint8_t>;

// 01 10 00 00 | 02 00 00 00 | 41 00, then 06 20 00 00 | 04 00 00 00 | 05 00 00 00
const Bytes kTwoMembers = {0x01, 0x10, 0, 0,    0x02, 0, 0, 0,    0x41, 0x00, 0x06,
                           0x20, 0,    0, 0x04, 0,    0, 0, 0x05, 0,    0,    0};

Bytes valueOf(CTBlob& v) {
    // getValue comes first because a list rebuilds its bytes in that call. Null, meaning no bytes,
    // becomes an empty vector.
    const std::uint8_t* p = v.getValue();
    return p ? Bytes(p, p + v.getValueLength()) : Bytes();
}

// Builds the expected bytes independently of the library: record(0x3006, {9, 0, 0, 0}) gives 06 30
// 00 00 | 04 00 00 00 | 09 00 00 00, 12 bytes in all.
Bytes record(std::uint32_t tag, const Bytes& value) {
    Bytes r = {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
               static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 24)};
    const auto n = static_cast<std::uint32_t>(value.size());
    // The shifts 0, 8, 16 and 24 put the lowest byte first, as in the tag above.
    for (int i = 0; i < 4; ++i) r.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    r.insert(r.end(), value.begin(), value.end());
    return r;
}

// A value that records its own deletion.
struct Watched final : CTLongBlob {
    // The flag must outlive the value, since the destructor writes through the pointer.
    explicit Watched(bool* deleted) : CTLongBlob(1), m_deleted(deleted) {}
    ~Watched() override { *m_deleted = true; }
    bool* m_deleted;
};

TEST(List, ParsesMemberRecordsAndGivesThemBackByteForByte) {
    CTBlobList list;
    // 22 is the sum of both records: 8 + 2 for the first and 8 + 4 for the second.
    ASSERT_EQ(list.setValue(kTwoMembers.data(), 22), 0);
    ASSERT_EQ(list.getCount(), 2);
    CTBlob* first = list.member(0);
    // typeid demands exactly CTBlob; a dynamic_cast would also accept any class derived from it.
    EXPECT_EQ(typeid(*first), typeid(CTBlob));
    EXPECT_EQ(first->getTag(), 0x1001u);
    // 0x1001 & 0xF00000FF leaves only the type byte, 1.
    EXPECT_EQ(first->getBaseType(), 1u);
    EXPECT_EQ(valueOf(*first), (Bytes{0x41, 0x00}));
    auto* second = dynamic_cast<CTLongBlob*>(list.member(1));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getTag(), 0x2006u);
    EXPECT_EQ(second->getLong(), 5);
    EXPECT_EQ(list.getValueLength(), 22u);
    EXPECT_EQ(valueOf(list), kTwoMembers);
    EXPECT_EQ(first->getParent(), &list);
    EXPECT_EQ(first->getRefCount(), 1);
}

TEST(List, TheConstructedBitMakesAListWhateverTheTypeByte) {
    const Bytes inner = record(0x3006, {9, 0, 0, 0});
    // Type byte 02 alone would make a text value; bit 29 (0x20000000) outranks it.
    const Bytes outer = record(0x20001002, inner);
    CTBlobList list;
    ASSERT_EQ(list.setValue(outer.data(), static_cast<std::uint32_t>(outer.size())), 0);
    auto* sub = dynamic_cast<CTBlobList*>(list.member(0));
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(sub->getTag(), 0x20001002u);
    ASSERT_EQ(sub->getCount(), 1);
    EXPECT_EQ(dynamic_cast<CTLongBlob*>(sub->member(0))->getLong(), 9);
    EXPECT_EQ(valueOf(list), outer) << "nested records rebuild as they came";
    // The outer list was never given a tag, so its record goes out under 0x200000FE.
    Bytes whole = record(0x200000FE, outer);
    const std::uint8_t* assembled = list.assemble();  // each call builds the record anew
    EXPECT_EQ(Bytes(assembled, assembled + list.getRecordSize()), whole);
}

TEST(List, AnEmptyNestedListKeepsItsTagWhenTheValueIsRebuilt) {
    // The whole record is its 8-byte header with length 0. If the rebuild passed over empty lists,
    // the tag would be lost.
    const Bytes outer = record(0x20001002, {});
    CTBlobList list;
    list.setValue(outer.data(), static_cast<std::uint32_t>(outer.size()));
    ASSERT_EQ(list.getCount(), 1);
    EXPECT_EQ(valueOf(list), outer);
    EXPECT_EQ(list.member(0)->getTag(), 0x20001002u);
    CTBlobList empty;
    empty.setTag(0x200100FE);
    const std::uint8_t* assembled = empty.assemble();
    EXPECT_EQ(Bytes(assembled, assembled + empty.getRecordSize()), record(0x200100FE, {}));
}

TEST(List, ClearLeavesTagZeroAndTheBaseTypeSoAnyRecordParses) {
    CTBlobList list;
    list.setTag(0x200100FE);
    // Tag 0 means no particular tag is expected, so the record below can bring its own. A list
    // that still has a tag refuses a record with a different one, as other does at the end.
    list.clear();
    EXPECT_EQ(list.getTag(), 0u);
    EXPECT_EQ(list.getBaseType(), 0x200000FEu);
    const Bytes r = record(0x200777FE, kTwoMembers);
    EXPECT_EQ(list.parseRecord(r.data()), 0);
    EXPECT_EQ(list.getTag(), 0x200777FEu);
    EXPECT_EQ(list.getCount(), 2);
    CTBlobList other;
    other.setTag(0x200100FE);
    EXPECT_EQ(other.parseRecord(r.data()), kTagMismatch);
}

TEST(List, RecordsThatRunPastTheEndStopTheParseWithTheMembersReadSoFar) {
    Bytes cutValue = kTwoMembers;
    // The first record takes 10 bytes and the second header 8, which leaves 2 of the long's 4
    // value bytes.
    cutValue.resize(20);  // the long's value is two bytes short
    Bytes cutHeader = kTwoMembers;
    // Four bytes remain after the first record, half a header.
    cutHeader.resize(14);
    Bytes hugeLength = kTwoMembers;
    // Bytes 14 to 17 are the second record's length field (10 + 4). A bounds check that added the
    // 8 header bytes in 32 bits would wrap from 0xFFFFFFFF to 7 and let the record through.
    hugeLength[14] = hugeLength[15] = hugeLength[16] = hugeLength[17] = 0xFF;
    // The outer record is whole, but the one inside claims 9 value bytes and has 1. The nested
    // list itself still counts as a member read, hence 1.
    const Bytes nestedCut = record(0x200000FE, {0x06, 0x20, 0, 0, 9, 0, 0, 0, 1});
    const struct {
        const char* what;
        Bytes bytes;
        int members;
    } cases[] = {{"value cut", cutValue, 1},
                 {"header cut", cutHeader, 1},
                 {"length of 4 GiB", hugeLength, 1},
                 {"inner record cut", nestedCut, 1}};
    for (const auto& c : cases) {
        CTBlobList list;
        EXPECT_EQ(list.setValue(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())),
                  kLengthMismatch)
            << c.what;
        EXPECT_EQ(list.getCount(), c.members) << c.what;
    }
    CTBlobList list;
    // Null bytes and length 0 are refused for the list whose value is being set, while a nested
    // record of length 0 is accepted below.
    EXPECT_EQ(list.setValue(nullptr, 5), kLengthMismatch);
    EXPECT_EQ(list.setValue(kTwoMembers.data(), 0), kLengthMismatch);
    const Bytes emptyList = record(0x200000FE, {});
    EXPECT_EQ(list.setValue(emptyList.data(), 8), 0) << "an empty member list is well-formed";
}

TEST(List, NestingBeyondSixtyFourLevelsIsRefused) {
    const auto nested = [](int levels) {
        Bytes r;
        // Each round wraps the bytes so far in another list record, so n levels take 8 * n bytes.
        for (int i = 0; i < levels; ++i) r = record(0x200000FE, r);
        return r;
    };
    CTBlobList fits;
    // 63 nested lists and the list that parses them make 64 levels, the deepest that is accepted.
    const Bytes ok = nested(63);
    EXPECT_EQ(fits.setValue(ok.data(), static_cast<std::uint32_t>(ok.size())), 0);
    CTBlobList tooDeep;
    const Bytes deep = nested(5000);
    EXPECT_EQ(tooDeep.setValue(deep.data(), static_cast<std::uint32_t>(deep.size())),
              kLengthMismatch);
    // The outermost nested list was added before the limit was met further down, and it stays.
    EXPECT_EQ(tooDeep.getCount(), 1);
    // A level count left over from the refused parse would make this one fail.
    CTBlobList after;
    EXPECT_EQ(after.setValue(ok.data(), static_cast<std::uint32_t>(ok.size())), 0)
        << "the next parse starts afresh";
}

TEST(List, ParseRecordCheckedAndParseBlobStayInsideTheirBytes) {
    const Bytes r = record(0x200000FE, kTwoMembers);
    CTBlobList list;
    EXPECT_EQ(list.parseRecordChecked(r.data(), static_cast<std::uint32_t>(r.size())), 0);
    EXPECT_EQ(list.getCount(), 2);
    // The record has 8 + 22 = 30 bytes. The length is checked before the old members are dropped,
    // so the two from the call above are still there.
    EXPECT_EQ(list.parseRecordChecked(r.data(), 20), kLengthMismatch);
    EXPECT_EQ(list.getCount(), 2) << "a refused record changes nothing";
    Blob blob;
    blob.set(r.data(), static_cast<std::uint32_t>(r.size()));
    CTBlobList fromBlob;
    EXPECT_EQ(fromBlob.parseBlob(blob), 0);
    EXPECT_EQ(valueOf(fromBlob), kTwoMembers);
    CTBlobList fromValue;
    Blob value;
    // Only the value bytes without a header: setValueFromBlob takes these, whereas parseBlob above
    // expects the whole record.
    value.set(kTwoMembers.data(), 22);
    EXPECT_EQ(fromValue.setValueFromBlob(value), 0);
    EXPECT_EQ(fromValue.getCount(), 2);
}

TEST(List, AValueInTwoListsLivesUntilTheLastLetsItGo) {
    bool deleted = false;
    auto* value = new Watched(&deleted);
    auto* first = new CTBlobList;
    CTBlobList second;
    EXPECT_EQ(first->addMember(value), 1);
    EXPECT_EQ(second.addMember(value), 1);
    EXPECT_EQ(value->getRefCount(), 2);
    // The parent is the list that took the value first; joining a second list only adds a
    // reference.
    EXPECT_EQ(value->getParent(), first);
    delete first;
    EXPECT_FALSE(deleted);
    EXPECT_EQ(value->getRefCount(), 1);
    // The parent list is gone, so the pointer must be null and not left dangling; second does not
    // take over as parent.
    EXPECT_EQ(value->getParent(), nullptr);
    second.removeAllMembers();
    EXPECT_TRUE(deleted);
}

TEST(List, AKeptValueSurvivesAndAListNeverHoldsItself) {
    bool deleted = false;
    Watched kept(&deleted);
    // The value lives on the stack. Without this mark the list would delete it on dropping the
    // last reference.
    kept.setKept(1);
    CTBlobList list;
    list.addMember(&kept);
    list.removeAllMembers();
    EXPECT_FALSE(deleted);
    // The reference is given back all the same; being kept prevents only the deletion.
    EXPECT_EQ(kept.getRefCount(), 0);
    EXPECT_EQ(list.addMember(&list), 0);
    EXPECT_EQ(list.addMember(nullptr), 0);
}

TEST(List, AListThatHoldsThisOneCannotBecomeItsMember) {
    auto* outer = new CTBlobList;
    auto* middle = new CTBlobList;
    auto* inner = new CTBlobList;
    ASSERT_EQ(outer->addMember(middle), 1);
    ASSERT_EQ(middle->addMember(inner), 1);
    // outer holds inner only through middle, so the check has to search the whole tree and not
    // just direct members.
    EXPECT_EQ(inner->addMember(outer), 0) << "a cycle";
    EXPECT_EQ(inner->addMember(middle), 0);
    // A refused addMember leaves no reference behind.
    EXPECT_EQ(outer->getRefCount(), 0);
    // inner now has two references, one from middle and one from outer, and must be deleted only
    // when both are gone.
    EXPECT_EQ(outer->addMember(inner), 1) << "sharing without a cycle is fine";
    delete outer;  // lets middle and inner go, once each
}

TEST(List, MembersByTagAndOccurrence) {
    CTBlobList list;
    for (int i = 1; i <= 3; ++i) {
        auto* v = new CTLongBlob(i);
        // Values 1 and 3 share tag 0x406, with 2 under another tag between them.
        v->setTag(i == 2 ? 0x506 : 0x406);
        list.addMember(v);
    }
    // Occurrence 0 and 1 both name the first match, so 2 is the second one (value 3) and 3 finds
    // nothing.
    EXPECT_EQ(list.findMember(0x406, 0), list.findMember(0x406, 1));
    EXPECT_EQ(dynamic_cast<CTLongBlob*>(list.findMember(0x406, 2))->getLong(), 3);
    EXPECT_EQ(list.findMember(0x406, 3), nullptr);
    std::size_t at = 0;
    std::vector<CTBlob*> seen;
    // The position is a plain index that does not remember the tag, so nextMember must be given
    // the same tag as firstMember.
    for (CTBlob* m = list.firstMember(at, 0x406); m; m = list.nextMember(at, 0x406)) {
        seen.push_back(m);
    }
    EXPECT_EQ(seen, (std::vector<CTBlob*>{list.member(0), list.member(2)}));
    // Without a tag every member matches, and firstMember starts over wherever the loop above left
    // the position.
    EXPECT_EQ(list.firstMember(at), list.member(0));
    EXPECT_EQ(list.nextMember(at), list.member(1));
}

TEST(List, CopyValueCopiesDeeplyWithTheRegistry) {
    CTObjFactory registry;
    CTBlobList source;
    source.setValue(kTwoMembers.data(), 22);
    auto* sub = new CTBlobList;
    sub->setTag(0x200300FE);
    sub->addMember(new CTStringBlob("x"));
    source.addMember(sub);
    CTBlobList copy;
    // source has no registry, so the one found in the nested copy below can only have come from
    // the list copied into.
    copy.setFactory(&registry);
    copy.copyValue(source);
    EXPECT_EQ(valueOf(copy), valueOf(source));
    ASSERT_EQ(copy.getCount(), 3);
    EXPECT_NE(copy.member(0), source.member(0)) << "new members";
    auto* copiedSub = dynamic_cast<CTBlobList*>(copy.member(2));
    ASSERT_NE(copiedSub, nullptr);
    EXPECT_EQ(copiedSub->getFactory(), &registry);
    EXPECT_EQ(copy.equals(source), 1);
    EXPECT_EQ(copy.equalsDeep(source), 1);
    CTBlobList again;
    // A member already present shows that copyList replaces the contents: the count below is 3 and
    // not 4.
    again.addMember(new CTLongBlob(1));
    again.copyList(source);
    EXPECT_EQ(again.getCount(), 3);
}

struct Visitor final : CSVisitor {
    void visit(CTBlobList& list) override { visited = &list; }
    CTBlobList* visited = nullptr;
};

TEST(List, AcceptHandsTheListToTheVisitor) {
    CTBlobList list;
    Visitor v;
    EXPECT_EQ(list.accept(v), 0);
    EXPECT_EQ(v.visited, &list);
    CTLongBlob plain(1);
    EXPECT_EQ(plain.accept(v), 0);
}

// Lists of long values {tag: value}.
CTBlobList* longs(std::initializer_list<std::pair<std::uint32_t, std::int32_t>> members) {
    // The caller owns the returned list: the tests either wrap it in a unique_ptr or give it to
    // another list.
    auto* list = new CTBlobList;
    for (auto [tag, n] : members) {
        auto* v = new CTLongBlob(n);
        v->setTag(tag);
        list->addMember(v);
    }
    return list;
}

TEST(List, CompareWithWalksMembersPairwise) {
    std::unique_ptr<CTBlobList> a(longs({{0x106, 1}, {0x206, 2}}));
    std::unique_ptr<CTBlobList> b(longs({{0x106, 1}, {0x206, 2}}));
    std::unique_ptr<CTBlobList> c(longs({{0x106, 1}}));
    std::unique_ptr<CTBlobList> swapped(longs({{0x206, 2}, {0x106, 1}}));
    EXPECT_EQ(a->compareWith(*b, 0), 1);
    EXPECT_EQ(a->compareWith(*c, 0), 0) << "member counts differ";
    // Only members of the list compareWith is called on need a counterpart. c's single member
    // finds one in a and a's second is ignored, while the reverse call fails on that second
    // member.
    EXPECT_EQ(c->compareWith(*a, kCompareAnyCount), 1);
    EXPECT_EQ(a->compareWith(*c, kCompareAnyCount), 0) << "extra members have no counterpart";
    // Position 0 pairs tag 0x106 with 0x206, so the walk fails although both lists hold the same
    // values.
    EXPECT_EQ(a->compareWith(*swapped, 0), 0);
    EXPECT_EQ(a->compareWith(*swapped, kCompareByLists), 1) << "by counterparts, not positions";
    CTLongBlob notAList(1);
    EXPECT_EQ(a->compareWith(notAList, 0), 0);
}

TEST(List, CompareSelMembersLooksAtTheSelectedMembersOnly) {
    std::unique_ptr<CTBlobList> a(longs({{0x106, 1}, {0x206, 2}}));
    std::unique_ptr<CTBlobList> b(longs({{0x106, 1}, {0x206, 3}}));
    EXPECT_EQ(a->compareSelMembers(*b, 0), a->equalsDeep(*b)) << "no entries: equalsDeep";
    // Selecting 0x106 hides the difference in 0x206 (2 against 3) until that tag is selected too.
    a->addSelection(0x106, 0);
    EXPECT_EQ(a->compareSelMembers(*b, 0), 1);
    a->addSelection(0x206, 1);
    EXPECT_EQ(a->compareSelMembers(*b, 0), 0);
    a->clearSelection();
    // Neither list has this tag. With nothing left to compare, the result is 1.
    a->addSelection(0x999, 0);
    EXPECT_EQ(a->compareSelMembers(*b, 0), 1) << "missing members are passed over";

    CTBlobList x, y;
    auto* sx = new CTStringBlob("Name");
    auto* sy = new CTStringBlob("NAME");
    sx->setTag(0x302);
    sy->setTag(0x302);
    x.addMember(sx);
    y.addMember(sy);
    // Only x gets an entry; the selection of the list the method is called on decides what is
    // compared.
    x.addSelection(0x302, 0);
    EXPECT_EQ(x.compareSelMembers(y, 0), 0);
    // The texts differ only in case, so they match once flag 4 reaches the members.
    EXPECT_EQ(x.compareSelMembers(y, kCompareSetFlags | kCompareIgnoreCase), 1)
        << "0x20 hands the compare type to the members";
    EXPECT_EQ(sx->getCompareFlags(), 0) << "restored";
}

TEST(List, DeepFlagAndMarkWalks) {
    std::unique_ptr<CTBlobList> a(longs({{0x106, 1}}));
    auto* sub = longs({{0x206, 2}});
    a->addMember(sub);
    a->setCompareMark(4);
    sub->member(0)->setCompareMark(2);
    // 9 is 1 | 8. The call reaches members of nested lists and also resets the list's own mark,
    // which was 4.
    a->setCompareFlagsDeep(9);
    EXPECT_EQ(a->getCompareMark(), 0);
    EXPECT_EQ(sub->member(0)->getCompareFlags(), 9);
    EXPECT_EQ(a->member(0)->getCompareFlags(), 9);
    a->clearCompareFlags();
    EXPECT_EQ(sub->member(0)->getCompareFlags(), 0);
    a->clearCompareMarks();
    EXPECT_EQ(sub->member(0)->getCompareMark(), 0);
    a->setSelected(1);
    sub->member(0)->setSelected(1);
    // Clears the list's own selected state together with that of its members at every depth.
    a->clearSelected();
    EXPECT_EQ(a->isSelected(), 0);
    EXPECT_EQ(sub->member(0)->isSelected(), 0);
}

}  // namespace
