/*
 * Splits INI text into lines, answers lookups and edits on that list, and reads or replaces the
 * file on disk. Each line keeps its raw bytes and its own line end next to the parsed name and
 * value, so untouched lines are put back exactly. The get functions resolve the name, read the
 * file and query a temporary IniText. The write function does the same, applies one change and
 * replaces the file only when the text differs. Nothing is cached, so each call reads the file
 * anew.
 */
#include "zv/platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "zv/platform/path.h"
#include "zv/platform/winsys.h"

namespace zv::platform {
namespace {

// Only blanks and tabs go; a '\r' inside a last line without '\n' is kept as content.
std::string trim(std::string_view s) {
    std::size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
    return std::string(s.substr(a, b - a));
}

bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // std::tolower is undefined for negative values, which a plain char above 0x7F can be,
        // hence the casts.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

// The first character after blanks decides the kind of line. Blank lines and comments get neither
// flag, so lookups pass over them while raw still carries them into the output. The line end is
// left for the caller to set.
IniText::Line IniText::parse(std::string raw) {
    Line l;
    l.raw = std::move(raw);
    const std::string t = trim(l.raw);
    if (t.empty() || t[0] == ';') return l;
    if (t[0] == '[') {
        l.header = true;
        // The first ']' closes the name, so "[[zorva-x]]" is named "[zorva-x". Without one the
        // rest of the line counts, and "[open" is named "open".
        const auto close = t.find(']', 1);
        l.name = trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
        return l;
    }
    l.entry = true;
    const auto eq = t.find('=');
    // Without '=' eq is npos and the whole line becomes the key, with an empty value.
    l.name = trim(t.substr(0, eq));
    if (eq != std::string::npos) {
        l.value = trim(t.substr(eq + 1));
        // One pair of quotes is dropped after trimming, so blanks inside the quotes survive. The
        // size test keeps a lone quote from counting as both ends.
        if (l.value.size() >= 2 && l.value.front() == '"' && l.value.back() == '"')
            l.value = l.value.substr(1, l.value.size() - 2);
    }
    return l;
}

IniText::IniText(std::string_view text) {
    if (const auto nl = text.find('\n'); nl != std::string_view::npos)
        m_eol = nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
    std::size_t start = 0;
    // "a\nb" gives "a" with its line end and "b" without; a text that ends in '\n' gets no extra
    // empty line, because start then equals the size.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        std::string eol = end < text.size() ? "\n" : "";
        // Only a line end is "\r\n": a last line without '\n' keeps every byte.
        if (!eol.empty() && !line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
            eol = "\r\n";
        }
        m_lines.push_back(parse(std::string(line)));
        m_lines.back().eol = std::move(eol);
        start = end + 1;
    }
}

std::string IniText::text() const {
    std::string out;
    for (const Line& l : m_lines) out += l.raw + l.eol;
    return out;
}

// The line end passed in is overwritten. Adding y=2 to "[A]\nx=1" gives "[A]\nx=1\ny=2": the old
// last line receives the '\n' and the new one has none.
void IniText::insertLine(std::size_t at, Line line) {
    line.eol = m_eol;
    // Behind a last line that had no line end: that line gets one, the new one stays last.
    if (at == m_lines.size() && at > 0 && m_lines[at - 1].eol.empty()) {
        m_lines[at - 1].eol = m_eol;
        line.eol.clear();
    }
    m_lines.insert(m_lines.begin() + at, std::move(line));
}

// Finds the first section of that name only, so the lookups and edits built on it ignore later
// duplicates. The outputs are set only when it returns true.
bool IniText::find(std::string_view section, std::size_t* header, std::size_t* end) const {
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        if (!m_lines[i].header || !same(m_lines[i].name, section)) continue;
        std::size_t e = i + 1;
        while (e < m_lines.size() && !m_lines[e].header) ++e;
        *header = i;
        *end = e;
        return true;
    }
    return false;
}

std::vector<std::string> IniText::sectionNames() const {
    std::vector<std::string> out;
    for (const Line& l : m_lines) {
        if (l.header) out.push_back(l.name);
    }
    return out;
}

std::optional<std::vector<std::string>> IniText::keyNames(std::string_view section) const {
    std::size_t h, e;
    if (!find(section, &h, &e)) return std::nullopt;
    std::vector<std::string> out;
    for (std::size_t i = h + 1; i < e; ++i) {
        if (m_lines[i].entry) out.push_back(m_lines[i].name);
    }
    return out;
}

std::optional<std::string> IniText::value(std::string_view section, std::string_view key) const {
    std::size_t h, e;
    if (!find(section, &h, &e)) return std::nullopt;
    for (std::size_t i = h + 1; i < e; ++i) {
        if (m_lines[i].entry && same(m_lines[i].name, key)) return m_lines[i].value;
    }
    return std::nullopt;
}

// Comments and blank lines up to the next header go along with the section.
void IniText::deleteSection(std::string_view section) {
    std::size_t h, e;
    if (find(section, &h, &e)) m_lines.erase(m_lines.begin() + h, m_lines.begin() + e);
}

// With x=1 and x=2 in one section, deleting x leaves x=2, which later lookups then return.
void IniText::deleteKey(std::string_view section, std::string_view key) {
    std::size_t h, e;
    if (!find(section, &h, &e)) return;
    for (std::size_t i = h + 1; i < e; ++i) {
        if (m_lines[i].entry && same(m_lines[i].name, key)) {
            m_lines.erase(m_lines.begin() + i);
            return;
        }
    }
}

