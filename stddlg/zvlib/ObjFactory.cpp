/*
 * Keeps a table of ids with their names and labels, and makes the value object that fits a tag.
 * Lookups scan the entries in the order they were added, so the first of two equal ids or names
 * wins. An unknown id gets a text built from the number, and getId can turn such a name back into
 * the id. Lists made through createValue remember the factory, so the members they later parse are
 * made by it too.
 */
#include "zvlib/ObjFactory.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "zvlib/TBlobList.h"
#include "zvlib/TLongBlob.h"
#include "zvlib/TStringBlob.h"

namespace zvlib {
namespace {

constexpr std::uint32_t kScratchSize = 256;

// The constructed bit is tested first: a tag that has it gives a list whatever its type byte says.
// Null comes back when there is no memory for the object.
CTBlob* makeFor(std::uint32_t tag) {
    if (tag & kConstructedBit) return new (std::nothrow) CTBlobList;
    switch (typeByte(tag)) {
        case kTypeString:
            return new (std::nothrow) CTStringBlob("");
        case kTypeUnicodeString:
            return new (std::nothrow) CTUNICODEStringBlob(u"");
        case kTypeCompData:
            return new (std::nothrow) CTBlobCompData;
        case kTypeLong:
            return new (std::nothrow) CTLongBlob(0);
        case kTypeULong:
            return new (std::nothrow) CTULongBlob(0);
        case kTypeList:
            return new (std::nothrow) CTBlobList;
        default:
            return new (std::nothrow) CTBlob;
    }
}

// The C runtime's atoi on what follows: blanks, a sign, digits; 0 when no digit follows.
// Beyond the 32-bit range it stops at the nearer end, as strtol does.
std::int32_t leadingNumber(const char* text) {
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
    const bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    std::int64_t n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + (*text - '0');
        // The bound is one past the maximum so that -2147483648 still gets through. Stopping here
        // also keeps the 64-bit sum from overflowing on long digit runs: 4294967295 breaks off and
        // returns 2147483647.
        if (n > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) break;
    }
    if (negative) n = -n;
    if (n > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (n < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(n);
}

}  // namespace

CTBlob* CreateTaggedValue(std::uint32_t tag) {
    CTBlob* value = makeFor(tag);
    // setTag fills in the base type only where the constructor left it 0, so a number or a list
    // keeps the type of its class.
    if (value) value->setTag(tag);
    return value;
}

CTObjFactory::CTObjFactory() = default;
CTObjFactory::~CTObjFactory() = default;

CTObjEntry* CTObjFactory::addEntry(std::uint32_t id, std::uint32_t flags, const char* name,
                                   const char* label, const char* label2) {
    // Entries are held by pointer, so the address returned stays valid when the vector grows. Null
    // texts are stored as empty strings.
    auto entry = std::make_unique<CTObjEntry>(CTObjEntry{id, flags, name ? name : "",
                                                         label ? label : "", label2 ? label2 : "",
                                                         (flags & kConstructedBit) != 0});
    m_entries.push_back(std::move(entry));
    return m_entries.back().get();
}

CTObjEntry* CTObjFactory::findById(std::uint32_t id) {
    for (const auto& e : m_entries) {
        if (e->id == id) return e.get();
    }
    return nullptr;
}

CTObjEntry* CTObjFactory::findByName(const char* text) {
    if (!text) return nullptr;
    for (const auto& e : m_entries) {
        if (e->name == text) return e.get();
    }
    return nullptr;
}

// The text lies in m_scratch, which getName and getLabel share. The next built text replaces that
// buffer, so a caller must copy the result before asking again.
const char* CTObjFactory::fallback(const char* format, std::uint32_t id) {
    m_scratch.set(nullptr, kScratchSize);
    auto* text = reinterpret_cast<char*>(m_scratch.bytes());
    // As a 32-bit long prints it: the decimal name of a tag with bit 31 is negative.
    std::snprintf(text, kScratchSize, format, "TAG",
                  static_cast<long>(static_cast<std::int32_t>(id)));
    return text;
}

const char* CTObjFactory::getName(std::uint32_t id) {
    if (const CTObjEntry* e = findById(id)) return e->name.c_str();
    return fallback("%s%ld", id);
}

const char* CTObjFactory::getLabel(std::uint32_t id) {
    const CTObjEntry* e = findById(id);
    if (e && !e->label.empty()) return e->label.c_str();
    m_scratch.set(nullptr, kScratchSize);
    auto* text = reinterpret_cast<char*>(m_scratch.bytes());
    // An id of 42 gives "TAG 2A": hexadecimal here, decimal in getName.
    std::snprintf(text, kScratchSize, "%s %lX", "TAG", static_cast<unsigned long>(id));
    return text;
}

const char* CTObjFactory::getLabel2(std::uint32_t id) {
    const CTObjEntry* e = findById(id);
    if (e && !e->label.empty()) return e->label2.c_str();
    return getLabel(id);
}

std::uint32_t CTObjFactory::getId(const char* text) {
    if (const CTObjEntry* e = findByName(text)) return e->id;
    if (!text) return 0;
    const char* tag = std::strstr(text, "TAG");
    // Reads back what getName builds: id 0xFFFFFFFF prints as "TAG-1", and -1 cast to unsigned is
    // the same id. "TAG" may stand anywhere in the text, and 0 means nothing was found.
    return tag ? static_cast<std::uint32_t>(leadingNumber(tag + 3)) : 0;
}

CTObjEntry* CTObjFactory::firstEntry(std::size_t& position) {
    position = 0;
    return nextEntry(position);
}

CTObjEntry* CTObjFactory::nextEntry(std::size_t& position) {
    if (position >= m_entries.size()) return nullptr;
    // Position is the index of the next entry, so entries added during a walk are still reached.
    return m_entries[position++].get();
}

CTBlob* CTObjFactory::createValue(std::uint32_t tag) {
    CTBlob* value = CreateTaggedValue(tag);
    // The list uses this pointer whenever it parses members, so the factory has to outlive that
    // use.
    if (auto* list = dynamic_cast<CTBlobList*>(value)) list->setFactory(this);
    return value;
}

// Deletes without looking at the reference count, so a value that a list still holds must not be
// passed.
void CTObjFactory::destroyValue(CTBlob* value) { delete value; }

}  // namespace zvlib
