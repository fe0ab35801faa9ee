/*
 * Converts between one Windows command line and an argument vector. splitCommandLine scans left to
 * right, with a simpler rule for the program name than for the arguments; quoteArgument produces
 * text that the argument rule reads back, and joinCommandLine applies each rule at its position.
 */
#include <string>
#include <string_view>
#include <vector>

#include "zv/platform/process.h"

namespace zv::platform {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && isBlank(line[i])) ++i;
    if (i == n) return out;

    // The program name: no backslash rules, a quote only groups.
    std::string program;
    if (line[i] == '"') {
        ++i;
        while (i < n && line[i] != '"') program += line[i++];
        // An unclosed quote takes the rest of the line as the name.
        if (i < n) ++i;
    } else {
        while (i < n && !isBlank(line[i])) program += line[i++];
    }
    out.push_back(std::move(program));

    for (;;) {
        while (i < n && isBlank(line[i])) ++i;
        if (i >= n) break;
        std::string arg;
        bool quoted = false;
        while (i < n && (quoted || !isBlank(line[i]))) {
            if (line[i] == '\\') {
                std::size_t backslashes = 0;
                while (i < n && line[i] == '\\') {
                    ++backslashes;
                    ++i;
                }
                // Three backslashes and a quote give one backslash and a literal quote. With an
                // even count the quote is left in place, and the next pass treats it as grouping.
                if (i < n && line[i] == '"') {
                    arg.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        arg += '"';
                        ++i;
                    }
                } else {
                    arg.append(backslashes, '\\');
                }
            } else if (line[i] == '"') {
                // Stays quoted afterwards: "a""b" gives a"b.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg += '"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg += line[i++];
            }
        }
        // Pushed even when empty, so "" counts as an argument.
        out.push_back(std::move(arg));
    }
    return out;
}

std::string quoteArgument(std::string_view argument) {
    // An empty argument needs quotes or it would vanish. Backslashes alone need none, as they are
    // literal unless a quote follows.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string_view::npos)
        return std::string(argument);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // One backslash before a quote becomes three: two for itself, one to escape the quote.
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string joinCommandLine(const std::vector<std::string>& arguments) {
    std::string out;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i) out += ' ';
        // The program name keeps no backslash rules: quoting it plainly is what gives it back.
        if (i == 0 && arguments[0].find('"') == std::string::npos &&
            (arguments[0].empty() || arguments[0].find_first_of(" \t") != std::string::npos))
            out += "\"" + arguments[0] + "\"";
        else if (i == 0)
            out += arguments[0];
        else
            out += quoteArgument(arguments[i]);
    }
    return out;
}

}  // namespace zv::platform
