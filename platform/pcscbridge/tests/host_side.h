// The driver host's side of the end-to-end tests, apart from the PC/SC side: the kernel's types
// and pcsc-lite's cannot meet in one file. The host runs in this process on the system clock
// with a reader driver from the store and the demo card: zorvdusb.so with the simulated
// converter and the native reader behind it, or zorccid.so with the simulated CCID reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class HostSide {
  public:
    enum class Reader { Converter, Ccid };
    // The CCID reader's exchange level (its class descriptor's dwFeatures level bits).
    enum class CcidLevel : std::uint32_t {
        Character = 0,
        Tpdu = 0x00010000,
        ShortApdu = 0x00020000,
        ExtendedApdu = 0x00040000,
    };
    struct Options {
        Reader reader = Reader::Converter;
        // The kernel's clock tick in 100-ns units (Windows' default 15.625 ms).
        unsigned long timeIncrement = 156250;
        CcidLevel level = CcidLevel::Tpdu;
        std::uint32_t maxMessageLength = 271;
        // The maker's ID-token models (0x301C, 0x301D; extended APDU level); 0: the plain reader.
        std::uint16_t product = 0;
        // dwFeatures bits on top of the level's (0x400: the reader does the IFSD exchange).
        std::uint32_t extraFeatures = 0;
        // At character level a T=1 card in place of the T=0 one.
        bool characterT1 = false;
    };
    explicit HostSide(const std::string& socketDir, unsigned long timeIncrement = 156250);
    HostSide(const std::string& socketDir, const Options& options);
    ~HostSide();
    bool ok() const;  // the converter is plugged in and the host serves
    std::string socketPath() const;
    std::vector<std::uint8_t> cardAtr() const;
    // At APDU level: the wLevelParameter of each command the card in the slot got.
    std::vector<std::uint16_t> levelParameters() const;
    // The CCID reader: the messages of that type it got so far (bMessageType 0x6F: XfrBlock).
    std::vector<std::vector<std::uint8_t>> readerMessages(std::uint8_t type) const;
    // A byte-level card: before its next answer it asks for more time (S(WTX) with multiplier).
    void cardAsksForTime(std::uint8_t multiplier);
    // A byte-level T=1 card: the IFSD the host last announced to it (32 until then).
    unsigned cardIfsd() const;
    void insertCard();
    void removeCard();
    bool plug();
    void unplug();
    // Waits (bounded) until the unplugged reader's device is gone from the driver, its last
    // open file closed.
    bool waitUntilRemoved();
    void stop();  // the host, before pcscd's connections

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};

// The simulated CCID reader with the demo card (T=1, byte level) on its serial front, a pty, as
// Debian's serial CCID driver speaks to its readers.
class SerialCcidReader {
  public:
    SerialCcidReader();
    ~SerialCcidReader();
    bool ok() const;
    std::string devicePath() const;  // the driver's DEVICENAME

  private:
    struct Impl;
    std::unique_ptr<Impl> m;
};
