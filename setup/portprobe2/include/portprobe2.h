/* The installer-script functions of libportprobe2.so: probing reader ports through a CT-API
 * library, the "Strong Encryption" notice, shutting down and a machine key ordinary users may
 * write. Arguments marked ignored are the installer's and may be anything. */
#ifndef ZV_PORTPROBE2_H
#define ZV_PORTPROBE2_H

#if defined(__GNUC__)
#define PORTPROBE2_EXPORT __attribute__((visibility("default")))
#else
#define PORTPROBE2_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* 0 both probe steps answered; -1 CT_init or the terminal reset failed (also: no CT-API library
 * bound yet); -5 the terminal answered but the card-slot reset failed. Only the low byte of port
 * counts. */
PORTPROBE2_EXPORT int tryPort(int port);
/* The first byte of portText is the port (0: search 1 to 4). file names the CT-API library,
 * loaded by the first call only: an absolute path or a plain file name ("chipterm32.dll" is
 * libchipterm32.so). -3 when it cannot be loaded or lacks a CT-API function, -2 when no port
 * answers. function counts a reader that answers only the terminal reset as found, funktion
 * does not. */
PORTPROBE2_EXPORT int function(void* ignored, const char* portText, const char* file);
PORTPROBE2_EXPORT int funktion(void* ignored, const char* portText, const char* file);
/* Shows the notice over owner, modally, when the calling thread runs the program's Qt
 * application; 0 when it was closed or could not be shown. */
PORTPROBE2_EXPORT int IEabout(void* owner, void* ignored1, void* ignored2);
/* 0 shutdown started; -1 no process token; -2 privilege not granted; -3 both requests failed. */
PORTPROBE2_EXPORT int sysshutdown(void* ignored1, void* ignored2, void* ignored3);
/* The registry status of creating HKLM\subKey (0 success); -1 when a step before it fails. */
PORTPROBE2_EXPORT int MyRegCreateKeyHKLMAllAccess(void* ignored, const char* subKey);

#ifdef __cplusplus
}
#endif

#endif
