// The type factory that makes the class for a tag, and the tag registry CTObjFactory, which
// gives tags names and labels and makes values. Lookups never fail: a tag without entry gets a
// fallback text ("TAG4660" as name, "TAG 1234" as label).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "zvlib/TBlob.h"

namespace zvlib {

// A new value of the class for tag (a list for bit 29 or type 0xFE), with that tag. Null only
// when memory runs out.
CTBlob* CreateTaggedValue(std::uint32_t tag);

struct CTObjEntry {
    std::uint32_t id;
    std::uint32_t flags;
    std::string name;
    std::string label;
    std::string label2;
    bool constructed;  // flags & 0x20000000; stored only
};

class CTObjFactory {
  public:
    CTObjFactory();
    virtual ~CTObjFactory();
    CTObjFactory(const CTObjFactory&) = delete;
    CTObjFactory& operator=(const CTObjFactory&) = delete;

    // Null texts are empty. The entry stays until the registry goes.
    virtual CTObjEntry* addEntry(std::uint32_t id, std::uint32_t flags, const char* name,
                                 const char* label, const char* label2);
    virtual CTObjEntry* findById(std::uint32_t id);
    virtual CTObjEntry* findByName(const char* text);
    // Fallback texts live until the next fallback text of this registry.
    virtual const char* getName(std::uint32_t id);
    virtual const char* getLabel(std::uint32_t id);
    virtual const char* getLabel2(std::uint32_t id);
    virtual std::uint32_t getId(const char* text);
    virtual CTObjEntry* firstEntry(std::size_t& position);
    virtual CTObjEntry* nextEntry(std::size_t& position);
    // A list made here points to this registry.
    virtual CTBlob* createValue(std::uint32_t tag);
    virtual void destroyValue(CTBlob* value);

  private:
    const char* fallback(const char* format, std::uint32_t id);

    std::vector<std::unique_ptr<CTObjEntry>> m_entries;
    Blob m_scratch;
};

}  // namespace zvlib
