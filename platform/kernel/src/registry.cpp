// The Zw registry calls over the registry of user mode: "\Registry\Machine" is its
// HKEY_LOCAL_MACHINE, so drivers and programs share one CurrentControlSet. Strings are UTF-16 here
// and UTF-8 in the hive; they are converted at this boundary.
#include "zv/platform/registry.h"

#include <cstring>

#include "kernel_internal.h"

namespace reg = zv::platform;

namespace zv::kernel::detail {
namespace {

// The object behind a kernel key handle. The registry key itself is opened with KEY_ALL_ACCESS, so
// `access` is what limits the caller: the Zw calls test their own bit in it before they touch
// `key`. `subkey` is kept because some work goes by path and not by `key`: joining relative names,
// deleting, and RtlQueryRegistryValues on a handle. The close callback given to newHandle owns
// both this struct and `key`.
struct KeyHandle {
    std::string subkey;  // below HKLM
    reg::HKEY key{};
    ACCESS_MASK access = 0;
};

// Folds registry error codes into the NTSTATUS values drivers test for. A code without a case of
// its own becomes STATUS_UNSUCCESSFUL, so a caller that must tell a new error apart needs a case
// here.
NTSTATUS fromWin32(std::uint32_t e) {
    switch (e) {
        case reg::ERROR_SUCCESS:
            return STATUS_SUCCESS;
        case reg::ERROR_FILE_NOT_FOUND:
            return STATUS_OBJECT_NAME_NOT_FOUND;
        case reg::ERROR_ACCESS_DENIED:
            return STATUS_ACCESS_DENIED;
        case reg::ERROR_MORE_DATA:
            return STATUS_BUFFER_OVERFLOW;
        case reg::ERROR_NO_MORE_ITEMS:
            return STATUS_NO_MORE_ENTRIES;
        case reg::ERROR_KEY_DELETED:
            return STATUS_KEY_DELETED;
        // Both codes are reported as a bad name, so a malformed path and a rejected argument look
        // the same to the driver.
        case reg::ERROR_INVALID_PARAMETER:
        case reg::ERROR_BAD_PATHNAME:
            return STATUS_OBJECT_NAME_INVALID;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// Looks the handle up as kHandleKey. Callers treat a null result as a handle that is not an open
// key, and must check it before reading any field.
KeyHandle* keyOf(HANDLE h) { return static_cast<KeyHandle*>(handleObject(h, kHandleKey)); }

// The subkey an OBJECT_ATTRIBUTES names: absolute, or relative to an open key.
std::optional<std::string> subkeyOf(POBJECT_ATTRIBUTES a) {
    // An empty result covers missing attributes, a root that is not a key handle and a malformed
    // name alike; ZwCreateKey and ZwOpenKey turn it into STATUS_OBJECT_PATH_NOT_FOUND.
    if (!a) return std::nullopt;
    const std::u16string name = toU16(a->ObjectName);
    if (a->RootDirectory) {
        KeyHandle* root = keyOf(a->RootDirectory);
        if (!root) return std::nullopt;
        std::string rel = utf8FromU16(name);
        // With a root directory the name has to be relative, so a leading backslash is refused. An
        // empty name stands for the root key itself, which lets a driver open a second handle to
        // the same key.
        if (!rel.empty() && rel[0] == '\\') return std::nullopt;
        return rel.empty() ? root->subkey : root->subkey + "\\" + rel;
    }
    return machineSubkey(name);
}

// A value's bytes as a driver sees them: strings in UTF-16 with their terminating zeros.
std::vector<std::uint8_t> toKernelData(std::uint32_t type, const std::vector<std::uint8_t>& data) {
    // Other types pass through byte for byte; only the three string types change size, so lengths
    // reported to a driver must be taken from this result and not from the hive's data.
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return data;
    std::string text(data.begin(), data.end());
    std::u16string wide;
    if (type == REG_MULTI_SZ) {
        std::size_t start = 0;
        // Copies string by string until an empty one or the end of the data. The bytes "a", 0,
        // "b", 0, 0 become five UTF-16 units, 10 bytes. Data that lacks its last zeros still comes
        // out terminated, because a zero is added after each part and one more after the loop.
        while (start < text.size()) {
            const std::size_t end = text.find('\0', start);
            const std::string part =
                text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (part.empty()) break;
            wide += u16FromUtf8(part);
            wide.push_back(0);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        wide.push_back(0);
    } else {
        // The text is cut at its first zero and then gets exactly one terminator, so the result
        // ends in a single zero whether or not the hive stored one.
        if (auto z = text.find('\0'); z != std::string::npos) text.resize(z);
        wide = u16FromUtf8(text);
        wide.push_back(0);
    }
    std::vector<std::uint8_t> out(wide.size() * 2);
    std::memcpy(out.data(), wide.data(), out.size());
    return out;
}

// The reverse of toKernelData, used before a value is stored. `size` is in bytes. For strings the
// terminators are rebuilt, so a driver may pass a length with or without the final zero and the
// hive receives the same bytes.
std::vector<std::uint8_t> fromKernelData(ULONG type, const void* data, ULONG size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) {
        return std::vector<std::uint8_t>(bytes, bytes + size);
    }
    // Counts whole UTF-16 units, so an odd last byte is dropped: 7 bytes give 3 units. The size
    // test below keeps memcpy from being called with a null `data` when the size is zero.
    std::u16string wide(size / 2, 0);
    if (size >= 2) std::memcpy(wide.data(), data, (size / 2) * 2);
    std::string out;
    if (type == REG_MULTI_SZ) {
        std::size_t start = 0;
        // Stops at the first empty string, since that is what ends a REG_MULTI_SZ. Anything behind
        // it is not stored, and an empty list is stored as a single zero byte.
        while (start < wide.size()) {
            const std::size_t end = wide.find(u'\0', start);
            const std::u16string part = wide.substr(
                start, end == std::u16string::npos ? std::u16string::npos : end - start);
            if (part.empty()) break;
            out += utf8FromU16(part);
            out.push_back('\0');
            if (end == std::u16string::npos) break;
            start = end + 1;
        }
        out.push_back('\0');
    } else {
        if (auto z = wide.find(u'\0'); z != std::u16string::npos) wide.resize(z);
        out = utf8FromU16(wide);
        out.push_back('\0');
    }
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// Reads a value in two calls: the first, without a buffer, yields the size, the second the bytes.
// Data is in the hive's form, so callers that serve drivers pass it through toKernelData
// afterwards.
NTSTATUS queryRaw(reg::HKEY key, const std::string& name, std::uint32_t* type,
                  std::vector<std::uint8_t>* data) {
    std::uint32_t size = 0;
    std::uint32_t e = reg::regQueryValue(key, name.c_str(), type, nullptr, &size);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    data->assign(size, 0);
    e = reg::regQueryValue(key, name.c_str(), type, data->data(), &size);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    // The second call may report fewer bytes than the first, so the vector is trimmed to what was
    // really delivered.
    data->resize(size);
    return STATUS_SUCCESS;
}

// Uses memcpy because `p` points into a byte vector, where writing through a ULONG pointer would
// break aliasing rules.
void put32(std::uint8_t* p, ULONG v) { std::memcpy(p, &v, 4); }

// Builds the whole structure in `out` first and then copies as much as the caller's buffer allows,
// so the three layouts share one set of length rules. `data` must already be in kernel form.
// TitleIndex, the first field of each layout, stays zero because resize fills new bytes with zero.
NTSTATUS formatValue(KEY_VALUE_INFORMATION_CLASS infoClass, const std::u16string& name, ULONG type,
                     const std::vector<std::uint8_t>& data, PVOID info, ULONG length,
                     PULONG result) {
    std::vector<std::uint8_t> out;
    std::size_t fixed = 0;
    switch (infoClass) {
        case KeyValuePartialInformation:
            fixed = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);
            out.resize(fixed + data.size());
            put32(out.data() + 4, type);
            put32(out.data() + 8, static_cast<ULONG>(data.size()));
            std::memcpy(out.data() + fixed, data.data(), data.size());
            break;
        case KeyValueBasicInformation:
            fixed = offsetof(KEY_VALUE_BASIC_INFORMATION, Name);
            out.resize(fixed + name.size() * 2);
            put32(out.data() + 4, type);
            put32(out.data() + 8, static_cast<ULONG>(name.size() * 2));
            std::memcpy(out.data() + fixed, name.data(), name.size() * 2);
            break;
        case KeyValueFullInformation: {
            fixed = offsetof(KEY_VALUE_FULL_INFORMATION, Name);
            // The data starts at the next multiple of 8 after the name. With the name at offset 20
            // and five characters, 20 + 10 + 7 = 37, which rounds down to 32; DataOffset then says
            // 32 and two padding bytes lie between name and data.
            const std::size_t dataAt = (fixed + name.size() * 2 + 7) & ~std::size_t{7};
            out.resize(dataAt + data.size());
            put32(out.data() + 4, type);
            put32(out.data() + 8, static_cast<ULONG>(dataAt));
            put32(out.data() + 12, static_cast<ULONG>(data.size()));
            put32(out.data() + 16, static_cast<ULONG>(name.size() * 2));
            std::memcpy(out.data() + fixed, name.data(), name.size() * 2);
            std::memcpy(out.data() + dataAt, data.data(), data.size());
            break;
        }
        default:
            return STATUS_INVALID_INFO_CLASS;
    }
    // Set before the length checks, so a caller that fails for lack of room learns how much to
    // allocate.
    if (result) *result = static_cast<ULONG>(out.size());
    // Comes before the null test on `info`: a probe with a null buffer and length 0 gets
    // STATUS_BUFFER_TOO_SMALL and the needed size, not a parameter error.
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    if (!info) return STATUS_INVALID_PARAMETER;
    if (length < out.size()) {
        // Room for the fixed part but not for the rest: the header is still delivered, so the
        // driver can read the type and lengths, while name and data are left out entirely instead
        // of being cut short.
        std::memcpy(info, out.data(), fixed);
        return STATUS_BUFFER_OVERFLOW;
    }
    std::memcpy(info, out.data(), out.size());
    return STATUS_SUCCESS;
}

}  // namespace

// Turns an absolute kernel path into a path below HKLM in UTF-8. "\Registry\Machine\System\Foo\"
// gives "System\Foo", and the bare prefix gives an empty string, meaning HKLM itself. Paths under
// other roots give no result.
std::optional<std::string> machineSubkey(const std::u16string& objectName) {
    static const std::u16string kPrefix = u"\\REGISTRY\\MACHINE";
    // The upper-case copy serves only the prefix test; the rest is taken from `objectName`, so the
    // caller's spelling is kept for keys that get created.
    const std::u16string up = upper(objectName);
    if (up.rfind(kPrefix, 0) != 0) return std::nullopt;
    std::u16string rest = objectName.substr(kPrefix.size());
    // The prefix must end at a path separator, otherwise "\Registry\MachineX" would pass as a key
    // below HKLM.
    if (!rest.empty() && rest[0] != u'\\') return std::nullopt;
    while (!rest.empty() && rest[0] == u'\\') rest.erase(0, 1);
    while (!rest.empty() && rest.back() == u'\\') rest.pop_back();
    return utf8FromU16(rest);
}

// Opens or creates a key by its path below HKLM and wraps it in a handle with full access, without
// the object attributes and access mask the Zw calls take. `*out` is written only on success.
NTSTATUS openKeyHandle(const std::string& subkey, bool create, PHANDLE out) {
    reg::HKEY key{};
    const std::uint32_t e =
        create
            ? reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), reg::KEY_ALL_ACCESS, &key)
            : reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, subkey.c_str(), reg::KEY_ALL_ACCESS, &key);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    // From here the handle owns the key and the struct; its callback must release `key` before
    // deleting the struct that holds it.
    auto* h = new KeyHandle{subkey, key, KEY_ALL_ACCESS};
    *out = newHandle(h, kHandleKey, [h] {
        reg::regCloseKey(h->key);
        delete h;
    });
    return STATUS_SUCCESS;
}

