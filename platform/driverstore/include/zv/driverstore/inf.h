// The INF reader: driver packages' INF files in the usual syntax, read through SetupAPI's INF
// functions. Sections and keys compare without regard to case; %name% is replaced from the
// [Strings] section; a field may be quoted ("a, b" is one field, "" is a quote); ';' starts a
// comment outside quotes; a line ending in '\' goes on in the next line.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::driverstore {

struct InfLine {
    std::optional<std::string> key;   // the text before '=', when there is one
    std::vector<std::string> fields;  // the fields after '=' (or of the whole line)
    unsigned number = 0;              // line number in the file, from 1
};

struct InfSection {
    std::string name;
    std::vector<InfLine> lines;
};

class InfFile {
  public:
    // Nothing on a syntax error; *errorLine (optional) gets its line, *error the Win32 code.
    static std::unique_ptr<InfFile> parse(std::string_view text, unsigned* errorLine = nullptr,
                                          std::uint32_t* error = nullptr);
    static std::unique_ptr<InfFile> open(const std::string& path, unsigned* errorLine = nullptr,
                                         std::uint32_t* error = nullptr);

    const InfSection* section(std::string_view name) const;
    const std::vector<InfSection>& sections() const { return m_sections; }
    // The first line of a section with the key; null when there is none.
    const InfLine* line(std::string_view section, std::string_view key) const;
    // The value of a key's first field, or nothing.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;

  private:
    std::vector<InfSection> m_sections;
};

bool sameText(std::string_view a, std::string_view b);

// The largest INF file read, and the longest line.
inline constexpr std::size_t kMaxInfSize = 4u << 20;
inline constexpr std::size_t kMaxInfLine = 4096;

}  // namespace zv::driverstore

// ---- SetupAPI's INF functions ------------------------------------------------------------------

typedef void* HINF;
typedef std::uint32_t DWORD;
typedef int BOOL;

struct INFCONTEXT {
    void* Inf;
    void* CurrentInf;
    unsigned Section;
    unsigned Line;
};
typedef INFCONTEXT* PINFCONTEXT;

inline constexpr DWORD INF_STYLE_WIN4 = 0x00000002;
inline const HINF INVALID_HANDLE_VALUE_INF = reinterpret_cast<HINF>(static_cast<std::intptr_t>(-1));

inline constexpr std::uint32_t ERROR_EXPECTED_SECTION_NAME = 0xE0000000;
inline constexpr std::uint32_t ERROR_BAD_SECTION_NAME_LINE = 0xE0000001;
inline constexpr std::uint32_t ERROR_SECTION_NAME_TOO_LONG = 0xE0000002;
inline constexpr std::uint32_t ERROR_GENERAL_SYNTAX = 0xE0000003;
inline constexpr std::uint32_t ERROR_WRONG_INF_STYLE = 0xE0000100;
inline constexpr std::uint32_t ERROR_SECTION_NOT_FOUND = 0xE0000101;
inline constexpr std::uint32_t ERROR_LINE_NOT_FOUND = 0xE0000102;

HINF SetupOpenInfFileA(const char* fileName, const char* infClass, DWORD infStyle,
                       unsigned* errorLine);
void SetupCloseInfFile(HINF inf);
BOOL SetupFindFirstLineA(HINF inf, const char* section, const char* key, PINFCONTEXT context);
BOOL SetupFindNextLine(const INFCONTEXT* in, PINFCONTEXT out);
BOOL SetupFindNextMatchLineA(const INFCONTEXT* in, const char* key, PINFCONTEXT out);
BOOL SetupGetLineByIndexA(HINF inf, const char* section, DWORD index, PINFCONTEXT context);
long SetupGetLineCountA(HINF inf, const char* section);
DWORD SetupGetFieldCount(const INFCONTEXT* context);
// Field 0 is the key (empty when the line has none); fields count from 1.
BOOL SetupGetStringFieldA(const INFCONTEXT* context, DWORD index, char* buffer, DWORD size,
                          DWORD* required);
BOOL SetupGetIntField(const INFCONTEXT* context, DWORD index, int* value);
// The error of the calling thread's last failed INF function.
std::uint32_t SetupGetLastError();
