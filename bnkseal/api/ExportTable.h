// The table of the bnk_seal_* exports that follow the export frame with one session operation
// each. A row names the export, how it finds its session, the form of its exit line, the
// session operation it calls, and its arguments in the caller's order, each as (KIND, name...):
//
//   X(name, lookup, exit form, session operation, (KIND, name), ...)
//
// The kinds (ExportAdapters.h) make the C parameters of an argument, its checks before and
// after the call and its copy-out; length_scec and scec follow the arguments in every export.
// TableExports.cpp makes the C functions from the rows, the library's version script names
// exactly the rows' exports besides the seven of the signing road (CMakeLists.txt reads this
// file), and the tests walk the same rows.
//
// The session operation is a member of C_BnkSeal taking the session values of the arguments in
// order (a static one for the rows without a card handle), or NOT_BUILT: that row's export
// answers 3 / 03 01 and calls no session until its family is built. A family adds its rows'
// operations; nothing else of the table changes.
#pragma once

// clang-format off
#define ZV_BNKSEAL_EXPORT_TABLE(X)                                                                 \
    /* ---- Authentication and decryption ---- */                                                  \
    X(bnk_seal_cs_authentication, CardHandle, Success, &C_BnkSeal::cs_authentication,              \
      (HANDLE, card_handle), (PADDING_05), (BYTES, data), (AUT_SIGNATURE, signature))              \
    X(bnk_seal_cs_authentication_selPad, CardHandleSuccessForm, Success, &C_BnkSeal::cs_authentication_selPad, \
      (HANDLE, card_handle), (PADDING, padding), (BYTES, data), (AUT_SIGNATURE, signature))        \
    X(bnk_seal_decrypt, CardHandle, Success, &C_BnkSeal::decrypt,                                  \
      (HANDLE, card_handle), (CRYPTOGRAM, cryptogram), (VAR_OUT, plaintext))                       \
    X(bnk_seal_get_challenge, CardHandle, Success, &C_BnkSeal::get_challenge,                      \
      (HANDLE, card_handle), (RANDOM_OUT, challenge))                                              \
    X(bnk_seal_mutual_aut_init, CardHandle, Success, &C_BnkSeal::mutual_aut_init,                  \
      (HANDLE, card_handle), (RANDOM_OUT, rnd))                                                    \
    X(bnk_seal_mutual_aut, CardHandle, Success, &C_BnkSeal::mutual_aut,                            \
      (HANDLE, card_handle), (BYTES, data), (TOKEN_OUT, aut_token, length_data))                   \
    X(bnk_seal_icc_aut, CardHandle, Refusal, &C_BnkSeal::icc_aut,                                  \
      (HANDLE, card_handle), (BYTES, certificate), (FIXED_IN, key_reference, 12),                  \
      (FIXED_IN, rnd_ifd, 8), (RANDOM_INOUT, rnd_ifd_aut),                                         \
      (VAR_INOUT, icc_aut_token, "length_icc_aut_token must be = %d"))                             \
    X(bnk_seal_icc_ifd_init, CardHandle, Refusal, &C_BnkSeal::icc_ifd_init,                        \
      (HANDLE, card_handle), (VAR_OUT_SEPARATED, certificate,                                      \
                              "length_certificate must be at least= %d"))                          \
    X(bnk_seal_ifd_aut, CardHandle, Refusal, &C_BnkSeal::ifd_aut,                                  \
      (HANDLE, card_handle), (BYTES, token))                                                       \
    /* ---- Public keys, key usage counters and key information ---- */                            \
    X(bnk_seal_read_public_key, CardHandle, Refusal, &C_BnkSeal::read_public_key,                  \
      (HANDLE, card_handle), (INT, key_type), (VAR_OUT, public_key))                               \
    X(bnk_seal_read_key_usage_counter, CardHandle, Refusal, &C_BnkSeal::read_key_usage_counter,    \
      (HANDLE, card_handle), (INT, key_type), (U32_OUT, key_usage_counter))                        \
    X(bnk_seal_get_key_info, CardHandle, Success, &C_BnkSeal::get_key_info,                        \
      (HANDLE, card_handle), (INT, p1), (INT, p2), (KEY_INFO_OUT, key_info))                       \
    /* ---- Card state operations and user time-out ---- */                                        \
    X(bnk_seal_alive, CardHandle, Success, &C_BnkSeal::alive,                                      \
      (HANDLE, card_handle))                                                                       \
    X(bnk_seal_get_InitInfo, CardHandle, Success, &C_BnkSeal::getInitInfo,                         \
      (HANDLE, card_handle), (VAR_OUT, init_info, "length_init_info must be at least = %d"))       \
    X(bnk_seal_reset_signature_card, CardHandle, Success, &C_BnkSeal::reset_signature_card,        \
      (HANDLE, card_handle))                                                                       \
    X(bnk_seal_get_prot_data, CardHandle, Success, &C_BnkSeal::get_prot_data,                      \
      (HANDLE, card_handle), (VAR_OUT, prot_data))                                                 \
    X(bnk_seal_card_account_connected, CardHandle, Success, &C_BnkSeal::card_account_connected,    \
      (HANDLE, card_handle), (BYTE_OUT, account_connected))                                        \
    X(bnk_seal_card_available, None, Success, &C_BnkSeal::card_available,                          \
      (CT_HANDLE, ct_handle))                                                                      \
    X(bnk_seal_set_user_timeout, None, Success, &C_BnkSeal::set_user_timeout,                      \
      (UNUSED, unused), (INT, timeout))                                                            \
    /* ---- Key-agreement keys and secure messaging ---- */                                        \
    X(bnk_seal_write_public_key_ka, CardHandle, Success, &C_BnkSeal::write_public_key_ka,          \
      (HANDLE, card_handle), (COMMANDS, commands))                                                 \
    X(bnk_seal_read_public_key_ka, CardHandle, Refusal, &C_BnkSeal::read_public_key_ka,            \
      (HANDLE, card_handle), (COMMANDS, commands), (RESPONSES, responses))                         \
    X(bnk_seal_write_secure_messaging, CardHandle, Success, &C_BnkSeal::write_secure_messaging,    \
      (HANDLE, card_handle), (COMMANDS, commands))                                                 \
    X(bnk_seal_read_secure_messaging, CardHandle, Refusal, &C_BnkSeal::read_secure_messaging,      \
      (HANDLE, card_handle), (COMMANDS, commands), (RESPONSES, responses))                         \
    /* ---- Passwords and PINs ---- */                                                             \
    X(bnk_seal_change_CSA_password, CardHandle, Success, &C_BnkSeal::change_CSA_password,          \
      (HANDLE, card_handle))                                                                       \
    X(bnk_seal_change_alphanum_CSA_password, CardHandle, Success,                                  \
      &C_BnkSeal::change_alphanum_CSA_password,                                                    \
      (HANDLE, card_handle))                                                                       \
    X(bnk_seal_change_signature_PIN, CardHandle, Success, &C_BnkSeal::change_signature_PIN,        \
      (HANDLE, card_handle))                                                                       \
    X(bnk_seal_verify_CSA_password, CardHandle, Refusal, &C_BnkSeal::verify_CSA_password,          \
      (HANDLE, card_handle))                                                                       \
    X(bnk_seal_reset_signature_PIN, CardHandle, Refusal, &C_BnkSeal::reset_signature_PIN,          \
      (HANDLE, card_handle))                                                                       \
    X(bnk_seal_reset_CSA_password, CardHandle, Refusal, &C_BnkSeal::reset_CSA_password,            \
      (HANDLE, card_handle), (BYTES, first_command), (BYTES, second_command))                      \
    X(bnk_seal_reset_PINorPWD_RC, CardHandle, Refusal, &C_BnkSeal::reset_PINorPWD_RC,              \
      (TRACED_LOW_BYTES, pin_or_pwd, new_pin_or_pwd, number_rc), (HANDLE, card_handle),            \
      (LOW_BYTE, pin_or_pwd), (LOW_BYTE, new_pin_or_pwd), (LOW_BYTE, number_rc))                   \
    X(bnk_seal_reset_CSA_init, CardHandle, Refusal, &C_BnkSeal::reset_CSA_init,                    \
      (HANDLE, card_handle), (RANDOM_OUT_EXIT, random))                                            \
    X(bnk_seal_get_fbz_signature_pin, CardHandle, Success, &C_BnkSeal::get_fbz_signature_pin,      \
      (HANDLE, card_handle), (BYTE_OUT, fbz))                                                      \
    X(bnk_seal_get_fbz_csa_password, CardHandle, Success, &C_BnkSeal::get_fbz_csa_password,        \
      (HANDLE, card_handle), (BYTE_OUT, fbz))                                                      \
    X(bnk_seal_get_PIN_change_state, CardHandle, Refusal, &C_BnkSeal::get_PIN_change_state,        \
      (HANDLE, card_handle), (LOW_BYTE, p2), (BYTE_OUT, pin_change_state))                         \
    /* ---- Display message and notepad ---- */                                                    \
    X(bnk_seal_change_display_message, CardHandle, Success, &C_BnkSeal::change_display_message,    \
      (HANDLE, card_handle), (DISPLAY_IN, display_message))                                        \
    X(bnk_seal_read_display_message, CardHandle, Refusal, &C_BnkSeal::read_display_message,        \
      (HANDLE, card_handle), (DISPLAY_OUT, display_message))                                       \
    X(bnk_seal_write_notepad, CardHandle, Refusal, &C_BnkSeal::write_notepad,                      \
      (HANDLE, card_handle), (INT, record_number), (BYTES, record))                                \
    X(bnk_seal_read_notepad, CardHandle, Refusal, &C_BnkSeal::read_notepad,                        \
      (HANDLE, card_handle), (INT, record_number), (VAR_OUT, record))                              \
    /* ---- Certificates ---- */                                                                   \
    X(bnk_seal_load_certificate, CardHandle, Success, &C_BnkSeal::load_certificate,                \
      (HANDLE, card_handle), (INT, certificate_type), (COMMANDS, parts))                           \
    X(bnk_seal_load_certificate_reference, CardHandle, Success,                                    \
      &C_BnkSeal::load_certificate_reference,                                                      \
      (HANDLE, card_handle), (INT, certificate_type), (BYTES, reference))                          \
    X(bnk_seal_read_certificate, CardHandle, Success, &C_BnkSeal::read_certificate,                \
      (HANDLE, card_handle), (INT, certificate_type), (CERTIFICATE_OUT, certificate))              \
    X(bnk_seal_read_certificate_reference, CardHandle, Refusal,                                    \
      &C_BnkSeal::read_certificate_reference,                                                      \
      (HANDLE, card_handle), (INT, certificate_type), (VAR_OUT, reference))                        \
    /* ---- Reader events ---- */                                                                  \
    X(bnk_seal_wait_reader_event, None, Success, &C_BnkSeal::wait_reader_event,                    \
      (TEXT, reader_name), (INT, timeout), (U32_INOUT, event_state))                               \
    X(bnk_seal_cancel_wait_reader_event, None, Success, &C_BnkSeal::cancel_wait_reader_event,      \
      (TEXT, reader_name))
// clang-format on
