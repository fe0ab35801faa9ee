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

#include <stddef.h>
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

/* ---- The other card operations ---------------------------------------------------------------
 * Each takes the card handle first (but for the four without one at the end) and ends with
 * length_scec and scec. */

/* One card command of a list: length bytes at command. */
typedef struct BnkSealCommand {
    uint32_t length;
    const unsigned char* command;
} BnkSealCommand;

/* One response of a list: length bytes in data (a response over 256 bytes has only its length
 * set, and ends the list with 3 / 00 01). */
typedef struct BnkSealResponse {
    uint32_t length;
    unsigned char data[256];
} BnkSealResponse;

#ifdef __cplusplus
#define BNK_SEAL_STATIC_ASSERT(condition, text) static_assert(condition, text)
#else
#define BNK_SEAL_STATIC_ASSERT(condition, text) _Static_assert(condition, text)
#endif
BNK_SEAL_STATIC_ASSERT(sizeof(BnkSealCommand) == 2 * sizeof(void*), "BnkSealCommand layout");
BNK_SEAL_STATIC_ASSERT(offsetof(BnkSealCommand, command) == sizeof(void*), "BnkSealCommand layout");
BNK_SEAL_STATIC_ASSERT(sizeof(BnkSealResponse) == 260, "BnkSealResponse layout");
BNK_SEAL_STATIC_ASSERT(offsetof(BnkSealResponse, data) == 4, "BnkSealResponse layout");

/* Authentication and decryption. The signature of an authentication must have room for the
 * authentication key's modulus; the cryptogram is exactly the key-encipherment key's length
 * and at most 254 bytes. */
