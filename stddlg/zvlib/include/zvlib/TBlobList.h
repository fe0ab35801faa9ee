// CTBlobList: the constructed tagged value. Its value is its members' records one after the
// other; members are values or lists, so a list is a tree. A list holds a reference on each
// member: the last list to let a member go deletes it unless it is kept.
#pragma once

#include <cstddef>
#include <vector>

#include "zvlib/TBlob.h"

namespace zvlib {

class CTObjFactory;

// Names the occurrence-th member with tag (occurrence 0 or 1: the first).
struct SelectionEntry {
    std::uint32_t tag;
    int occurrence;
};

class CTBlobList : public CTBlob {
  public:
    CTBlobList();
    ~CTBlobList() override;

    // removeAllMembers, then tag 0 (the base type stays). True.
    bool clear() override;
    std::uint32_t getValueLength() const override;
    // Parses member records. kLengthMismatch for no bytes, and for records that run past the
    // end or nest too deep (the members read before them stay).
    int setValue(const void* bytes, std::uint32_t length) override;
    int setValueFromBlob(const Blob& blob) override;
    int writeValue(Blob& sink) override;
    // Rebuilt from the members at each call.
    const std::uint8_t* getValue() override;
    int writeRecord(Blob& sink) override;
    int parseRecord(const std::uint8_t* record) override;
    // length bounds the record: kLengthMismatch when the record does not fit it.
    int parseRecordChecked(const std::uint8_t* record, std::uint32_t length) override;
    int parseBlob(const Blob& blob) override;
    int accept(CSVisitor& visitor) override;
    int compareWith(CTBlob& other, int flags) override;

    virtual int copyList(CTBlob& other);
    virtual int equalsDeep(CTBlobList& other);
    virtual int addSelection(std::uint32_t tag, int occurrence);
    virtual int clearSelection();
    virtual int compareSelMembers(CTBlobList& other, int compareType);
    virtual void clearCompareMarks();
    virtual void clearCompareFlags();
    virtual void setCompareFlagsDeep(int flags);
    virtual void clearSelected();
    virtual int getCount() const;
    virtual void setFactory(CTObjFactory* registry);
    virtual CTObjFactory* getFactory() const;

    // 1, or 0 for null, the list itself, or a list that holds this one (a cycle would never
    // end a walk, and would delete its members twice).
    int addMember(CTBlob* value);
    void removeAllMembers();
    // A position walks the members: firstMember starts it, nextMember goes on from it.
    CTBlob* firstMember(std::size_t& position, std::uint32_t tag = 0) const;
    CTBlob* nextMember(std::size_t& position, std::uint32_t tag = 0) const;
    CTBlob* findMember(std::uint32_t tag, int occurrence) const;
    CTBlob* member(std::size_t index) const;

    const std::vector<SelectionEntry>& selection() const { return m_selection; }

  private:
    bool holds(const CTBlobList* list) const;

    std::vector<CTBlob*> m_members;
    std::vector<SelectionEntry> m_selection;
    CTObjFactory* m_registry = nullptr;
};

}  // namespace zvlib
