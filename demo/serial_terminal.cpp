/*
 * Places two simulated card readers behind pseudo terminals and publishes their slave paths under
 * COM numbers. The constructor inserts the cards and then joins each reader to its pty through a
 * runner; mapPorts() has to be called separately before a port can be found by its COM name.
 */
#include "serial_terminal.h"

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "zv/platform/device.h"
#include "zv/platform/registry.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/filesystem_card.h"

SerialTerminals::SerialTerminals()
    : m_block(std::make_shared<zv::sim::BlockReader>()),
      m_native(std::make_shared<zv::sim::NativeReader>()) {
    if (!m_blockPty.ok() || !m_nativePty.ok()) throw std::runtime_error("no pty");
    m_block->insertCard(zv::sim::makeDemoCard(zv::sim::Protocol::T1));
    // The native reader leaves the card's protocol to the host: the card speaks T=1 bytes.
    m_native->insertCard(
        std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard(zv::sim::Protocol::T1)));
    // The runners come last, when both cards are already in their readers.
    m_blockRunner = std::make_unique<zv::sim::PtyReaderRunner>(m_blockPty.master(), m_block);
    m_nativeRunner = std::make_unique<zv::sim::PtyReaderRunner>(m_nativePty.master(), m_native);
}

// Members are destroyed in reverse order of declaration, so the runners go before the readers and
// ptys they were given.
SerialTerminals::~SerialTerminals() = default;

void SerialTerminals::mapPorts() const {
    namespace reg = zv::platform;
    reg::HKEY key{};
    if (reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, reg::kSerialDeviceMapKey, reg::KEY_ALL_ACCESS,
                          &key) != reg::ERROR_SUCCESS) {
        throw std::runtime_error("cannot write the serial device map");
    }
    // The tty path is the value's name and the COM name its data, stored with its terminating
    // zero.
    auto put = [&](const std::string& tty, const std::string& com) {
        reg::regSetValue(key, tty.c_str(), reg::REG_SZ,
                         reinterpret_cast<const std::uint8_t*>(com.c_str()),
                         static_cast<std::uint32_t>(com.size() + 1));
    };
    put(blockTty(), "COM" + std::to_string(kBlockCom));
    put(nativeTty(), "COM" + std::to_string(kNativeCom));
    reg::regCloseKey(key);
}

void SerialTerminals::pressKeys(const char* keys) const {
    // Each key a little after the one before, as a user types.
    m_native->keypad().type(keys, std::chrono::milliseconds(150));
}
