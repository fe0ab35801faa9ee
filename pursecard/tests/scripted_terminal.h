// A scripted card terminal behind the GeldKarte library's CT-API seam: which ports open, the
// replies CT_data gives in order (or a failure), and every call the library made.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "gk_ctapi.h"
#include "zv/sim/card.h"

namespace gk::testing {

using zv::sim::Bytes;
using zv::sim::fromHex;
using zv::sim::toHex;

struct SentCommand {
    unsigned short ctn;
    unsigned dad;
    unsigned sad;
    unsigned short capacity;
    Bytes bytes;
};

class ScriptedTerminal {
  public:
    ScriptedTerminal() {
        std::lock_guard lock(mutex());
        m_previous = current();
        current() = this;
        SetCtApi(&kApi);
    }
    // The terminal made before this one is in use again.
    ~ScriptedTerminal() {
        std::lock_guard lock(mutex());
        current() = m_previous;
        SetCtApi(m_previous ? &kApi : nullptr);
    }
    ScriptedTerminal(const ScriptedTerminal&) = delete;
    ScriptedTerminal& operator=(const ScriptedTerminal&) = delete;

    // Ports whose CT_init succeeds; RESET CT answers 90 00 on them unless the port is in
    // resetFails.
    std::set<unsigned short> ports{2};
    std::set<unsigned short> resetFails;
    char closeResult = 0;

    // The next CT_data replies (RESET CT excepted), hex text with the status word; nothing: a
    // negative result. Without a scripted reply the terminal answers 90 00.
    void reply(const std::string& hex) { push(fromHex(hex)); }
    void reply(Bytes bytes) { push(std::move(bytes)); }
    void fail() { push(std::nullopt); }

    std::vector<SentCommand> sent() const {
        std::lock_guard lock(mutex());
        return m_sent;
    }
    std::vector<unsigned short> initPorts() const {
        std::lock_guard lock(mutex());
        return m_initPorts;
    }
    int closes() const {
        std::lock_guard lock(mutex());
        return m_closes;
    }
    bool open() const {
        std::lock_guard lock(mutex());
        return m_open;
    }

  private:
    void push(std::optional<Bytes> r) {
        std::lock_guard lock(mutex());
        m_replies.push_back(std::move(r));
    }

    static std::recursive_mutex& mutex() {
        static std::recursive_mutex m;
        return m;
    }
    static ScriptedTerminal*& current() {
        static ScriptedTerminal* t = nullptr;
        return t;
    }

    static char init(unsigned short ctn, unsigned short pn) {
        std::lock_guard lock(mutex());
        ScriptedTerminal* t = current();
        t->m_initPorts.push_back(pn);
        if (ctn != 1 || t->m_open || !t->ports.count(pn)) return -1;
        t->m_open = true;
        t->m_port = pn;
        return 0;
    }
    static char data(unsigned short ctn, unsigned char* dad, unsigned char* sad,
                     unsigned short lenc, unsigned char* command, unsigned short* lenr,
                     unsigned char* response) {
        std::lock_guard lock(mutex());
        ScriptedTerminal* t = current();
        t->m_sent.push_back({ctn, *dad, *sad, *lenr, Bytes(command, command + lenc)});
        if (!t->m_open) {
            *lenr = 0;
            return -1;
        }
        std::optional<Bytes> r = fromHex("90 00");
        if (lenc >= 2 && command[0] == 0x20 && command[1] == 0x10) {
            if (t->resetFails.count(t->m_port)) r.reset();
        } else if (!t->m_replies.empty()) {
            r = std::move(t->m_replies.front());
            t->m_replies.pop_front();
        }
        if (!r || r->size() > *lenr) {
            *lenr = 0;
            return -10;
        }
        std::copy(r->begin(), r->end(), response);
        *lenr = static_cast<unsigned short>(r->size());
        *dad = 2;
        *sad = 1;
        return 0;
    }
    static char close(unsigned short) {
        std::lock_guard lock(mutex());
        ScriptedTerminal* t = current();
        ++t->m_closes;
        if (t->closeResult == 0) t->m_open = false;
        return t->closeResult;
    }

    static constexpr CtApi kApi{init, data, close};

    ScriptedTerminal* m_previous = nullptr;
    std::deque<std::optional<Bytes>> m_replies;
    std::vector<SentCommand> m_sent;
    std::vector<unsigned short> m_initPorts;
    int m_closes = 0;
    bool m_open = false;
    unsigned short m_port = 0;
};

}  // namespace gk::testing
