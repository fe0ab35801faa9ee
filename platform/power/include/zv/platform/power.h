// Power broadcasts: subscribers hear of suspend and resume with the event codes the callers
// reason in, and answer a query for permission to suspend. Events come from the system's login
// manager where one is reachable, and from the inject functions (tests, or a caller that learns
// of power changes itself).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace zv::platform {

inline constexpr std::uint32_t PBT_APMQUERYSUSPEND = 0x0000;
inline constexpr std::uint32_t PBT_APMQUERYSUSPENDFAILED = 0x0002;
inline constexpr std::uint32_t PBT_APMSUSPEND = 0x0004;
inline constexpr std::uint32_t PBT_APMRESUMECRITICAL = 0x0006;
inline constexpr std::uint32_t PBT_APMRESUMESUSPEND = 0x0007;
inline constexpr std::uint32_t PBT_APMBATTERYLOW = 0x0009;
inline constexpr std::uint32_t PBT_APMPOWERSTATUSCHANGE = 0x000A;
inline constexpr std::uint32_t PBT_APMOEMEVENT = 0x000B;
inline constexpr std::uint32_t PBT_APMRESUMEAUTOMATIC = 0x0012;

// Called on the thread that delivers the event, with its code and data. The answer counts only
// for PBT_APMQUERYSUSPEND: true denies the suspension.
using PowerHandler = std::function<bool(std::uint32_t event, std::uintptr_t data)>;

// Holds a subscription; once it is reset or destroyed the handler is not running and never
// runs again (a handler may end its own subscription).
class PowerSubscription {
  public:
    PowerSubscription() = default;
    ~PowerSubscription() { reset(); }
    PowerSubscription(PowerSubscription&&) noexcept = default;
    PowerSubscription& operator=(PowerSubscription&& other) noexcept;
    PowerSubscription(const PowerSubscription&) = delete;
    PowerSubscription& operator=(const PowerSubscription&) = delete;

    void reset();
    bool active() const { return m_slot != nullptr; }

    struct Slot;

  private:
    friend PowerSubscription subscribePower(PowerHandler handler);
    std::shared_ptr<Slot> m_slot;
};

// Subscribes; the first subscription starts listening to the login manager when it is there.
PowerSubscription subscribePower(PowerHandler handler);

// Asks every subscriber for permission to suspend; true when one denied, and then every
// subscriber also hears PBT_APMQUERYSUSPENDFAILED.
bool injectQuerySuspend();
// PBT_APMSUSPEND.
void injectSuspend();
// PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND, as after a suspension the user ended.
void injectResume();
// Any single event.
void injectPowerEvent(std::uint32_t event, std::uintptr_t data = 0);

}  // namespace zv::platform
