// The start of a signature session: the reader's signature application, the card data, and the
// init record that lets another process (or a later reader object) skip the card reads while the
// reader still holds the activation.
#include <algorithm>
#include <atomic>
#include <vector>

#include "reader/CardTrace.h"
#include "reader/SmartcardReader.h"
#include "reader/Tlv.h"

namespace zv::bnkseal {
namespace {

constexpr const char* kOp = " <- init_kt_signature_application - ** ";
// A full answer to Le 00. readEfSsd takes an answer of this size to mean that more of the file may
// follow, and one of another size as the end.
constexpr std::size_t kChunk = 256;
// READ BINARY reaches offsets up to 7FFF (P1 bit 8 would name a short EF id).
constexpr std::size_t kMaxOffset = 0x7FFF;
constexpr std::size_t kRecordTraceSize = 255;
// Both the least the card must deliver and the part that is kept. initResult relies on these two
// lengths for its fixed layout.
constexpr std::size_t kEfIdLength = 24;
constexpr std::size_t kEfGdoLength = 12;

const C_Bytelist kSelectEfId = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x03};
const C_Bytelist kSelectEfGdo = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x2F, 0x02};
// Sent twice in a full initialisation, before and after SELECT DF_SIG. The file id is looked up in
// the current directory, so the same bytes reach the CSA password's file first and the signature
// PIN's file later.
const C_Bytelist kSelectEfPwdd = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x15};
const C_Bytelist kSelectEfSsd = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x1F, 0x00};
const C_Bytelist kSelectEfKeyd = {0x00, 0xA4, 0x02, 0x0C, 0x02, 0x00, 0x13};
const C_Bytelist kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0x00};
const C_Bytelist kCsaRecord = {0x83, 0x02, 0x03};
const C_Bytelist kOtherCsaRecord = {0x83, 0x02, 0x00};

// P2 04 makes P1 an absolute record number, counted from 1; Le 00 asks for up to 256 bytes.
C_Bytelist readRecord(std::uint8_t n) { return {0x00, 0xB2, n, 0x04, 0x00}; }

void putBe16(C_Bytelist& out, std::uint16_t v) { appendBigEndian(out, v, 2); }

// A failure of the card's own data: the checks' error code, with its trace line.
[[noreturn]] void cardDataFails(const std::string& reason, std::uint8_t detail) {
    traceKT(kOp + reason);
    throwCheck(0x02, detail);
}

std::string upperHex(const std::uint8_t* p, std::size_t n) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0x0F];
    }
    return s;
}

}  // namespace

// Works on m_initData.EF_SSD, which must be filled first. The low half of the second value byte is
// the limit, so a value ending in 8A gives 10. A real limit is at most 15, which leaves 255 free
// to mean that the entry is absent or has another length.
std::uint8_t C_SmartcardReader::getMaxSignatureCounter() const {
    const C_TlvCursor ssd(m_initData.EF_SSD);
    const C_Bytelist policy = findTlvValueFromStart(ssd, 0xA0);
    C_TlvCursor inside(policy);
    C_TlvItem item;
    if (policy.empty() || !inside.find(bytes({0x5F, 0x2F}), item, false) ||
        item.value.size() != 2) {
        return 255;
    }
    return item.value[1] & 0x0F;
}

// Accepts a D0 value in two shapes only: 81 81 LL with four more bytes, or 81 82 HH LL with four
// more. So 81 82 01 00 and four bytes give 256. Everything else gives 0, which the caller treats
// as a card data failure.
std::uint16_t C_SmartcardReader::getModulusLength(const C_Bytelist& keyRecord) {
    C_TlvCursor cursor(keyRecord);
    C_TlvItem item;
    if (!cursor.find(bytes({0xD0}), item, false)) return 0;
    const C_Bytelist& v = item.value;
    if (v.size() == 7 && v[0] == 0x81 && v[1] == 0x81) return v[2];
    if (v.size() == 8 && v[0] == 0x81 && v[1] == 0x82) {
        return static_cast<std::uint16_t>(v[2] << 8 | v[3]);
    }
    return 0;
}

