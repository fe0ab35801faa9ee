// Authentication and decryption by the card: the client-server authentication with SK.CH.AUT,
// decipherment, random numbers, and the device and mutual authentications between the card and
// the host device. Commands that need the CSA password verified ask for it once and go again.
#include <stdexcept>

#include "reader/Tlv.h"
#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/CardCommands.h"
#include "session/OperationFrame.h"

namespace zv::bnkseal {
namespace {

constexpr std::size_t kTraceSize = 1024;
// The data of an authentication may take up to 40 % of the key's modulus.
constexpr double kMostAuthenticationShare = 0.4;
// Lc counts the padding indicator in front of the cryptogram.
constexpr std::size_t kLongestCryptogram = 254;
// Key references that mseSetCt writes into its 84 object. decrypt() takes 0x83 when keyFlag() is 1
// and 0x82 for any other value.
constexpr std::uint8_t kNoKeyEnciphermentKey = 0x82;
constexpr std::uint8_t kKeyEnciphermentKey = 0x83;

const C_Bytelist kGetChallenge = {0x00, 0x84, 0x00, 0x00, 0x00};
const C_Bytelist kSelectCardCertificate = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x2F, 0x03};
// Compared with the last two bytes of an exception's scec; this status alone makes
// behindCsaPassword() verify the password.
const C_Bytelist kSecurityStatusNotSatisfied = {0x69, 0x82};

// Lc of a command whose data may reach 256 bytes and more: then 00 and two bytes.
C_Bytelist extendedLc(std::size_t n) {
    // Two length bytes hold no more than 65535, and a larger size would lose its upper bits in the
    // casts below. 200 gives the single byte C8, while 300, which is 0x012C, gives 00 01 2C.
    if (n > 0xFFFF) throw std::length_error("command data longer than 65535 bytes");
    if (n < 256) return {static_cast<std::uint8_t>(n)};
    return {0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n & 0xFF)};
}

std::uint8_t shortLc(std::size_t n) {
    // The cast below would turn 256 into 0 and send a length that does not match the data, so
    // larger sizes end in an exception.
    if (n > 0xFF) throw std::length_error("command data longer than 255 bytes");
    return static_cast<std::uint8_t>(n);
}

// Joins header, Lc, data and, if asked for, an Le of 00 in the order the card expects. The header
// comes by value, so appending to it leaves the caller's bytes alone.
C_Bytelist command(C_Bytelist header, const C_Bytelist& lc, const C_Bytelist& data, bool le) {
    header += lc;
    header += data;
    if (le) header += std::uint8_t{0x00};
    return header;
}

C_Bytelist mseSetAtAuthentication(std::uint8_t padding) {
    // The length 06 covers two objects of three bytes each, 84 01 82 for the key and 80 01 with
    // the padding; it has to change if an object is added or grows.
    return {0x00, 0x22, 0x41, 0xA4, 0x06, 0x84, 0x01, 0x82, 0x80, 0x01, padding};
}

C_Bytelist mseSetCt(std::uint8_t key) {
    return {0x00, 0x22, 0x41, 0xB8, 0x06, 0x84, 0x01, key, 0x80, 0x01, 0x1A};
}

// The value of a data object given whole (tag, length, value); empty when it is not one.
C_Bytelist valueOf(const C_Bytelist& raw) {
    C_TlvCursor cursor(raw);
    C_TlvItem item;
    return cursor.next(item) ? item.value : C_Bytelist();
}

}  // namespace

C_Bytelist C_BnkSeal::behindCsaPassword(Frame& frame, const C_Bytelist& apdu,
                                        const char* verifyFailed) {
    // The first attempt goes out without a verification, so a card whose password is already
    // verified is not asked for it again.
    try {
        return TransparentCmd(apdu);
    } catch (const C_BnkSealException& e) {
        // A scec may carry more bytes in front of the status, so only its last two count. One
        // shorter than two bytes is taken whole, since size() - 2 would wrap around and make
        // substr() throw.
        const C_Bytelist sw = e.scec.size() >= 2 ? e.scec.substr(e.scec.size() - 2) : e.scec;
        if (sw != kSecurityStatusNotSatisfied) {
            traceSession(std::string(" <- ") + frame.rule().name + " - ** " + toHexTrace(sw) +
                         " != KZKA_SCEC_SECSTAT_NOT_SATISFIED");
            throw;
        }
    }
    // The session lock is held: the verification takes it once more on this thread.
    const C_BnkSealResult verified = verify_CSA_password();
    // A failed verification becomes the result of the whole operation. leaveWithLine() must not
    // return here, or the command would be sent again without the password.
    if (verified.code != 0) {
        frame.leaveWithLine(verified, formatTrace(kTraceSize, verifyFailed, verified.code));
    }
    // The same command goes out once more, outside the try block: a second refusal reaches the
    // caller as an exception and starts no further verification.
    return TransparentCmd(apdu);
}

