// Port enumeration: the ports present on the machine as a list of port names (every COM port
// and converter device that opens, every PC/SC reader, the NONE entry), the reader-select
// dialog that lets the user choose one of them for a port number, the small text functions the
// dialogs of the core and the utilities share, and the system version the converter port driver
// asks for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zv/platform/form.h"

// ---- The list of ports --------------------------------------------------------------------

// Flags of EnumeratePorts.
inline constexpr unsigned kEnumPlainNames = 0x1;  // device names instead of port names

// Appends (or, without append, first clears the buffer and then writes) the ports of one class
// as zero-ended texts ended by one more zero: "class;device;type;1;description" for protocol
// types 0, 1, 2 and 4 of every COM port ("<stem><i>") and converter ("\\.\<stem><i>") that
// opens, i from 0 to 31; type 3 for each PC/SC reader; "NONE;;4;0;description" for class 3.
// With kEnumPlainNames the device names (or "NONE") only. Entries go in only while they fit
// with the final zero. A class above 3 lists nothing. reserved is not read.
void EnumeratePorts(int portClass, const char* stem, char* buffer, std::size_t size,
                    const void* reserved, int append, unsigned flags);

// The resource-manager scopes the PC/SC class tries in turn, the first that establishes a context
// counting: the user scope alone, unless a program that compiles the core in asks for more (the
// control-panel applet: user, then terminal, then system). An empty list restores the user's.
void SetEnumeratePortsScopes(const std::vector<uint32_t>& scopes);

// The texts of a port list, in order; an empty list has none. The walk never leaves size.
std::size_t PortListCount(const char* list, std::size_t size);
// Entry n of a list, or null.
const char* PortListEntry(const char* list, std::size_t size, std::size_t n);

// ---- The reader-select dialog ----------------------------------------------------------------

// Flags of SelectPortDialog.
inline constexpr unsigned kSelectEvenIfNotAsked =
    0x1;  // shown also with DoNotAskForNotExistingPorts

// Lets the user choose one port name of a port list for a port index (dialog 3000): the chosen
// name, pointing into the list, or null (cancelled, left alone for 20 seconds, or not shown).
// Not shown when option DoNotAskForNotExistingPorts is set, unless the flags say so.
const char* SelectPortDialog(const char* list, std::size_t size, int portIndex, unsigned flags);

// What PortOpen calls for option GetPortType 1: every port present (COM, converter, PC/SC), the
// user's choice copied into portName. 1 when one was chosen.
int PortChooseByDialog(int portIndex, char* portName, std::size_t size);

// The template of dialog 3000, shared with the reader-list dialog of the utilities.
zv::platform::form::Layout SelectDialogLayout();
enum : int {
    kSelectMessage = 2999,
    kSelectList = 3001,
    kSelectStatus = 3002,
    kSelectOption = 1004
};

// At most 16 reader-select dialogs are open at once; a slot holds one of them.
struct DialogSlotItem {
    std::string display;   // the description field, at most 127 characters
    const char* portName;  // into the caller's list
    uint16_t selected;
};
struct DialogSlot {
    uint32_t inUse = 0;
    zv::platform::form::View* window = nullptr;
    std::vector<DialogSlotItem> items;
    uint16_t count = 0;
    int32_t portIndex = 0;
    const DialogSlot* self = nullptr;  // marks the slot valid
};
inline constexpr std::size_t kDialogSlots = 16;
DialogSlot* DialogSlotAcquire();
void DialogSlotRelease(DialogSlot* slot);
int DialogSlotStoreWindow(DialogSlot* slot, zv::platform::form::View* window);

// The dialog's logic on its view: what the initialisation shows and what each event does.
void SelectPortDialogInit(zv::platform::form::View& view, DialogSlot* slot);
zv::platform::form::Outcome SelectPortDialogProc(zv::platform::form::View& view, DialogSlot* slot,
                                                 const zv::platform::form::Event& event);

// ---- The system version ---------------------------------------------------------------------

// The version record the system reports; extended is false when only the basic one is there.
struct WindowsVersionInfo {
    bool extended = true;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t platformId = 0;  // 0 Win32s, 1 Windows 9x, 2 NT
    char csd[128] = {};       // the service text
    uint16_t servicePackMajor = 0;
    uint16_t suiteMask = 0;
    uint8_t productType = 0;  // 1 workstation, 2 domain controller, 3 server
};
inline constexpr uint32_t kPlatformWin32s = 0;
inline constexpr uint32_t kPlatformWindows = 1;
inline constexpr uint32_t kPlatformNT = 2;

// Where the version comes from: false when it cannot be read. The system answers as a current
// Windows does (10.0, build 19045, a workstation); tests put in the systems of the table.
using WindowsVersionSource = bool (*)(WindowsVersionInfo* info);
void SetWindowsVersionSource(WindowsVersionSource source);  // null: the system's
bool CurrentWindowsVersion(WindowsVersionInfo* info);

// Operating-system codes of WindowsVersionText.
enum WindowsCode : int {
    WinCodeNewer = 0,  // 6.0 and later, or nothing recognised
    WinCodeWin32s = 1,
    WinCode95 = 2,
    WinCode98 = 3,
    WinCode98SE = 4,
    WinCodeMe = 5,
    WinCodeNT4 = 7,
    WinCode2000 = 8,
    WinCodeXP = 9,
    WinCodeAfterXP = 10,
};

// 1 with the text (when a buffer is given), the code and the service-pack number; 0 when the
// version cannot be read.
int WindowsVersionText(char* text, std::size_t size, const void* reserved, int* code,
                       int* servicePack);

// ---- Texts ----------------------------------------------------------------------------------

// The string of an id in the user's language, in one of 32 rotating buffers of 512 bytes of the
// calling thread: a buffer stays valid until 31 further calls on the thread.
const char* LoadText(uint32_t id);

// Rows {control id, string id} of SetDialogTexts, ended by control id -1.
struct DialogTextRow {
    int control;
    uint32_t stringId;
};
// Sets each row's string (at most 255 characters; a missing one is empty) as the text of its
// control, or as the caption when the dialog has no such control. Returns the controls set.
int SetDialogTexts(zv::platform::form::View* window, const DialogTextRow* table);

// ---- Small helpers --------------------------------------------------------------------------

// Rows of a fixed command list: the command's length, its bytes, whether its answer is kept.
struct CommandTableRow {
    uint8_t length;
    uint8_t command[19];
    uint32_t keepAnswer;
};
// The rows before the first row of length 0.
std::size_t CommandTableCount(const CommandTableRow* list);

uint8_t XorOfBytes(const uint8_t* bytes, std::size_t length);