namespace {
// A value of HKLM\key as the hive holds it.
bool readRaw(const std::string& key, const std::string& value, std::uint32_t* type,
             std::vector<std::uint8_t>* data) {
    reg::HKEY k{};
    if (reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_READ, &k) !=
        reg::ERROR_SUCCESS)
        return false;
    // The status is kept so that the key can be closed on success and failure alike before
    // returning.
    const NTSTATUS s = queryRaw(k, value, type, data);
    reg::regCloseKey(k);
    return NT_SUCCESS(s);
}
}  // namespace

// Gives no result when the key or value is missing or the type is not a string type, so callers
// can tell that from a value that is present but empty. The text stays in UTF-8, and REG_EXPAND_SZ
// is returned without expanding its variables.
std::optional<std::string> readString(const std::string& key, const std::string& value) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (!readRaw(key, value, &type, &data) || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::nullopt;
    std::string text(data.begin(), data.end());
    if (auto z = text.find('\0'); z != std::string::npos) text.resize(z);
    return text;
}

std::optional<ULONG> readDword(const std::string& key, const std::string& value) {
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    // The size is checked as well as the type, because the copy below reads exactly four bytes.
    if (!readRaw(key, value, &type, &data) || type != REG_DWORD || data.size() != 4)
        return std::nullopt;
    ULONG v;
    std::memcpy(&v, data.data(), 4);
    return v;
}

