/*
 * Finds, creates and appends to the text log of card transactions. SetUpLog takes the path from
 * the registry or derives it from the library's own path, proves that it can be opened for
 * appending and keeps it in a global. RecordReply turns the tagged parts of a terminal reply into
 * text in a LogRecord, which stays in memory until write appends it to that file. The file is
 * opened and closed for each write, so no descriptor is held between calls. Until SetUpLog has
 * succeeded the stored path is empty and write does nothing.
 */
#include "gk_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "zv/platform/clock.h"
#include "zv/platform/msgbox.h"
#include "zv/platform/path.h"
#include "zv/platform/registry.h"

namespace gk {
namespace {

namespace reg = zv::platform;

constexpr const char* kMessageTitle = "GK_API.DLL Message";

// In Windows-1252, as the file has always been written.
constexpr const char kHeader[] =
    "/**********************************************************************\r\n"
    " *                       GK-API Protokolldatei                        *\r\n"
    " *                                                                    *\r\n"
    " * WICHTIG: NICHT L\xD6"
    "SCHEN!                                            *\r\n"
    " *                                                                    *\r\n"
    " * Diese Protokolldatei enth\xE4"
    "lt wichtige Informationen, die Sie f\xFC"
    "r   *\r\n"
    " * eventuelle Beanstandungen von GeldKarten - Zahlungen ben\xF6"
    "tigen.    *\r\n"
    " *                                                                    *\r\n"
    " * Im Falle einer Beanstandungen geben Sie bitte diese Protokolldatei *\r\n"
    " * an Ihr kartenausgebendes Kreditinstitut.                           *\r\n"
    " **********************************************************************/\r\n";

// Guards only the path. LogPath returns a copy, so file work happens outside this lock.
std::mutex g_pathMutex;
std::string g_path;

// Gives "/var/log" for "/var/log/a.log", "/" for "/a.log" and "." for "a.log". "/" and "." are
// their own parents, which is why the walks up the tree must stop at them.
std::string parentOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool exists(const std::string& path) {
    struct stat st {};
    // Looks at a link itself, not at its target, so a link that leads nowhere still counts as
    // present.
    return lstat(path.c_str(), &st) == 0;
}

// The file itself when it is there, else the nearest folder above it that is.
bool fileSystemCanWrite(const std::string& path) {
    if (exists(path)) return access(path.c_str(), W_OK) == 0;
    // For /a/b/c.log with only /a present, the walk passes /a/b and asks about /a, the folder in
    // which makeFolders would have to start.
    std::string dir = parentOf(path);
    while (!exists(dir) && dir != "/" && dir != ".") dir = parentOf(dir);
    return access(dir.c_str(), W_OK) == 0;
}

// Missing folders of the path, each private to the user.
void makeFolders(const std::string& dir) {
    if (dir.empty() || dir == "/" || dir == "." || exists(dir)) return;
    // Parents first, as mkdir makes a single level. A failure is not reported here; it shows when
    // the file itself is opened.
    makeFolders(parentOf(dir));
    mkdir(dir.c_str(), 0700);
}

int openForReading(const std::string& path) {
    // A link as the last part of the path is refused here and when appending.
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
}

int openForAppending(const std::string& path, bool makeMissingFolders) {
    if (path.empty()) return -1;
    if (makeMissingFolders) makeFolders(parentOf(path));
    // Each write lands at the current end of the file, even when another process has added to it.
    // A new file is readable and writable by its owner only.
    return open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    // A write may take only part of the text, so the rest is sent again from where it stopped. An
    // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
    // running forever.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The default path, or its per-user place where the process cannot write beside the library.
std::string placeOfDefault(const LogPlace& place, const std::string& defaultPath) {
    // A canWrite function in the place replaces the test on the real file system.
    const bool beside =
        place.canWrite ? place.canWrite(defaultPath) : fileSystemCanWrite(defaultPath);
    if (beside) return defaultPath;
    return reg::joinPath(reg::joinPath(place.userDataDir, "zorva"), baseName(defaultPath));
}

void storeValue(reg::HKEY key, const std::string& path) {
    // The size includes the closing zero of the string.
    reg::regSetValue(key, kLogValue, reg::REG_SZ, reinterpret_cast<const uint8_t*>(path.c_str()),
                     static_cast<uint32_t>(path.size() + 1));
}

std::string dateTime() {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(zv::platform::currentClock().wallNow());
    std::tm tm{};
    localtime_r(&t, &tm);
    char text[80];
    // The month counts from 0 and the year from 1900, so 3 and 124 print as 04 and 2024.
    std::snprintf(text, sizeof text, "%02d.%02d.%04d, %02d:%02d:%02d", tm.tm_mday, tm.tm_mon + 1,
                  tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

}  // namespace

std::string DefaultLogPath(std::string_view modulePath) {
    std::string path(modulePath);
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // Only a dot after the last slash starts an extension: /opt/x.so gives /opt/x.log, while
    // /opt/v1.2/x keeps its folder and gives /opt/v1.2/x.log.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.resize(dot);
    }
    return path + ".log";
}

std::optional<std::string> ConfiguredLogPath(std::optional<std::string_view> value) {
    if (!value) return std::nullopt;
    std::string_view text = value->substr(0, std::min(value->size(), kLogPathRoom));
    if (const size_t zero = text.find('\0'); zero != std::string_view::npos) {
        text = text.substr(0, zero);
    }
    // A text that still fills the whole room had no zero within it and is refused rather than used
    // cut short. Relative paths are refused too, as they would depend on the working directory.
    if (text.size() >= kLogPathRoom || !reg::isAbsolutePath(text)) return std::nullopt;
    return std::string(text);
}

// With reset the configured value is not read but overwritten by the default, if the key can be
// written.
std::string ComputeLogLocation(const LogPlace& place, bool reset) {
    const std::string defaultPath = DefaultLogPath(place.modulePath);
    std::optional<std::string> configured;
    reg::HKEY key{};
    bool writable = true;
    bool opened = reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, kLogKey, reg::KEY_ALL_ACCESS, &key) ==
                  reg::ERROR_SUCCESS;
    if (!opened) {
        // A user without rights to the machine-wide key still gets the configured path.
        writable = false;
        opened = reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, kLogKey, reg::KEY_READ, &key) ==
                 reg::ERROR_SUCCESS;
    }
    if (opened) {
        bool missing = true;
        if (!reset) {
            char value[kLogPathRoom + 1] = {};
            uint32_t type = 0;
            uint32_t size = sizeof value;
            const uint32_t rc =
                reg::regQueryValue(key, kLogValue, &type, reinterpret_cast<uint8_t*>(value), &size);
            // Only an absent value is filled in. One of another type or with an unusable path is
            // left as it is, and the default is used.
            missing = rc == reg::ERROR_FILE_NOT_FOUND;
            if (rc == reg::ERROR_SUCCESS && (type == reg::REG_SZ || type == reg::REG_EXPAND_SZ)) {
                configured = ConfiguredLogPath(std::string_view(value, size));
            }
        }
        if ((missing || reset) && writable) storeValue(key, defaultPath);
        reg::regCloseKey(key);
    }
    // A value equal to the default is what storeValue puts there itself, so it does not count as a
    // choice and may still give way to the per-user place.
    if (configured && *configured != defaultPath) return *configured;
    return placeOfDefault(place, defaultPath);
}

bool SetUpLog(const LogPlace& place) {
    std::string path = ComputeLogLocation(place, false);
    // A file that can be read already exists and gets no second header.
    if (int fd = openForReading(path); fd >= 0) {
        close(fd);
    } else if (fd = openForAppending(path, true); fd >= 0) {
        writeAll(fd, kHeader);
        close(fd);
    } else {
        // The chosen path could not be opened, so the default takes its place in the registry as
        // well, and is tried once.
        path = ComputeLogLocation(place, true);
        fd = openForAppending(path, true);
        if (fd < 0) {
            zv::platform::messageBox("Can't create logfile", kMessageTitle,
                                     zv::platform::MessageIcon::Warning);
            return false;
        }
        close(fd);
    }
    // Being readable does not prove that the file can be appended to. Without this second opening
    // the library would count as usable while its records were lost.
    const int fd = openForAppending(path, false);
    if (fd < 0) {
        zv::platform::messageBox("Can't open logfile", kMessageTitle,
                                 zv::platform::MessageIcon::Warning);
        return false;
    }
    close(fd);
    // Published only after every check, so a failed set-up leaves the earlier path in place.
    std::lock_guard lock(g_pathMutex);
    g_path = path;
    return true;
}

std::string LogPath() {
    std::lock_guard lock(g_pathMutex);
    return g_path;
}

std::string LogHeader() { return kHeader; }

void LogRecord::start() {
    m_text += "\r\n/********* START GeldKarte Transaktion: " + dateTime() + " **********/\r\n";
}

void LogRecord::values(const uint8_t* value, size_t length) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The bytes 0A F3 become "0A F3 " with a space after each pair; a length of 0 leaves just the
    // line break.
    for (size_t i = 0; i < length; ++i) {
        m_text += kHex[value[i] >> 4];
        m_text += kHex[value[i] & 0x0F];
        m_text += ' ';
    }
    m_text += "\r\n";
}

