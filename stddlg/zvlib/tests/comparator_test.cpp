// Comparing two lists by counterparts: marks on both sides and the list of differences.
#include "zvlib/Comparator.h"

#include <gtest/gtest.h>

#include <memory>

#include "zvlib/ObjFactory.h"
#include "zvlib/TLongBlob.h"

using namespace zvlib;

namespace {

// Three tag numbers over type byte 06, the type of a signed long.
constexpr std::uint32_t A = 0x0A06, B = 0x0B06, C = 0x0C06;

std::unique_ptr<CTBlobList> longs(std::initializer_list<std::pair<std::uint32_t, std::int32_t>> m) {
    auto list = std::make_unique<CTBlobList>();
    for (auto [tag, n] : m) {
        auto* v = new CTLongBlob(n);
        v->setTag(tag);
        // The list now holds the reference that keeps v alive, so nobody else may delete it.
        list->addMember(v);
    }
    return list;
}

// The cast to a reference throws when v is of another class, so a wrong member type fails the test
// instead of yielding a number.
std::int32_t longOf(CTBlob* v) { return dynamic_cast<CTLongBlob&>(*v).getLong(); }

TEST(Comparator, SameTagCounterpartsDifferAndTheRestIsOnOneSide) {
    auto first = longs({{A, 1}, {B, 2}});
    auto second = longs({{B, 3}, {C, 4}});
    // Flag 1 makes an equal tag enough for a counterpart. The two B members (2 and 3) therefore
    // pair up and get mark 2 on both sides, A stays alone in first (4) and C alone in second (8).
    std::unique_ptr<CTBlobList> d(CompareBlobLists(*first, *second, 2 | 4 | 8, 1));
    EXPECT_EQ(first->member(0)->getCompareMark(), 4);
    EXPECT_EQ(first->member(1)->getCompareMark(), 2);
    EXPECT_EQ(second->member(0)->getCompareMark(), 2);
    EXPECT_EQ(second->member(1)->getCompareMark(), 8);
    ASSERT_EQ(d->getCount(), 3);
    const struct {
        std::uint32_t tag;
        std::int32_t value;
        // Members of first come before those found only in second. The differing pair appears
        // once, with first's value 2 and not second's 3.
        int mark;
    } expected[] = {{A, 1, 4}, {B, 2, 2}, {C, 4, 8}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(d->member(i)->getTag(), expected[i].tag);
        EXPECT_EQ(longOf(d->member(i)), expected[i].value);
        EXPECT_EQ(d->member(i)->getCompareMark(), expected[i].mark);
        EXPECT_NE(d->member(i), first->member(0)) << "copies";
    }
    // 4 | 2 | 8, the marks of the three copies.
    EXPECT_EQ(d->getCompareMark(), 14);
}

TEST(Comparator, WithoutFlagOneUnequalValuesAreNoCounterparts) {
    auto first = longs({{A, 1}, {B, 2}});
    auto second = longs({{B, 3}, {C, 4}});
    // With flags 0 the values must match as well. B=2 and B=3 no longer pair, so each side reports
    // both of its members and the result has 2 + 2 entries.
    std::unique_ptr<CTBlobList> d(CompareBlobLists(*first, *second, 2 | 4 | 8, 0));
    EXPECT_EQ(first->member(1)->getCompareMark(), 4);
    EXPECT_EQ(second->member(0)->getCompareMark(), 8);
    EXPECT_EQ(d->getCount(), 4);
}

TEST(Comparator, TheMaskChoosesWhatIsCopiedAndEqualListsGiveNone) {
    auto first = longs({{A, 1}, {B, 2}});
    // The same members in reverse order: counterparts are found wherever they stand.
    auto same = longs({{B, 2}, {A, 1}});
    std::unique_ptr<CTBlobList> none(CompareBlobLists(*first, *same, 2 | 4 | 8, 0));
    EXPECT_EQ(none->getCount(), 0);
    EXPECT_EQ(none->getCompareMark(), 0);
    EXPECT_EQ(first->member(0)->getCompareMark(), 1);
    // Mask 1 asks for the equal members. Each pair is copied once, which gives 2 and not 4, and
    // the marks left by the comparison above do not disturb this one.
    std::unique_ptr<CTBlobList> equal(CompareBlobLists(*first, *same, 1, 0));
    EXPECT_EQ(equal->getCount(), 2);
    EXPECT_EQ(equal->getCompareMark(), 1);
}

TEST(Comparator, TheResultIsAListUnderFirstsTagWithFirstsRegistry) {
    CTObjFactory registry;
    auto first = longs({{A, 1}});
    first->setTag(0x200500FE);
    first->setFactory(&registry);
    auto second = longs({});
    std::unique_ptr<CTBlobList> d(CompareBlobLists(*first, *second, 4, 0));
    EXPECT_EQ(d->getTag(), 0x200500FEu);
    EXPECT_EQ(d->getFactory(), &registry);
    // The result normally takes first's tag. With that tag gone the comparison must still produce
    // a list, not a plain value or null.
    first->clear();  // tag 0 names no list
    first->addMember(new CTLongBlob(5));
    std::unique_ptr<CTBlobList> still(CompareBlobLists(*first, *second, 4, 0));
    ASSERT_NE(still, nullptr);
    EXPECT_EQ(still->getCount(), 1);
}

TEST(Comparator, NestedListsAreCounterpartsByTheirSelectedMembers) {
    const auto person = [](std::int32_t id, std::int32_t age) {
        auto p = longs({{A, id}, {B, age}});
        p->setTag(0x200700FE);
        // Only the id is selected, so two persons are counterparts when their ids match, whatever
        // their ages.
        p->addSelection(A, 0);
        return p.release();
    };
    CTBlobList first, second;
    first.addMember(person(1, 30));
    second.addMember(person(2, 40));
    second.addMember(person(1, 31));
    std::unique_ptr<CTBlobList> d(CompareBlobLists(first, second, 2 | 4 | 8, 0));
    EXPECT_EQ(first.member(0)->getCompareMark(), 2) << "the same id, another age";
    EXPECT_EQ(second.member(1)->getCompareMark(), 2);
    EXPECT_EQ(second.member(0)->getCompareMark(), 8);
    // The persons with id 1 differ in age (30 and 31), so the lists are unequal even though a
    // differing member count is allowed.
    EXPECT_EQ(first.compareWith(second, kCompareByLists | kCompareAnyCount), 0);
}

TEST(Comparator, FindCounterpartCanPassOverMarkedLists) {
    CTBlobList list;
    for (int i = 0; i < 2; ++i) {
        auto* sub = new CTBlobList;
        sub->setTag(0x200800FE);
        list.addMember(sub);
    }
    CTBlobList probe;
    probe.setTag(0x200800FE);
    // Both members carry the probe's tag and are empty, so only this mark tells them apart for the
    // search that skips marked lists.
    list.member(0)->setCompareMark(1);
    std::size_t at = 0;
    EXPECT_EQ(FindCounterpart(list, probe, at, 0), list.member(0));
    // The position is passed by reference and the search starts from it, so each search that is to
    // cover the whole list resets it.
    at = 0;
    EXPECT_EQ(FindCounterpart(list, probe, at, kCompareSkipMarked), list.member(1));
    CTLongBlob lonely(3);
    // Type byte 06 with a tag number that no member has, so even matching by tag alone finds
    // nothing.
    lonely.setTag(0x999906);
    at = 0;
    EXPECT_EQ(FindCounterpart(list, lonely, at, 1), nullptr);
    TraceMessage(4, "nothing %d", 1);  // no destination: must stay silent
}

}  // namespace