std::vector<std::string> readMultiString(const std::string& key, const std::string& value) {
    std::vector<std::string> out;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    if (!readRaw(key, value, &type, &data) || type != REG_MULTI_SZ) return out;
    std::string cur;
    for (std::uint8_t c : data) {
        if (c == 0) {
            // An empty string ends the list even if more bytes follow.
            if (cur.empty()) break;
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(static_cast<char>(c));
        }
    }
    // Keeps a last string whose terminating zero is missing from the stored data.
    if (!cur.empty()) out.push_back(cur);
    return out;
}

namespace {
// Creates the key if it does not exist yet, so the write helpers need no separate step for that.
// The reason for a failure is reduced to false.
bool writeRaw(const std::string& key, const std::string& value, ULONG type,
              const std::vector<std::uint8_t>& data) {
    reg::HKEY k{};
    if (reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, key.c_str(), reg::KEY_ALL_ACCESS, &k) !=
        reg::ERROR_SUCCESS)
        return false;
    const bool ok = reg::regSetValue(k, value.c_str(), type, data.data(),
                                     static_cast<std::uint32_t>(data.size())) == reg::ERROR_SUCCESS;
    reg::regCloseKey(k);
    return ok;
}
}  // namespace

bool writeString(const std::string& key, const std::string& value, const std::string& data) {
    std::vector<std::uint8_t> bytes(data.begin(), data.end());
    // The stored size includes the terminating zero, so an empty string is written as one byte and
    // not as no data.
    bytes.push_back(0);
    return writeRaw(key, value, REG_SZ, bytes);
}

