/* The GeldKarte host interface of libpursecard.so: read the GeldKarte data of a card and carry
 * out debits through the card terminal of the CT-API (terminal number 1).
 *
 * Results: GK_API_OK, GK_API_TERMINAL_FAILED (the terminal failed, refused the command with an
 * error status word, or the library could not set up its transaction log) or GK_API_MALFORMED
 * (a malformed reply, a requested interface version other than "1.0.0", or a call the library
 * refused before sending: a null pointer, more than GK_API_MAX_DATA data bytes).
 *
 * Output records belong to the library. The pointers they hold into the terminal's reply stay
 * valid until the next call of any function of this header. Calls from several threads are
 * serialised. Every function is also exported with a leading underscore (_gk_api_init, ...). */
#ifndef PURSECARD_GK_API_H
#define PURSECARD_GK_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define GK_API_EXPORT __attribute__((visibility("default")))

enum {
    GK_API_OK = 0,
    GK_API_TERMINAL_FAILED = 1,
    GK_API_MALFORMED = 3,
};

/* The interface version callers request and the library reports. */
#define GK_API_VERSION "1.0.0"
/* Most data bytes one command carries. */
#define GK_API_MAX_DATA 291
/* Length of a terminal error code. */
#define GK_API_ERROR_CODE_LENGTH 6

typedef struct gk_api_data {
    uint32_t length;
    const unsigned char* data;
} gk_api_data;

/* Of a transaction function: the value of reply tag 61 and the error code of tag 60. */
typedef struct gk_api_result {
    uint32_t data_length;
    const unsigned char* data;
    uint32_t error_length; /* 6 or 0 */
    const unsigned char* error;
} gk_api_result;

/* Of gk_api_error: the error code of reply tag 60. */
typedef struct gk_api_error_result {
    uint32_t length; /* 6 or 0 */
    const unsigned char* error;
} gk_api_error_result;

typedef struct gk_api_info {
    char version[10];
    char manufacturer[80];
} gk_api_info;

/* Opens the terminal (port 2, else port 1) and resets it. *info is set in any case. */
GK_API_EXPORT int gk_api_init(const char* version, gk_api_info** info);
GK_API_EXPORT int gk_api_close(void);

GK_API_EXPORT int gk_api_read_card_data(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_read_card_data_schnell(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_abbuchen_einleiten(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_abbuchen_einleiten_schnell(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_abbuchen(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_abbuchen_ie(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_abbuchen_ie_schnell(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_abbuchen_iw(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_abbuchen_iw_schnell(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_fini(const gk_api_data* in, gk_api_result** out);
GK_API_EXPORT int gk_api_fini_i(const gk_api_data* in, gk_api_result** out);

/* Reports a 6-byte error code to the terminal. */
GK_API_EXPORT int gk_api_error(const unsigned char* error_code, gk_api_error_result** out);

#ifdef __cplusplus
}
#endif

#endif
