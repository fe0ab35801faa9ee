#include "host_side.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "zv/drvhost/host.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/usb_converter.h"
#include "zv/sim/usb_host.h"

struct HostSide::Impl {
    explicit Impl(ULONG timeIncrement)
        : usb({ZORVDUSB_MODULE, ZORVDUSB_INF}, timeIncrement, zv::sim::UsbHost::Time::System) {}
    zv::sim::UsbHost usb;
    std::shared_ptr<zv::sim::FileSystemCard> card = zv::sim::makeDemoCard(zv::sim::Protocol::T1);
    std::shared_ptr<zv::sim::NativeReader> reader;
    std::shared_ptr<zv::sim::UsbConverterModel> converter;
    std::uint32_t port = 0;
    zv::drvhost::DriverHost host;
    bool serving = false;
    bool cardInside = false;
};

HostSide::HostSide(const std::string& socketDir, unsigned long timeIncrement)
    : m(std::make_unique<Impl>(static_cast<ULONG>(timeIncrement))) {
    if (!m->usb.ok()) return;
    if (!plug()) return;
    zv::drvhost::HostOptions ho;
    ho.socketDir = socketDir;
    ho.followPower = false;
    // ZV_TEST_HOST_TRACE=1: the host's trace lines (no payload bytes) on stderr, for a failure.
    if (std::getenv("ZV_TEST_HOST_TRACE")) {
        ho.trace = [](const std::string& l) { std::fprintf(stderr, "host: %s\n", l.c_str()); };
    }
    m->serving = m->host.start(ho) == 0;
}

HostSide::~HostSide() {
    stop();
    unplug();
}

bool HostSide::ok() const { return m->serving && m->port != 0; }
std::string HostSide::socketPath() const { return m->host.socketPath(); }
std::vector<std::uint8_t> HostSide::cardAtr() const { return m->card->atr(); }

void HostSide::insertCard() {
    m->cardInside = true;
    m->reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(m->card));
}
void HostSide::removeCard() {
    m->cardInside = false;
    m->reader->removeCard();
}

bool HostSide::plug() {
    // The reader draws its power from the converter: plugged in, both start afresh, the card
    // still in the slot. No schedule: the converter passes the reader's answers on at once, in
    // real time.
    zv::sim::NativeReaderOptions o;
    o.version = {0x05, 0x12, 0x1F, 0x58};
    m->reader = std::make_shared<zv::sim::NativeReader>(o);
    if (m->cardInside) m->reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(m->card));
    m->converter = std::make_shared<zv::sim::UsbConverterModel>(m->reader);
    m->port = m->usb.plug(m->converter);
    return m->port != 0;
}

void HostSide::unplug() {
    if (m->port) m->usb.unplug(m->port);
    m->port = 0;
}

bool HostSide::waitUntilRemoved() {
    // A driver whose last device went is unloaded.
    for (int i = 0; i < 1000; ++i) {
        zv::kernel::waitForPnpIdle();
        bool loaded = false;
        for (const auto& d : zv::kernel::loadedDrivers()) {
            loaded = loaded || d.find("zorvdusb") != std::string::npos;
        }
        if (!loaded) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void HostSide::stop() {
    m->host.stop();
    m->serving = false;
}