// Each string gets its own zero and the list one more: {"a", "bc"} becomes 6 bytes. The strings
// must not be empty, since readMultiString and toKernelData take an empty one as the end of the
// list.
bool writeMultiString(const std::string& key, const std::string& value,
                      const std::vector<std::string>& data) {
    std::vector<std::uint8_t> bytes;
    for (const auto& s : data) {
        bytes.insert(bytes.end(), s.begin(), s.end());
        bytes.push_back(0);
    }
    bytes.push_back(0);
    return writeRaw(key, value, REG_MULTI_SZ, bytes);
}

bool writeDword(const std::string& key, const std::string& value, ULONG data) {
    std::vector<std::uint8_t> bytes(4);
    std::memcpy(bytes.data(), &data, 4);
    return writeRaw(key, value, REG_DWORD, bytes);
}

}  // namespace zv::kernel::detail

using namespace zv::kernel::detail;

namespace {
// The registry entry points that call this do so before looking at their arguments, so a call at
// raised IRQL is caught even when it would have failed for another reason.
void checkPassive(const char* what) {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) stop(std::string(what) + " above PASSIVE_LEVEL");
}
}  // namespace

NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG,
                     PUNICODE_STRING, ULONG, PULONG disposition) {
    checkPassive("ZwCreateKey");
    if (!key) return STATUS_INVALID_PARAMETER;
    auto sub = subkeyOf(attributes);
    if (!sub) return STATUS_OBJECT_PATH_NOT_FOUND;
    reg::HKEY k{};
    std::uint32_t disp = 0;
    const std::uint32_t e =
        reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, sub->c_str(), reg::KEY_ALL_ACCESS, &k, &disp);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    // Written only after success; on failure the caller's variable keeps its old content.
    if (disposition) *disposition = disp;
    // Stores the access the driver asked for, not the KEY_ALL_ACCESS used for `k`; later calls on
    // this handle are checked against it.
    auto* h = new KeyHandle{*sub, k, access};
    *key = newHandle(h, kHandleKey, [h] {
        reg::regCloseKey(h->key);
        delete h;
    });
    return STATUS_SUCCESS;
}

// Differs from ZwCreateKey in that a missing key is an error, returned as
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    checkPassive("ZwOpenKey");
    if (!key) return STATUS_INVALID_PARAMETER;
    auto sub = subkeyOf(attributes);
    if (!sub) return STATUS_OBJECT_PATH_NOT_FOUND;
    reg::HKEY k{};
    const std::uint32_t e =
        reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, sub->c_str(), reg::KEY_ALL_ACCESS, &k);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    auto* h = new KeyHandle{*sub, k, access};
    *key = newHandle(h, kHandleKey, [h] {
        reg::regCloseKey(h->key);
        delete h;
    });
    return STATUS_SUCCESS;
}

