/*
 * Collects each page's findings as bytes in numbered sections and joins them into the report.
 * Additions go through Append; AppendLine ends a line with a zero, and sectionLines cuts the bytes
 * at these zeros for ReportText, whose text WriteReport saves. The hasData flag decides both what
 * AskSkipMissing asks about and what the report shows, so AskSkipMissing has to run before the
 * report is made for its skip marks to appear.
 */
#include "DiagnosisManager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <new>

#include "FileVersion.h"
#include "Texts.h"
#include "zv/platform/clock.h"
#include "zv/platform/path.h"
#include "zv/platform/strings.h"

namespace zv::termprobe {
namespace {

const std::string kSeparator = std::string(57, '/') + "\r\n";

std::string cutText(std::string_view text, std::size_t max) {
    return std::string(text.substr(0, platform::utf8FitLength(text, max)));
}

// The local time as asctime writes it: 24 characters and a line feed.
std::string asctimeNow() {
    const std::time_t t = std::chrono::system_clock::to_time_t(platform::currentClock().wallNow());
    std::tm local{};
    localtime_r(&t, &local);
    char buffer[64] = {};
    asctime_r(&local, buffer);
    return buffer;
}

}  // namespace

DiagnosisManager::DiagnosisManager() = default;

int DiagnosisManager::SetSectionName(int index, std::string_view name) {
    if (!valid(index)) return 0;
    m_sections[index].name = std::string(name);
    return 1;
}

void DiagnosisManager::SetRequired(int index, bool required) {
    if (valid(index)) m_sections[index].required = required;
}

int DiagnosisManager::SetPromptFormat(const char* format) {
    if (!format) return 0;
    m_promptFormat = cutText(format, kMaxPromptText);
    return 1;
}

// Returns 0 and leaves the section as it was on a bad index, a null pointer with a count, an
// overflow or lack of memory. The bytes must not lie in this section's own buffer, since growing
// frees it before they are copied.
int DiagnosisManager::Append(int index, const void* bytes, std::size_t count) {
    if (!valid(index) || (!bytes && count)) return 0;
    Section& s = m_sections[index];
    // Keeps the stored length at or below half of SIZE_MAX, so neither this subtraction nor the
    // sum in the next test can wrap.
    if (count > SIZE_MAX / 2 - s.length) return 0;
    // From empty, 3 bytes give a buffer of 4; 2 more need 3 + 2 + 1 = 6 and grow it to 4 + 2 + 1 =
    // 7.
    if (s.length + count + 1 >= s.buffer.size()) {
        // Grown by what is needed and one more, so a zero always follows the bytes.
        try {
            std::vector<std::uint8_t> larger(s.buffer.size() + count + 1, 0);
            std::copy(s.buffer.begin(), s.buffer.begin() + s.length, larger.begin());
            s.buffer.swap(larger);
        } catch (const std::bad_alloc&) {
            return 0;
        }
    }
    if (count) std::memcpy(s.buffer.data() + s.length, bytes, count);
    s.length += count;
    // Set even for a count of 0, so appending an empty text marks the section as filled.
    s.hasData = true;
    return 1;
}

int DiagnosisManager::AppendLine(int index, std::string_view line) {
    // One append with the zero, so a failed one leaves no half line.
    std::string bytes(line);
    bytes.push_back('\0');
    return Append(index, bytes.data(), bytes.size());
}

int DiagnosisManager::AppendText(int index, std::string_view text) {
    return Append(index, text.data(), text.size());
}

void DiagnosisManager::Clear(int index) {
    if (!valid(index)) return;
    Section& s = m_sections[index];
    // The buffer keeps its size, so the old bytes must be zeroed: Append writes no zero of its
    // own, and sectionLines needs one right behind the bytes.
    std::fill(s.buffer.begin(), s.buffer.end(), 0);
    s.length = 0;
    s.hasData = false;
}

bool DiagnosisManager::HasData(int index) const {
    return valid(index) && m_sections[index].hasData;
}

int DiagnosisManager::AskSkipMissing() {
    int result = 1;
    for (int i = 0; i < kSectionCount; ++i) {
        const Section& s = m_sections[i];
        if (!s.required || s.hasData) continue;
        m_prompted = true;
        std::string prompt = m_promptFormat;
        if (const auto at = prompt.find("%s"); at != std::string::npos) {
            prompt.replace(at, 2, s.name);
        }
        m_lastPrompt = cutText(prompt, kMaxPromptText);
        const std::string question = m_lastPrompt + "\r\n" + text(ids::SkipQuestion) + "\r\n\r\n";
        // With no prompter set the answer counts as no. A yes writes a line, which sets hasData,
        // so the section is not asked about again until it is cleared.
        if (m_prompter && m_prompter(question)) {
            AppendLine(i, "\tSkipped");
            result = 1;
        } else {
            result = 0;
        }
    }
    return result;
}

std::string DiagnosisManager::TakeLastPrompt() {
    // Hands the text out once; further calls give "" until AskSkipMissing prompts again.
    if (!m_prompted) return "";
    m_prompted = false;
    return m_lastPrompt;
}

std::vector<std::string> DiagnosisManager::sectionLines(int index) const {
    std::vector<std::string> lines;
    if (!valid(index)) return lines;
    const Section& s = m_sections[index];
    // The buffer's zero after the bytes ends a last line that was appended without one.
    std::size_t start = 0;
    // i includes length itself to meet the closing zero. The bytes "ab", zero, zero, "cd" have
    // length 6 and give "ab" and "cd"; the empty piece between the two zeros is dropped.
    for (std::size_t i = 0; i <= s.length && i < s.buffer.size(); ++i) {
        if (s.buffer[i] != 0) continue;
        if (i > start)
            lines.emplace_back(reinterpret_cast<const char*>(&s.buffer[start]), i - start);
        start = i + 1;
    }
    return lines;
}

std::string DiagnosisManager::ReportText() const {
    std::string out = kSeparator + "// Programversion\r\n" + kSeparator;
    if (!m_programPath.empty()) {
        out += m_programPath + "\r\n";
        for (int i = 0; i < kVersionValueCount; ++i) {
            const std::string v = fileVersionValue(m_programPath, i, kVersionNameValue);
            if (!v.empty()) out += "\t" + v + "\r\n";
        }
    }
    out += kSeparator + kSeparator;
    out += "// Date/Time=" + asctimeNow() + "\r\n";
    out += kSeparator;
    for (int i = 0; i < kSectionCount; ++i) {
        const Section& s = m_sections[i];
        if (!s.hasData) continue;
        out += kSeparator;
        if (!s.name.empty()) out += "// " + s.name + "\r\n";
        out += kSeparator;
        for (const std::string& line : sectionLines(i)) out += line + "\r\n";
        out += kSeparator;
    }
    return out;
}

bool DiagnosisManager::WriteReport(const std::string& fileName) const {
    // Built in full before the open, as O_TRUNC empties an existing file at once.
    const std::string report = ReportText();
    // Never through a link or into another user's file: the folder may be shared.
    const int fd = platform::openOwnFile(fileName, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    // write may take only part of the bytes, so the loop goes on from done; an interrupted call is
    // repeated, and another error or a zero ends it.
    while (done < report.size()) {
        const ssize_t n = ::write(fd, report.data() + done, report.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    const bool closed = ::close(fd) == 0;
    return done == report.size() && closed;
}

std::string_view DiagnosisManager::sectionName(int index) const {
    return valid(index) ? std::string_view(m_sections[index].name) : std::string_view();
}

// Points into the section's buffer, so an append that grows it makes the span invalid; the zero
// behind the bytes is not included.
std::span<const std::uint8_t> DiagnosisManager::sectionBytes(int index) const {
    if (!valid(index)) return {};
    return {m_sections[index].buffer.data(), m_sections[index].length};
}

std::size_t DiagnosisManager::sectionCapacity(int index) const {
    return valid(index) ? m_sections[index].buffer.size() : 0;
}

}  // namespace zv::termprobe
