#include "zv/platform/power.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "power_backend.h"

namespace zv::platform {

// The handler runs under the slot's own lock, so reset() waits for a running call; the lock is
// recursive because a handler may reset its own subscription.
struct PowerSubscription::Slot {
    std::recursive_mutex callMutex;
    bool active = true;
    PowerHandler handler;
};

namespace {

// Lock order: g_subscribersMutex is never held while a handler runs.
std::mutex g_subscribersMutex;
std::vector<std::shared_ptr<PowerSubscription::Slot>>& subscribers() {
    static auto* list = new std::vector<std::shared_ptr<PowerSubscription::Slot>>;
    return *list;
}

std::vector<std::shared_ptr<PowerSubscription::Slot>> snapshot() {
    std::lock_guard guard(g_subscribersMutex);
    return subscribers();
}

// Delivers to each subscriber; true when one of them answered true.
bool deliver(std::uint32_t event, std::uintptr_t data) {
    bool any = false;
    for (const auto& slot : snapshot()) {
        std::lock_guard call(slot->callMutex);
        if (slot->active && slot->handler(event, data)) any = true;
    }
    return any;
}

}  // namespace

PowerSubscription& PowerSubscription::operator=(PowerSubscription&& other) noexcept {
    if (this != &other) {
        reset();
        m_slot = std::move(other.m_slot);
    }
    return *this;
}

void PowerSubscription::reset() {
    if (!m_slot) return;
    auto slot = std::move(m_slot);
    {
        std::lock_guard guard(g_subscribersMutex);
        auto& list = subscribers();
        list.erase(std::remove(list.begin(), list.end(), slot), list.end());
    }
    std::lock_guard call(slot->callMutex);  // waits for a call running on another thread
    slot->active = false;
}

PowerSubscription subscribePower(PowerHandler handler) {
    PowerSubscription sub;
    if (!handler) return sub;
    sub.m_slot = std::make_shared<PowerSubscription::Slot>();
    sub.m_slot->handler = std::move(handler);
    {
        std::lock_guard guard(g_subscribersMutex);
        subscribers().push_back(sub.m_slot);
    }
    detail::startPowerBackend();
    return sub;
}

bool injectQuerySuspend() {
    const bool denied = deliver(PBT_APMQUERYSUSPEND, 0);
    if (denied) deliver(PBT_APMQUERYSUSPENDFAILED, 0);
    return denied;
}

void injectSuspend() { deliver(PBT_APMSUSPEND, 0); }

void injectResume() {
    deliver(PBT_APMRESUMEAUTOMATIC, 0);
    deliver(PBT_APMRESUMESUSPEND, 0);
}

void injectPowerEvent(std::uint32_t event, std::uintptr_t data) { deliver(event, data); }

}  // namespace zv::platform