NTSTATUS ZwDeleteKey(HANDLE key) {
    checkPassive("ZwDeleteKey");
    KeyHandle* h = keyOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    if (!(h->access & DELETE) && h->access != KEY_ALL_ACCESS) return STATUS_ACCESS_DENIED;
    // Deletes by the stored path, not through `h->key`. The handle is not released here, so the
    // driver still has to close it afterwards.
    const std::uint32_t e = reg::regDeleteKey(reg::HKEY_LOCAL_MACHINE, h->subkey.c_str());
    // The handle's own rights were tested above, so a refusal from the registry is reported as a
    // key that cannot be deleted and not as missing access.
    if (e == reg::ERROR_ACCESS_DENIED) return STATUS_CANNOT_DELETE;
    return fromWin32(e);
}

NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS infoClass,
                         PVOID info, ULONG length, PULONG resultLength) {
    checkPassive("ZwQueryValueKey");
    KeyHandle* h = keyOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    if (!(h->access & KEY_QUERY_VALUE)) return STATUS_ACCESS_DENIED;
    const std::u16string wide = toU16(name);
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    const NTSTATUS s = queryRaw(h->key, utf8FromU16(wide), &type, &data);
    if (!NT_SUCCESS(s)) return s;
    // The value name goes back in the caller's own spelling, and the data is converted first so
    // that the sizes formatValue reports are those of the UTF-16 form.
    return formatValue(infoClass, wide, type, toKernelData(type, data), info, length, resultLength);
}

NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING name, ULONG, ULONG type, PVOID data,
                       ULONG dataSize) {
    checkPassive("ZwSetValueKey");
    KeyHandle* h = keyOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    if (!(h->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
    // Null data is accepted with size zero, which stores an empty value; for a string type
    // fromKernelData still adds the terminators.
    if (dataSize && !data) return STATUS_INVALID_PARAMETER;
    const std::vector<std::uint8_t> bytes = fromKernelData(type, data, dataSize);
    return fromWin32(reg::regSetValue(h->key, utf8FromU16(toU16(name)).c_str(), type, bytes.data(),
                                      static_cast<std::uint32_t>(bytes.size())));
}

NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING name) {
    checkPassive("ZwDeleteValueKey");
    KeyHandle* h = keyOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    if (!(h->access & KEY_SET_VALUE)) return STATUS_ACCESS_DENIED;
    return fromWin32(reg::regDeleteValue(h->key, utf8FromU16(toU16(name)).c_str()));
}

NTSTATUS ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID info,
                        ULONG length, PULONG resultLength) {
    checkPassive("ZwEnumerateKey");
    KeyHandle* h = keyOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    if (infoClass != KeyBasicInformation) return STATUS_INVALID_INFO_CLASS;
    char name[reg::kRegMaxKeyName + 1];
    // On input the room in `name`, on return the length of the name, which is how the string below
    // is built.
    std::uint32_t size = sizeof name;
    const std::uint32_t e = reg::regEnumKey(h->key, index, name, &size);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    const std::u16string wide = u16FromUtf8(std::string(name, size));
    const std::size_t fixed = offsetof(KEY_BASIC_INFORMATION, Name);
    const std::size_t total = fixed + wide.size() * 2;
    if (resultLength) *resultLength = static_cast<ULONG>(total);
    // The header is filled as soon as it fits, and the name is copied only if all of it fits. With
    // room for the header alone the driver gets NameLength and STATUS_BUFFER_OVERFLOW, and can
    // retry with the size in `resultLength`.
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<PKEY_BASIC_INFORMATION>(info);
    out->LastWriteTime.QuadPart = 0;
    out->TitleIndex = 0;
    out->NameLength = static_cast<ULONG>(wide.size() * 2);
    if (length < total) return STATUS_BUFFER_OVERFLOW;
    std::memcpy(out->Name, wide.data(), wide.size() * 2);
    return STATUS_SUCCESS;
}

// Enumerates by position: a driver counts `index` up from 0 until STATUS_NO_MORE_ENTRIES. The
// value is read in two calls as in queryRaw, then converted and laid out by the same helpers as
// ZwQueryValueKey.
NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass,
                             PVOID info, ULONG length, PULONG resultLength) {
    checkPassive("ZwEnumerateValueKey");
    KeyHandle* h = keyOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    std::vector<char> name(reg::kRegMaxValueName + 1);
    std::uint32_t nameSize = static_cast<std::uint32_t>(name.size());
    std::uint32_t type = 0, dataSize = 0;
    std::uint32_t e =
        reg::regEnumValue(h->key, index, name.data(), &nameSize, &type, nullptr, &dataSize);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    std::vector<std::uint8_t> data(dataSize);
    // The first call replaced this with the length of the name, so the full capacity must be set
    // again or the second call would be told the buffer is too small.
    nameSize = static_cast<std::uint32_t>(name.size());
    e = reg::regEnumValue(h->key, index, name.data(), &nameSize, &type, data.data(), &dataSize);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    data.resize(dataSize);
    return formatValue(infoClass, u16FromUtf8(std::string(name.data(), nameSize)), type,
                       toKernelData(type, data), info, length, resultLength);
}