// The second byte of the 89 value holds the length in its high half up to 7; from 80 on, the low
// half is added to 8. So 60 gives 6 and 84 gives 12. 0 means no usable entry, and callers must
// reject it.
std::uint8_t C_SmartcardReader::getMinPinLength(const C_Bytelist& passwordRecord) {
    C_TlvCursor cursor(passwordRecord);
    C_TlvItem item;
    if (!cursor.find(bytes({0x89}), item, false) || item.value.size() != 2) return 0;
    const std::uint8_t b = item.value[1];
    return b >= 0x80 ? static_cast<std::uint8_t>((b & 0x0F) + 8)
                     : static_cast<std::uint8_t>(b >> 4);
}

void C_SmartcardReader::openInitRecord() {
    // The record is a cache: no failure of the base library may end the initialisation, and a
    // missing record must reach the create path whatever mode the memory reports in.
    bool opened = false;
    try {
        opened = m_sharedMemory.open(initRecordName().c_str(), kInitRecordSize);
    } catch (const zvcrypt::zvCryptException&) {
        opened = false;
    }
    // The record is parsed into a local object first, so an unusable one leaves m_initData
    // untouched and the card data check in init_kt_signature_application still sees the old state.
    if (opened) {
        InitData record;
        // The activation ID comes first, as the writer writes it last.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (InitData::readFlat(std::span(m_sharedMemory.data(), m_sharedMemory.capacity()),
                               record)) {
            m_initData = std::move(record);
            traceKT(formatTrace(1024,
                                "    shared memory was opened successfully (activationID = %s)",
                                toHexTraceWithoutActivationId(m_initData.activationID).c_str()));
        } else {
            traceKT("    ** shared memory holds no usable record");
        }
        // Memory that could be opened is not created again, even when its record is unusable; a
        // full initialisation can still fill it through writeInitRecord.
        return;
    }
    // A create that returns false and one that throws both end in the same trace line. Nothing is
    // passed to the caller, which goes on without a shared record.
    int code = 0;
    std::string text;
    try {
        if (m_sharedMemory.create(initRecordName().c_str(), kInitRecordSize, 0)) {
            traceKT("    shared memory created");
            return;
        }
        code = m_sharedMemory.lastError();
        text = m_sharedMemory.statusText();
    } catch (const zvcrypt::zvCryptException& e) {
        code = e.getCode();
        text = e.what();
    }
    traceKT(formatTrace(1024, "    ** error occured in <create shared memory> %d=%s\n", code,
                        text.c_str()));
}

// Expects a complete m_initData. If the memory is not open or too small for the flat form, this
// only leaves a trace line, and the initialisation still succeeds.
void C_SmartcardReader::writeInitRecord() {
    const std::size_t room = m_sharedMemory.isOpen() ? m_sharedMemory.capacity() : 0;
    if (room == 0 || !m_initData.fitsFlat(room)) {
        traceKT("    ** copying to shared memory failed ");
        return;
    }
    std::vector<std::uint8_t> record(m_initData.flatSize());
    m_initData.flatten(record);
    // The activation ID goes in last: a reader in another process that sees it sees the rest.
    std::uint8_t* memory = m_sharedMemory.data();
    std::copy(record.begin() + 4, record.end(), memory + 4);
    std::atomic_thread_fence(std::memory_order_release);
    std::copy(record.begin(), record.begin() + 4, memory);
    // The first four bytes are the activation ID and must not reach the trace; the asterisks take
    // their place.
    const std::string shown = "**" + upperHex(memory + 4, room - 4);
    traceKT(formatTrace(kRecordTraceSize + 1, "    copied to shared memory - (%s)", shown.c_str()));
}

// Appends to target, so the caller must empty it first. A file of 600 bytes is read at offsets 0,
// 256 and 512; the last answer has 88 bytes and ends the loop. With exactly 512 bytes a third read
// is needed, which ends on an empty answer or on 62 82.
void C_SmartcardReader::readEfSsd(C_Bytelist& target) {
    std::size_t offset = 0;
    for (;;) {
        // Offsets grow by 256, so 7F00 is the last one sent and 8000 fails here. This bounds the
        // loop at 128 reads for a card that keeps sending full answers.
        if (offset > kMaxOffset) cardDataFails("EF_SSD does not end", 0x04);
        const C_Bytelist apdu = {0x00, 0xB0, static_cast<std::uint8_t>(offset >> 8),
                                 static_cast<std::uint8_t>(offset & 0xFF), 0x00};
        C_Bytelist chunk;
        try {
            chunk = sendCommandTraced("READ BINARY (EF_SSD) - ICC Command",
                                      "READ BINARY (EF_SSD) - ICC Response", apdu, 9);
        } catch (const C_ReaderException& e) {
            if (e.sw == bytes({0x62, 0x82})) {
                // End of file: what the card sent with it belongs to EF_SSD.
                target += e.responseData;
                return;
            }
            traceKT(std::string(" <- init_kt_signature_application - ** e.getICCErrcode() == ") +
                    toHexTrace(e.getICCErrcode()));
            throw;
        }
        target += chunk;
        offset += chunk.size();
        if (chunk.size() != kChunk) return;
    }
}

