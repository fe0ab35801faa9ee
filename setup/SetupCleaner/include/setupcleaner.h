/* The uninstall hook of libsetupcleaner.so: removes the package's readers from the banking
 * software's INI files. */
#ifndef ZV_SETUPCLEANER_H
#define ZV_SETUPCLEANER_H

#if defined(__GNUC__)
#define SETUPCLEANER_EXPORT __attribute__((visibility("default")))
#else
#define SETUPCLEANER_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

SETUPCLEANER_EXPORT int UninstInitialize(void);   /* 0, or -1 when the clean-up failed */
SETUPCLEANER_EXPORT int UninstHBCIini(void);      /* 0 */
SETUPCLEANER_EXPORT int UninstUnInitialize(void); /* 0 */

#ifdef __cplusplus
}
#endif

#endif