C_BnkSealResult C_BnkSeal::CHECK_LENGTHSKCHAUT(std::uint32_t length) const {
    const std::string text = std::to_string(cardHandle()) + " , " + std::to_string(length);
    g_traceLog().logAPI("C_BNKSEAL CHECK_LENGTHSKCHAUT - enter", text);
    // Equal length passes. With a modulus length of 256, a length of 255 gives code 3 with 00 01,
    // and 256 gives the empty result.
    if (length < modLengthSKCHAUT()) {
        g_traceLog().logAPI("C_BNKSEAL CHECK_LENGTHSKCHAUT - leaving", text + " lesser");
        return C_BnkSealResult(3, bytes({0x00, 0x01}));
    }
    g_traceLog().logAPI("C_BNKSEAL CHECK_LENGTHSKCHAUT - leaving", text + " greater equal");
    return C_BnkSealResult();
}

C_BnkSealResult C_BnkSeal::authenticate(std::uint8_t padding, const C_Bytelist& data,
                                        C_Bytelist& token) {
    static const FrameRule kRule{"cs_authentication", FrameLock::Session};
    // The opening trace line shows the token as the caller passed it in, because it is formatted
    // before the body overwrites it.
    return runFrame(
        kRule, this,
        formatTrace(kTraceSize, " -> cs_authentication (%s)", toHexTrace(token).c_str()),
        [&](Frame& frame) {
            // Divided as doubles, since integer division would give 0 for any data shorter than
            // the modulus. With a modulus of 256 bytes, 102 bytes are a share of 0.398 and pass,
            // while 103 bytes are 0.402 and are refused.
            const double share =
                static_cast<double>(data.size()) / static_cast<double>(modLengthSKCHAUT());
            if (share > kMostAuthenticationShare) {
                frame.leave(3, bytes({0x00, 0x02}),
                            "data MUST NOT be greater than 40% of Modulus length");
            }
            restoreSE1();
            TransparentCmd(kSelectDfSig);
            // Sets the key and padding that the 00 88 command below works with, so it stays the
            // last step before that command.
            TransparentCmd(mseSetAtAuthentication(padding));
            token = behindCsaPassword(
                frame, command({0x00, 0x88, 0x00, 0x00}, {shortLc(data.size())}, data, true),
                " <- cs_authentication - ** verify_CSA_password returnes = %d");
            return C_BnkSealResult();
        });
}

C_BnkSealResult C_BnkSeal::cs_authentication(const C_Bytelist& data, C_Bytelist& token) {
    return authenticate(0x05, data, token);
}

// Only the low byte of padding is used, so 0x105 acts like 0x05, the value cs_authentication()
// passes.
C_BnkSealResult C_BnkSeal::cs_authentication_selPad(int padding, const C_Bytelist& data,
                                                    C_Bytelist& token) {
    // The padding the caller chose (and the card supports) is the one the card uses.
    return authenticate(static_cast<std::uint8_t>(padding & 0xFF), data, token);
}