BNK_SEAL_EXPORT int bnk_seal_cs_authentication(int card_handle, int length_data,
                                               const unsigned char* data,
                                               uint32_t* length_signature, unsigned char* signature,
                                               uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_cs_authentication_selPad(int card_handle, int padding, int length_data,
                                                      const unsigned char* data,
                                                      uint32_t* length_signature,
                                                      unsigned char* signature,
                                                      uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_decrypt(int card_handle, uint32_t length_cryptogram,
                                     const unsigned char* cryptogram, uint32_t* length_plaintext,
                                     unsigned char* plaintext, uint32_t* length_scec,
                                     unsigned char* scec);
/* challenge, rnd: 8 bytes. */
BNK_SEAL_EXPORT int bnk_seal_get_challenge(int card_handle, unsigned char* challenge,
                                           uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_mutual_aut_init(int card_handle, unsigned char* rnd,
                                             uint32_t* length_scec, unsigned char* scec);
/* aut_token receives length_data bytes. */
BNK_SEAL_EXPORT int bnk_seal_mutual_aut(int card_handle, int length_data, const unsigned char* data,
                                        unsigned char* aut_token, uint32_t* length_scec,
                                        unsigned char* scec);
/* key_reference: 12 bytes; rnd_ifd, rnd_ifd_aut: 8 bytes. */
BNK_SEAL_EXPORT int bnk_seal_icc_aut(int card_handle, int length_certificate,
                                     const unsigned char* certificate,
                                     const unsigned char* key_reference,
                                     const unsigned char* rnd_ifd, unsigned char* rnd_ifd_aut,
                                     uint32_t* length_icc_aut_token, unsigned char* icc_aut_token,
                                     uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_icc_ifd_init(int card_handle, uint32_t* length_certificate,
                                          unsigned char* certificate, uint32_t* length_scec,
                                          unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_ifd_aut(int card_handle, int length_token, const unsigned char* token,
                                     uint32_t* length_scec, unsigned char* scec);

/* Public keys, key usage counters and key information. */
BNK_SEAL_EXPORT int bnk_seal_read_public_key(int card_handle, int key_type,
                                             uint32_t* length_public_key, unsigned char* public_key,
                                             uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_read_key_usage_counter(int card_handle, int key_type,
                                                    uint32_t* key_usage_counter,
                                                    uint32_t* length_scec, unsigned char* scec);
/* key_info is zeroed up to *length_key_info first, whatever the call answers. */
BNK_SEAL_EXPORT int bnk_seal_get_key_info(int card_handle, int p1, int p2,
                                          uint32_t* length_key_info, unsigned char* key_info,
                                          uint32_t* length_scec, unsigned char* scec);

/* Card state operations and user time-out. */
BNK_SEAL_EXPORT int bnk_seal_alive(int card_handle, uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_get_InitInfo(int card_handle, uint32_t* length_init_info,
                                          unsigned char* init_info, uint32_t* length_scec,
                                          unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_reset_signature_card(int card_handle, uint32_t* length_scec,
                                                  unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_get_prot_data(int card_handle, uint32_t* length_prot_data,
                                           unsigned char* prot_data, uint32_t* length_scec,
                                           unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_card_account_connected(int card_handle,
                                                    unsigned char* account_connected,
                                                    uint32_t* length_scec, unsigned char* scec);
/* Whether the reader of the terminal handle holds a card. */
BNK_SEAL_EXPORT int bnk_seal_card_available(int ct_handle, uint32_t* length_scec,
                                            unsigned char* scec);
/* The first argument is not used. */
BNK_SEAL_EXPORT int bnk_seal_set_user_timeout(int unused, int timeout, uint32_t* length_scec,
                                              unsigned char* scec);

/* Key-agreement keys and secure messaging: a list of card commands already protected by the
 * caller (class 0C or 08: a SELECT FILE first, then reads or updates); the reads give one
 * response per command after the first, so responses must have room for count - 1 elements. */
BNK_SEAL_EXPORT int bnk_seal_write_public_key_ka(int card_handle, uint32_t count,
                                                 const BnkSealCommand* commands,
                                                 uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_read_public_key_ka(int card_handle, uint32_t count,
                                                const BnkSealCommand* commands,
                                                BnkSealResponse* responses, uint32_t* length_scec,
                                                unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_write_secure_messaging(int card_handle, uint32_t count,
                                                    const BnkSealCommand* commands,
                                                    uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_read_secure_messaging(int card_handle, uint32_t count,
                                                   const BnkSealCommand* commands,
                                                   BnkSealResponse* responses,
                                                   uint32_t* length_scec, unsigned char* scec);

/* Passwords and PINs, typed on the reader's keypad. */
BNK_SEAL_EXPORT int bnk_seal_change_CSA_password(int card_handle, uint32_t* length_scec,
                                                 unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_change_alphanum_CSA_password(int card_handle, uint32_t* length_scec,
                                                          unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_change_signature_PIN(int card_handle, uint32_t* length_scec,
                                                  unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_verify_CSA_password(int card_handle, uint32_t* length_scec,
                                                 unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_reset_signature_PIN(int card_handle, uint32_t* length_scec,
                                                 unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_reset_CSA_password(int card_handle, int length_first_command,
                                                const unsigned char* first_command,
                                                int length_second_command,
                                                const unsigned char* second_command,
                                                uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_reset_PINorPWD_RC(int card_handle, int pin_or_pwd, int new_pin_or_pwd,
                                               int number_rc, uint32_t* length_scec,
                                               unsigned char* scec);
/* random: 8 bytes. */
BNK_SEAL_EXPORT int bnk_seal_reset_CSA_init(int card_handle, unsigned char* random,
                                            uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_get_fbz_signature_pin(int card_handle, unsigned char* fbz,
                                                   uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_get_fbz_csa_password(int card_handle, unsigned char* fbz,
                                                  uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_get_PIN_change_state(int card_handle, int p2,
                                                  unsigned char* pin_change_state,
                                                  uint32_t* length_scec, unsigned char* scec);

/* Display message (8 bytes; blanks from the first zero byte on, the caller's buffer left as
 * it is) and notepad (records 1 to 254). */
BNK_SEAL_EXPORT int bnk_seal_change_display_message(int card_handle,
                                                    const unsigned char* display_message,
                                                    uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_read_display_message(int card_handle, unsigned char* display_message,
                                                  uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_write_notepad(int card_handle, int record_number, int length_record,
                                           const unsigned char* record, uint32_t* length_scec,
                                           unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_read_notepad(int card_handle, int record_number,
                                          uint32_t* length_record, unsigned char* record,
                                          uint32_t* length_scec, unsigned char* scec);

/* Certificates: a load in parts (card commands), a reference, and their reads. */
BNK_SEAL_EXPORT int bnk_seal_load_certificate(int card_handle, int certificate_type, uint32_t count,
                                              const BnkSealCommand* parts, uint32_t* length_scec,
                                              unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_load_certificate_reference(int card_handle, int certificate_type,
                                                        int length_reference,
                                                        const unsigned char* reference,
                                                        uint32_t* length_scec, unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_read_certificate(int card_handle, int certificate_type,
                                              uint32_t* length_certificate,
                                              unsigned char* certificate, uint32_t* length_scec,
                                              unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_read_certificate_reference(int card_handle, int certificate_type,
                                                        uint32_t* length_reference,
                                                        unsigned char* reference,
                                                        uint32_t* length_scec, unsigned char* scec);

/* Reader events: a wait (time-out in milliseconds, event_state in/out) and the cancel of every
 * pending wait of the process, from another thread. */
BNK_SEAL_EXPORT int bnk_seal_wait_reader_event(const char* reader_name, int timeout,
                                               uint32_t* event_state, uint32_t* length_scec,
                                               unsigned char* scec);
BNK_SEAL_EXPORT int bnk_seal_cancel_wait_reader_event(const char* reader_name,
                                                      uint32_t* length_scec, unsigned char* scec);

#ifdef __cplusplus
}
#endif

#endif
