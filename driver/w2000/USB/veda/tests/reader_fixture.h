// The reader layer of the first family on a byte stream of its own: the library's extension and
// the reader record, with a SerialIoCallback that hands every frame to a simulated reader at
// once and serves reads from what it answered. Serial requests are recorded. The kernel runs in
// a private host on the virtual clock, so the link's pauses take no real time.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "ReaderLink.h"
#include "ReaderObject.h"
#include "scripted_line.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/serial_reader.h"
#include "zv/sim/usb_host.h"

namespace zvdrv::testing {

using Bytes = std::vector<UCHAR>;

using zvdrvtest::SerialCall;

class StreamLink : public zvdrvtest::ScriptedLine {
  public:
    std::shared_ptr<zv::sim::SerialReaderModel> reader;
    std::vector<Bytes> frames;  // every write
    ULONG clears = 0;
    NTSTATUS writeStatus = STATUS_SUCCESS;
    NTSTATUS serialStatus = STATUS_SUCCESS;

    void pushReply(const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); }
    // The opcodes of the frames written, in order.
    std::vector<UCHAR> opcodes() const {
        std::vector<UCHAR> o;
        for (const auto& f : frames) o.push_back(f.empty() ? 0 : f[0] & 0x7F);
        return o;
    }
    std::size_t serialCount(ULONG code) const {
        std::size_t n = 0;
        for (const auto& s : serial) n += s.code == code;
        return n;
    }
};

inline StreamLink* linkOf(PSMARTCARD_EXTENSION e) {
    return static_cast<StreamLink*>(e->ReaderExtension->Transport);
}

inline NTSTATUS streamSerialIo(PSMARTCARD_EXTENSION e) {
    READER_LINK_EXTENSION* r = e->ReaderExtension;
    StreamLink* l = linkOf(e);
    switch (r->SerialIoControlCode) {
        case SMARTCARD_WRITE: {
            Bytes b = r->SendMode == kSendModeFrame
                          ? Bytes(r->SendBuffer, r->SendBuffer + r->SendLength)
                          : Bytes(e->SmartcardRequest.Buffer,
                                  e->SmartcardRequest.Buffer + e->SmartcardRequest.BufferLength);
            r->SendMode = 0;
            l->frames.push_back(b);
            if (!NT_SUCCESS(l->writeStatus)) return l->writeStatus;
            if (l->reader) l->reader->hostBytes(b, *l);
            return STATUS_SUCCESS;
        }
        case SMARTCARD_READ:
            return l->read(e);
        default: {
            const PUCHAR in = e->SmartcardRequest.Buffer;
            l->serial.push_back({r->SerialIoControlCode,
                                 in ? Bytes(in, in + e->SmartcardRequest.BufferLength) : Bytes{}});
            if (r->SerialIoControlCode == IOCTL_SERIAL_PURGE) l->stream.clear();
            return l->serialStatus;
        }
    }
}

inline void streamClear(PSMARTCARD_EXTENSION e) { ++linkOf(e)->clears; }

inline const READER_LINK_OPS kStreamOps = {FALSE, WriteFrameThroughCallback, nullptr, streamClear,
                                           nullptr};
inline const READER_LINK_OPS kStreamSerialOps = {TRUE, WriteFrameThroughCallback, nullptr, nullptr,
                                                 nullptr};

class ReaderLayer : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        m_link.clock = &m_host.clock();
        m_ext.Version = SMCLIB_VERSION;
        m_ext.SmartcardRequest.BufferSize = MIN_BUFFER_SIZE;
        m_ext.SmartcardReply.BufferSize = MIN_BUFFER_SIZE;
        ASSERT_EQ(SmartcardInitialize(&m_ext), STATUS_SUCCESS);
        m_reader = std::make_unique<READER_LINK_EXTENSION>();
        std::memset(m_reader.get(), 0, sizeof *m_reader);
        KeInitializeMutex(&m_reader->PollMutex, 0);
        KeInitializeMutex(&m_reader->DeviceMutex, 0);
        m_reader->Ops = &kStreamOps;
        m_reader->Transport = &m_link;
        m_reader->SerialIoCallback = streamSerialIo;
        m_reader->ClockKhz = 4000;
        ResetLinkTimeouts(m_reader.get());
        m_reader->SmclibInitialized = TRUE;
        m_ext.ReaderExtension = m_reader.get();
        m_ext.IoRequest.Information = &m_information;
    }
    void TearDown() override { SmartcardExit(&m_ext); }

    // A native reader (the model of the first family) behind the link.
    std::shared_ptr<zv::sim::NativeReader> native(zv::sim::NativeReaderOptions o = {}) {
        auto r = std::make_shared<zv::sim::NativeReader>(std::move(o));
        m_link.reader = r;
        return r;
    }
    std::chrono::milliseconds now() { return m_host.clock().elapsed(); }
    ULONG state() { return CardState(&m_ext); }

    zv::sim::UsbHost m_host{{}};
    StreamLink m_link;
    SMARTCARD_EXTENSION m_ext{};
    std::unique_ptr<READER_LINK_EXTENSION> m_reader;
    ULONG m_information = 0;
};

// A reply frame with its checksum.
inline Bytes replyFrame(const Bytes& data, UCHAR status) {
    Bytes f;
    const std::size_t l = data.size() + 1;
    f.push_back(l >= 256 ? 0x80 : 0x00);
    f.push_back(static_cast<UCHAR>(l & 0xFF));
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(status);
    UCHAR x = 0;
    for (UCHAR b : f) x ^= b;
    f.push_back(x);
    return f;
}

}  // namespace zvdrv::testing