NTSTATUS ZwQueryKey(HANDLE key, KEY_INFORMATION_CLASS infoClass, PVOID info, ULONG length,
                    PULONG resultLength) {
    checkPassive("ZwQueryKey");
    KeyHandle* h = keyOf(key);
    if (!h) return STATUS_INVALID_HANDLE;
    if (infoClass != KeyFullInformation) return STATUS_INVALID_INFO_CLASS;
    std::uint32_t subKeys = 0, maxSub = 0, values = 0, maxValueName = 0, maxValue = 0;
    const std::uint32_t e =
        reg::regQueryInfoKey(h->key, &subKeys, &maxSub, &values, &maxValueName, &maxValue);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    const std::size_t fixed = offsetof(KEY_FULL_INFORMATION, Class);
    // No class name is returned, so the fixed part is the whole answer; ClassOffset points just
    // past it and ClassLength stays zero from the memset.
    if (resultLength) *resultLength = static_cast<ULONG>(fixed);
    if (length < fixed) return STATUS_BUFFER_TOO_SMALL;
    auto* out = static_cast<PKEY_FULL_INFORMATION>(info);
    std::memset(out, 0, fixed);
    out->ClassOffset = static_cast<ULONG>(fixed);
    out->SubKeys = subKeys;
    // The hive counts UTF-8 bytes and drivers expect UTF-16 bytes. One UTF-8 byte yields at most
    // one UTF-16 unit, so doubling gives an upper bound, not the exact length: a two-byte "é"
    // counts as 4 although it needs 2.
    out->MaxNameLen = maxSub * 2;
    out->Values = values;
    out->MaxValueNameLen = maxValueName * 2;
    out->MaxValueDataLen = maxValue * 2;  // strings grow to UTF-16
    return STATUS_SUCCESS;
}

NTSTATUS ZwFlushKey(HANDLE key) { return keyOf(key) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE; }

// ---- RtlQueryRegistryValues
// -----------------------------------------------------------------------

namespace {

// Maps the RTL_REGISTRY_* root and a path to a subkey of HKLM. The roots lie in the low 16 bits;
// flags such as RTL_REGISTRY_OPTIONAL sit above them and are masked off. An empty path names the
// root itself, without a trailing backslash. An unknown root, or an absolute path outside
// "\Registry\Machine", gives no result.
std::optional<std::string> relativeBase(ULONG relativeTo, PCWSTR path) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, path);
    std::string p = utf8FromU16(toU16(&u));
    switch (relativeTo & 0xFFFF) {
        case RTL_REGISTRY_ABSOLUTE:
            return machineSubkey(toU16(&u));
        case RTL_REGISTRY_SERVICES:
            return std::string(kServicesKey) + (p.empty() ? "" : "\\" + p);
        case RTL_REGISTRY_CONTROL:
            return std::string("SYSTEM\\CurrentControlSet\\Control") + (p.empty() ? "" : "\\" + p);
        case RTL_REGISTRY_DEVICEMAP:
            return std::string("HARDWARE\\DEVICEMAP") + (p.empty() ? "" : "\\" + p);
        default:
            return std::nullopt;
    }
}

