// The source of real power events, started with the first subscription.
#pragma once

namespace zv::platform::detail {

// Starts listening once per process; does nothing where no login manager is reachable.
void startPowerBackend();

}  // namespace zv::platform::detail
