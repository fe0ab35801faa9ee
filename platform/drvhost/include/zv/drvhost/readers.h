// The smart-card readers a driver host serves, as pcscd's reader.conf names them: the entry's
// FRIENDLYNAME is "<vendor name> <IFD type> <unit number>" (the reader's own attributes, as
// Windows names its readers), its DEVICENAME "<host socket>:<interface link>" for the bridge.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zv::drvhost {

inline constexpr const char* kSmartcardReaderClass = "{50DD5230-BA8A-11D1-BF5D-0000F805F530}";

struct HostReader {
    std::string link;
    std::string friendlyName;  // empty when the reader could not be asked
    std::int32_t status = 0;   // of the open or the first failed attribute request
};

// Asks each reader of the host for its name; a reader that is in use (one open at a time) or
// does not answer within the time-out comes back with its status.
std::vector<HostReader> hostReaders(const std::string& socketPath,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

// One reader.conf entry for the bridge at libPath.
std::string readerConfEntry(const HostReader& reader, const std::string& socketPath,
                            const std::string& libPath);

}  // namespace zv::drvhost
