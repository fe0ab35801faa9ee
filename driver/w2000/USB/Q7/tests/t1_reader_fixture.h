// The second family's reader object on a byte stream of its own: the library's extension and the
// reader record, with a serial callback that hands every write to a terminal model at once and
// serves reads from what it answered. Serial requests are recorded. The kernel runs in a private
// host on the virtual clock, so the DTR reset's pauses take no real time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "T1Reader.h"
#include "scripted_line.h"
#include "zv/sim/serial_reader.h"
#include "zv/sim/usb_host.h"

namespace zvq7test {

using Bytes = std::vector<UCHAR>;

inline Bytes T1Block(UCHAR nad, UCHAR pcb, const Bytes& inf = {}) {
    Bytes b = {nad, pcb, static_cast<UCHAR>(inf.size())};
    b.insert(b.end(), inf.begin(), inf.end());
    b.push_back(zvdrv::q7::T1Edc(b.data(), static_cast<ULONG>(b.size())));
    return b;
}

// A terminal that answers whole blocks: resynchronisation and IFS requests as a terminal does,
// and each I-block with what `respond` gives for its destination and command (sender 1 the
// terminal, 0 the card). `silent` answers nothing.
struct ScriptedTerminal : zv::sim::SerialReaderModel {
    struct Answer {
        UCHAR source;
        Bytes data;
    };
    std::function<Answer(UCHAR dad, const Bytes& command)> respond;
    struct Command {
        UCHAR dad;
        Bytes data;
    };
    std::vector<Command> commands;
    bool silent = false;
    UCHAR sequence = 0;

    void hostBytes(std::span<const uint8_t> bytes, zv::sim::ReaderOutput& out) override {
        const Bytes b(bytes.begin(), bytes.end());
        if (silent || b.size() < 4) return;
        const UCHAR pcb = b[1];
        const Bytes inf(b.begin() + 3, b.end() - 1);
        if (pcb == 0xC0) {
            sequence = 0;
            reply(T1Block(0x21, 0xE0), out);
        } else if (pcb == 0xC1 || pcb == 0xC3) {
            reply(T1Block(0x21, static_cast<UCHAR>(pcb | 0x20), inf), out);
        } else if (!(pcb & 0x80)) {
            const UCHAR dad = static_cast<UCHAR>(b[0] >> 4);
            commands.push_back({dad, inf});
            const Answer a = respond ? respond(dad, inf) : Answer{1, {0x90, 0x00}};
            const UCHAR nad = static_cast<UCHAR>(0x20 | a.source);
            reply(T1Block(nad, static_cast<UCHAR>(sequence << 6), a.data), out);
            sequence ^= 1;
        }
    }
    static void reply(const Bytes& block, zv::sim::ReaderOutput& out) { out.send(block, {}); }
    // The commands to the terminal, in order.
    std::vector<Bytes> terminalCommands() const {
        std::vector<Bytes> c;
        for (const auto& x : commands)
            if (x.dad == 1) c.push_back(x.data);
        return c;
    }
};

using zvdrvtest::SerialCall;

class TerminalStream : public zvdrvtest::ScriptedLine {
  public:
    std::shared_ptr<zv::sim::SerialReaderModel> terminal;
    std::vector<Bytes> writes;

    std::vector<ULONG> codes() const {
        std::vector<ULONG> c;
        for (const auto& s : serial) c.push_back(s.code);
        return c;
    }

    static NTSTATUS SerialIo(PSMARTCARD_EXTENSION e) {
        auto* t = static_cast<TerminalStream*>(e->ReaderExtension->Transport);
        const ULONG code = e->ReaderExtension->SerialIoControlCode;
        const PUCHAR in = e->SmartcardRequest.Buffer;
        const Bytes request(in, in + e->SmartcardRequest.BufferLength);
        switch (code) {
            case SMARTCARD_WRITE:
                t->writes.push_back(request);
                if (t->terminal) t->terminal->hostBytes(request, *t);
                return STATUS_SUCCESS;
            case SMARTCARD_READ:
                return t->read(e);
            default:
                t->serial.push_back({code, request});
                if (code == IOCTL_SERIAL_PURGE) t->stream.clear();
                if (code == IOCTL_SERIAL_SET_DTR || code == IOCTL_SERIAL_CLR_DTR)
                    if (t->terminal)
                        t->terminal->modemLines(code == IOCTL_SERIAL_SET_DTR, true, *t);
                return STATUS_SUCCESS;
        }
    }
};

class T1ReaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        m_stream.clock = &m_host.clock();
        ASSERT_EQ(zvdrv::q7::InitializeT1Reader(nullptr, &m_ext, TerminalStream::SerialIo,
                                                &m_stream, nullptr),
                  STATUS_SUCCESS);
        m_ext.IoRequest.Information = &m_information;
        m_ext.IoRequest.ReplyBuffer = m_reply;
        m_ext.IoRequest.ReplyBufferLength = sizeof m_reply;
    }
    void TearDown() override { zvdrv::q7::ExitT1Reader(&m_ext); }

    // A fresh terminal on a link in the state the start leaves it in.
    std::shared_ptr<ScriptedTerminal> scripted() {
        auto t = std::make_shared<ScriptedTerminal>();
        m_stream.terminal = t;
        m_stream.stream.clear();
        zvdrv::q7::T1_LINK& link = m_ext.ReaderExtension->Link;
        zvdrv::q7::InitT1Link(&link, link.Ops, link.Context);
        link.LinkState = zvdrv::q7::kLinkReady;
        link.Ifsc = 254;
        return t;
    }
    // The library's request buffer for the next callback.
    void request(const Bytes& b) {
        m_request = b;
        m_ext.IoRequest.RequestBuffer = m_request.data();
        m_ext.IoRequest.RequestBufferLength = static_cast<ULONG>(m_request.size());
    }
    Bytes reply() const { return Bytes(m_reply, m_reply + m_information); }
    ULONG state() { return zvdrv::CardState(&m_ext); }
    T1_READER_EXTENSION* record() { return m_ext.ReaderExtension; }

    zv::sim::UsbHost m_host{{}};
    TerminalStream m_stream;
    SMARTCARD_EXTENSION m_ext{};
    ULONG m_information = 0;
    UCHAR m_reply[300] = {};
    Bytes m_request;
};

}  // namespace zvq7test