// Field offsets in the data: activation ID 0, EF_ID 4, EF_GDO 28, the three modulus lengths 40, 42
// and 44, the minimum CSA length 46, the EF_SSD size 47, EF_SSD itself 49. substr does not pad, so
// a field shorter than its place would shift all that follow; the length checks in
// init_kt_signature_application prevent this for EF_ID and EF_GDO.
KtResultString C_SmartcardReader::initResult() const {
    C_Bytelist data = m_initData.activationID.substr(0, 4);
    data += m_initData.EF_ID.substr(0, kEfIdLength);
    data += m_initData.EF_GDO.substr(0, kEfGdoLength);
    putBe16(data, m_initData.modLengthSKCHDS);
    putBe16(data, m_initData.modLengthSKCHAUT);
    putBe16(data, m_initData.modLengthSKCHKE);
    data += static_cast<std::uint8_t>(m_initData.minCSAPwdLength & 0xFF);
    // The size fits two bytes because readEfSsd gives up beyond offset 7FFF.
    putBe16(data, static_cast<std::uint16_t>(m_initData.EF_SSD.size()));
    data += m_initData.EF_SSD;
    return ktSuccess(data);
}

KtResultString C_SmartcardReader::init_kt_signature_application() {
    try {
        traceKT(" -> init_kt_signature_application");
        openInitRecord();
        auto selectDfSig = [this] {
            traceKT("    select DF_SIG");
            try {
                sendCommandTraced("SELECT DF_SIG - ICC Command", "SELECT DF_SIG - ICC Response",
                                  kSelectDfSigApdu, 5);
            } catch (C_ReaderException& e) {
                // The exception is caught by non-const reference and rethrown as the same object,
                // so the outer handler receives this text.
                e.text = kTextNoSignatureApplication;
                traceKT(formatTrace(1024,
                                    " <- init_kt_signature_application - ** C_ReaderException (%s)",
                                    e.text.c_str()));
                throw;
            }
        };
        auto send = [this](const char* name, const C_Bytelist& apdu, std::uint8_t step) {
            return sendCommandTraced((std::string(name) + " - ICC Command").c_str(),
                                     (std::string(name) + " - ICC Response").c_str(), apdu, step);
        };

        // The short path needs the card data of a record: a reader that reports some activation
        // active while this object holds none of them goes the full way.
        const bool haveCardData =
            m_initData.EF_ID.size() >= kEfIdLength && m_initData.EF_GDO.size() >= kEfGdoLength;
        // Only EF_SSD is read from the card on this path; the other fields come from the record or
        // from an earlier run of this object. The shared record is not rewritten, and the next
        // short path reads EF_SSD again as well.
        if (rs_application_active() && haveCardData) {
            selectDfSig();
            traceKT("    read EF_SSD");
            send("SELECT EF_SSD", kSelectEfSsd, 8);
            // Read afresh: the buffer may hold the EF_SSD of an earlier initialisation.
            m_initDataRead.EF_SSD.clear();
            readEfSsd(m_initDataRead.EF_SSD);
            if (m_initDataRead.EF_SSD != m_initData.EF_SSD)
                m_initData.EF_SSD = m_initDataRead.EF_SSD;
        } else {
            // The files up to the CSA password are read before DF_SIG is selected, the rest after
            // it. Moving a read across that SELECT would address another directory.
            rs_waitForCard("Bitte Signaturkarte einstecken.");
            rs_reset_card();
            rs_init_signature_application();
            traceKT("    activationID = " + toHexTraceWithoutActivationId(m_initData.activationID));

            traceKT("    read EF_ID");
            send("SELECT EF_ID", kSelectEfId, 1);
            const C_Bytelist efId = send("READ RECORD (EF_ID)", readRecord(1), 2);
            if (efId.size() < kEfIdLength) cardDataFails("EF_ID too short", 0x04);
            m_initData.EF_ID = efId.substr(0, kEfIdLength);

            traceKT("    read EF_GDO");
            send("SELECT EF_GDO", kSelectEfGdo, 27);
            const C_Bytelist efGdo = send("READ BINARY (EF_GDO)", kReadBinary, 30);
            if (efGdo.size() < kEfGdoLength) cardDataFails("EF_GDO too short", 0x04);
            m_initData.EF_GDO = efGdo.substr(0, kEfGdoLength);

            traceKT("    read EF_PWDD");
            send("SELECT EF_PWDD", kSelectEfPwdd, 3);
            C_Bytelist record = send("READ RECORD (EF_PWDD)", readRecord(1), 4);
            traceKT("    read CSA-PWD");
            // Record 1 counts only with 03 as its third byte. One that starts 83 02 00 leads to
            // record 3, where both 03 and 00 are accepted. A record shorter than three bytes
            // simply does not match.
            if (record.substr(0, 3) != kCsaRecord) {
                record = send("READ RECORD (EF_PWDD)", readRecord(3), 4);
            }
            if (record.substr(0, 3) != kCsaRecord && record.substr(0, 3) != kOtherCsaRecord) {
                cardDataFails("incorrect record", 0x03);
            }
            m_initData.minCSAPwdLength = getMinPinLength(record);
            if (m_initData.minCSAPwdLength == 0) cardDataFails("minCSAPwdLength == 0", 0x03);

            selectDfSig();
            traceKT("    read EF_PWDD");
            send("SELECT EF_PWDD", kSelectEfPwdd, 6);
            m_initData.minSignPwdLength =
                getMinPinLength(send("READ RECORD (EF_PWDD)", readRecord(1), 7));
            if (m_initData.minSignPwdLength == 0) cardDataFails("minSignPwdLength == 0", 0x04);

            traceKT("    read EF_SSD");
            send("SELECT EF_SSD", kSelectEfSsd, 8);
            // readEfSsd appends, and the field may still hold data from the shared record or an
            // earlier run.
            m_initData.EF_SSD.clear();
            readEfSsd(m_initData.EF_SSD);

            traceKT("    read EF_KEYD");
            send("SELECT EF_KEYD", kSelectEfKeyd, 31);
            struct Key {
                const char* name;
                const char* field;
                std::uint16_t InitData::*length;
            };
            // The order is that of the records in EF_KEYD: n runs from 1 to 3 along with the rows,
            // so moving a row would assign a length to the wrong key.
            static constexpr Key kKeys[] = {
                {"SK.CH.DS", "modLengthSKCHDS", &InitData::modLengthSKCHDS},
                {"SK.CH.AUT", "modLengthSKCHAUT", &InitData::modLengthSKCHAUT},
                {"SK.CH.KE", "modLengthSKCHKE", &InitData::modLengthSKCHKE}};
            std::uint8_t n = 1;
            for (const Key& k : kKeys) {
                traceKT(std::string("    ") + k.name);
                m_initData.*k.length =
                    getModulusLength(send("READ RECORD (EF_KEYD)", readRecord(n++), 32));
                if (m_initData.*k.length == 0) cardDataFails(std::string(k.field) + " == 0", 0x04);
            }

            // Must follow the reading of EF_SSD, from which the limit is taken.
            m_initData.m_maxSignatureCounter = getMaxSignatureCounter();
            m_initData.m_signatureCounter = 0;
            if (m_initData.m_maxSignatureCounter == 255)
                cardDataFails("no signature counter", 0x04);
            // Comes after the last check, so card data that failed one is never published to other
            // processes.
            writeInitRecord();
            traceKT(formatTrace(64, "   m_initData.minSignPwdLength = %d",
                                m_initData.minSignPwdLength));
        }
        const KtResultString result = initResult();
        traceKT(" <- init_kt_signature_application - ok (" +
                toHexTraceWithoutActivationId(result.substr(2, result.size() - 3)) + ")");
        return result;
    } catch (const C_ReaderException& e) {
        traceKT(" <- init_kt_signature_application - ** C_ReaderException");
        return stdKTExceptionHandling(e, true);
    } catch (...) {
        traceKT(" <- init_kt_signature_application - ** serious");
        return systemErrorHandling();
    }
}

}  // namespace zv::bnkseal
