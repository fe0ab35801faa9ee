/*
 * Compares two lists member by member and returns a new list, owned by the caller, of copies of
 * those members whose mark is in the mask. The marks live in the compared values themselves, so
 * both trees are zeroed first and keep the new marks afterwards. The first pass pairs first's
 * members with second's, and the second pass picks up what stayed unmarked. A list's compareWith
 * can call back into CompareBlobLists, so nested lists may be compared by the same passes.
 */
#include "zvlib/Comparator.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

#include "zvlib/ObjFactory.h"

namespace zvlib {
namespace {

// The library's trace mask; nothing sets it.
constexpr int kTraceMask = 0;

CTBlob* newValue(CTObjFactory* registry, std::uint32_t tag) {
    return registry ? registry->createValue(tag) : CreateTaggedValue(tag);
}

// A copy of value under its mark, added to result.
void addCopy(CTBlobList& result, CTObjFactory* registry, CTBlob& value, int mark) {
    std::unique_ptr<CTBlob> copy(newValue(registry, value.getTag()));
    if (!copy) return;
    copy->copyValue(value);
    copy->setCompareMark(mark);
    // On success the list holds the copy by reference count, so the pointer lets go; a refused
    // copy is deleted here.
    if (result.addMember(copy.get())) copy.release();
}

}  // namespace

void TraceMessage(int level, const char* format, ...) {
    if (!(level & kTraceMask)) return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
}

// The search starts at position and leaves it one past the member returned, so a caller can
// resume. For two lists the selection stored in value decides, not the one in the member.
CTBlob* FindCounterpart(CTBlobList& list, CTBlob& value, std::size_t& position, int flags) {
    auto* valueList = dynamic_cast<CTBlobList*>(&value);
    for (CTBlob* m = list.nextMember(position, value.getTag()); m;
         m = list.nextMember(position, value.getTag())) {
        auto* memberList = dynamic_cast<CTBlobList*>(m);
        if (valueList && memberList) {
            if (valueList->compareSelMembers(*memberList, flags) &&
                !((flags & kCompareSkipMarked) && m->getCompareMark() != 0)) {
                return m;
            }
            continue;
        }
        // With kCompareSameTagIsCounterpart a member of unequal content is still a pair, which
        // CompareBlobLists then marks as different.
        if (value.compareWith(*m, flags) || (flags & kCompareSameTagIsCounterpart)) return m;
    }
    return nullptr;
}

CTBlobList* CompareBlobLists(CTBlobList& first, CTBlobList& second, int mask, int flags) {
    CTObjFactory* registry = first.getFactory();
    std::unique_ptr<CTBlob> made(newValue(registry, first.getTag()));
    std::unique_ptr<CTBlobList> result(dynamic_cast<CTBlobList*>(made.get()));
    if (result) {
        // Both pointers name one object here, so made must let go or it would be deleted twice.
        made.release();
    } else {
        // First's tag names no list (a list cleared to tag 0): the result is a list all the
        // same.
        result = std::make_unique<CTBlobList>();
        result->setTag(first.getTag());
        result->setFactory(registry);
    }
    first.clearCompareMarks();
    second.clearCompareMarks();
    int accumulated = 0;
    for (std::size_t i = 0; CTBlob* a = first.member(i); ++i) {
        // The search restarts for each member, so with plain values {7, 7} against {7} both sevens
        // pair with the same one and count as equal.
        std::size_t position = 0;
        CTBlob* b = FindCounterpart(second, *a, position, flags);
        int mark = kMarkOnlyFirst;
        if (b) {
            // equals takes no flags but reads those stored in the value, so the pair borrows them.
            // Both are saved before either is set, which keeps the restore right when a and b are
            // one shared value.
            const int savedA = a->getCompareFlags();
            const int savedB = b->getCompareFlags();
            a->setCompareFlags(flags);
            b->setCompareFlags(flags);
            const bool aIsList = dynamic_cast<CTBlobList*>(a) != nullptr;
            const int equal = aIsList ? b->compareWith(*a, flags) : b->equals(*a);
            a->setCompareFlags(savedA);
            b->setCompareFlags(savedB);
            mark = equal ? kMarkEqual : kMarkDifferent;
            b->setCompareMark(mark);
        }
        a->setCompareMark(mark);
        if (mask & mark) {
            addCopy(*result, registry, *a, mark);
            accumulated |= mark;
        }
    }
    for (std::size_t i = 0; CTBlob* b = second.member(i); ++i) {
        if (b->getCompareMark() != 0) continue;
        std::size_t position = 0;
        // A duplicate can be unmarked and still have a counterpart: in {7} against {7, 7} the last
        // seven keeps mark 0 and is not reported.
        if (FindCounterpart(first, *b, position, flags)) continue;
        b->setCompareMark(kMarkOnlySecond);
        if (mask & kMarkOnlySecond) {
            addCopy(*result, registry, *b, kMarkOnlySecond);
            accumulated |= kMarkOnlySecond;
        }
    }
    result->setCompareMark(accumulated);
    return result.release();
}

}  // namespace zvlib
