/* The export of libdevprep.so, the device co-installer of the reader driver package: the device
 * installer calls it with each install function code, once before and, when asked for, once
 * after its own processing. The result is a Windows error code (0: NO_ERROR). */
#ifndef ZV_DEVPREP_H
#define ZV_DEVPREP_H

#include <stdint.h>

#if defined(__GNUC__)
#define DEVPREP_EXPORT __attribute__((visibility("default")))
#else
#define DEVPREP_EXPORT
#endif

#ifdef __cplusplus
namespace zv::platform {
struct DeviceInfoSet;
struct SP_DEVINFO_DATA;
struct COINSTALLER_CONTEXT_DATA;
}  // namespace zv::platform
extern "C" {
DEVPREP_EXPORT uint32_t CoinstallerProc(uint32_t installFunction,
                                        zv::platform::DeviceInfoSet* deviceInfoSet,
                                        zv::platform::SP_DEVINFO_DATA* deviceInfoData,
                                        zv::platform::COINSTALLER_CONTEXT_DATA* context);
}
#endif

#endif
