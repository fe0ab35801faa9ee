// The reader page: the utilities library, loaded at run time and bound function by function,
// scans the ports for readers and examines each one found; its scan log is added.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Diagnosis.h"
#include "DiagnosisManager.h"
#include "termkit.h"
#include "zv/platform/module.h"

namespace zv::termprobe {

// The library and the functions the page looks up; a missing one leaves its step out.
struct TermKitBinding {
    platform::Library library;
    TmKit_ExamineReaderOnPortEx_t* examine = nullptr;
    TmKit_EnumerateReaderEx_t* enumerate = nullptr;
    TmKit_RegistryGetStrParam_t* getStrParam = nullptr;  // looked up, not used
    TmKit_RegistrySetStrParam_t* setStrParam = nullptr;
    TmKit_GetAsStringFromPortName_t* portField = nullptr;
    TmKit_DeletePortIndex_t* deletePortIndex = nullptr;
    TmKit_SetDllParam_t* setDllParam = nullptr;

    bool loaded() const { return library.isOpen(); }
};

// The library's file as the program names it: "TermKit.dll" stands for libtermkit.so.
std::string TermKitFileName();
// Tests load another file in its place (empty restores the name).
void setTermKitFileNameForTesting(std::string file);

// Asks the user for the library's file (the open-file dialog); nothing when cancelled.
using LibraryChooser = std::function<std::optional<std::string>()>;

// Loads the library by name when it is not yet loaded, else asks the chooser until a chosen
// file loads or the user cancels, then looks the functions up. False when nothing loaded.
bool BindTermKit(TermKitBinding& binding, const std::string& fileName,
                 const LibraryChooser& chooser);

// The four check boxes, all on at first.
struct ReaderBoxes {
    bool all = true;
    bool pcsc = true;
    bool serial = true;
    bool usb = true;

    // All switched: on sets the others on (they are then disabled), off leaves PCSC alone on.
    void setAll(bool on);
    // One of the three others clicked: it becomes the only one of them on.
    enum Which { Pcsc, Serial, Usb };
    void click(Which which);
    // The port class of a scan: 4 all, 2 PC/SC, 1 USB, 0 serial.
    int portClass() const;
};

// The port strings of the library's answer: zero-ended texts up to an empty one, never beyond
// size; an unended last text is dropped.
std::vector<std::string> PortStrings(const char* buffer, std::size_t size);

// The scan log as it goes into the section: control bytes 0 to 7 (but the last byte) as '.'.
std::string CleanScanLog(std::string log);

// Where the utilities library writes the scan log: the user's profile folder.
std::string ScanLogPath();

struct ReaderListItem {
    std::string reader;
    std::string type;
    std::string connection;
};

struct ReaderScanContext {
    void* window = nullptr;  // the page, parent of the library's progress window
    std::string title;       // of the progress window
    std::string logPath;
};

// Port index under which the reader being examined is stored meanwhile.
inline constexpr int kExaminePortIndex = 1111;

// The scan into section 2 and the list (cleared first only when the All box is on). The
// library must be bound; the scan log is added whether or not it was.
void RunReaderScan(DiagnosisManager& manager, TermKitBinding& binding, const ReaderBoxes& boxes,
                   const ReaderScanContext& context, std::vector<ReaderListItem>& list);

}  // namespace zv::termprobe
