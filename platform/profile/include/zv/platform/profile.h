// The Windows profile-string functions on INI files, which read and change the file in place:
// other lines, comments and the line ends stay as they are.
//
// Sections and keys compare without regard to case. A section runs from its "[name]" line (the
// name ends at the first ']') to the next one; a key line is "key=value" (blanks around both are
// dropped), a line without '=' is a key without value, lines starting with ';' are comments.
// A change is written to a temporary file that replaces the INI file, so a reader never sees a
// part; an INI file reached through a symbolic link, or larger than kMaxIniFile, is not touched.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::platform {

inline constexpr std::size_t kMaxIniFile = 16u << 20;

class IniText {
  public:
    explicit IniText(std::string_view text);
    std::string text() const;

    std::vector<std::string> sectionNames() const;
    // Nothing when there is no such section.
    std::optional<std::vector<std::string>> keyNames(std::string_view section) const;
    std::optional<std::string> value(std::string_view section, std::string_view key) const;

    void deleteSection(std::string_view section);
    // The first line of the key.
    void deleteKey(std::string_view section, std::string_view key);
    // Deletes the keys for which drop(key) holds, in every section of that name.
    void deleteKeysWhere(std::string_view section,
                         const std::function<bool(const std::string&)>& drop);
    // Replaces the key's first line, else adds it at the end of the section (made at the end of
    // the file when missing).
    void setValue(std::string_view section, std::string_view key, std::string_view value);

  private:
    struct Line {
        std::string raw;
        bool header = false;
        bool entry = false;
        std::string name;  // section of a header; key of an entry
        std::string value;
        std::string eol;  // the line's own end: "\r\n", "\n" or none for a last line
    };
    std::vector<Line> m_lines;
    std::string m_eol = "\r\n";  // for new lines: the file's first line end

    void insertLine(std::size_t at, Line line);

    // Index range [begin, end) of the section's lines after its header; begin = header index.
    bool find(std::string_view section, std::size_t* header, std::size_t* end) const;
    static Line parse(std::string raw);
};

// The INI file a profile function uses for this name: an absolute path as it stands, a plain
// file name in the Windows folder; empty for anything else.
std::string profilePath(std::string_view file);

// The file's text; nothing when it cannot be read (missing, a link, too large).
std::optional<std::string> readIniFile(const std::string& path);
// false when it cannot be written.
bool writeIniFile(const std::string& path, const std::string& text);

// GetPrivateProfileSectionNames and friends on a file by its profile name.
std::vector<std::string> getProfileSectionNames(std::string_view file);
std::optional<std::vector<std::string>> getProfileKeyNames(std::string_view file,
                                                           std::string_view section);
std::optional<std::string> getProfileString(std::string_view file, std::string_view section,
                                            std::string_view key);
// WritePrivateProfileString: a null key deletes the section, a null value the key.
bool writeProfileString(std::string_view file, std::string_view section, const char* key,
                        const char* value);

}  // namespace zv::platform
