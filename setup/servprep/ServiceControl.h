// Starting and stopping services for the installer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace servprep {

inline constexpr const char* kTokenService = "ZORVA Quick Token Service";
inline constexpr const char* kSmartCardService = "SCardSvr";

// The "Description" value of the service's key, empty when it cannot be read.
std::string ServiceDescription(const std::string& service);

// Automatic start (or disabled), keeping the description: 0, or -1 when the database cannot
// be locked or a change fails.
int SetServiceAutoStart(const std::string& service, const std::string& description,
                        bool disable = false);

// The wait between two status queries of a starting service.
std::uint32_t StartWaitMs(std::uint32_t waitHint);

// Starts the service and waits while it starts: 0 when it runs, else the error.
int StartAndWait(const std::string& service, const std::vector<std::string>& arguments);

// Non-zero when the stop request was accepted.
int Stop(const std::string& service);

}  // namespace servprep
