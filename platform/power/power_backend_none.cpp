// Builds without the login manager's bus library: events come only from the inject functions.
#include "power_backend.h"

namespace zv::platform::detail {

void startPowerBackend() {}

}  // namespace zv::platform::detail
