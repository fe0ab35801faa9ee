/*
 * Keeps a list of tagged values whose own value is its members' records laid end to end. setValue
 * splits such bytes into members and recurses for nested lists, while getValue goes the other way
 * and rebuilds the bytes from the members. Members are shared by reference count: addMember takes
 * a reference, and removeAllMembers gives it back and deletes what nobody holds. The comparisons
 * work by position, by selected members or through CompareBlobLists, and use marks and flags
 * stored in the members.
 */
#include "zvlib/TBlobList.h"

#include <unordered_set>

#include "Bytes.h"
#include "zvlib/Comparator.h"
#include "zvlib/ObjFactory.h"
#include "zvlib/TStringBlob.h"

namespace zvlib {

using detail::le32;

namespace {

// Records come from cards and files: a tree nested deeper than this is not data of ours, and
// every walk over it would recurse as deep.
constexpr int kMaxDepth = 64;

// One parse of nested records on this thread: how deep it is, and whether any level found a
// record running past its end or nesting too deep (a member's own result is not examined, so
// the outermost level reports it).
struct ParseState {
    int depth = 0;
    bool malformed = false;
};
thread_local ParseState t_parse;

// The count goes back down on every way out, an exception included. If it stayed up, the next
// parse would not see itself as outermost and would keep an old malformed flag.
class DepthGuard {
  public:
    DepthGuard() { ++t_parse.depth; }
    ~DepthGuard() { --t_parse.depth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

CTBlobList::CTBlobList() : CTBlob(kConstructedBit | kTypeList) { setConstructed(1); }

CTBlobList::~CTBlobList() {
    CTBlobList::clear();
    m_selection.clear();
}

bool CTBlobList::clear() {
    removeAllMembers();
    // With tag 0 the next parseRecord accepts a record of whatever tag; removeAllMembers alone
    // keeps the old tag and its check.
    m_tag = 0;
    return true;
}

// Counted from the members at each call, not from the buffer, which may be older than the last
// change. Members of 4 and 0 bytes give 4 plus two headers.
std::uint32_t CTBlobList::getValueLength() const {
    std::uint32_t sum = 0;
    for (const CTBlob* m : m_members) sum += m->getRecordSize();
    return sum;
}

// The old members go even when the input is refused. Empty input leaves an empty list and returns
// kLengthMismatch, but does not set malformed, so an empty list nested in good data does not fail
// the outer parse.
int CTBlobList::setValue(const void* bytes, std::uint32_t length) {
    removeAllMembers();
    if (!bytes || length == 0) return kLengthMismatch;
    const bool outermost = t_parse.depth == 0;
    if (outermost) t_parse.malformed = false;
    // The outermost list enters at depth 0 and the 64th level at 63; the 65th is refused and stays
    // in its parent as an empty list.
    if (t_parse.depth >= kMaxDepth) {
        t_parse.malformed = true;
        return kLengthMismatch;
    }
    {
        const DepthGuard guard;
        const auto* in = static_cast<const std::uint8_t*>(bytes);
        std::uint32_t offset = 0;
        while (offset < length) {
            const std::uint32_t left = length - offset;
            const std::uint8_t* record = in + offset;
            // The length field is read only once a whole header is known to be left. Comparing it
            // with the remainder keeps offset from passing length or wrapping. Members read before
            // a bad record stay in the list.
            if (left < kRecordHeader || le32(record + 4) > left - kRecordHeader) {
                t_parse.malformed = true;
                break;
            }
            const std::uint32_t valueLength = le32(record + 4);
            const std::uint32_t tag = le32(record);
            CTBlob* value = m_registry ? m_registry->createValue(tag) : CreateTaggedValue(tag);
            if (value) {
                if (auto* list = dynamic_cast<CTBlobList*>(value)) {
                    list->parseRecord(record);
                } else {
                    value->setValue(record + kRecordHeader, valueLength);
                }
                // A refused value that nobody else holds has no owner, so it is deleted here.
                if (!addMember(value) && value->getRefCount() == 0) delete value;
            }
            offset += kRecordHeader + valueLength;
        }
    }
    return t_parse.malformed ? kLengthMismatch : 0;
}

int CTBlobList::setValueFromBlob(const Blob& blob) {
    return setValue(blob.bytes(), blob.getSize());
}

int CTBlobList::writeValue(Blob& sink) {
    const std::uint8_t* value = getValue();
    sink.set(value, value ? getValueLength() : 0);
    return 0;
}

// Each call replaces the buffer, so a pointer from an earlier call is dead. Nested lists rebuild
// theirs on the way, through assemble. An empty list yields null.
const std::uint8_t* CTBlobList::getValue() {
    // Room for all records first, so that each append writes in place.
    Blob::set(nullptr, getValueLength());
    for (CTBlob* m : m_members) {
        std::uint8_t* record = m->assemble();
        append(record, m->getRecordSize());
        m->freeAssembled(record);
    }
    return bytes();
}

int CTBlobList::writeRecord(Blob&) { return 0; }

// Members are removed before the tag is checked, so a mismatch leaves the list empty. The length
// field is not checked against a buffer here; parseRecordChecked does that first.
int CTBlobList::parseRecord(const std::uint8_t* record) {
    removeAllMembers();
    if (!record) return kLengthMismatch;
    const std::uint32_t tag = le32(record);
    if (m_tag != 0 && m_tag != tag) return kTagMismatch;
    m_tag = tag;
    return setValue(record + kRecordHeader, le32(record + 4));
}

// Length is the size of the whole buffer, header included, unlike in CSObject's version. Bytes
// after the record are allowed.
int CTBlobList::parseRecordChecked(const std::uint8_t* record, std::uint32_t length) {
    if (!record || length < kRecordHeader || le32(record + 4) > length - kRecordHeader) {
        return kLengthMismatch;
    }
    return parseRecord(record);
}

int CTBlobList::parseBlob(const Blob& blob) {
    return parseRecordChecked(blob.bytes(), blob.getLength());
}

int CTBlobList::accept(CSVisitor& visitor) {
    visitor.visit(*this);
    return 0;
}

// Without kCompareByLists, members are compared by position, so order matters. With
// kCompareAnyCount, two members can equal the first two of three, but three never equal two,
// because the third has no partner.
int CTBlobList::compareWith(CTBlob& other, int flags) {
    auto* list = dynamic_cast<CTBlobList*>(&other);
    if (!list || getTag() != other.getTag() || getBaseType() != other.getBaseType()) return 0;
    if (!(flags & kCompareAnyCount) && getCount() != list->getCount()) return 0;
    if (flags & kCompareByLists) {
        // All three kinds of difference are asked for, so an empty result means equal. The call
        // overwrites the compare marks in both lists.
        std::unique_ptr<CTBlobList> differences(CompareBlobLists(
            *this, *list, kMarkDifferent | kMarkOnlyFirst | kMarkOnlySecond, flags));
        return differences && differences->getCount() == 0 ? 1 : 0;
    }
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        // Members beyond the other list's end have no counterpart: not equal.
        CTBlob* theirs = list->member(i);
        if (!theirs || !m_members[i]->compareWith(*theirs, flags)) return 0;
    }
    return 1;
}

int CTBlobList::copyList(CTBlob& other) {
    // This runs before other is read, so other must be neither this list nor a member that only
    // this list holds.
    clear();
    return copyValue(other);
}

int CTBlobList::equalsDeep(CTBlobList& other) {
    // The counts must match before the loop, which uses other.member(i) without a null test.
    if (getTag() != other.getTag() || getBaseType() != other.getBaseType() ||
        getCount() != other.getCount()) {
        return 0;
    }
    for (std::size_t i = 0; i < m_members.size(); ++i) {
        if (!m_members[i]->equals(*other.member(i))) return 0;
    }
    return 1;
}

// Occurrence counts from 1 among the members with this tag; findMember takes smaller numbers as 1.
int CTBlobList::addSelection(std::uint32_t tag, int occurrence) {
    m_selection.push_back({tag, occurrence});
    return 0;
}

int CTBlobList::clearSelection() {
    m_selection.clear();
    return 0;
}

// Only the members named in this list's selection are compared, and other's selection is not used.
// Without a selection it falls back to equalsDeep. A selected member absent from either list is
// passed over and does not make the lists differ.
int CTBlobList::compareSelMembers(CTBlobList& other, int compareType) {
    TraceMessage(4, "CTBlobList::compareSelMembers(CTBlobList &Other, ULONG CompareType=0x%lx)\n",
                 static_cast<unsigned long>(static_cast<std::uint32_t>(compareType)));
    if (getTag() != other.getTag() || getBaseType() != other.getBaseType()) return 0;
    if (!(compareType & kCompareAnyCount) && getCount() != other.getCount()) return 0;
    if (m_selection.empty()) return equalsDeep(other) != 0;
    for (const SelectionEntry& entry : m_selection) {
        CTBlob* a = findMember(entry.tag, entry.occurrence);
        CTBlob* b = other.findMember(entry.tag, entry.occurrence);
        if (!a || !b) continue;
        const int savedA = a->getCompareFlags();
        const int savedB = b->getCompareFlags();
        if (compareType & kCompareSetFlags) {
            a->setCompareFlags(compareType);
            b->setCompareFlags(compareType);
        }
        auto* listA = dynamic_cast<CTBlobList*>(a);
        auto* listB = dynamic_cast<CTBlobList*>(b);
        auto* textA = dynamic_cast<CTStringBlob*>(a);
        int result;
        if (listA && listB) {
            // The nested list's own selection applies from here on.
            result = listA->compareSelMembers(*listB, compareType);
        } else if (textA && typeByte(a->getBaseType()) == kTypeString &&
                   typeByte(b->getBaseType()) == kTypeString) {
            result = textA->compareSameKind(*b);
        } else {
            result = a->equals(*b);
        }
        // The flags go back before the early return, so a difference does not leave borrowed flags
        // behind.
        a->setCompareFlags(savedA);
        b->setCompareFlags(savedB);
        if (!result) return 0;
    }
    return 1;
}

void CTBlobList::clearCompareMarks() {
    setCompareMark(0);
    for (CTBlob* m : m_members) {
        m->setCompareMark(0);
        if (auto* list = dynamic_cast<CTBlobList*>(m)) list->clearCompareMarks();
    }
}

void CTBlobList::clearCompareFlags() {
    setCompareMark(0);
    for (CTBlob* m : m_members) {
        m->setCompareFlags(0);
        if (auto* list = dynamic_cast<CTBlobList*>(m)) list->clearCompareFlags();
    }
}

void CTBlobList::setCompareFlagsDeep(int flags) {
    setCompareMark(0);
    for (CTBlob* m : m_members) {
        m->setCompareFlags(flags);
        if (auto* list = dynamic_cast<CTBlobList*>(m)) list->setCompareFlagsDeep(flags);
    }
}

void CTBlobList::clearSelected() {
    setSelected(0);
    for (CTBlob* m : m_members) {
        m->setSelected(0);
        if (auto* list = dynamic_cast<CTBlobList*>(m)) list->clearSelected();
    }
}

int CTBlobList::getCount() const { return static_cast<int>(m_members.size()); }
void CTBlobList::setFactory(CTObjFactory* registry) { m_registry = registry; }
CTObjFactory* CTBlobList::getFactory() const { return m_registry; }

int CTBlobList::addMember(CTBlob* value) {
    if (!value || value == this) return 0;
    // A list that already contains this one is refused: if B is in A, A cannot go into B. The
    // recursive walks over members rely on this, as a cycle would never end.
    if (auto* list = dynamic_cast<CTBlobList*>(value); list && list->holds(this)) return 0;
    m_members.push_back(value);
    value->addRef();
    // The parent is the first list that took the value; later lists only add a reference.
    if (!value->getParent()) value->setParent(this);
    return 1;
}

// For a value added to list 1 and then to list 2, emptying list 1 leaves one reference and no
// parent. Emptying list 2 brings the count to 0 and deletes the value, unless it is marked as
// kept.
void CTBlobList::removeAllMembers() {
    std::vector<CTBlob*> going;
    // The list is already empty while values are deleted, so code reached from a destructor finds
    // no dying member in it.
    going.swap(m_members);
    for (CTBlob* value : going) {
        const int left = value->release();
        if (value->getParent() == this) value->setParent(nullptr);
        if (left == 0 && !value->isKept()) delete value;
    }
}

CTBlob* CTBlobList::firstMember(std::size_t& position, std::uint32_t tag) const {
    position = 0;
    return nextMember(position, tag);
}

// Tag 0 matches every member. Position ends one past the hit, or at the count when there is none.
CTBlob* CTBlobList::nextMember(std::size_t& position, std::uint32_t tag) const {
    for (std::size_t i = position; i < m_members.size(); ++i) {
        if (tag == 0 || m_members[i]->getTag() == tag) {
            position = i + 1;
            return m_members[i];
        }
    }
    position = m_members.size();
    return nullptr;
}

// Looking for tag 7, occurrence 3, in 7, 9, 7, 7 counts 3 down to 0 and returns the last member.
// Tag 0 is matched literally here, unlike in nextMember.
CTBlob* CTBlobList::findMember(std::uint32_t tag, int occurrence) const {
    int left = occurrence > 1 ? occurrence : 1;
    for (CTBlob* m : m_members) {
        if (m->getTag() == tag && --left == 0) return m;
    }
    return nullptr;
}

CTBlob* CTBlobList::member(std::size_t index) const {
    return index < m_members.size() ? m_members[index] : nullptr;
}

// Walks with its own stack instead of recursing, so depth costs no call stack, and seen keeps a
// list reached by two paths from being walked twice. A list counts as holding itself.
bool CTBlobList::holds(const CTBlobList* list) const {
    std::vector<const CTBlobList*> open{this};
    std::unordered_set<const CTBlobList*> seen{this};
    while (!open.empty()) {
        const CTBlobList* next = open.back();
        open.pop_back();
        if (next == list) return true;
        for (CTBlob* m : next->m_members) {
            auto* sub = dynamic_cast<const CTBlobList*>(m);
            if (sub && seen.insert(sub).second) open.push_back(sub);
        }
    }
    return false;
}

}  // namespace zvlib
