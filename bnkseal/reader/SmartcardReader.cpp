/*
 * Converts card session data to and from a flat byte record, fills and reads fixed-size prompt
 * texts, and opens and closes a reader through an exclusive mark. flatten and readFlat use the
 * same offsets, so a field moved in one must move in the other; fitsFlat tells beforehand whether
 * flatten would throw. Open and Close share m_exclusiveOpen, whose state decides whether Open has
 * to acquire anything.
 */
#include "reader/SmartcardReader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "reader/TraceLog.h"

namespace zv::bnkseal {
namespace {

constexpr const char* kClassText = "C_SmartcardReader";
constexpr std::size_t kTraceBufferSize = 1024;
constexpr std::size_t kIdSize = 4;
constexpr std::size_t kEfIdSize = 24;
constexpr std::size_t kEfGdoSize = 12;

// High byte first: 01 F4 gives 500. The caller must ensure that at + 1 lies inside the span;
// readFlat does so with its check for 52 bytes, as its last length field sits at 50 and 51.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

void putBe16(std::span<std::uint8_t> p, std::size_t at, std::uint16_t v) {
    p[at] = static_cast<std::uint8_t>(v >> 8);
    p[at + 1] = static_cast<std::uint8_t>(v);
}

// Copies exactly n bytes: a longer source is cut to the field, a shorter one throws before the
// field is touched. Room in p is the caller's duty, met by flatten's size check.
void putBytes(std::span<std::uint8_t> p, std::size_t at, const C_Bytelist& from, std::size_t n,
              const char* what) {
    if (from.size() < n) throw std::out_of_range(std::string("InitData: ") + what + " too short");
    std::memcpy(p.data() + at, from.data(), n);
}

}  // namespace

std::size_t InitData::flatSize() const { return kInitRecordHeadSize + EF_SSD.size(); }

bool InitData::fitsFlat(std::size_t room) const {
    return activationID.size() >= kIdSize && EF_ID.size() >= kEfIdSize &&
           EF_GDO.size() >= kEfGdoSize && EF_SSD.size() <= 0xFFFF && flatSize() <= room;
}

// Both size checks run before the first write, but a short field throws midway, when earlier
// fields are already in out. An EF_SSD of 100 bytes needs 152 bytes of room and stores 00 64 at
// offset 50.
void InitData::flatten(std::span<std::uint8_t> out) const {
    if (EF_SSD.size() > 0xFFFF) throw std::length_error("InitData: EF_SSD too long");
    if (out.size() < flatSize()) throw std::length_error("InitData: buffer too small");
    putBytes(out, 0, activationID, kIdSize, "activation ID");
    putBytes(out, 4, EF_ID, kEfIdSize, "EF_ID");
    putBytes(out, 28, EF_GDO, kEfGdoSize, "EF_GDO");
    putBe16(out, 40, modLengthSKCHDS);
    putBe16(out, 42, modLengthSKCHAUT);
    putBe16(out, 44, modLengthSKCHKE);
    out[46] = static_cast<std::uint8_t>(minCSAPwdLength);
    out[47] = static_cast<std::uint8_t>(minSignPwdLength);
    out[48] = m_maxSignatureCounter;
    out[49] = m_signatureCounter;
    putBe16(out, 50, static_cast<std::uint16_t>(EF_SSD.size()));
    std::copy(EF_SSD.begin(), EF_SSD.end(), out.begin() + kInitRecordHeadSize);
}

bool InitData::readFlat(std::span<const std::uint8_t> record, InitData& out) {
    // The record is written by whichever process of the user ran last: trust no length in it.
    if (record.size() < kInitRecordHeadSize) return false;
    const std::size_t n = be16(record, 50);
    // The size is at least 52 here, so the subtraction cannot wrap. A 1024-byte record accepts n
    // up to 972; bytes after EF_SSD are ignored.
    if (n > record.size() - kInitRecordHeadSize) return false;
    // Filled locally and moved at the end, so an exception from an assignment also leaves out as
    // it was.
    InitData d;
    d.activationID.assign(record.data(), kIdSize);
    d.EF_ID.assign(record.data() + 4, kEfIdSize);
    d.EF_GDO.assign(record.data() + 28, kEfGdoSize);
    d.modLengthSKCHDS = be16(record, 40);
    d.modLengthSKCHAUT = be16(record, 42);
    d.modLengthSKCHKE = be16(record, 44);
    d.minCSAPwdLength = record[46];
    d.minSignPwdLength = record[47];
    d.m_maxSignatureCounter = record[48];
    d.m_signatureCounter = record[49];
    d.EF_SSD.assign(record.data() + kInitRecordHeadSize, n);
    out = std::move(d);
    return true;
}

namespace {
// A static inside the function is built on first use, so the name is ready whatever order other
// static objects are initialised in.
std::string& recordName() {
    static std::string name = kInitRecordName;
    return name;
}
}  // namespace

const std::string& initRecordName() { return recordName(); }
void setInitRecordName(std::string name) { recordName() = std::move(name); }

void setPromptText(PromptText& slot, std::string_view text) {
    // One byte stays reserved for the terminator: a text of 300 bytes is cut to 255. Zeroing the
    // whole rest also removes what a longer earlier text left behind.
    const std::size_t n = std::min(text.size(), slot.size() - 1);
    std::memcpy(slot.data(), text.data(), n);
    std::fill(slot.begin() + static_cast<std::ptrdiff_t>(n), slot.end(), '\0');
}

// A slot without a zero yields all 256 characters, as the search stops at the array's end. The
// view points into slot and is valid only as long as slot lives.
std::string_view promptText(const PromptText& slot) {
    const auto end = std::find(slot.begin(), slot.end(), '\0');
    return std::string_view(slot.data(), static_cast<std::size_t>(end - slot.begin()));
}

C_SmartcardReader::C_SmartcardReader(std::string readerName) : m_readerName(std::move(readerName)) {
    // Four zero bytes give the ID its full field length before a card is read; flatten rejects
    // anything shorter.
    m_initData.activationID = C_Bytelist(kIdSize, 0x00);
    m_transparentMode = m_readerConfig.getTransparentMode();
}

C_SmartcardReader::~C_SmartcardReader() = default;

KtResultString C_SmartcardReader::Open() {
    const C_TraceLog trace = getTraceLog();
    trace.logKT(kClassText, formatTrace(kTraceBufferSize, " -> Open %s (m_exclusiveOpen = 0x%8.8X)",
                                        m_readerName.c_str(), m_exclusiveOpen.handleValue()));
    // When this object already holds the mark, acquisition is skipped, so a repeated Open does not
    // compete with itself.
    if (!m_exclusiveOpen.held()) {
        switch (m_exclusiveOpen.acquire(m_readerName)) {
            case ExclusiveOpen::Result::kAcquired:
                break;
            // This result and kFailed throw the same exception; only the trace line tells them
            // apart.
            case ExclusiveOpen::Result::kHeldElsewhere:
                trace.logKT(kClassText, " <- Open ** only exclusive open");
                throw C_OpenReaderException();
            case ExclusiveOpen::Result::kFailed:
                // Without the mark another holder could use the reader too: not an open.
                trace.logKT(kClassText, " <- Open ** exclusive open failed");
                throw C_OpenReaderException();
        }
    }
    trace.logKT(kClassText,
                formatTrace(kTraceBufferSize, " <- Open - ok (m_exclusiveOpen = 0x%8.8X)",
                            m_exclusiveOpen.handleValue()));
    return ktSuccess();
}

KtResultString C_SmartcardReader::Close() {
    const C_TraceLog trace = getTraceLog();
    trace.logKT(kClassText, "-> Close");
    // Called without testing held() first, and Close reports success either way.
    m_exclusiveOpen.release();
    trace.logKT(kClassText, "<- Close");
    return ktSuccess();
}

}  // namespace zv::bnkseal
