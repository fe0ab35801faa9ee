// Four-byte numbers: CTLongBlob signed, CTULongBlob unsigned.
#pragma once

#include "zvlib/TBlob.h"

namespace zvlib {

class CTLongBlob : public CTBlob {
  public:
    explicit CTLongBlob(std::int32_t n = 0);
    ~CTLongBlob() override;

    virtual void setByte(std::int32_t n);
    virtual void setWord(std::int32_t n);
    virtual void setLong(std::int32_t n);
    // A value parsed from a shorter record reads as its bytes and zeros.
    virtual std::int32_t getLong();
    virtual std::int32_t getWord();
    virtual std::int32_t getByte();
};

class CTULongBlob : public CTBlob {
  public:
    explicit CTULongBlob(std::uint32_t n = 0);
    ~CTULongBlob() override;

    virtual void setByte(std::uint32_t n);
    virtual void setWord(std::uint32_t n);
    virtual void setLong(std::uint32_t n);
    virtual std::uint32_t getLong();
    virtual std::uint32_t getWord();
    virtual std::uint32_t getByte();
};

}  // namespace zvlib
