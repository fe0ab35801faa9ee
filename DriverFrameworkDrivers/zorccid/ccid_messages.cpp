/*
 * Interprets what the reader sends: message headers, the USB configuration and the language list.
 * CheckReply should come before other header reads such as CardStateCode, which does no length
 * check of its own. ParseCcidConfiguration collects the descriptors first, picks one interface and
 * then takes the class descriptor and endpoints that belong to it. ParseLanguageList yields the
 * list from which ChooseLanguage selects.
 */
#include "ccid_messages.h"

#include <cstring>

namespace zorccid {

UCHAR CardStateCode(const UCHAR* reply) {
    if (ReplyHeader::CommandStatus(reply) != 0) return 1;
    // Indexed by the ICC status, which must stay within 0..3; a nonzero command status has already
    // returned 1 above.
    static const UCHAR kByIcc[4] = {6, 2, 0, 1};
    return kByIcc[ReplyHeader::IccStatus(reply)];
}

NTSTATUS CheckReply(const UCHAR* r, ULONG have, ULONG bufferSize, ULONG slots, ULONG* total) {
    *total = 0;
    if (!r || have < kHeaderLength) return STATUS_DATA_ERROR;
    // Added in 64 bits because a length field near the 32-bit limit would wrap and pass the size
    // test. The comparison is with the buffer, not with have, so the reply may still be
    // incomplete.
    const ULONGLONG whole = static_cast<ULONGLONG>(ReplyHeader::Length(r)) + kHeaderLength;
    if (whole > bufferSize) return STATUS_BUFFER_OVERFLOW;
    if (ReplyHeader::Slot(r) >= slots) return STATUS_DATA_ERROR;
    *total = static_cast<ULONG>(whole);
    return STATUS_SUCCESS;
}

NTSTATUS ParseCcidConfiguration(const UCHAR* c, ULONG length, CcidInterface* out) {
    *out = CcidInterface{};
    if (!c || length < 9) return STATUS_DEVICE_CONFIGURATION_ERROR;
    // Descriptors chained by bLength; a broken chain ends the walk.
    struct Span {
        ULONG at, len;
    };
    std::vector<Span> all;
    // Starts behind the configuration descriptor; a first byte below 2 skips the walk, which leads
    // to the configuration error.
    for (ULONG at = c[0] >= 2 ? c[0] : length; at + 2 <= length;) {
        const UCHAR len = c[at];
        if (len < 2 || at + len > length) break;
        all.push_back({at, len});
        at += len;
    }
    auto isInterface = [&](const Span& s) { return c[s.at + 1] == 4 && s.len >= 9; };
    std::size_t first = all.size();
    for (std::size_t i = 0; i < all.size(); ++i) {
        // Smart-card class 0x0B is preferred wherever it stands; only without one does the first
        // interface of any class serve.
        if (isInterface(all[i]) && c[all[i].at + 5] == 0x0B) {
            first = i;
            break;
        }
    }
    if (first == all.size()) {
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (isInterface(all[i])) {
                first = i;
                break;
            }
        }
    }
    if (first == all.size()) return STATUS_DEVICE_CONFIGURATION_ERROR;
    out->interfaceNumber = c[all[first].at + 2];
    bool haveClass = false;
    // Stops at the next interface descriptor, so endpoints of another interface or alternate
    // setting are not mixed in.
    for (std::size_t i = first + 1; i < all.size() && !isInterface(all[i]); ++i) {
        const UCHAR* d = c + all[i].at;
        const UCHAR len = static_cast<UCHAR>(all[i].len);
        if (d[1] == 0x21 && !haveClass) {
            if (len < kClassDescriptorLength) return STATUS_DEVICE_CONFIGURATION_ERROR;
            std::memcpy(out->classDescriptor.m_raw, d, kClassDescriptorLength);
            haveClass = true;
        } else if (d[1] == 5 && len >= 7) {
            const UCHAR address = d[2], type = d[3] & 3;
            const bool in = address & 0x80;
            CcidEndpoint* slot = nullptr;
            if (type == 3 && in && !out->interruptIn.present) slot = &out->interruptIn;
            if (type == 2 && in && !out->bulkIn.present) slot = &out->bulkIn;
            if (type == 2 && !in && !out->bulkOut.present) slot = &out->bulkOut;
            // A second endpoint of the same kind, or an interrupt OUT, finds no slot and fails the
            // parse. The interrupt IN endpoint may be absent, the bulk pair may not.
            if (!slot) return STATUS_DEVICE_CONFIGURATION_ERROR;  // any further endpoint
            *slot = CcidEndpoint{true, address, le16(d + 4)};
        }
    }
    if (!haveClass || !out->bulkIn.present || !out->bulkOut.present)
        return STATUS_DEVICE_CONFIGURATION_ERROR;
    const ULONG m = out->classDescriptor.MaxMessageLength();
    if (m < kMinMessageLength || m > kMaxMessageLength) return STATUS_DEVICE_CONFIGURATION_ERROR;
    return STATUS_SUCCESS;
}

std::vector<USHORT> ParseLanguageList(const UCHAR* d, ULONG length) {
    std::vector<USHORT> out;
    if (!d || length < 2 || d[1] != 3) return out;
    const ULONG end = d[0] < length ? d[0] : length;
    // A bLength of 6 yields two languages; an odd last byte is ignored.
    for (ULONG at = 2; at + 1 < end; at += 2) out.push_back(le16(d + at));
    return out;
}

USHORT ChooseLanguage(USHORT x, const std::vector<USHORT>& list, USHORT locale) {
    auto has = [&](USHORT v) {
        for (USHORT l : list) {
            if (l == v) return true;
        }
        return false;
    };
    auto primary = [&](USHORT p) {
        for (USHORT l : list) {
            if ((l & 0x3FF) == p) return true;
        }
        return false;
    };
    if (x & 0x3FF) {
        if (has(x)) return x;
        if (primary(x & 0x3FF)) return static_cast<USHORT>(x & 0x3FF);
        // A specific request that matches nothing ends with 0 and does not try the locale or
        // English, which serve only an x without a primary language.
        return 0;
    }
    if (has(locale)) return locale;
    if (primary(locale & 0x3FF)) return static_cast<USHORT>(locale & 0x3FF);
    if (list.empty() || has(0x0409)) return 0x0409;
    if (primary(9)) return 9;
    return list.front();
}

}  // namespace zorccid
