// Driver packages in the driver store (DIFxAPI), on our driver store (platform/driverstore).
//
// A package is an INF file and the files its [SourceDisksFiles] sections name, all in the INF's
// folder. Pre-installing copies them into the store; the package is in the store while the
// store holds an INF of the same name with the same text. A file name with a folder part is
// refused, so no package writes outside the store. Installing pre-installs: the driver host
// installs the package's drivers on matching devices from the store when they arrive.
// Uninstalling removes the INF and the files no other INF of the store names.
#pragma once

#include <cstdint>
#include <string>

namespace zv::platform {

inline constexpr std::uint32_t DRIVER_PACKAGE_REPAIR = 0x1;
inline constexpr std::uint32_t DRIVER_PACKAGE_SILENT = 0x2;
inline constexpr std::uint32_t DRIVER_PACKAGE_FORCE = 0x4;
inline constexpr std::uint32_t DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT = 0x8;
inline constexpr std::uint32_t DRIVER_PACKAGE_LEGACY_MODE = 0x10;
inline constexpr std::uint32_t DRIVER_PACKAGE_DELETE_FILES = 0x20;

inline constexpr std::uint32_t ERROR_DRIVER_PACKAGE_NOT_IN_STORE = 0xE0000302;

enum DifxLog { DIFXAPI_SUCCESS = 0, DIFXAPI_INFO = 1, DIFXAPI_WARNING = 2, DIFXAPI_ERROR = 3 };
using DifxLogCallback = void (*)(int event, std::uint32_t error, const char* text, void* context);

// Null stops the messages.
void SetDifxLogCallbackA(DifxLogCallback callback, void* context);

std::uint32_t DriverPackagePreinstallA(const char* infPath, std::uint32_t flags);
std::uint32_t DriverPackageInstallA(const char* infPath, std::uint32_t flags, const void* installer,
                                    int* needReboot);
std::uint32_t DriverPackageUninstallA(const char* infPath, std::uint32_t flags,
                                      const void* installer, int* needReboot);
// The package's INF in the store. With a buffer too small (or none), ERROR_INSUFFICIENT_BUFFER
// and *size the size needed, with the NUL.
std::uint32_t DriverPackageGetPathA(const char* infPath, char* storePath, std::uint32_t* size);

}  // namespace zv::platform
