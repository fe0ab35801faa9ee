// Certificates and certificate references: loads through the reader layer (types 00-05, with
// the user's consent) or with the caller's commands sent as they are (F0-F5), and reads of the
// file EF_SSD names for a type. The caller's commands for the files are UPDATE BINARY only and are
// all checked before the first goes out.
#include <vector>

#include "reader/CardTrace.h"
#include "reader/Tlv.h"
#include "reader/TraceLog.h"
#include "session/BnkSeal.h"
#include "session/OperationFrame.h"
#include "session/SessionCommands.h"

namespace zv::bnkseal {
namespace {

using namespace sessioncmd;

constexpr std::size_t kTraceSize = 1024;
const C_Bytelist kReadFirstChunk = {0x00, 0xB0, 0x00, 0x00, 0x00};
const C_Bytelist kMalformedLength = {0x01, 0x04};

bool transparentType(unsigned type) { return type >= 0xF0 && type <= 0xF5; }
bool certificateType(unsigned type) { return type <= 5 || transparentType(type); }
bool referenceType(unsigned type) {
    return type == 0x00 || type == 0x02 || type == 0x04 || type == 0xF0 || type == 0xF2 ||
           type == 0xF4;
}

// The parts of a certificate-layout input (from byte 6: their number, then each with its
// 2-byte length); a part that runs past the input throws 5 / 06.
std::vector<C_Bytelist> partsOf(const C_Bytelist& input) {
    if (input.size() < 7) throw C_BnkSealException(5, bytes({0x06}));
    std::vector<C_Bytelist> parts;
    std::size_t p = 7;
    for (unsigned i = 0; i < input[6]; ++i) {
        if (input.size() < p + 2) throw C_BnkSealException(5, bytes({0x06}));
        const std::size_t l = std::size_t{input[p]} << 8 | input[p + 1];
        if (input.size() < p + 2 + l) throw C_BnkSealException(5, bytes({0x06}));
        parts.push_back(input.substr(p + 2, l));
        p += 2 + l;
    }
    return parts;
}

bool allUpdateBinary(const std::vector<C_Bytelist>& parts) {
    for (const C_Bytelist& part : parts) {
        if (!isUpdateBinary(part)) return false;
    }
    return true;
}

// Activation ID, file identifier, the number of parts, each part with its 2-byte length; false
// when a count does not fit its field.
bool certificateInput(const C_Bytelist& activationID, const C_Bytelist& fileId,
                      const std::vector<C_Bytelist>& parts, C_Bytelist& input) {
    if (parts.size() > 0xFF) return false;
    input = activationID + fileId;
    input += static_cast<std::uint8_t>(parts.size());
    for (const C_Bytelist& part : parts) {
        if (part.size() > 0xFFFF) return false;
        appendBigEndian(input, static_cast<std::uint32_t>(part.size()), 2);
        input += part;
    }
    return true;
}

// The object stored in a file of the signature application: the first chunk, cut to the
// object's length or completed up to it.
C_Bytelist readStoredObject(C_BnkSeal& session, const C_Bytelist& fileId) {
    session.TransparentCmd(kSelectDfSig);
    session.restoreSE1();
    session.TransparentCmd(selectEf(fileId));
    C_Bytelist chunk = session.TransparentCmd(kReadFirstChunk);
    const std::size_t total = C_BnkSeal::tlvObjectLength(chunk, kMalformedLength);
    if (chunk.size() > total) {
        chunk.resize(total);
    } else if (chunk.size() < total) {
        chunk = session.read_binary(chunk, total);
    }
    return chunk;
}

}  // namespace

C_Bytelist C_BnkSeal::read_cert_data(const C_Bytelist& fileId) {
    traceSession(" -> read_cert_data");
    C_Bytelist c = readStoredObject(*this, fileId);
    traceSession(" <- read_cert_data - ok");
    return c;
}

C_Bytelist C_BnkSeal::read_cert_ref_data(const C_Bytelist& fileId) {
    traceSession(" -> read_cert_ref_data");
    // A reference longer than the first chunk is completed as a certificate is: cut short, it
    // would be reported as whole.
    C_Bytelist r = readStoredObject(*this, fileId);
    traceSession(" <- read_cert_ref_data - ok");
    return r;
}

C_BnkSealResult C_BnkSeal::load_cert_data_transparent(const C_Bytelist& input) {
    traceSession(" -> load_cert_data_transparent");
    try {
        const std::vector<C_Bytelist> parts = partsOf(input);
        if (!allUpdateBinary(parts)) {
            traceSession(" <- load_cert_data_transparent - ** command is NOT <UPDATE BINARY>");
            return C_BnkSealResult(3, bytes({0x00, 0x07}));
        }
        for (const C_Bytelist& part : parts) {
            g_traceLog().logKT("input data command - ICC Command", toHexTrace(part));
            TransparentCmd(part);
        }
    } catch (const C_BnkSealException&) {
        traceSession(" <- load_cert_data_transparent - ** C_BnkSealException");
        throw;
    } catch (...) {
        traceSession(" <- load_cert_data_transparent - ** NO exception was thrown - very bad");
        return C_BnkSealResult(3, bytes({0x03, 0x01}));
    }
    traceSession(" <- load_cert_data_transparent - ok");
    return C_BnkSealResult();
}

C_BnkSealResult C_BnkSeal::load_certificate(unsigned type, const std::vector<C_Bytelist>& parts) {
    static const FrameRule kRule{"load_certificate", FrameLock::Session};
    return runFrame(kRule, this, " -> load_certificate", [&](Frame& frame) {
        if (!certificateType(type)) {
            frame.leave(3, bytes({0x00, 0x04}),
                        formatTrace(kTraceSize, "certificate_type (%d) > 5", type));
        }
        const C_Bytelist fileId = findFileIdByType(m_EF_SSD, type, false);
        if (fileId.empty()) frame.leave(3, bytes({0x01, 0x01}), "fileID.empty()");
        C_Bytelist input;
        if (!certificateInput(m_activationID, fileId, parts, input)) {
            frame.leave(3, bytes({0x00, 0x02}), "too many or too long parts");
        }
        if (transparentType(type)) {
            // Written without the user's consent: nothing but the file's contents may go out.
            if (!allUpdateBinary(parts)) {
                frame.leave(3, bytes({0x00, 0x07}), "command is NOT <UPDATE BINARY>");
            }
            restoreSE1();
            TransparentCmd(kSelectDfSig);
            TransparentCmd(selectEf(fileId));
            for (const C_Bytelist& part : parts) TransparentCmd(part);
            return C_BnkSealResult();
        }
        restoreSE1();
        frame.kt(m_reader->load_certificate(input));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::load_certificate_reference(unsigned type, const C_Bytelist& reference) {
    static const FrameRule kRule{"load_certificate_reference", FrameLock::Session};
    return runFrame(kRule, this, " -> load_certificate_reference", [&](Frame& frame) {
        if (!referenceType(type)) {
            frame.leave(3, bytes({0x00, 0x04}),
                        formatTrace(kTraceSize, "invalid certificate_type (%d)", type));
        }
        const C_Bytelist fileId = findFileIdByType(m_EF_SSD, type, true);
        if (fileId.empty()) frame.leave(3, bytes({0x01, 0x01}), "fileID.empty()");
        if (reference.size() > 0xFFFF) frame.leave(3, bytes({0x00, 0x02}), "reference too long");
        if (transparentType(type)) {
            // The reference is the one command that writes the file, checked as the parts of a
            // certificate are.
            C_Bytelist input;
            certificateInput(m_activationID, fileId, {reference}, input);
            if (!isUpdateBinary(reference)) {
                frame.leave(3, bytes({0x00, 0x07}), "command is NOT <UPDATE BINARY>");
            }
            restoreSE1();
            TransparentCmd(kSelectDfSig);
            TransparentCmd(selectEf(fileId));
            return load_cert_data_transparent(input);
        }
        C_Bytelist input = m_activationID + fileId;
        appendBigEndian(input, static_cast<std::uint32_t>(reference.size()), 2);
        input += reference;
        restoreSE1();
        frame.kt(m_reader->load_certificate_reference(input));
        return C_BnkSealResult();
    });
}

C_BnkSealResult C_BnkSeal::read_certificate(unsigned type, C_Bytelist& certificate) {
    static const FrameRule kRule{"read_certificate", FrameLock::Session};
    return runFrame(kRule, this, formatTrace(kTraceSize, " -> read_certificate (type = %d)", type),
                    [&](Frame& frame) {
                        if (type > 5) {
                            frame.leave(3, bytes({0x00, 0x04}),
                                        formatTrace(kTraceSize, "certificate_type (%d) > 5", type));
                        }
                        const C_Bytelist fileId = findFileIdByType(m_EF_SSD, type, false);
                        if (fileId.empty()) {
                            frame.leaveWithLine(C_BnkSealResult(),
                                                " <- read_certificate - ** fileID.empty()");
                        }
                        try {
                            certificate = read_cert_data(fileId);
                        } catch (const C_BnkSealException& e) {
                            frame.leave(e.code, e.scec,
                                        formatTrace(kTraceSize, "C_BnkSealException (%s, %d)",
                                                    toHexTrace(e.scec).c_str(), e.code));
                        }
                        return C_BnkSealResult();
                    });
}

C_BnkSealResult C_BnkSeal::read_certificate_reference(unsigned type, C_Bytelist& reference) {
    static const FrameRule kRule{"read_certificate_reference", FrameLock::Session};
    return runFrame(kRule, this, " -> read_certificate_reference", [&](Frame& frame) {
        if (type != 0x00 && type != 0x02 && type != 0x04) {
            frame.leave(3, bytes({0x00, 0x04}),
                        formatTrace(kTraceSize, "invalid certificate_type (%d)", type));
        }
        const C_Bytelist fileId = findFileIdByType(m_EF_SSD, type, true);
        if (fileId.empty()) {
            frame.leaveWithLine(C_BnkSealResult(),
                                " <- read_certificate_reference - ** fileID.empty()");
        }
        reference = read_cert_ref_data(fileId);
        return C_BnkSealResult();
    });
}

}  // namespace zv::bnkseal
