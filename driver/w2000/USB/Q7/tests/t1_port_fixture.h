// A scripted terminal on the block link's byte stream: each block the host writes is checked
// against the script's next step, whose answer bytes then wait on the receive side. A missing
// answer reads as a time-out, as from a silent terminal.
#pragma once

#include <deque>
#include <vector>

#include "T1Link.h"

namespace zvq7test {

using Bytes = std::vector<UCHAR>;

// A block with its EDC.
inline Bytes Block(UCHAR nad, UCHAR pcb, const Bytes& inf = {}) {
    Bytes b = {nad, pcb, static_cast<UCHAR>(inf.size())};
    b.insert(b.end(), inf.begin(), inf.end());
    b.push_back(zvdrv::q7::T1Edc(b.data(), static_cast<ULONG>(b.size())));
    return b;
}

struct Step {
    Bytes expect;  // what the host writes
    Bytes answer;  // what the terminal sends back (empty: silence)
};

struct ScriptPort {
    std::vector<Step> script;
    std::size_t next = 0;
    std::deque<UCHAR> in;
    std::vector<Bytes> written;
    std::vector<ULONG> constants;  // the total time-out after each block
    std::size_t mismatches = 0;
    bool writeFails = false;
    int readEnables = 0;

    static ScriptPort* Of(PVOID c) { return static_cast<ScriptPort*>(c); }
    static NTSTATUS Purge(PVOID c) {
        Of(c)->in.clear();
        return STATUS_SUCCESS;
    }
    static NTSTATUS Write(PVOID c, const UCHAR* data, ULONG length) {
        ScriptPort* p = Of(c);
        if (p->writeFails) return STATUS_IO_TIMEOUT;
        Bytes b(data, data + length);
        p->written.push_back(b);
        if (p->next < p->script.size()) {
            const Step& s = p->script[p->next++];
            if (s.expect != b) ++p->mismatches;
            p->in.insert(p->in.end(), s.answer.begin(), s.answer.end());
        }
        return STATUS_SUCCESS;
    }
    static NTSTATUS SetTimeouts(PVOID c, ULONG, ULONG, ULONG constant) {
        Of(c)->constants.push_back(constant);
        return STATUS_SUCCESS;
    }
    static NTSTATUS Read(PVOID c, UCHAR* data, ULONG length, ULONG* got) {
        ScriptPort* p = Of(c);
        ULONG n = 0;
        while (n < length && !p->in.empty()) {
            data[n++] = p->in.front();
            p->in.pop_front();
        }
        *got = n;
        return n == length ? STATUS_SUCCESS : STATUS_TIMEOUT;
    }
    static void ReadEnable(PVOID c, BOOLEAN on) { Of(c)->readEnables += on ? 1 : -1; }

    static constexpr zvdrv::q7::T1_PORT_OPS kOps = {Purge, Write, SetTimeouts, Read, ReadEnable};
};

}  // namespace zvq7test
