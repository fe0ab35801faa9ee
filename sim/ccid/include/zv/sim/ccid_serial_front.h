// The CCID reader model on a serial line (a pty pair), as the free CCID driver's serial
// variant (libccidtwin) speaks to its readers: each message framed as 03 06 <message> <XOR of
// every byte before it>; each command frame echoed before the reply frame; a frame with a wrong
// XOR answered with 03 15 <XOR> (NAK), a NAK from the driver with the last reply again. The
// driver assumes the reader's class descriptor (TPDU level, messages of 271 bytes):
// serialReaderConfig() is that reader.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "zv/sim/ccid_reader.h"

namespace zv::sim {

class CcidSerialFront {
  public:
    static constexpr std::uint8_t kSync = 0x03, kAck = 0x06, kNak = 0x15;

    // The front serves model's slot 0 from its own thread until destroyed.
    explicit CcidSerialFront(std::shared_ptr<CcidReaderModel> model);
    ~CcidSerialFront();
    CcidSerialFront(const CcidSerialFront&) = delete;
    CcidSerialFront& operator=(const CcidSerialFront&) = delete;

    // The pty is open and served.
    bool ok() const { return m_master >= 0; }
    // The line's device (the driver's DEVICENAME).
    const std::string& devicePath() const { return m_path; }
    // Frames received with a wrong XOR so far.
    unsigned badFrames() const { return m_badFrames.load(); }

    static CcidReaderConfig serialReaderConfig();
    // 03 06 message XOR.
    static std::vector<std::uint8_t> frame(const std::vector<std::uint8_t>& message);

  private:
    void run();
    // Takes the frames at the start of the buffer; false when more bytes are needed.
    bool takeFrame(std::vector<std::uint8_t>& in);
    void write(const std::vector<std::uint8_t>& bytes);

    std::shared_ptr<CcidReaderModel> m_model;
    int m_master = -1;
    int m_slave = -1;  // kept open: the line stays up between the driver's opens
    int m_wake[2] = {-1, -1};
    std::string m_path;
    std::vector<std::uint8_t> m_lastReply;
    std::atomic<unsigned> m_badFrames{0};
    std::thread m_thread;
};

}  // namespace zv::sim
