/* The service exports of libservprep.so. The start exports answer 0 when the service runs, else
 * a Windows error code; the stop exports answer non-zero when the stop request was accepted. */
#ifndef ZV_SERVPREP_H
#define ZV_SERVPREP_H

#if defined(__GNUC__)
#define SERVPREP_EXPORT __attribute__((visibility("default")))
#else
#define SERVPREP_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

SERVPREP_EXPORT int StartZQTService(void);
SERVPREP_EXPORT int StartSCardSvrService(void);
SERVPREP_EXPORT int StartNTService(const char* serviceName);
SERVPREP_EXPORT int StartNTServiceWithArgs(const char* serviceName, int argc, const char** argv);
SERVPREP_EXPORT int StopZQTService(void);
SERVPREP_EXPORT int StopSCardSvrService(void);
SERVPREP_EXPORT int StopService(const char* serviceName);

#ifdef __cplusplus
}
#endif

#endif
