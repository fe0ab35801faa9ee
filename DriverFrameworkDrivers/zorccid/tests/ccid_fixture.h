// A private driver host with zorccid as a built-in driver (the same code as the module), the
// simulated CCID reader on the USB bus, and a test reader device on each slot, so that tests
// drive the USB device and its queue directly on the virtual clock.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KCcidSlotPdo.h"
#include "KCcidUsbDevice.h"
#include "zorccid_driver.h"
#include "zv/platform/registry.h"
#include "zv/sim/ccid_reader.h"
#include "zv/sim/usb_host.h"

namespace zorccid::testing {

// The status of the last START the driver answered, per USB device object.
inline std::map<PDEVICE_OBJECT, NTSTATUS>& startStatuses() {
    static std::map<PDEVICE_OBJECT, NTSTATUS> m;
    return m;
}
inline std::mutex& startLock() {
    static std::mutex m;
    return m;
}
inline NTSTATUS g_lastStart = STATUS_PENDING;

inline NTSTATUS recordingPnp(PDEVICE_OBJECT device, PIRP irp) {
    const bool start = IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_START_DEVICE &&
                       device->DeviceType != kSlotDeviceType;
    const NTSTATUS s = KDevice::Dispatch(device, irp);
    if (start) {
        std::lock_guard guard(startLock());
        g_lastStart = s;
    }
    return s;
}

inline NTSTATUS builtInEntry(PDRIVER_OBJECT driver, PUNICODE_STRING path) {
    const NTSTATUS s = ZorccidDriverEntry(driver, path);
    driver->MajorFunction[IRP_MJ_PNP] = recordingPnp;
    return s;
}

// A reader device as the queue sees it.
struct TestSlot : KCcidSlotClient {
    ULONG protocol = SCARD_PROTOCOL_T1, bwt = 1600000, wt = 1000000;
    mutable std::mutex lock;
    std::vector<UCHAR> states;
    std::vector<bool> presence;
    NTSTATUS failed = STATUS_SUCCESS;
    std::vector<std::vector<UCHAR>> notifications;

    ULONG SelectedProtocol() const override { return protocol; }
    ULONG BlockWaitingTimeUs() const override { return bwt; }
    ULONG WorkWaitingTimeUs() const override { return wt; }
    void CardStateChanged(UCHAR code) override {
        std::lock_guard g(lock);
        states.push_back(code);
    }
    void PresenceChanged(bool present) override {
        std::lock_guard g(lock);
        presence.push_back(present);
    }
    void FailRequests(NTSTATUS status) override {
        std::lock_guard g(lock);
        failed = status;
    }
    void HandleNotification(const UCHAR* m, ULONG n) override {
        std::lock_guard g(lock);
        notifications.emplace_back(m, m + n);
    }
};

inline std::string enumKey(const std::string& instancePath) {
    return "SYSTEM\\CurrentControlSet\\Enum\\" + instancePath;
}

inline void setDword(const std::string& key, const char* name, std::uint32_t v) {
    namespace reg = zv::platform;
    reg::HKEY k{};
    ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_ALL_ACCESS, &k),
              reg::ERROR_SUCCESS);
    reg::regSetValue(k, name, reg::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&v), 4);
    reg::regCloseKey(k);
}

inline void setString(const std::string& key, const char* name, const std::string& v) {
    namespace reg = zv::platform;
    reg::HKEY k{};
    ASSERT_EQ(reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_ALL_ACCESS, &k),
              reg::ERROR_SUCCESS);
    reg::regSetValue(k, name, reg::REG_SZ, reinterpret_cast<const std::uint8_t*>(v.c_str()),
                     static_cast<std::uint32_t>(v.size() + 1));
    reg::regCloseKey(k);
}

inline std::optional<std::uint32_t> getDword(const std::string& key, const char* name) {
    namespace reg = zv::platform;
    reg::HKEY k{};
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &k) !=
        reg::ERROR_SUCCESS)
        return std::nullopt;
    std::uint32_t v = 0, size = 4, type = 0;
    const auto e = reg::regQueryValue(k, name, &type, reinterpret_cast<std::uint8_t*>(&v), &size);
    reg::regCloseKey(k);
    if (e != reg::ERROR_SUCCESS) return std::nullopt;
    return v;
}

inline const std::string kService = "SYSTEM\\CurrentControlSet\\Services\\zorccid";

class CcidTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(m_host.ok());
        ASSERT_EQ(zv::kernel::registerBuiltinDriver("zorccid", builtInEntry), STATUS_SUCCESS);
        // Readers of another vendor bind too, so that the driver's own check is seen.
        std::ofstream(m_host.store() + "/othervendor.inf")
            << "[Version]\nSignature=\"$Windows NT$\"\nClass=SmartCardReader\n"
               "[Manufacturer]\nM=Models,NTamd64\n[Models.NTamd64]\n"
               "Other=Install,USB\\VID_1234&PID_3001\n"
               "[Install.NT]\n[Install.NT.Services]\nAddService=zorccid,2,Service\n"
               "[Service]\nServiceType=1\nStartType=3\nErrorControl=1\n"
               "ServiceBinary=%12%\\zorccid.sys\n";
    }

    std::shared_ptr<zv::sim::CcidReaderModel> makeReader(zv::sim::CcidReaderConfig c = {}) {
        auto& clock = m_host.clock();
        return std::make_shared<zv::sim::CcidReaderModel>(
            std::move(c),
            [&clock](std::chrono::milliseconds d, std::function<void()> f) {
                clock.at(d, std::move(f));
            },
            [&clock] { return clock.elapsed(); });
    }

    // Plugs the reader in; the START status the driver answered.
    NTSTATUS plug(const std::shared_ptr<zv::sim::CcidReaderModel>& reader, std::uint32_t* port) {
        {
            std::lock_guard guard(startLock());
            g_lastStart = STATUS_PENDING;
        }
        *port = m_host.plug(reader);
        std::lock_guard guard(startLock());
        return g_lastStart;
    }

    // A started reader with a test reader device on each slot.
    KCcidUsbDevice* start(const std::shared_ptr<zv::sim::CcidReaderModel>& reader) {
        std::uint32_t port = 0;
        if (plug(reader, &port) != STATUS_SUCCESS) return nullptr;
        m_port = port;
        // The reader devices read each slot's state at their start; a present card that is
        // not active holds the next power-on for the EMV wait, which passes here.
        m_host.clock().advance(std::chrono::milliseconds(500));
        const auto unit =
            getDword(enumKey(zv::usbd::instancePath(port)) + "\\Device Parameters", "UnitNo");
        if (!unit) return nullptr;
        KCcidUsbDevice* d = KCcidUsbDevice::FindByUnit(*unit);
        if (!d) return nullptr;
        m_slots.clear();
        for (ULONG i = 0; i < d->SlotCount(); ++i) {
            m_slots.push_back(std::make_unique<TestSlot>());
            d->AttachSlot(static_cast<UCHAR>(i), m_slots.back().get(), nullptr, 0);
        }
        return d;
    }

    // Moves virtual time on from a thread of its own while a test waits in a wait without
    // limit that only time ends (the power-on hold).
    class Ticker {
      public:
        explicit Ticker(zv::platform::VirtualClock& c)
            : m_thread([this, &c] {
                  while (!m_stop) {
                      c.advance(std::chrono::milliseconds(5));
                      std::this_thread::sleep_for(std::chrono::microseconds(200));
                  }
              }) {}
        ~Ticker() {
            m_stop = true;
            m_thread.join();
        }

      private:
        std::atomic<bool> m_stop{false};
        std::thread m_thread;
    };

    zv::sim::UsbHost m_host{{ZORCCID_MODULE, ZORCCID_INF}};
    std::vector<std::unique_ptr<TestSlot>> m_slots;
    std::uint32_t m_port = 0;
};

// A command and its send; the reply stays in the slot's buffer.
struct Exchange {
    bool ok = false;
    std::vector<UCHAR> reply;
};

inline Exchange send(KCcidUsbDevice* d, UCHAR type, UCHAR slot, std::vector<UCHAR> data,
                     ULONG timeoutMs, USHORT level = 0) {
    KCcidCommand* c = KCcidCommand::Make(type, slot, static_cast<ULONG>(data.size()), 0, level);
    if (!c) return {};
    if (!data.empty()) std::memcpy(c->Data(), data.data(), data.size());
    Exchange e;
    e.ok = d->SendCommandAndWait(c, timeoutMs);
    KCcidCommand::Delete(c);
    const UCHAR* r = d->Reply(slot);
    e.reply.assign(r, r + d->ReplyLength(slot));
    return e;
}

}  // namespace zorccid::testing
