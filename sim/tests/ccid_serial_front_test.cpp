// The CCID reader model on a serial line: the framing as the serial CCID driver speaks it (our
// own bytes on the pty), and the real peer, Debian's libccidtwin, loaded as pcscd loads it and
// run against the model: open, power-up, T=1 at TPDU level, close.
#include "zv/sim/ccid_serial_front.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include "zv/sim/byte_slot_card.h"
#include "zv/sim/filesystem_card.h"

// What pcscd gives its drivers for their log; the driver's lines go nowhere here.
extern "C" __attribute__((visibility("default"))) void log_msg(const int, const char*, ...) {}
extern "C" __attribute__((visibility("default"))) void log_xxd(const int, const char*,
                                                               const unsigned char*, const int) {}

namespace {

using Bytes = std::vector<std::uint8_t>;
using zv::sim::CcidSerialFront;

constexpr char kTwinDriver[] = "/usr/lib/pcsc/drivers/serial/libccidtwin.so";

std::shared_ptr<zv::sim::CcidReaderModel> serialReader() {
    auto model = std::make_shared<zv::sim::CcidReaderModel>(CcidSerialFront::serialReaderConfig());
    auto card = std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard());
    model->insertCard(0, std::make_shared<zv::sim::ByteSlotCard>(card, false), false);
    return model;
}

// Reads exactly n bytes from the line (bounded: a guard against a hang, not a time limit).
Bytes readLine(int fd, std::size_t n) {
    Bytes out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        std::uint8_t b[512];
        const ssize_t got = ::read(fd, b, std::min(sizeof b, n - out.size()));
        if (got > 0) out.insert(out.end(), b, b + got);
    }
    return out;
}

