// The registry: keys and typed values in two hives, HKEY_LOCAL_MACHINE and HKEY_CURRENT_USER,
// with the semantics our settings code was designed on.
//
// Each hive is a text file in the regedit export format ("Windows Registry Editor Version
// 5.00"), UTF-8, so an administrator can read and edit it. String values are stored in quotes;
// the bytes of hex(2) and hex(7) values are the value's bytes as callers see them (UTF-8 with
// NUL terminators), as REGEDIT4 files did with their code page.
//
// Files: $ZV_REGISTRY_DIR/machine.reg and $ZV_REGISTRY_DIR/user.reg; without the variable
// /var/lib/zorva/registry/machine.reg and <XDG config>/zorva/user.reg. Every call looks at the
// file (one stat) and reads it afresh, under a shared file lock, when it is not the file last
// parsed; every change is a read-modify-write under the exclusive lock, written to a temporary
// file that replaces the hive atomically. So concurrent processes neither see a torn hive nor
// lose a write, and each call sees the others' latest changes, also edits made in place.
//
// ZV_REGISTRY_HKLM_READONLY=1 makes HKEY_LOCAL_MACHINE read-only for the process, as it is
// for a user without administrator rights: a write access to it gives ERROR_ACCESS_DENIED.
//
// Key and value names compare without regard to (ASCII) case and keep the case they were
// created with. Subkey paths use '\' as separator. Handles are plain numbers: a stale or
// made-up handle gives ERROR_INVALID_HANDLE, never a crash. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "zv/platform/winerror.h"

namespace zv::platform {

enum class HKEY : std::uintptr_t {};

inline constexpr HKEY HKEY_CURRENT_USER = HKEY{0x80000001u};
inline constexpr HKEY HKEY_LOCAL_MACHINE = HKEY{0x80000002u};

// Results: the system error codes (ERROR_SUCCESS and the common ones in winerror.h).
inline constexpr std::uint32_t ERROR_BAD_PATHNAME = 161;
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::uint32_t ERROR_BADDB = 1009;  // the hive file is not valid hive text
inline constexpr std::uint32_t ERROR_CANTREAD = 1012;
inline constexpr std::uint32_t ERROR_CANTWRITE = 1013;
inline constexpr std::uint32_t ERROR_KEY_DELETED = 1018;

// Value types.
inline constexpr std::uint32_t REG_NONE = 0;
inline constexpr std::uint32_t REG_SZ = 1;
inline constexpr std::uint32_t REG_EXPAND_SZ = 2;
inline constexpr std::uint32_t REG_BINARY = 3;
inline constexpr std::uint32_t REG_DWORD = 4;  // 4 bytes, little-endian
inline constexpr std::uint32_t REG_MULTI_SZ = 7;
inline constexpr std::uint32_t REG_QWORD = 11;

// Access rights.
inline constexpr std::uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr std::uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr std::uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr std::uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr std::uint32_t KEY_NOTIFY = 0x0010;
inline constexpr std::uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t WRITE_DAC = 0x00040000;
inline constexpr std::uint32_t WRITE_OWNER = 0x00080000;
inline constexpr std::uint32_t KEY_READ =
    READ_CONTROL | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
inline constexpr std::uint32_t KEY_WRITE = READ_CONTROL | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
inline constexpr std::uint32_t KEY_EXECUTE = KEY_READ;
inline constexpr std::uint32_t KEY_ALL_ACCESS = 0x000F003F;

// Dispositions of regCreateKey.
inline constexpr std::uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr std::uint32_t REG_OPENED_EXISTING_KEY = 2;

// Longest key name and value name, in bytes.
inline constexpr std::uint32_t kRegMaxKeyName = 255;
inline constexpr std::uint32_t kRegMaxValueName = 16383;
// Largest value, in bytes.
inline constexpr std::uint32_t kRegMaxValueSize = 1024 * 1024;
// Deepest key below a root, in levels, as on Windows.
inline constexpr std::uint32_t kRegMaxKeyDepth = 512;
// Largest hive text. A change that would make its hive larger is refused with
// ERROR_CANTWRITE and leaves the file as it was: every value of the hive stays readable.
inline constexpr std::uint32_t kRegMaxHiveText = 64 * 1024 * 1024;

// Opens parent\subKey, creating the missing keys of the path. A null or empty subKey opens the
// parent itself again. disposition (optional) tells whether the key was made. A key name over
// 255 bytes or a key deeper than kRegMaxKeyDepth gives ERROR_INVALID_PARAMETER.
std::uint32_t regCreateKey(HKEY parent, const char* subKey, std::uint32_t access, HKEY* result,
                           std::uint32_t* disposition = nullptr);
// Opens an existing key: ERROR_FILE_NOT_FOUND when it is not there.
std::uint32_t regOpenKey(HKEY parent, const char* subKey, std::uint32_t access, HKEY* result);
std::uint32_t regCloseKey(HKEY key);

// Reads a value (null or empty name: the default value). With data null, *size receives the
// size needed; with a buffer too small, ERROR_MORE_DATA and *size the size needed. type and
// size may be null when not wanted (size only while data is null).
std::uint32_t regQueryValue(HKEY key, const char* name, std::uint32_t* type, std::uint8_t* data,
                            std::uint32_t* size);
std::uint32_t regSetValue(HKEY key, const char* name, std::uint32_t type, const std::uint8_t* data,
                          std::uint32_t size);
std::uint32_t regDeleteValue(HKEY key, const char* name);

// Deletes parent\subKey, which must have no subkeys (ERROR_ACCESS_DENIED otherwise).
std::uint32_t regDeleteKey(HKEY parent, const char* subKey);
// Deletes key\subKey with everything below it; with a null or empty subKey, the values and
// subkeys of key itself.
std::uint32_t regDeleteTree(HKEY key, const char* subKey);

// Enumeration by index, subkeys in name order, values in the order they were made;
// ERROR_NO_MORE_ITEMS past the last. *nameSize: in, the buffer size including the NUL; out,
// the name length without it. A name or data buffer too small gives ERROR_MORE_DATA with the
// needed length in *nameSize (without NUL) or *dataSize.
std::uint32_t regEnumKey(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize);
std::uint32_t regEnumValue(HKEY key, std::uint32_t index, char* name, std::uint32_t* nameSize,
                           std::uint32_t* type, std::uint8_t* data, std::uint32_t* dataSize);
// Counts and longest lengths (names without NUL); each output may be null.
std::uint32_t regQueryInfoKey(HKEY key, std::uint32_t* subKeys, std::uint32_t* maxSubKeyLen,
                              std::uint32_t* values, std::uint32_t* maxValueNameLen,
                              std::uint32_t* maxValueLen);

// Copies the values and subkeys of source\subKey (all of it) into destination, replacing
// values of the same name there.
std::uint32_t regCopyTree(HKEY source, const char* subKey, HKEY destination);

// The file that holds a root's hive for this process (empty for a handle that is no root).
std::string regHivePath(HKEY root);

}  // namespace zv::platform