C_BnkSealResult C_BnkSeal::decrypt(const C_Bytelist& cryptogram, C_Bytelist& plaintext) {
    static const FrameRule kRule{"decrypt", FrameLock::Session, ""};
    return runFrame(kRule, this, " -> decrypt", [&](Frame& frame) {
        // Checked before anything is sent, so a cryptogram that is too long gives a result with
        // code 3 and leaves the card's state untouched.
        if (cryptogram.size() > kLongestCryptogram) {
            frame.leave(3, bytes({0x00, 0x02}), "cryptogram too long");
        }
        TransparentCmd(kSelectDfSig);
        restoreSE1();
        TransparentCmd(mseSetCt(keyFlag() == 1 ? kKeyEnciphermentKey : kNoKeyEnciphermentKey));
        // The indicator byte is part of the data: 254 bytes of cryptogram make 255, the most that
        // shortLc() accepts.
        C_Bytelist data = {0x81};
        data += cryptogram;
        plaintext = behindCsaPassword(
            frame, command({0x00, 0x2A, 0x80, 0x86}, {shortLc(data.size())}, data, true),
            " <- decrypt - ** verify_CSA_password returned = %d");
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::get_challenge(C_Bytelist& challenge) {
    static const FrameRule kRule{"get_challenge", FrameLock::Session, ""};
    return runFrame(kRule, this, " -> get_challenge", [&](Frame&) {
        restoreSE1();
        challenge = TransparentCmd(kGetChallenge);
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::icc_ifd_init(C_Bytelist& certificate) {
    static const FrameRule kRule{"icc_ifd_init", FrameLock::Session};
    return runFrame(kRule, this, " -> icc_ifd_init", [&](Frame&) {
        TransparentCmd(kSelectMf);
        TransparentCmd(kSelectCardCertificate);
        // Reads the file selected by the command just before, so nothing may come between the two.
        certificate = read_bin();
        static const std::uint8_t kCar = 0x42;
        // The search yields the object with its tag and length, and valueOf() strips them so that
        // the value can be wrapped again under tag 83. An object 42 03 41 42 43 leaves 41 42 43,
        // which goes out as 83 03 41 42 43.
        const C_Bytelist car = valueOf(findNestedTlvValue(C_TlvCursor(certificate), &kCar, 1));
        TransparentCmd(kSelectDfSig);
        restoreSE2();
        const C_Bytelist object = buildTlvByte(car, 0x83);
        TransparentCmd(command({0x00, 0x22, 0x81, 0xB6}, {shortLc(object.size())}, object, false));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::icc_aut(const C_Bytelist& ifdCertificate, const C_Bytelist& keyReference,
                                   const C_Bytelist& rndIfd, C_Bytelist& rndIcc,
                                   C_Bytelist& token) {
    static const FrameRule kRule{"icc_aut", FrameLock::Session};
    // Hands the card the host's certificate, then selects the keys, then lets the card sign the
    // host's challenge. The steps build on state kept in the card, so their order is fixed.
    return runFrame(kRule, this, " -> icc_aut", [&](Frame&) {
        static const std::uint8_t kSignature[] = {0x5F, 0x37};
        static const std::uint8_t kRemainder[] = {0x5F, 0x38};
        const C_TlvCursor cursor(ifdCertificate);
        // Signature and remainder are sent one behind the other with their tags and lengths, in
        // this order whatever their order in the certificate.
        C_Bytelist data = findNestedTlvValue(cursor, kSignature, 2);
        data += findNestedTlvValue(cursor, kRemainder, 2);
        // The same limit at which extendedLc() changes to three bytes; this branch only writes the
        // trace line.
        if (data.size() >= 256) {
            traceSession(formatTrace(
                kTraceSize, " Version 2.0: build 'extended length' because data.length is %d",
                static_cast<int>(data.size())));
        }
        TransparentCmd(command({0x00, 0x2A, 0x00, 0xAE}, extendedLc(data.size()), data, false));
        C_Bytelist at = buildTlvByte(keyReference, 0x83);
        at += bytes({0x84, 0x01, 0x05});
        TransparentCmd(command({0x00, 0x22, 0xC1, 0xA4}, {shortLc(at.size())}, at, false));
        // The card answers over the host's random number followed by the last eight bytes of the
        // key reference. A reference of twelve bytes loses its first four, and one of eight or
        // fewer is taken whole.
        C_Bytelist challenge = rndIfd;
        challenge +=
            keyReference.size() > 8 ? keyReference.substr(keyReference.size() - 8) : keyReference;
        token = TransparentCmd(
            command({0x00, 0x88, 0x00, 0x00}, {shortLc(challenge.size())}, challenge, true));
        // Drawn last, because the host's answer to this number is what ifd_aut() sends next and a
        // later challenge would replace it.
        rndIcc = TransparentCmd(kGetChallenge);
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::ifd_aut(const C_Bytelist& token) {
    static const FrameRule kRule{"ifd_aut", FrameLock::Session};
    return runFrame(kRule, this, " -> ifd_aut", [&](Frame&) {
        if (token.size() >= 256) {
            traceSession(formatTrace(
                kTraceSize,
                " Version 2.0: build 'extended length' because ifd_aut_token.length is %d",
                static_cast<int>(token.size())));
        }
        // A token of 256 bytes goes out with the length 00 01 00, one of 255 bytes with the single
        // byte FF.
        TransparentCmd(command({0x00, 0x82, 0x00, 0x00}, extendedLc(token.size()), token, false));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::mutual_aut_init(C_Bytelist& rnd) {
    static const FrameRule kRule{"mutual_aut_init", FrameLock::Session, "exception was thrown"};
    return runFrame(kRule, this, " -> mutual_aut_init", [&](Frame&) {
        restoreSE1();
        TransparentCmd(kSelectDfSig);
        restoreSE2();
        // The challenge comes after the selection and both restores, so that mutual_aut() can
        // follow it directly with the answer.
        rnd = TransparentCmd(kGetChallenge);
        traceSession(" rnd_0 = " + toHexTrace(rnd));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::mutual_aut(const C_Bytelist& data, C_Bytelist& answer) {
    static const FrameRule kRule{"mutual_aut", FrameLock::Session, "exception was thrown"};
    return runFrame(kRule, this, " -> mutual_aut", [&](Frame&) {
        // Selects nothing itself: it relies on the directory, environment and challenge that
        // mutual_aut_init() left in the card. Data above 255 bytes ends in the exception of
        // shortLc().
        answer =
            TransparentCmd(command({0x00, 0x82, 0x00, 0x12}, {shortLc(data.size())}, data, true));
        return C_BnkSealResult();
    });
}

}  // namespace zv::bnkseal