TEST(CcidSerialFront, EchoesEachFrameThenAnswersAndRefusesABadXor) {
    auto model = serialReader();
    CcidSerialFront front(model);
    ASSERT_TRUE(front.ok());
    const int line = ::open(front.devicePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(line, 0);
    // PC_to_RDR_GetSlotStatus, seq 7.
    const Bytes status{0x65, 0, 0, 0, 0, 0, 7, 0, 0, 0};
    const Bytes f = CcidSerialFront::frame(status);
    ASSERT_EQ(f.size(), 13u);
    EXPECT_EQ(f[0], 0x03);
    EXPECT_EQ(f[1], 0x06);
    ASSERT_EQ(::write(line, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    EXPECT_EQ(readLine(line, f.size()), f);  // the echo
    const Bytes reply = readLine(line, 13);
    ASSERT_EQ(reply.size(), 13u);
    EXPECT_EQ(reply[2], 0x81);  // RDR_to_PC_SlotStatus
    EXPECT_EQ(reply[8], 7);     // its sequence
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < reply.size(); ++i) x ^= reply[i];
    EXPECT_EQ(reply.back(), x);
    // A wrong XOR: NAK, nothing reaches the reader.
    const auto before = model->commands().size();
    Bytes bad = f;
    bad.back() ^= 0xFF;
    ASSERT_EQ(::write(line, bad.data(), bad.size()), static_cast<ssize_t>(bad.size()));
    EXPECT_EQ(readLine(line, 3), (Bytes{0x03, 0x15, 0x03 ^ 0x15}));
    EXPECT_EQ(model->commands().size(), before);
    EXPECT_EQ(front.badFrames(), 1u);
    // The driver's NAK: the last reply again.
    const Bytes nak{0x03, 0x15, 0x03 ^ 0x15};
    ASSERT_EQ(::write(line, nak.data(), nak.size()), 3);
    EXPECT_EQ(readLine(line, reply.size()), reply);
    ::close(line);
}

// The IFD handler interface of pcsc-lite as the driver exports it (its header's types clash
// with the kernel stand-in's, which the model's headers bring in).
namespace ifd {
using Dword = unsigned long;
using Code = long;
struct IoHeader {
    Dword protocol, length;
};
constexpr Code kSuccess = 0;
constexpr Dword kPowerUp = 500;
constexpr Dword kProtocolT1 = 2;  // SetProtocolParameters takes the mask
constexpr Dword kIoT1 = 1;        // the transmit header the protocol's number
constexpr std::size_t kMaxAtr = 33;
}  // namespace ifd

// The driver's entry points, as pcscd takes them from the library.
struct TwinDriver {
    using UCHAR = std::uint8_t;
    void* library = nullptr;
    ifd::Code (*create)(ifd::Dword, char*) = nullptr;
    ifd::Code (*close)(ifd::Dword) = nullptr;
    ifd::Code (*power)(ifd::Dword, ifd::Dword, UCHAR*, ifd::Dword*) = nullptr;
    ifd::Code (*protocol)(ifd::Dword, ifd::Dword, UCHAR, UCHAR, UCHAR, UCHAR) = nullptr;
    ifd::Code (*transmit)(ifd::Dword, ifd::IoHeader, UCHAR*, ifd::Dword, UCHAR*, ifd::Dword*,
                          ifd::IoHeader*) = nullptr;
    bool load() {
        library = dlopen(kTwinDriver, RTLD_NOW | RTLD_LOCAL);
        if (!library) return false;
        create = reinterpret_cast<decltype(create)>(dlsym(library, "IFDHCreateChannelByName"));
        close = reinterpret_cast<decltype(close)>(dlsym(library, "IFDHCloseChannel"));
        power = reinterpret_cast<decltype(power)>(dlsym(library, "IFDHPowerICC"));
        protocol =
            reinterpret_cast<decltype(protocol)>(dlsym(library, "IFDHSetProtocolParameters"));
        transmit = reinterpret_cast<decltype(transmit)>(dlsym(library, "IFDHTransmitToICC"));
        return create && close && power && protocol && transmit;
    }
    ~TwinDriver() {
        if (library) dlclose(library);
    }
};

TEST(CcidSerialFront, TheSerialCcidDriverRunsACardOnTheModel) {
    if (!std::filesystem::exists(kTwinDriver)) GTEST_SKIP() << kTwinDriver << " is not installed";
    auto model = serialReader();
    CcidSerialFront front(model);
    ASSERT_TRUE(front.ok());
    TwinDriver twin;
    ASSERT_TRUE(twin.load()) << dlerror();
    std::string device = front.devicePath();
    constexpr ifd::Dword lun = 0;
    ASSERT_EQ(twin.create(lun, device.data()), ifd::kSuccess);
    std::uint8_t atr[ifd::kMaxAtr];
    ifd::Dword atrLength = sizeof atr;
    ASSERT_EQ(twin.power(lun, ifd::kPowerUp, atr, &atrLength), ifd::kSuccess);
    const Bytes expectedAtr = zv::sim::makeDemoCard()->atr();
    EXPECT_EQ(Bytes(atr, atr + atrLength), expectedAtr);
    ASSERT_EQ(twin.protocol(lun, ifd::kProtocolT1, 0, 0, 0, 0), ifd::kSuccess);
    // SELECT of the master file through the driver's T=1.
    Bytes select{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    std::uint8_t response[300];
    ifd::Dword responseLength = sizeof response;
    ifd::IoHeader pci{ifd::kIoT1, sizeof(ifd::IoHeader)};
    ASSERT_EQ(twin.transmit(lun, pci, select.data(), static_cast<ifd::Dword>(select.size()),
                            response, &responseLength, &pci),
              ifd::kSuccess);
    ASSERT_GE(responseLength, 2u);
    EXPECT_EQ(response[responseLength - 2], 0x90);
    EXPECT_EQ(response[responseLength - 1], 0x00);
    EXPECT_EQ(twin.close(lun), ifd::kSuccess);
    EXPECT_EQ(front.badFrames(), 0u);
    bool xfr = false;
    for (const auto& c : model->commands()) xfr = xfr || c.type == 0x6F;
    EXPECT_TRUE(xfr);  // the blocks went through the reader as XfrBlock
}

}  // namespace
