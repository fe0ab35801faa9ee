/*
 * Builds trace lines and appends them to a file whose path is settled once, at construction. log
 * tests the level mask, adds time, process and thread, and passes the finished line to append,
 * which opens and closes the file for each line. Write failures are not reported to the caller.
 * The hex helpers only return text, so a caller must pick the masking one before it logs a command
 * or answer.
 */
#include "reader/TraceLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <vector>

#include "reader/Config.h"
#include "zv/platform/clock.h"
#include "zv/platform/path.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kDebugBufferSize = 3072;
constexpr std::size_t kApduHeaderSize = 4;

// Text longer than bufferSize - 1 characters is cut, not refused. A zero size, a null format or a
// formatting error gives an empty string.
std::string vformat(std::size_t bufferSize, const char* format, va_list args) {
    if (bufferSize == 0 || !format) return {};
    std::vector<char> buffer(bufferSize);
    const int n = std::vsnprintf(buffer.data(), buffer.size(), format, args);
    if (n < 0) return {};
    return std::string(buffer.data());
}

std::string timeStamp() {
    const std::time_t t =
        std::chrono::system_clock::to_time_t(zv::platform::currentClock().wallNow());
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Zero padding keeps the
    // fields after the year at two digits.
    std::snprintf(stamp, sizeof stamp, "%d%02d%02d%02d%02d%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return stamp;
}

bool isSecretInstruction(std::uint8_t ins) {
    // VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER, each with its odd (BER-TLV) variant.
    switch (ins & 0xFE) {
        case 0x20:
        case 0x24:
        case 0x2C:
            return true;
        default:
            return false;
    }
}

std::string maskedFrom(const C_Bytelist& s, std::size_t shown) {
    std::string out = toHexTrace(s.substr(0, shown));
    // The stars go in before the last character, the closing quote of the hex text. Without hidden
    // bytes no stars appear.
    if (s.size() > shown) out.insert(out.size() - 1, "** ");
    return out;
}

}  // namespace

C_TraceLog::C_TraceLog(const std::string& fileName, int mask, const std::string& userVariable)
    : m_mask(mask) {
    std::string name = fileName;
    // A name that fails the plain-name test is replaced by the default, not rejected; an empty
    // name stays empty and turns tracing off.
    if (!name.empty() && !isPlainFileName(name)) name = C_Config::kDefaultLogFile;
    if (name.empty()) return;  // no file name configured: nothing is traced

    // An unset BNK_SEAL_HOME means the user's folder, never the root folder.
    const std::string home = folderFromEnvironment("BNK_SEAL_HOME");
    // The home folder is taken only if the configuration file's path there passes isWritable;
    // otherwise the user's folder is used.
    if (!home.empty() && C_Config::isWritable(zv::platform::joinPath(home, C_Config::kFileName))) {
        m_path = zv::platform::joinPath(home, name);
        return;
    }
    std::string folder = folderFromEnvironment(userVariable.empty() ? "USERPROFILE" : userVariable);
    // A configured variable that yields no folder falls back to USERPROFILE.
    if (folder.empty()) folder = folderFromEnvironment("USERPROFILE");
    m_path = zv::platform::joinPath(folder, name);
}

void C_TraceLog::append(const std::string& line) const {
    if (m_path.empty()) return;
    const int fd =
        ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;  // a trace that cannot be written is left out, silently
    // One write per line, so that lines of other threads and processes never mix inside it.
    std::size_t done = 0;
    // A partial write continues where it stopped and an interrupted one is repeated; any other
    // error drops the rest of the line.
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void C_TraceLog::log(const std::string& cls, const std::string& text, int bit) const {
    // One common bit is enough, and a mask of 0 silences every level.
    if ((bit & m_mask) == 0) return;
    std::string line = timeStamp();
    line += " [";
    line += std::to_string(getpid());
    line += ", ";
    line += std::to_string(gettid());
    line += "] : ";
    line += cls;
    line += " : ";
    line += text;
    line += '\n';
    append(line);
}

void C_TraceLog::logKT(const std::string& cls, const std::string& text) const {
    log(cls, text, kLevelKT);
}

void C_TraceLog::logAPI(const std::string& cls, const std::string& text) const {
    log(cls, text, kLevelApi);
}

void C_TraceLog::writeSeparator() const {
    // The separator has no level of its own: any nonzero mask lets it through, without a time
    // stamp.
    if (m_mask != 0) append("\n");
}

void debugPrintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = vformat(kDebugBufferSize, format, args);
    va_end(args);
    // The text goes in as an argument of "%s", so percent signs in it are not read as format
    // directives.
    syslog(LOG_USER | LOG_DEBUG, "%s", text.c_str());
}

std::string formatTrace(std::size_t bufferSize, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = vformat(bufferSize, format, args);
    va_end(args);
    return text;
}

std::string concatStrings(const std::string& a, const std::string& b) { return a + b; }

std::string toApduTrace(const C_Bytelist& apdu) {
    // The size test also protects the access to apdu[1], the instruction byte. A command of four
    // bytes or fewer has no data to hide and is shown whole.
    if (apdu.size() > kApduHeaderSize && isSecretInstruction(apdu[1])) {
        return maskedFrom(apdu, kApduHeaderSize);
    }
    return toHexTrace(apdu);
}

// Masks whatever the instruction is, for commands such as UPDATE RECORD that can carry a new
// password but are not recognised by isSecretInstruction.
std::string toSecretApduTrace(const C_Bytelist& apdu) { return maskedFrom(apdu, kApduHeaderSize); }

std::string toSecretAnswerTrace(const C_Bytelist& response) {
    // Two bytes or fewer hold at most the status word. A longer answer shows just its last two
    // bytes and its size, so ten bytes ending in 90 00 show 90 00 and "(10 bytes)".
    if (response.size() <= 2) return toHexTrace(response);
    return "'** " + toHexTrace(response.substr(response.size() - 2)).substr(1) + " (" +
           std::to_string(response.size()) + " bytes)";
}

std::string toHexTraceWithoutActivationId(const C_Bytelist& s) {
    if (s.empty()) return toHexTrace(s);
    std::string out = "'** ";
    // substr(1) drops the opening quote, which out already has. With four bytes or fewer only the
    // stars remain, so even a short ID is not shown.
    if (s.size() > 4)
        out += toHexTrace(s.substr(4)).substr(1);
    else
        out += '\'';
    return out;
}

}  // namespace zv::bnkseal
