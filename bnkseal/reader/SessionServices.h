// What the card operations and reader classes need of the session layer: the process-wide
// configuration, trace and activation ID, the card's operating-system version, and the choice
// of the reader model by the reader's name. The sessions themselves live in the session layer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "reader/Bytelist.h"
#include "reader/Config.h"
#include "reader/TraceLog.h"

namespace zv::bnkseal {

// Built on first use, in the order the library start-up needs: configuration (which may create
// the file), then the trace from it, then the activation ID. Destroyed in reverse at unload.
C_Config& m_config();
C_TraceLog& g_traceLog();
// 01 01 01 01 at start; overwritten by the class-3 reader classes. Used from one thread at a
// time, as the session layer's locks ensure.
C_Bytelist& g_activationID();

// Builds the process-wide objects above in their order; the library's start-up calls it.
void initSessionServices();

// The session class's statics; the session class derives from this holder.
struct C_BnkSealStatics {
    // Byte 23 of EF_ID of the card initialised last in the process (FF before the first). The
    // signature reads the version of its own card (C_SmartcardReader::chipcardOSVersion), which
    // its session sets: one value for every reader would let the last card pick every card's Le.
    static std::atomic<std::uint8_t> m_ChipcardOSVersion;
};

// The reader-model classes, chosen by the reader's name.
enum class ReaderModel {
    VEDAAdvanced_RS232,  // C_VEDAAdvanced_RS232
    VEDAAdvanced,        // C_VEDAAdvanced
    EMVOmnix,            // C_EMVOmnix
    VEDAPro,             // C_VEDAPro
};

// Throws C_NoReaderException for a name of no model we drive. readerType is KT_TYPE: for a VEDA
// Advanced that does not say RS232 in its name, a type containing "USB" picks the USB class, one
// containing "RS232" the serial one, any other none.
ReaderModel chooseReaderModel(const std::string& readerName, const std::string& readerType);

// Reader groups, by a plain substring search in the name: class-3 readers keep the activation
// on the host and confirm in a PC dialog; display readers are those and the Q7 Pro.
bool isClass3Reader(const std::string& readerName);
bool isDisplayReader(const std::string& readerName);

}  // namespace zv::bnkseal
