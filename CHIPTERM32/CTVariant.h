// The two libraries that carry the core, Chipterm32 (libchipterm32.so) and TermKit
// (libtermkit.so), differ in a few behaviours; each difference is one switch here, and nothing
// else in the core asks which library it is. The build compiles the core once per library with
// ZV_VARIANT_CHIPTERM32 or ZV_VARIANT_TERMKIT (zv_ctapi_core in CMakeLists.txt).
#pragma once

#if defined(ZV_VARIANT_TERMKIT) == defined(ZV_VARIANT_CHIPTERM32)
#error "the core is built as exactly one of ZV_VARIANT_CHIPTERM32 and ZV_VARIANT_TERMKIT"
#endif

namespace ctvariant {

#if defined(ZV_VARIANT_TERMKIT)
inline constexpr bool kTermKit = true;
#else
inline constexpr bool kTermKit = false;
#endif

// Chipterm32 fills the per-user settings key from the machine-wide one on first use.
inline constexpr bool kCopiesMachineSettingsToUser = !kTermKit;
// TermKit keeps the port-type options it opened a port with.
inline constexpr bool kStoresPortTypeOptions = kTermKit;
// Chipterm32 answers REQUEST ICC by the card's kind (90 00 and the third and fourth ATR byte
// for a memory card), TermKit always as for a processor card.
inline constexpr bool kRequestIccByCardKind = !kTermKit;
// Chipterm32 traces each pass of REQUEST ICC.
inline constexpr bool kTracesRequestIccPasses = !kTermKit;
// The English step texts of the secure PIN change are the library's own.
inline constexpr bool kTermKitPinChangeTexts = kTermKit;
// TermKit traces its port enumeration.
inline constexpr bool kTracesPortEnumeration = kTermKit;
// TermKit keeps the port names of its probe and examination ports in the process (Settings.h).
inline constexpr bool kProcessLocalProbePorts = kTermKit;

}  // namespace ctvariant
