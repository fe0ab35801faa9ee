// What the entry points and the protocol layer use of the modules around them (settings, trace
// log, port names, terminal identity, prompt windows, module information), in one place. Where such
// a module is not part of the build yet, ct_api_services.cpp carries a small stand-in with the
// behaviour its callers rely on; each stand-in is replaced by a call into the real module when that
// module arrives.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

#include "Settings.h"
#include "TraceLog.h"
#include "ct_api.h"

namespace ctsvc {

// ---- Settings ------------------------------------------------------------------------------

// Reads an option; a missing value gives def (and is stored with it). Indexes are the
// settings module's OptionIndex.
uint32_t GetOption(int index, uint32_t def = 0);
// The port name stored for a port number, or false.
bool GetPortName(uint16_t pn, std::string* name);
bool SetPortName(uint16_t pn, const std::string& name);

// ---- Trace log -----------------------------------------------------------------------------

void LogCreate(const void* module);
bool LogOpen();
void LogClose();
void LogPrint(unsigned level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Bytes as "%02x " each, hidden as what they are says (the trace's one call for bytes).
void LogDump(unsigned level, const uint8_t* bytes, std::size_t length, const TraceBytes& what);

// ---- Port layer ----------------------------------------------------------------------------

// The terminal's port open and close and the port driver's wrappers are the port layer's own
// (Port.h).
// The port name with its protocol type replaced and its description rebuilt; false when the
// port name has too few fields.
bool PortNameWithType(std::string* name, int type);

// ---- Terminal identity and prompt windows -----------------------------------------------------

// After a reset of a native-protocol reader: its identity and state are read again.
void RefreshTerminalIdentity(CTContext* entry);
// Closes the prompt window of the running command, when there is one.
void ClosePromptDialog(CTContext* entry);

// ---- Module information --------------------------------------------------------------------

// Path of this library's own file and its version text, false when there is no version record.
bool ModuleVersion(std::string* path, std::string* originalName, std::string* internalName,
                   std::string* fileVersion);
// Path of the program of this process, empty when unknown.
std::string ProgramPath();

}  // namespace ctsvc
