// A stand-in for the utilities library with the exported signatures the reader page binds:
// the ports it "finds" and how each reader answers are set by the test through
// FakeTermKit_SetPorts; every call is recorded. Built once whole and once without the
// examination, for the page's handling of a missing function.
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "termkit.h"

namespace {

// This state belongs to the loaded library, not to one test, and stays until FakeTermKit_SetPorts
// clears it. Here g_ports is what the enumeration finds, while g_portNames holds only what the
// caller has registered under an index.
std::vector<std::string> g_ports;
int g_enumerateResult = TMKIT_OK;
std::map<int, std::string> g_portNames;
std::map<std::string, std::string> g_params;
std::string g_calls;

// Cuts the text to fit and still terminates it: "CardMan Fake" into 5 bytes becomes "Card". A null
// buffer or a size of zero or less is left alone.
void copy(const std::string& text, char* out, int size) {
    if (!out || size <= 0) return;
    std::snprintf(out, static_cast<std::size_t>(size), "%s", text.c_str());
}

}  // namespace

extern "C" {

// Ports as one text: port strings separated by '|'; result: what the enumeration answers.
TMKIT_EXPORT void FakeTermKit_SetPorts(const char* ports, int result) {
    g_ports.clear();
    g_calls.clear();
    g_params.clear();
    g_portNames.clear();
    g_enumerateResult = result;
    std::string all = ports ? ports : "";
    std::size_t at = 0;
    // An empty text gives no port at all. "a|b" gives "a" at 0, then "b" at 2, and stops when at
    // is 4. Because at may equal the length, "a|" gives "a" and an empty port.
    while (!all.empty() && at <= all.size()) {
        std::size_t end = all.find('|', at);
        if (end == std::string::npos) end = all.size();
        g_ports.push_back(all.substr(at, end - at));
        at = end + 1;
    }
}

// The pointer is good only until the next recorded call or reset changes the string.
TMKIT_EXPORT const char* FakeTermKit_Calls() { return g_calls.c_str(); }

TMKIT_EXPORT int TmKit_SetDllParam(const char* name, const char* value) {
    // The value is kept although the answer is unsupported, so the enumeration can still find a
    // LogFileName set this way.
    g_params[name ? name : ""] = value ? value : "";
    g_calls += std::string("SetDllParam ") + (name ? name : "") + "=" + (value ? value : "") + "\n";
    return TMKIT_UNSUPPORTED;
}

TMKIT_EXPORT int TmKit_EnumerateReaderEx(int portClass, char* buffer, int size, int* sizeInOut,
                                         void*, const char* title, int flags) {
    g_calls += "EnumerateReaderEx class=" + std::to_string(portClass) +
               " flags=" + std::to_string(flags) + " title=" + (title ? title : "") + "\n";
    // The log is written before the set result is looked at, so an enumeration told to fail still
    // leaves one. It needs both the file name and the log flag.
    const auto log = g_params.find("LogFileName");
    if (log != g_params.end() && (flags & TMKIT_SCAN_LOG)) {
        if (FILE* f = std::fopen(log->second.c_str(), "wb")) {
            // Twelve bytes without a terminator, with the control characters 1, 7 and 3 among the
            // letters.
            std::fwrite("scan\x01\x07 done\x03", 1, 12, f);
            std::fclose(f);
        }
    }
    if (g_enumerateResult != TMKIT_OK) return g_enumerateResult;
    int at = 0;
    for (const std::string& port : g_ports) {
        // The ports go out as one list, each with its own null and one more null at the end; the 2
        // stands for both. Port "ab" therefore needs 4 bytes, and sizeInOut then reports 4.
        if (at + static_cast<int>(port.size()) + 2 > size) return TMKIT_BUFFER_TOO_SMALL;
        std::memcpy(buffer + at, port.c_str(), port.size() + 1);
        at += static_cast<int>(port.size()) + 1;
    }
    buffer[at++] = '\0';
    if (sizeInOut) *sizeInOut = at;
    return TMKIT_OK;
}

TMKIT_EXPORT int TmKit_RegistrySetStrParam(int id, int portIndex, const char* text) {
    g_calls += "SetStrParam " + std::to_string(id) + " " + std::to_string(portIndex) + "\n";
    if (id != 4) return TMKIT_UNSUPPORTED;
    g_portNames[portIndex] = text ? text : "";
    return TMKIT_OK;
}

TMKIT_EXPORT int TmKit_RegistryGetStrParam(int, int portIndex, char* buffer, int size) {
    copy(g_portNames[portIndex], buffer, size);
    return TMKIT_OK;
}

TMKIT_EXPORT int TmKit_DeletePortIndex(int portIndex) {
    g_calls += "DeletePortIndex " + std::to_string(portIndex) + "\n";
    // After this the examination answers TMKIT_NOT_OPENED for the index.
    g_portNames.erase(portIndex);
    return TMKIT_OK;
}

// Fields separated by ';'.
TMKIT_EXPORT int TmKit_GetAsStringFromPortName(int field, const char* portName, char* buffer,
                                               int size) {
    std::string name = portName ? portName : "";
    std::size_t at = 0;
    // Fields count from 0. In "PCSC;Fake Reader 0;3;1;desk", field 1 starts at 5 and ends before
    // the separator at 18. For the last field the search finds no separator, and substr cuts the
    // huge length down to the rest, "desk".
    for (int i = 0; i < field && at != std::string::npos; ++i) {
        at = name.find(';', at);
        if (at != std::string::npos) ++at;
    }
    std::string value;
    if (at != std::string::npos) value = name.substr(at, name.find(';', at) - at);
    copy(value, buffer, size);
    // A missing field and an empty one look alike to the caller: an empty buffer and
    // TMKIT_NOT_FOUND.
    return value.empty() ? TMKIT_NOT_FOUND : TMKIT_OK;
}

#ifndef FAKE_WITHOUT_EXAMINE
// A port whose description (field 4) is "mute" does not answer.
TMKIT_EXPORT int TmKit_ExamineReaderOnPortEx(int portIndex, char* name, int nameSize, char* version,
                                             int versionSize, int* type, char* info, int infoSize) {
    g_calls += "ExamineReaderOnPortEx " + std::to_string(portIndex) + "\n";
    // The outputs are blanked first, so a failed examination leaves empty texts and type -1, not
    // the last reader's values.
    copy("", name, nameSize);
    copy("", version, versionSize);
    copy("", info, infoSize);
    if (type) *type = -1;
    const auto port = g_portNames.find(portIndex);
    if (port == g_portNames.end()) return TMKIT_NOT_OPENED;
    // The word is looked for in the whole port string, so it silences the port from any field.
    if (port->second.find("mute") != std::string::npos) return TMKIT_NO_ANSWER;
    copy("CardMan Fake", name, nameSize);
    copy("2.04", version, versionSize);
    copy("HW-9", info, infoSize);
    if (type) *type = 7;
    return TMKIT_OK;
}
#endif
}