// Stores a value straight into EntryContext, whose meaning depends on the type: a UNICODE_STRING
// for strings, a ULONG for data up to four bytes, otherwise a buffer that announces its own size.
// `data` is in kernel form.
NTSTATUS directStore(PRTL_QUERY_REGISTRY_TABLE entry, ULONG type,
                     const std::vector<std::uint8_t>& data) {
    if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
        auto* u = static_cast<PUNICODE_STRING>(entry->EntryContext);
        std::size_t bytes = data.size();
        if (type != REG_MULTI_SZ && bytes >= 2) bytes -= 2;  // Length counts no terminating zero
        // A null Buffer asks for one to be supplied, so the caller must initialise the
        // UNICODE_STRING before the call; leftover garbage in Buffer would be written to.
        if (!u->Buffer) {
            std::u16string text(bytes / 2, 0);
            std::memcpy(text.data(), data.data(), (bytes / 2) * 2);
            return makeUnicodeString(text, u);
        }
        // Room for a terminator is required on top of Length: "abc" has Length 6 and needs a
        // MaximumLength of 8. As MaximumLength is a USHORT, passing this test also means the cast
        // of `bytes` below cannot truncate.
        if (bytes + 2 > u->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(u->Buffer, data.data(), bytes);
        u->Buffer[bytes / 2] = 0;
        u->Length = static_cast<USHORT>(bytes);
        return STATUS_SUCCESS;
    }
    if (data.size() <= sizeof(ULONG)) {
        // Shorter data is padded with zeros, so the driver never sees stale upper bytes: two bytes
        // of binary data fill the low half of the ULONG on a little-endian machine.
        std::memset(entry->EntryContext, 0, sizeof(ULONG));
        std::memcpy(entry->EntryContext, data.data(), data.size());
        return STATUS_SUCCESS;
    }
    // For longer data the caller puts the negative size of the buffer in its first LONG. With -16
    // there, 12 bytes fit and 20 do not; zero or a positive number counts as no room. The size is
    // overwritten by the data.
    LONG room;
    std::memcpy(&room, entry->EntryContext, sizeof room);
    // Widened before it is negated, because the lowest LONG has no positive counterpart in 32
    // bits.
    if (room >= 0 || static_cast<std::size_t>(-static_cast<LONGLONG>(room)) < data.size())
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(entry->EntryContext, data.data(), data.size());
    return STATUS_SUCCESS;
}

std::vector<std::uint8_t> defaultData(PRTL_QUERY_REGISTRY_TABLE e) {
    const auto* p = static_cast<const std::uint8_t*>(e->DefaultData);
    if (!p) return {};
    std::size_t n = e->DefaultLength;
    // A string default may leave DefaultLength at zero, and its size is then found by scanning for
    // the terminator. `n` counts bytes: L"ab" takes it to 4, and the terminator makes it 6. Such a
    // string must therefore be terminated.
    if (n == 0 && (e->DefaultType == REG_SZ || e->DefaultType == REG_EXPAND_SZ)) {
        const auto* w = static_cast<const WCHAR*>(e->DefaultData);
        while (w[n / 2]) n += 2;
        n += 2;
    }
    return std::vector<std::uint8_t>(p, p + n);
}

}  // namespace

