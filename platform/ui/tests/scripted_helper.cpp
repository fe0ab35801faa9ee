// A stand-in for zvdialog in tests: speaks the same protocol, writes every line it receives to
// the file named by ZV_SCRIPT_RECORD and acts on the rules in the file named by ZV_SCRIPT_RULES.
//
// A rule is "<VERB> <action> [words]" and is used once, by the first line with that verb:
//   cancel                 report CANCEL for the line's window
//   gone                   report GONE for the line's window
//   result <answer> [text] answer RESULT <id> <answer> [text]
//   silent                 say nothing to this line
//   crash                  die at once, killed by a signal
//   hang                   stop reading; end when the socket closes
//   slow                   from now on read in small pieces, so that writers find the socket full
//   events <e>|<e>...      report EVENT <id> <e> for each, in order (a form's user: "1 click",
//                          "3001 select 0", "1055 change 1234")
// Without a rule: HELLO gets READY, PING gets PONG, ASK gets "cancel", the rest nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "zv/platform/dialog_protocol.h"

namespace {

using zv::platform::dialog::formatLine;

struct Rule {
    std::string verb;
    std::string action;
    std::string rest;
    bool used = false;
};

std::vector<Rule> readRules(const char* path) {
    std::vector<Rule> rules;
    if (!path) return rules;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        Rule r;
        const auto a = line.find(' ');
        if (a == std::string::npos) continue;
        r.verb = line.substr(0, a);
        const auto b = line.find(' ', a + 1);
        r.action = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        if (b != std::string::npos) r.rest = line.substr(b + 1);
        rules.push_back(r);
    }
    return rules;
}

void say(const std::string& line) {
    const std::string data = line + '\n';
    if (::write(1, data.data(), data.size()) < 0) std::_Exit(0);
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);
    const char* recordPath = std::getenv("ZV_SCRIPT_RECORD");
    std::vector<Rule> rules = readRules(std::getenv("ZV_SCRIPT_RULES"));
    const int record = recordPath ? ::open(recordPath, O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
    if (recordPath) {
        // Lets a test see when this process has died.
        std::ofstream(std::string(recordPath) + ".pid") << ::getpid() << '\n';
    }

    zv::platform::dialog::LineBuffer input;
    char buffer[4096];
    std::size_t piece = sizeof buffer;
    for (;;) {
        const ssize_t n = ::read(0, buffer, piece);
        if (n <= 0) return 0;
        input.feed(buffer, static_cast<std::size_t>(n));
        while (auto line = input.next()) {
            if (record >= 0) {
                const std::string entry = *line + '\n';
                if (::write(record, entry.data(), entry.size()) < 0) return 1;
            }
            const auto m = zv::platform::dialog::parseLine(*line);
            if (!m) continue;
            const std::string id = m->words.empty() ? std::string() : m->words[0];
            Rule* rule = nullptr;
            for (Rule& r : rules) {
                if (!r.used && r.verb == m->verb) {
                    rule = &r;
                    break;
                }
            }
            if (rule) {
                rule->used = true;
                if (rule->action == "cancel") say(formatLine("CANCEL", {id}));
                if (rule->action == "gone") say(formatLine("GONE", {id}));
                if (rule->action == "result") {
                    const auto space = rule->rest.find(' ');
                    const std::string answer = rule->rest.substr(0, space);
                    if (space == std::string::npos) {
                        say(formatLine("RESULT", {id, answer}));
                    } else {
                        say(formatLine("RESULT", {id, answer}, rule->rest.substr(space + 1)));
                    }
                }
                if (rule->action == "events") {
                    std::string rest = rule->rest;
                    for (;;) {
                        const auto bar = rest.find('|');
                        const std::string e = rest.substr(0, bar);
                        const auto a = e.find(' ');
                        const auto b = a == std::string::npos ? a : e.find(' ', a + 1);
                        if (a != std::string::npos) {
                            const std::string control = e.substr(0, a);
                            const std::string kind = e.substr(a + 1, b == std::string::npos
                                                                          ? std::string::npos
                                                                          : b - a - 1);
                            if (b == std::string::npos) {
                                say(formatLine("EVENT", {id, control, kind}));
                            } else {
                                say(formatLine("EVENT", {id, control, kind}, e.substr(b + 1)));
                            }
                        }
                        if (bar == std::string::npos) break;
                        rest = rest.substr(bar + 1);
                    }
                }
                if (rule->action == "crash") ::kill(::getpid(), SIGKILL);
                if (rule->action == "slow") piece = 7;
                if (rule->action == "hang") {
                    // Reads nothing more, but goes when the test's end of the socket closes.
                    pollfd p{0, POLLRDHUP, 0};
                    while (::poll(&p, 1, -1) >= 0 && !(p.revents & (POLLRDHUP | POLLHUP))) {
                    }
                    return 0;
                }
                if (rule->action != "slow") continue;  // slow lines are answered as usual
            }
            if (m->verb == "HELLO") say(formatLine("READY", {m->words[0]}));
            if (m->verb == "PING") say(formatLine("PONG", {id}));
            if (m->verb == "ASK") say(formatLine("RESULT", {id, "cancel"}));
            if (m->verb == "QUIT") return 0;
        }
    }
}
