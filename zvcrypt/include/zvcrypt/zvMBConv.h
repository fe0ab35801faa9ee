// Converters between a multibyte encoding and UTF-16 text. Characters above U+FFFF are surrogate
// pairs on the UTF-16 side.
#pragma once

#include <cstdint>

namespace zvcrypt {

class zvMBConv {
  public:
    virtual ~zvMBConv() = default;

    // A null out pointer measures: nothing is written and the count is what would be written.
    // A length of -1 reads one zero-terminated string; otherwise the input is that many units
    // holding one or more terminated strings. The count includes the terminators; -1 on failure.
    virtual int multiToWide(char16_t* out, int outSize, const char* in, int inLength);
    virtual int wideToMulti(char* out, int outSize, const char16_t* in, int inLength);
    virtual int terminatorSize() { return 1; }
    // One zero-terminated string; the count excludes the terminator.
    virtual int decode(char16_t* out, const char* in, int outSize);
    virtual int encode(char* out, const char16_t* in, int outSize);
    virtual zvMBConv* clone() = 0;
};

enum : uint32_t {
    UTF8_INVALID_AS_BYTES = 1,  // an invalid byte becomes the character of the same value
    UTF8_INVALID_AS_OCTAL = 2,  // an invalid byte becomes "\ooo"; a backslash is doubled
};

class zvMBConvUTF8 : public zvMBConv {
  public:
    explicit zvMBConvUTF8(uint32_t options = 0) : m_options(options) {}

    int decode(char16_t* out, const char* in, int outSize) override;
    int encode(char* out, const char16_t* in, int outSize) override;
    zvMBConv* clone() override;  // null when allocation fails

  private:
    uint32_t m_options;
};

// The narrow texts of the library are Windows-1252.
char16_t cp1252ToUnicode(unsigned char c);
// '?' for a character that Windows-1252 cannot show.
char unicodeToCp1252(char32_t c);

}  // namespace zvcrypt