// Walks the driver's table and hands over each value, either to the entry's QueryRoutine or
// directly into EntryContext. The first failing status ends the walk and is returned; values
// already delivered stay delivered.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table,
                                PVOID context, PVOID) {
    checkPassive("RtlQueryRegistryValues");
    if (!table) return STATUS_INVALID_PARAMETER;
    std::string base;
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        // With RTL_REGISTRY_HANDLE the path argument carries a key handle instead of a string.
        // Only its subkey is taken, and the key is opened again below, so the close at the end
        // leaves the caller's handle usable.
        KeyHandle* h = keyOf(const_cast<PWSTR>(path));
        if (!h) return STATUS_INVALID_HANDLE;
        base = h->subkey;
    } else {
        auto b = relativeBase(relativeTo, path);
        if (!b) return STATUS_INVALID_PARAMETER;
        base = *b;
    }
    reg::HKEY key{};
    std::uint32_t e = reg::regOpenKey(reg::HKEY_LOCAL_MACHINE, base.c_str(), reg::KEY_READ, &key);
    if (e != reg::ERROR_SUCCESS) {
        // An optional key that cannot be opened counts as success, yet no routine runs and no
        // default is stored, so the driver must set its variables beforehand.
        return (relativeTo & RTL_REGISTRY_OPTIONAL) ? STATUS_SUCCESS : fromWin32(e);
    }
    NTSTATUS result = STATUS_SUCCESS;
    // `current` is the key values are read from: the base key or the latest subkey. The two are
    // compared before each close so that the base key is closed once, at the end.
    reg::HKEY current = key;
    // The table has no count; it ends at the first entry with neither a routine nor a name.
    for (PRTL_QUERY_REGISTRY_TABLE entry = table; entry->QueryRoutine || entry->Name; ++entry) {
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            // Subkey entries are relative to the base key, not to the previous subkey, so that one
            // is closed and the base restored before the next is opened.
            if (current != key) reg::regCloseKey(current);
            current = key;
            UNICODE_STRING u;
            RtlInitUnicodeString(&u, entry->Name);
            reg::HKEY sub{};
            if (reg::regOpenKey(key, utf8FromU16(toU16(&u)).c_str(), reg::KEY_READ, &sub) !=
                reg::ERROR_SUCCESS) {
                if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
                    result = STATUS_OBJECT_NAME_NOT_FOUND;
                    break;
                }
                continue;
            }
            current = sub;
            // Without a routine the entry only moves `current`, and the entries after it read
            // their values from this subkey.
            if (!entry->QueryRoutine) continue;
        }
        UNICODE_STRING nameU;
        RtlInitUnicodeString(&nameU, entry->Name);
        const std::string name = utf8FromU16(toU16(&nameU));
        std::uint32_t type = 0;
        std::vector<std::uint8_t> raw;
        // In a subkey entry Name is the key's name, not a value's, so an entry that also has a
        // routine enumerates the subkey.
        const bool named = entry->Name && !(entry->Flags & RTL_QUERY_REGISTRY_SUBKEY);
        if (!named && entry->QueryRoutine) {
            // Every value of the key through the routine.
            for (std::uint32_t i = 0;; ++i) {
                char vname[1024];
                std::uint32_t vsize = sizeof vname, dsize = 0;
                if (reg::regEnumValue(current, i, vname, &vsize, &type, nullptr, &dsize) !=
                    reg::ERROR_SUCCESS)
                    break;
                raw.assign(dsize, 0);
                // Set again because the sizing call overwrote it with the length of the name.
                vsize = sizeof vname;
                reg::regEnumValue(current, i, vname, &vsize, &type, raw.data(), &dsize);
                raw.resize(dsize);
                std::vector<std::uint8_t> data = toKernelData(type, raw);
                std::u16string wname = u16FromUtf8(std::string(vname, vsize));
                // The routine gets the name as a bare pointer without a length, so the terminator
                // must be added here.
                wname.push_back(0);
                result = entry->QueryRoutine(wname.data(), type, data.data(),
                                             static_cast<ULONG>(data.size()), context,
                                             entry->EntryContext);
                if (!NT_SUCCESS(result)) break;
            }
            // The break above leaves only the loop over values; this one carries the failure out
            // of the table walk.
            if (!NT_SUCCESS(result)) break;
            continue;
        }
        std::vector<std::uint8_t> data;
        if (NT_SUCCESS(queryRaw(current, name, &type, &raw))) {
            data = toKernelData(type, raw);
        } else if (entry->DefaultType != REG_NONE && (entry->DefaultType & 0xFF) != REG_NONE) {
            // The low part of DefaultType is the default's type; the top byte is the type expected
            // by RTL_QUERY_REGISTRY_TYPECHECK and must be masked off. A default takes precedence
            // over the REQUIRED flag, which matters only when there is none.
            type = entry->DefaultType & 0xFFFFFF;
            data = defaultData(entry);
        } else if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED) {
            result = STATUS_OBJECT_NAME_NOT_FOUND;
            break;
        } else {
            continue;
        }
        // The expected type is in the top byte: (REG_DWORD << 24) | REG_NONE has no default and
        // accepts only REG_DWORD, so a REG_SZ found there ends the walk before anything is stored.
        if ((entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) && (entry->DefaultType >> 24) != type) {
            result = STATUS_OBJECT_TYPE_MISMATCH;
            break;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT) {
            result = directStore(entry, type, data);
        } else {
            result =
                entry->QueryRoutine(entry->Name, type, data.data(), static_cast<ULONG>(data.size()),
                                    context, entry->EntryContext);
        }
        if (!NT_SUCCESS(result)) break;
    }
    // Every exit from the loop comes through here, which is why errors inside it break instead of
    // returning.
    if (current != key) reg::regCloseKey(current);
    reg::regCloseKey(key);
    return result;
}

// Creates the key if needed and stores one value. It takes the same roots as
// RtlQueryRegistryValues through relativeBase, and string data goes through the same conversion as
// in ZwSetValueKey.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType,
                               PVOID valueData, ULONG valueLength) {
    checkPassive("RtlWriteRegistryValue");
    auto base = relativeBase(relativeTo, path);
    if (!base) return STATUS_INVALID_PARAMETER;
    reg::HKEY key{};
    std::uint32_t e =
        reg::regCreateKey(reg::HKEY_LOCAL_MACHINE, base->c_str(), reg::KEY_ALL_ACCESS, &key);
    if (e != reg::ERROR_SUCCESS) return fromWin32(e);
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, valueName);
    const std::vector<std::uint8_t> bytes = fromKernelData(valueType, valueData, valueLength);
    e = reg::regSetValue(key, utf8FromU16(toU16(&u)).c_str(), valueType, bytes.data(),
                         static_cast<std::uint32_t>(bytes.size()));
    // `e` still holds the result of the write, so the key can be closed before it is translated.
    reg::regCloseKey(key);
    return fromWin32(e);
}
