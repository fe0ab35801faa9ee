// The data files of the signature application: the display message in EF_DM, which the card
// shows only after the signature PIN, and the certificates and certificate references, which the
// calling application hands over already cut into card commands.
#include <algorithm>

#include "reader/CardTrace.h"
#include "reader/SmartcardReader.h"
#include "reader/Tlv.h"
#include "zvcrypt/zvMBConv.h"

namespace zv::bnkseal {

// What tells the two certificate loads apart.
struct CertificateLoad {
    bool reference;  // one command into the file EF_SSD names for a reference
    const char* question;
    const char* failureText;
    const char* selectResponseLabel;
    const char* commandResponseLabel;
    const char* successText;
};

namespace {

constexpr std::size_t kDisplayMessageSize = 8;
constexpr std::size_t kNotificationSize = 256;
const C_Bytelist kSelectEfDm = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0xD0, 0x00};
const char* const kCannotChange = "Display-Message kann nicht ge\xC3\xA4ndert werden.";
const char* const kCannotRead = "Display-Message kann nicht gelesen werden.";

const CertificateLoad kCertificate{false,
                                   "Zertifikat soll geladen werden?",
                                   "Zertifikat kann nicht geladen werden.",
                                   "SELECT EF (referenced by input) - ICC Response",
                                   "input data command  - ICC Response",
                                   "Zertifikat erfolgreich geladen."};
const CertificateLoad kCertificateReference{true,
                                            "Zertifikatsreferenz soll geladen werden?",
                                            "Zertifikatsreferenz kann nicht geladen werden.",
                                            "SELECT  EF (referenced by input) - ICC Response",
                                            "input data command - ICC Response",
                                            "Zertifikatsreferenz erfolgreich geladen."};

// The card's bytes as a text for a window: Windows-1252 to UTF-8, up to the first zero, control
// characters shown as '.', so that no byte of the card can break a line of the dialog protocol.
std::string cardText(const C_Bytelist& bytes) {
    std::string out;
    for (std::uint8_t b : bytes) {
        if (b == 0) break;
        const char16_t c = b < 0x20 || b == 0x7F ? u'.' : zvcrypt::cp1252ToUnicode(b);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Whether EF_SSD names the file for a certificate (tags 85, 86) or a reference (87).
bool namedByEfSsd(const C_Bytelist& efSsd, const C_Bytelist& fileId, bool reference) {
    for (unsigned type = 0; type <= 5; ++type) {
        const C_Bytelist named = findFileIdByType(efSsd, type, reference);
        if (!named.empty() && named == fileId) return true;
    }
    return false;
}

}  // namespace

bool isUpdateBinary(const C_Bytelist& c) {
    return isWholeCommand(c) && (c[0] & ~0x0C) == 0x00 && c[1] == 0xD6 && (c[2] & 0x80) == 0;
}

void C_SmartcardReader::beginDataFileOperation(const C_Bytelist& input, bool lengthOk) {
    if (!rs_application_active()) throwCheck(0x02, 0x00, 0x00, 0x01);
    if (!lengthOk) throwCheck(0x02, 0x02);
    if (input.compare(0, 4, m_initData.activationID) != 0) throwCheck(0x02, 0x00, 0x00, 0x01);
}

C_Bytelist C_SmartcardReader::displayMessageCommand(const C_Bytelist& apdu, std::uint8_t step,
                                                    const char* commandLabel,
                                                    const char* responseLabel,
                                                    const char* failureText) {
    // A card that still wants the signature PIN after it was entered refuses: the PIN is asked
    // once, not for ever.
    for (bool pinEntered = false;; pinEntered = true) {
        withUserText(failureText, [&] {
            return sendCommandTraced("SELECT EF_DM - ICC Command", "SELECT EF_DM - ICC Response",
                                     kSelectEfDm, 16);
        });
        try {
            return sendCommandTraced(commandLabel, responseLabel, apdu, step);
        } catch (C_ReaderException& e) {
            const bool pinWanted = e.sw == bytes({0x69, 0x82});
            if (!pinWanted || pinEntered) {
                e.text = failureText;
                throw;
            }
        }
        verify_signature_pin();
    }
}

KtResultString C_SmartcardReader::change_display_message(const C_Bytelist& input) {
    try {
        beginDataFileOperation(input, input.size() == 4 + kDisplayMessageSize);
        withUserText(kTextNoSignatureApplication, [&] {
            return sendCommandTraced("SELECT DF_SIG - ICC Command", "SELECT DF_SIG - ICC Response",
                                     kSelectDfSigApdu, 5);
        });
        const C_Bytelist message = input.substr(4, kDisplayMessageSize);
        // The user confirms what goes to the card.
        confirmOperation("Neue Display-Message: " + cardText(message));
        C_Bytelist update = {0x00, 0xD6, 0x00, 0x00, kDisplayMessageSize};
        update += message;
        displayMessageCommand(update, 18, "UPDATE EF_DM - ICC Command",
                              "UPDATE EF_DM - ICC Response", kCannotChange);
        return ktSuccess();
    } catch (const C_ReaderException& e) {
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

KtResultString C_SmartcardReader::read_display_message(const C_Bytelist& input) {
    try {
        beginDataFileOperation(input, input.size() == 4);
        withUserText(kTextNoSignatureApplication, [&] {
            return sendCommandTraced("SELECT DF_SIG - ICC Command", "SELECT DF_SIG - ICC Response",
                                     kSelectDfSigApdu, 5);
        });
        const C_Bytelist message = displayMessageCommand(bytes({0x00, 0xB0, 0x00, 0x00, 0x00}), 17,
                                                         "READ EF_DM - ICC Command",
                                                         "READ EF_DM - ICC Response", kCannotRead);
        // The text shown ends with the bytes read (or their first zero), never past them.
        showNotification(formatTrace(kNotificationSize, "%s\n%s",
                                     "Display Message:", cardText(message).c_str()));
        return ktSuccess(message);
    } catch (const C_ReaderException& e) {
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

KtResultString C_SmartcardReader::load_certificate(const C_Bytelist& input) {
    return loadCertificateCommands(kCertificate, input);
}

KtResultString C_SmartcardReader::load_certificate_reference(const C_Bytelist& input) {
    return loadCertificateCommands(kCertificateReference, input);
}

KtResultString C_SmartcardReader::loadCertificateCommands(const CertificateLoad& kind,
                                                          const C_Bytelist& input) {
    try {
        beginDataFileOperation(input, input.size() >= (kind.reference ? 8u : 9u));
        // The whole input is taken apart before anything goes to the card: each command must
        // lie within it and be an UPDATE BINARY, into a file EF_SSD names for this kind.
        std::vector<C_Bytelist> commands;
        std::size_t p = kind.reference ? 6 : 7;
        const std::size_t k = kind.reference ? 1 : input[6];
        for (std::size_t i = 0; i < k; ++i) {
            if (input.size() < p + 2) throwCheck(0x02, 0x02);
            const std::size_t l = std::size_t{input[p]} << 8 | input[p + 1];
            if (input.size() < p + 2 + l) throwCheck(0x02, 0x02);
            commands.push_back(input.substr(p + 2, l));
            if (!isUpdateBinary(commands.back())) throwCheck(0x02, 0x02);
            p += 2 + l;
        }
        const C_Bytelist fileId = input.substr(4, 2);
        if (!namedByEfSsd(m_initData.EF_SSD, fileId, kind.reference)) throwCheck(0x02, 0x02);

        withUserText(kTextNoSignatureApplication, [&] {
            return sendCommandTraced("SELECT DF_SIG - ICC Command", "SELECT DF_SIG - ICC Response",
                                     kSelectDfSigApdu, 5);
        });
        confirmOperation(kind.question);
        C_Bytelist select = {0x00, 0xA4, 0x02, 0x0C, 0x02};
        select += fileId;
        withUserText(kind.failureText, [&] {
            return sendCommandTraced("SELECT EF (referenced by input) - ICC Command",
                                     kind.selectResponseLabel, select, 14);
        });
        for (const C_Bytelist& command : commands) {
            withUserText(kind.failureText, [&] {
                return sendCommandTraced("input data command - ICC Command",
                                         kind.commandResponseLabel, command, 15);
            });
        }
        showNotification(kind.successText);
        return ktSuccess();
    } catch (const C_ReaderException& e) {
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        return systemErrorHandling();
    }
}

}  // namespace zv::bnkseal
