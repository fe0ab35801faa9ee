// The driver host's side of the end-to-end tests, apart from the PC/SC side: the kernel's types
// and pcsc-lite's cannot meet in one file. The host runs in this process on the system clock
// with zorvdusb.so from the store, the simulated converter, the native reader behind it and the
// demo card.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class HostSide {
  public:
    // timeIncrement: the kernel's clock tick in 100-ns units (Windows' default 15.625 ms).
    explicit HostSide(const std::string& socketDir, unsigned long timeIncrement = 156250);
    ~HostSide();
    bool ok() const;  // the converter is plugged in and the host serves
    std::string socketPath() const;
    std::vector<std::uint8_t> cardAtr() const;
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
