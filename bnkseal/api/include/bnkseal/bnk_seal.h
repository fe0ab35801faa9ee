/* The signature API of libbnksealapi.so: sessions with the banking signature card in a reader
 * of the maker, through PC/SC, with PINs typed on the reader's keypad.
 *
 * A client opens a reader (a terminal handle), starts the card's signature application on it
 * (a card handle), calls card operations on the card handle, ends the application and closes
 * the reader:
 *
 *   bnk_seal_open -> bnk_seal_init_signature_application -> bnk_seal_digital_signature,
 *   bnk_seal_hash, ... -> bnk_seal_fini_signature_application -> bnk_seal_close
 *
 * Every function returns a result code (BNK_SEAL_OK or one of the codes below) and fills the
 * caller's error buffer scec, which must have room for BNK_SEAL_SCEC_SIZE bytes, and its length
 * word *length_scec with the number of error bytes (0 on success). Fixed refusals:
 *   3 / 00 06  no session has the card handle
 *   1 / 01     the session's reader is not open
 *   3 / 00 01  an output buffer is too small (its length word receives the needed length)
 *   3 / 00 02  an input length that is not allowed, or a null pointer
 *   3 / 00 03  a lock not obtained in time, or an algorithm the card does not know
 *   1 / 02     the reader is held by another process
 * A card's refusal comes as code 4 with 00 01 <step> 00 <SW1> <SW2>, or code 5 with the
 * command's header and status word.
 *
 * Input byte strings are a length and a pointer (the pointer may be null for length 0). A
 * variable-length output is a length word (in: the buffer's capacity; out: the value's length,
 * or the needed length) and a buffer. Functions may be called from any thread. */
#ifndef BNKSEAL_BNK_SEAL_H
#define BNKSEAL_BNK_SEAL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BNK_SEAL_EXPORT __attribute__((visibility("default")))

enum {
    BNK_SEAL_OK = 0,
    BNK_SEAL_SCEC_SIZE = 6,
    BNK_SEAL_READER_NAME_SIZE = 80,
    BNK_SEAL_VERSION_SIZE = 20,
    BNK_SEAL_VENDOR_SIZE = 80,
    BNK_SEAL_EF_ID_SIZE = 24,
    BNK_SEAL_EF_GDO_SIZE = 12,
    BNK_SEAL_COUNTER_SIZE = 8
};

/* Opens a reader: reader_name (80 bytes) holds a zero-terminated name on entry, empty for the
 * reader of the configuration or any reader of the maker, and the session's reader name on
 * return. api_version (20), reader_version (20) and vendor (80) receive texts; a text that fills
 * its field has no terminating zero. Each open must be matched by one bnk_seal_close. */
BNK_SEAL_EXPORT int bnk_seal_open(int* ct_handle, char* reader_name, char* api_version,
                                  char* reader_version, char* vendor, uint32_t* length_scec,
                                  unsigned char* scec);

BNK_SEAL_EXPORT int bnk_seal_close(int ct_handle, uint32_t* length_scec, unsigned char* scec);

/* Starts the card's signature application: the card handle, EF_ID (24 bytes) and EF_GDO (12
 * bytes, zero-filled), the key flag (1: the card has a key-encipherment key of its own). */
BNK_SEAL_EXPORT int bnk_seal_init_signature_application(int ct_handle, int* card_handle,
                                                        unsigned char* ef_id, unsigned char* ef_gdo,
                                                        unsigned char* key_flag,
                                                        uint32_t* length_scec, unsigned char* scec);

BNK_SEAL_EXPORT int bnk_seal_fini_signature_application(int card_handle, uint32_t* length_scec,
                                                        unsigned char* scec);

/* The information text, lines "KEY=value" ended by CR LF, zero-terminated; *length_info is the
 * capacity on entry and the text length plus one on return. */
BNK_SEAL_EXPORT int bnk_seal_get_info(int ct_handle, uint32_t* length_info, char* info,
                                      uint32_t* length_scec, unsigned char* scec);

/* Has the card sign a hash value (0, 20, 32, 48 or 64 bytes; 0 signs the card's own last hash)
 * with the algorithm of the OID text (not zero-terminated): "1.2.840.113549.1.1.5", ".11",
 * ".12", ".13", "1.2.840.113549.1.1.10-SHA-256", "-SHA-384", "-SHA-512" or "1.3.36.3.4.3.2.2".
 * The signature buffer must hold the signature key's modulus. */
BNK_SEAL_EXPORT int bnk_seal_digital_signature(int card_handle, int length_oid,
                                               const unsigned char* oid, int length_hashvalue,
                                               const unsigned char* hashvalue,
                                               uint32_t* length_signature, unsigned char* signature,
                                               uint32_t* length_scec, unsigned char* scec);

/* Has the card hash data with the algorithm of the OID text ("1.3.14.3.2.26",
 * "2.16.840.1.101.3.4.2.1", ".2", ".3", "1.3.36.3.2.1"), going on from an intermediate hash
 * value (0, 20, 32, 48 or 64 bytes) and its 8-byte counter. */
BNK_SEAL_EXPORT int bnk_seal_hash(int card_handle, int length_oid, const unsigned char* oid,
                                  int length_data, const unsigned char* data,
                                  int length_intermediate_hash,
                                  const unsigned char* intermediate_hash,
                                  const unsigned char* counter, uint32_t* length_hashvalue,
                                  unsigned char* hashvalue, uint32_t* length_scec,
                                  unsigned char* scec);

#ifdef __cplusplus
}
#endif

#endif