void IniText::deleteKeysWhere(std::string_view section,
                              const std::function<bool(const std::string&)>& drop) {
    bool inside = false;
    std::vector<Line> kept;
    for (Line& l : m_lines) {
        // Recomputed at each header, which is how repeated sections of the same name are covered
        // too. Lines before the first header are outside any section and are kept.
        if (l.header) inside = same(l.name, section);
        if (inside && l.entry && drop(l.name)) continue;
        kept.push_back(std::move(l));
    }
    m_lines = std::move(kept);
}

void IniText::setValue(std::string_view section, std::string_view key, std::string_view value) {
    // Line breaks would make a second line of the file.
    std::string v(value), k(key);
    std::erase_if(v, [](char c) { return c == '\r' || c == '\n'; });
    // A '=' inside the key would move the split: "a=b" would read back as key "a".
    std::erase_if(k, [](char c) { return c == '\r' || c == '\n' || c == '='; });
    Line line = parse(k + "=" + v);
    std::size_t h, e;
    if (!find(section, &h, &e)) {
        std::string s(section);
        std::erase_if(s, [](char c) { return c == '\r' || c == '\n' || c == ']'; });
        // If the text had no final line end, the header is first added without one and the second
        // insert supplies it, so only the key line ends the file bare.
        insertLine(m_lines.size(), parse("[" + s + "]"));
        insertLine(m_lines.size(), line);
        return;
    }
    // Tracks the last line that is not blank, so a new key goes before the empty lines that
    // separate it from the next section. In "[A]", "x=1", "", "[B]" last is 1 and the key is
    // inserted at 2.
    std::size_t last = h;
    for (std::size_t i = h + 1; i < e; ++i) {
        if (m_lines[i].entry && same(m_lines[i].name, k)) {
            // Keeps the old line end, so a file that ended without one still does.
            line.eol = m_lines[i].eol;
            m_lines[i] = line;
            return;
        }
        if (!trim(m_lines[i].raw).empty()) last = i;
    }
    insertLine(last + 1, line);
}

std::string profilePath(std::string_view file) {
    const std::string f(file);
    if (f.empty() || f.find('\\') != std::string::npos || f.find(':') != std::string::npos)
        return {};
    // A name without a slash is placed in the Windows folder, but "." and ".." would name folders
    // there and give an empty path. With a slash, only an absolute path is accepted.
    if (f.find('/') == std::string::npos)
        return f == "." || f == ".." ? "" : joinPath(windowsFolder(), f);
    return isAbsolutePath(f) ? f : "";
}

std::optional<std::string> readIniFile(const std::string& path) {
    if (path.empty()) return std::nullopt;
    // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
    // pipe without a writer. The type and size are then taken from the open descriptor, so they
    // describe the same file that is read.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= kMaxIniFile) {
        std::string text;
        char buffer[8192];
        ssize_t n;
        // The file can grow after fstat, so the bound is tested again here. Text is returned only
        // if reading reached the end within the bound; a read error gives nothing.
        while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxIniFile)
            text.append(buffer, n);
        if (n == 0 && text.size() <= kMaxIniFile) out = std::move(text);
    }
    close(fd);
    return out;
}

bool writeIniFile(const std::string& path, const std::string& text) {
    struct stat st {};
    mode_t mode = 0644;
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return false;
        mode = st.st_mode & 07777;
    }
    // The temporary file lies in the same folder as the target, because rename cannot replace a
    // file across file systems.
    const std::string temp = path + ".zvtmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The call stands before "&& ok" so that it runs even after a failed write; in the same way
    // the descriptor is closed on each path. Syncing before the rename puts the data on disk
    // before the name points to it.
    ok = fsync(fd) == 0 && ok;
    ok = close(fd) == 0 && ok;
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

std::vector<std::string> getProfileSectionNames(std::string_view file) {
    const auto text = readIniFile(profilePath(file));
    return text ? IniText(*text).sectionNames() : std::vector<std::string>{};
}

std::optional<std::vector<std::string>> getProfileKeyNames(std::string_view file,
                                                           std::string_view section) {
    const auto text = readIniFile(profilePath(file));
    if (!text) return std::nullopt;
    return IniText(*text).keyNames(section);
}

std::optional<std::string> getProfileString(std::string_view file, std::string_view section,
                                            std::string_view key) {
    const auto text = readIniFile(profilePath(file));
    if (!text) return std::nullopt;
    return IniText(*text).value(section, key);
}

bool writeProfileString(std::string_view file, std::string_view section, const char* key,
                        const char* value) {
    const std::string path = profilePath(file);
    if (path.empty()) return false;
    struct stat st {};
    // A missing file starts as empty text, while an existing one that cannot be read ends the
    // call. Treating both alike would replace an unreadable or oversized file by the new entry
    // alone.
    const bool exists = lstat(path.c_str(), &st) == 0;
    const auto text = exists ? readIniFile(path) : std::optional<std::string>(std::string());
    if (!text) return false;
    IniText ini(*text);
    if (!key)
        ini.deleteSection(section);
    else if (!value)
        ini.deleteKey(section, key);
    else
        ini.setValue(section, key, value);
    const std::string changed = ini.text();
    // Deleting something that is not there succeeds without a write, and does not create a missing
    // file.
    if (changed == *text) return true;
    return writeIniFile(path, changed);
}

}  // namespace zv::platform