void LogRecord::end() {
    m_text += "/********** ENDE GeldKarte Transaktion: " + dateTime() + " **********/\r\n";
}

// Does not empty the text, so each record is to be written once. A file that cannot be opened is
// passed over, and the caller is not told.
void LogRecord::write() const {
    const int fd = openForAppending(LogPath(), false);
    if (fd < 0) return;
    if (!m_text.empty()) writeAll(fd, m_text);
    close(fd);
}

bool RecordReply(LogRecord* record, uint8_t ins, const uint8_t* body, const Reply& reply,
                 uint8_t sw1, uint8_t sw2, bool withStart) {
    const ReplyPart& data = reply.part(kTagData);
    const ReplyPart& record62 = reply.part(kTagRecord);
    const ReplyPart& record63 = reply.part(kTagFinalRecord);
    // A start line belongs only to reading the card, instruction 0x20, and only when the reply
    // brought data or a final record.
    if (withStart && ins == 0x20 && (data.present || record63.present)) record->start();
    if (record62.present) record->values(body + record62.offset, record62.length);
    if (!record63.present) return false;
    record->values(body + record63.offset, record63.length);
    // The transaction has ended only if a final record came with status 62 00; with another status
    // the record is logged but the entry stays open.
    return sw1 == 0x62 && sw2 == 0x00;
}

}  // namespace gk
