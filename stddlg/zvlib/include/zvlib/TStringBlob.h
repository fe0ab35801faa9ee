// Text values: CTStringBlob holds "ANSI" text (UTF-8 in our programs) with its terminating
// zero, CTUNICODEStringBlob UTF-16 text with its terminating 16-bit zero. Each converts from
// the other's encoding and compares texts across the two.
#pragma once

#include "zvlib/TBlob.h"

namespace zvlib {

class CTStringBlob : public CTBlob {
  public:
    explicit CTStringBlob(const char* text = nullptr);
    ~CTStringBlob() override;

    int equals(CTBlob& other) override;
    int compareWith(CTBlob& other, int flags) override;

    // From UTF-16; false (value unchanged) when the text does not convert.
    virtual bool setConvertedText(const char16_t* text);
    // Null is the empty text.
    virtual void setText(const char* text);
    virtual int compareConverted(CTBlob& other);
    virtual int compareSameKind(CTBlob& other);
    // 1 when the text equals text (ASCII case ignored under compare flag 4), else 0.
    virtual int compareText(const char* text);
    virtual const char* getText();
};

class CTUNICODEStringBlob : public CTBlob {
  public:
    explicit CTUNICODEStringBlob(const char16_t* text = nullptr);
    ~CTUNICODEStringBlob() override;

    int equals(CTBlob& other) override;
    int compareWith(CTBlob& other, int flags) override;

    // From UTF-8; false (value unchanged) when the text does not convert.
    virtual bool setConvertedText(const char* text);
    virtual void setText(const char16_t* text);
    virtual int compareConverted(CTBlob& other);
    virtual int compareSameKind(CTBlob& other);
    virtual int compareText(const char16_t* text);
    virtual const char16_t* getText();
};

}  // namespace zvlib
