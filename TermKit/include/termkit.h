/* The utilities of libtermkit.so: the 26 TmKit_ functions next to the CT-API of ctapi.h, for
 * programs that set readers up (the diagnosis program, the control-panel applet), which bind
 * them by name at run time. The types below are for that binding; the prototypes for code that
 * links the library. Texts are NUL-terminated single-byte strings, sizes in bytes; a "port
 * index" is a port number of CT_init, stored as the setting Port<n>. */
#ifndef ZV_TERMKIT_H
#define ZV_TERMKIT_H

#include <stdint.h>

#include "ctapi.h"

#if defined(__GNUC__)
#define TMKIT_EXPORT __attribute__((visibility("default")))
#else
#define TMKIT_EXPORT
#endif

/* Results of the TmKit_ functions. */
#define TMKIT_OK 0
#define TMKIT_NOT_FOUND (-1)        /* the field or list entry does not exist */
#define TMKIT_CANCELLED (-2)        /* cancelled by the user */
#define TMKIT_UNSUPPORTED (-3)      /* unknown parameter or request, a setting not read/written */
#define TMKIT_BUFFER_TOO_SMALL (-4) /* what fits is delivered */
#define TMKIT_NOT_OPENED (-6)       /* CT_init failed */
#define TMKIT_NO_ANSWER (-9)        /* the reader did not answer with 90 00 */

/* Port classes: 0 COM, 1 USB converter, 2 PC/SC, 3 NONE; 4 all three readers' classes. */
#define TMKIT_CLASS_ALL 4

/* Flags of TmKit_EnumerateReaderEx. */
#define TMKIT_SCAN_PROGRESS 0x1 /* a progress window */
#define TMKIT_SCAN_DEVICE 0x2   /* ... showing each port's device */
#define TMKIT_SCAN_CANCEL 0x4   /* ... with its cancel button */
#define TMKIT_SCAN_LOG 0x8      /* a scan log ("TermKit.log" by default) */

/* Flags of TmKit_ConfigPortIndex: the low 16 bits say what the dialog starts from. */
#define TMKIT_CONFIG_EMPTY 1             /* the empty port name ";;;;" */
#define TMKIT_CONFIG_DELETE 2            /* no port name */
#define TMKIT_CONFIG_FROM_CALLER 0x20000 /* the caller's port name */
#define TMKIT_CONFIG_KEEP 0x40000        /* with FROM_CALLER: the edited name stays stored */
#define TMKIT_CONFIG_TO_CALLER 0x80000   /* the stored port name back into the caller's buffer */

