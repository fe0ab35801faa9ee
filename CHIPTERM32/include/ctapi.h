/* The CT-API 1.1 of the CT-API libraries (libchipterm32.so, libtermkit.so): their only exports,
 * the types an application binds them by at run time, and the results. One header for the
 * libraries, their applications, their tests and any code that forwards to another CT-API
 * library. */
#ifndef ZV_CTAPI_H
#define ZV_CTAPI_H

#if defined(__GNUC__)
#define CTAPI_EXPORT __attribute__((visibility("default")))
#else
#define CTAPI_EXPORT
#endif

/* Results of the three functions: one signed byte. A status word of the card or the reader is
 * no error: the result is CTAPI_OK and the status word ends the response. */
#define CTAPI_OK 0
#define CTAPI_ERR_INVALID (-1) /* terminal not open, answer buffer too small, RESET CT failed */
#define CTAPI_ERR_CT (-8)      /* terminal error */
#define CTAPI_ERR_TRANS (-10)  /* transmission error */
#define CTAPI_ERR_HTSI (-128)  /* host or internal error */

#ifdef __cplusplus
extern "C" {
#endif

/* The function types, for binding a CT-API library with dlsym. */
typedef char CT_init_t(unsigned short ctn, unsigned short pn);
typedef char CT_data_t(unsigned short ctn, unsigned char* dad, unsigned char* sad,
                       unsigned short lenc, unsigned char* command, unsigned short* lenr,
                       unsigned char* response);
typedef char CT_close_t(unsigned short ctn);

CTAPI_EXPORT char CT_init(unsigned short ctn, unsigned short pn);
CTAPI_EXPORT char CT_data(unsigned short ctn, unsigned char* dad, unsigned char* sad,
                          unsigned short lenc, unsigned char* command, unsigned short* lenr,
                          unsigned char* response);
CTAPI_EXPORT char CT_close(unsigned short ctn);

#ifdef __cplusplus
}
#endif

#endif
