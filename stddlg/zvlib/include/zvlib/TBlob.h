// Tagged values: a typed piece of data under a 32-bit tag that writes itself out as the record
// {u32 tag, u32 value length n, n value bytes} (little-endian) and reads itself back from one.
//
// Tag layout: bits 0-7 the value type, 8-27 the tag number, 28 set in the base types of the
// typed classes, 29 constructed (a list of records). The base type of a value is
// tag & 0xF00000FF. The library reports failures as negative results and never throws (out of
// memory aside); nothing is locked.
//
// The classes cross the dialog library's boundary by pointer (ZVLStdDialogShowTBlobList), so
// their fields and virtual operations keep this order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "zvlib/Blob.h"

namespace zvlib {

class CTBlobList;

// Value types: the type byte of a tag.
enum ValueType : std::uint8_t {
    kTypeVoid = 1,
    kTypeString = 2,
    kTypeUnicodeString = 3,
    kTypeDate = 4,
    kTypeCompData = 5,
    kTypeLong = 6,
    kTypeULong = 7,
    kTypeOleDate = 12,
    kTypeList = 0xFE,
};

inline constexpr std::uint32_t kBaseTypeMask = 0xF00000FF;
inline constexpr std::uint32_t kTypedBit = 0x10000000;
inline constexpr std::uint32_t kConstructedBit = 0x20000000;
inline constexpr std::uint32_t kRecordHeader = 8;

constexpr std::uint8_t typeByte(std::uint32_t tag) { return tag & 0xFF; }
constexpr std::uint32_t tagNumber(std::uint32_t tag) { return tag >> 8 & 0xFFFFF; }
constexpr std::uint32_t baseTypeOf(std::uint32_t tag) { return tag & kBaseTypeMask; }

// Results.
inline constexpr int kLengthMismatch = -11;  // a length that does not fit the record
inline constexpr int kTagMismatch = -12;     // a record under another tag
inline constexpr int kCopyFailed = -13;

// Compare marks (Comparator) and compare flags.
enum CompareMark : int {
    kMarkEqual = 1,
    kMarkDifferent = 2,
    kMarkOnlyFirst = 4,
    kMarkOnlySecond = 8
};
enum CompareFlag : int {
    kCompareSameTagIsCounterpart = 0x1,
    kCompareSkipMarked = 0x2,
    kCompareIgnoreCase = 0x4,
    kCompareAnyCount = 0x8,
    kCompareByLists = 0x10,
    kCompareSetFlags = 0x20,
};

// What accept hands a list to.
class CSVisitor {
  public:
    virtual ~CSVisitor();
    virtual void visit(CTBlobList& list) = 0;
};

// The parse interface of every tagged value.
class CSObject {
  public:
    virtual ~CSObject();
    // Takes tag and value from a record whose length the caller vouches for.
    virtual int parseRecord(const std::uint8_t* record) = 0;
    // kLengthMismatch when length is not the record's value length; else parseRecord.
    virtual int parseRecordChecked(const std::uint8_t* record, std::uint32_t length);
    // The record held by a Blob.
    virtual int parseBlob(const Blob& blob) = 0;
    // 0; a list hands itself to the visitor.
    virtual int accept(CSVisitor& visitor);
};

class CTBlob : public Blob, public CSObject {
  public:
    CTBlob();
    ~CTBlob() override;

    virtual std::uint32_t getRecordSize() const;
    virtual std::uint32_t getValueLength() const;
    // set(); 1.
    virtual int setValue(const void* bytes, std::uint32_t length);
    virtual int setValueFromBlob(const Blob& blob);
    // Hands the value bytes to the sink's set.
    virtual int writeValue(Blob& sink);
    virtual const std::uint8_t* getValue();
    // The record of this value, owned by it until freeAssembled, the next assemble or the end.
    virtual std::uint8_t* assemble();
    virtual int writeRecord(Blob& sink);
    // Releases the record when it is this value's current one; other pointers are not ours.
    virtual int freeAssembled(std::uint8_t* record);
    int parseRecord(const std::uint8_t* record) override;
    // The record must lie within the Blob: kLengthMismatch when it does not.
    int parseBlob(const Blob& blob) override;
    virtual std::uint32_t getTag() const;
    // The first non-zero tag of a value without base type gives it one.
    virtual void setTag(std::uint32_t tag);
    virtual int copyValue(CTBlob& other);
    virtual int equals(CTBlob& other);
    virtual std::uint32_t getBaseType() const;
    virtual int isKept() const;
    virtual CTBlobList* getParent() const;
    virtual int isConstructed() const;
    virtual int getReserved() const;
    virtual int isSelected() const;
    virtual void setSelected(int flag);
    virtual int addRef();
    virtual int release();
    virtual int getRefCount() const;
    virtual int getCompareMark() const;
    virtual void setCompareMark(int mark);
    virtual int getCompareFlags() const;
    virtual void setCompareFlags(int flags);
    // equals under these compare flags, which are restored afterwards; 1 or 0.
    virtual int compareWith(CTBlob& other, int flags);
    virtual const char* getVersionText(int kind) const;
    virtual void setBaseType(std::uint32_t type);
    virtual void setKept(int flag);
    virtual void setConstructed(int flag);
    virtual void setParent(CTBlobList* list);

  protected:
    // Tag and base type as a typed class fixes them.
    explicit CTBlob(std::uint32_t tagAndBaseType);

  private:
    std::uint32_t m_tag = 0;
    std::uint32_t m_baseType = 0;
    std::unique_ptr<std::uint8_t[]> m_assembled;
    int m_kept = 0;
    int m_constructed = 0;
    int m_selected = 0;
    int m_reserved = 0;
    CTBlobList* m_parent = nullptr;
    int m_compareMark = 0;
    int m_compareFlags = 0;
    int m_refCount = 0;

    friend class CTBlobList;
};

// Any bytes; a plain value under its own base type.
class CTBlobCompData : public CTBlob {
  public:
    CTBlobCompData();
    ~CTBlobCompData() override;
};

// ---- reading values without reading past them --------------------------------------------

// The value's bytes up to the first zero within its length (its text as a C string would end).
std::string_view textOf(CTBlob& value);
// The value's 16-bit units (machine order) up to the first zero unit within its length.
std::u16string wideTextOf(CTBlob& value);
// The first four bytes as a little-endian number; a shorter value gives its bytes and zeros.
std::uint32_t numberOf(CTBlob& value);

}  // namespace zvlib
