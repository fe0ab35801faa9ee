// The result collector: one section of zero-ended lines per page of the sheet, the skip prompt
// for steps that were not run, and the diagnosis report file written from all sections.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::termprobe {

inline constexpr int kSectionCount = 7;
inline constexpr std::size_t kMaxPromptText = 1023;

class DiagnosisManager {
  public:
    // Asks the user Yes (true) or No about the text; the program shows a message box.
    using Prompter = std::function<bool(const std::string& text)>;

    DiagnosisManager();

    // 1, or 0 for an index outside 0 to 6.
    int SetSectionName(int index, std::string_view name);
    void SetRequired(int index, bool required);
    // 1, or 0 for no text.
    int SetPromptFormat(const char* format);

    // Appends the bytes as they are (no terminator added); 1, or 0 when the index is bad or
    // memory for a larger buffer cannot be had (the section is then unchanged).
    int Append(int index, const void* bytes, std::size_t count);
    // A whole line: the text and its zero byte.
    int AppendLine(int index, std::string_view line);
    // Part of a line: the text without a zero byte.
    int AppendText(int index, std::string_view text);
    void Clear(int index);
    bool HasData(int index) const;

    void setPrompter(Prompter prompter) { m_prompter = std::move(prompter); }
    // Asks for each required section without data whether to skip it; the last answer decides
    // (1 go on, 0 stop). A skipped section gets the line "\tSkipped".
    int AskSkipMissing();
    // The last prompt once after AskSkipMissing asked; "" otherwise.
    std::string TakeLastPrompt();

    // The program's own file, for the report's header; empty: the header has no path line.
    void setProgramPath(std::string path) { m_programPath = std::move(path); }
    // Creates or truncates the file and writes the report; false when it cannot be created
    // (an earlier file then stays as it was) or not be written whole.
    bool WriteReport(const std::string& fileName) const;
    // The report's bytes, as WriteReport writes them.
    std::string ReportText() const;

    // For tests and the pages that read a section back.
    std::string_view sectionName(int index) const;
    std::span<const std::uint8_t> sectionBytes(int index) const;
    // The non-empty zero-ended lines of a section, in order.
    std::vector<std::string> sectionLines(int index) const;
    std::size_t sectionCapacity(int index) const;

  private:
    struct Section {
        std::string name;
        bool hasData = false;
        bool required = false;
        std::vector<std::uint8_t> buffer;  // capacity bytes, zero beyond length
        std::size_t length = 0;
    };
    bool valid(int index) const { return index >= 0 && index < kSectionCount; }

    std::array<Section, kSectionCount> m_sections;
    std::string m_promptFormat;
    std::string m_lastPrompt;
    bool m_prompted = false;
    Prompter m_prompter;
    std::string m_programPath;
};

}  // namespace zv::termprobe
