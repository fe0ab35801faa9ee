/*
 * Holds the stateless rules for vendor and PIN requests: which language a display gets, whether a
 * PIN APDU suits T=0, and how long to wait for the entry.
 */
#include "ccid_ioctl.h"

#include <algorithm>

namespace zorccid {

namespace {
constexpr USHORT primary(USHORT language) { return language & 0x3FF; }

bool holds(const std::vector<USHORT>& list, USHORT language) {
    return std::find(list.begin(), list.end(), language) != list.end();
}

bool sharesPrimary(const std::vector<USHORT>& list, USHORT language) {
    return std::any_of(list.begin(), list.end(),
                       [&](USHORT e) { return primary(e) == primary(language); });
}
}  // namespace

USHORT ReaderLanguage(USHORT x, const std::vector<USHORT>& list, USHORT systemLocale) {
    if (primary(x) != 0) {
        if (holds(list, x)) return x;
        // A caller's language the list lacks falls back to its primary part, or to 0, never to the
        // system locale: 0x0C07 with only 0x0407 listed gives 0x0007.
        return sharesPrimary(list, x) ? primary(x) : 0;
    }
    if (primary(systemLocale) != 0) {
        if (holds(list, systemLocale)) return systemLocale;
        if (sharesPrimary(list, systemLocale)) return primary(systemLocale);
    }
    if (list.empty() || holds(list, 0x0409)) return 0x0409;
    if (sharesPrimary(list, 0x0009)) return 0x0009;
    return list.front();
}

bool PinApduFitsT0(const UCHAR* apdu, ULONG length) {
    if (length < 4) return false;
    if (length <= 5) return true;
    const ULONG lc = apdu[4];
    return length == lc + 5 || length == lc + 6;
}

ULONG PinTimeoutMs(UCHAR bTimeOut, ULONG minimumMs, bool abortSupported) {
    if (!abortSupported) return 0;
    if (bTimeOut == 0) return 60000;
    // The minimum applies only here: 30 s with a minimum of 45000 gives 45000, while the default
    // of 60000 ignores it.
    return std::max<ULONG>(bTimeOut * 1000u, minimumMs);
}

}  // namespace zorccid
