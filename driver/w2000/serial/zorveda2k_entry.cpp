// The module's entry: the driver host calls DriverEntry of zorveda2k.so. An event viewer takes
// the texts of the driver's log entries from its message table.
#include "zorveda2k.h"

DRIVER_EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    return zvdrv::Zorveda2kDriverEntry(driver, registryPath);
}

// The text of a log entry's code in a language (only 0x409 is held); null for none.
DRIVER_EXPORT const char* ZvMessageText(ULONG id, USHORT language) {
    return language == 0x409 ? zvdrv::SerialReaderMessageText(id) : nullptr;
}
