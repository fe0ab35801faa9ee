// The one process logger, made and ended by the zvCLogInit counters.
#pragma once

namespace zvcrypt {
class zvLogger;
zvLogger* processLogger();
void setProcessLogger(zvLogger* logger);
}  // namespace zvcrypt