#ifdef __cplusplus
extern "C" {
#endif

typedef int TmKit_CTLoad_t(const char* path, int flags);
typedef int TmKit_CTUnload_t(void);
typedef int TmKit_ConfigPortIndex_t(void* parent, int portIndex, int flags, char* portName,
                                    int size);
typedef int TmKit_ConfigureReaderOnPort_t(int portIndex, void* parent, void* ignored);
typedef int TmKit_DeletePortIndex_t(int portIndex);
typedef int TmKit_DetectProtocollType_t(void* ignored1, void* ignored2, void* ignored3);
typedef int TmKit_EnumRdrStatic_t(int portClass, int flags, void* ignored);
typedef int TmKit_EnumeratePorts_t(int portClass, const char* stem, char* buffer, int size,
                                   void* ignored, int append, int flags);
typedef int TmKit_EnumerateReader_t(int portClass, char* buffer, int size, int* sizeInOut,
                                    int flags);
typedef int TmKit_EnumerateReaderEx_t(int portClass, char* buffer, int size, int* sizeInOut,
                                      void* parent, const char* title, int flags);
typedef int TmKit_ExamineReaderOnPort_t(int portIndex, char* name, int nameSize, char* version,
                                        int versionSize, int* type);
typedef int TmKit_ExamineReaderOnPortEx_t(int portIndex, char* name, int nameSize, char* version,
                                          int versionSize, int* type, char* info, int infoSize);
typedef int TmKit_GetAsStringFromPortName_t(int field, const char* portName, char* buffer,
                                            int size);
typedef const char* TmKit_GetBasicPortName_t(int portClass);
typedef int TmKit_GetDllParam_t(void* ignored1, void* ignored2, void* ignored3);
typedef int TmKit_GetFromEnumRdrStatic_t(int entry, char* buffer, int size);
typedef int TmKit_GetPnPString_t(int flags, const char* device, char* buffer, int size,
                                 int* length);
typedef int TmKit_RegistryGetDWParam_t(int id, int portIndex, uint32_t* value);
typedef int TmKit_RegistryGetStrParam_t(int id, int portIndex, char* buffer, int size);
typedef int TmKit_RegistrySetDWParam_t(int id, int portIndex, uint32_t value);
typedef int TmKit_RegistrySetStrParam_t(int id, int portIndex, const char* text);
typedef int TmKit_SetAsStringToPortName_t(int field, const char* text, char* portName, int size);
typedef int TmKit_SetDllParam_t(const char* name, const char* value);

TMKIT_EXPORT TmKit_CTLoad_t TmKit_CTLoad;
TMKIT_EXPORT TmKit_CTUnload_t TmKit_CTUnload;
TMKIT_EXPORT TmKit_ConfigPortIndex_t TmKit_ConfigPortIndex;
TMKIT_EXPORT TmKit_ConfigureReaderOnPort_t TmKit_ConfigureReaderOnPort;
TMKIT_EXPORT TmKit_DeletePortIndex_t TmKit_DeletePortIndex;
TMKIT_EXPORT TmKit_DetectProtocollType_t TmKit_DetectProtocollType;
TMKIT_EXPORT TmKit_EnumRdrStatic_t TmKit_EnumRdrStatic;
TMKIT_EXPORT TmKit_EnumeratePorts_t TmKit_EnumeratePorts;
TMKIT_EXPORT TmKit_EnumerateReader_t TmKit_EnumerateReader;
TMKIT_EXPORT TmKit_EnumerateReaderEx_t TmKit_EnumerateReaderEx;
TMKIT_EXPORT TmKit_ExamineReaderOnPort_t TmKit_ExamineReaderOnPort;
TMKIT_EXPORT TmKit_ExamineReaderOnPortEx_t TmKit_ExamineReaderOnPortEx;
TMKIT_EXPORT TmKit_GetAsStringFromPortName_t TmKit_GetAsStringFromPortName;
TMKIT_EXPORT TmKit_GetBasicPortName_t TmKit_GetBasicPortName;
TMKIT_EXPORT TmKit_GetDllParam_t TmKit_GetDllParam;
TMKIT_EXPORT TmKit_GetDllParam_t TmKit_GetDllParamName; /* the same function */
TMKIT_EXPORT TmKit_GetFromEnumRdrStatic_t TmKit_GetFromEnumRdrStatic;
TMKIT_EXPORT TmKit_GetPnPString_t TmKit_GetPnPString;
TMKIT_EXPORT TmKit_GetAsStringFromPortName_t TmKit_GetStrFromPortName; /* the same function */
TMKIT_EXPORT TmKit_RegistryGetDWParam_t TmKit_RegistryGetDWParam;
TMKIT_EXPORT TmKit_RegistryGetStrParam_t TmKit_RegistryGetStrParam;
TMKIT_EXPORT TmKit_RegistrySetDWParam_t TmKit_RegistrySetDWParam;
TMKIT_EXPORT TmKit_RegistrySetStrParam_t TmKit_RegistrySetStrParam;
TMKIT_EXPORT TmKit_SetAsStringToPortName_t TmKit_SetAsStringToPortName;
TMKIT_EXPORT TmKit_SetDllParam_t TmKit_SetDllParam;
TMKIT_EXPORT TmKit_SetAsStringToPortName_t TmKit_SetStrToPortName; /* the same function */

#ifdef __cplusplus
}
#endif

#endif
