// WMI's root\cimv2 for the few classes our tools ask: the locator, the services object and
// synchronous WQL queries of the form "select * from <class>", answered from what Linux has:
// Win32_Service from systemd (none where it does not run), Win32_PnPEntity from the present
// devices (platform/devinfo), Win32_USBController, Win32_PCMCIAController,
// Win32_MotherboardDevice and Win32_SerialPort from sysfs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zv::platform::wmi {

using HRESULT = std::int32_t;
constexpr HRESULT hresult(std::uint32_t code) { return static_cast<HRESULT>(code); }

inline constexpr HRESULT WBEM_S_NO_ERROR = 0;
inline constexpr HRESULT WBEM_E_FAILED = hresult(0x80041001);
inline constexpr HRESULT WBEM_E_INVALID_NAMESPACE = hresult(0x8004100E);
inline constexpr HRESULT WBEM_E_INVALID_CLASS = hresult(0x80041010);
inline constexpr HRESULT WBEM_E_INVALID_QUERY = hresult(0x80041017);
inline constexpr HRESULT WBEM_E_INVALID_QUERY_TYPE = hresult(0x80041018);

// Variant types.
inline constexpr std::uint16_t VT_EMPTY = 0;
inline constexpr std::uint16_t VT_NULL = 1;
inline constexpr std::uint16_t VT_I2 = 2;
inline constexpr std::uint16_t VT_I4 = 3;
inline constexpr std::uint16_t VT_R4 = 4;
inline constexpr std::uint16_t VT_R8 = 5;
inline constexpr std::uint16_t VT_DATE = 7;
inline constexpr std::uint16_t VT_BSTR = 8;
inline constexpr std::uint16_t VT_DISPATCH = 9;
inline constexpr std::uint16_t VT_BOOL = 11;
inline constexpr std::uint16_t VT_UNKNOWN = 13;
inline constexpr std::uint16_t VT_UI1 = 17;
inline constexpr std::uint16_t VT_ARRAY = 0x2000;

struct Variant {
    std::uint16_t vt = VT_EMPTY;
    std::int64_t integer = 0;  // VT_I2, VT_I4, VT_UI1
    double real = 0;           // VT_R4, VT_R8
    std::string text;          // VT_BSTR (UTF-8)
    bool boolean = false;      // VT_BOOL

    static Variant of(std::uint16_t type) {
        Variant v;
        v.vt = type;
        return v;
    }
    static Variant null() { return of(VT_NULL); }
    static Variant string(std::string s) {
        Variant v = of(VT_BSTR);
        v.text = std::move(s);
        return v;
    }
    static Variant boolValue(bool b) {
        Variant v = of(VT_BOOL);
        v.boolean = b;
        return v;
    }
    static Variant i4(std::int32_t n) {
        Variant v = of(VT_I4);
        v.integer = n;
        return v;
    }
};

// One instance; its properties are read when asked (a service's start mode, say).
class Object {
  public:
    using Getter = std::function<std::optional<Variant>()>;
    void set(std::string name, Variant value);
    void setLazy(std::string name, Getter getter);
    // Nothing when the object has no such property (names compare without case).
    std::optional<Variant> get(std::string_view name) const;

  private:
    std::vector<std::pair<std::string, Getter>> m_properties;
};

class Services {
  public:
    virtual ~Services() = default;
    // ExecQuery of language "WQL", synchronous: the objects, in order.
    virtual HRESULT execQuery(std::string_view language, std::string_view query,
                              std::vector<Object>* objects) = 0;
};

class Locator {
  public:
    virtual ~Locator() = default;
    // ConnectServer with the current user's credentials.
    virtual HRESULT connectServer(std::string_view nameSpace,
                                  std::unique_ptr<Services>* services) = 0;
};

// CoCreateInstance of the locator, in-process.
HRESULT createLocator(std::unique_ptr<Locator>* locator);
// Tests put their own locator (an empty function restores this machine's).
using LocatorFactory = std::function<HRESULT(std::unique_ptr<Locator>*)>;
void setLocatorFactoryForTesting(LocatorFactory factory);

// ---- this machine's answers -------------------------------------------------------------------

// The class of a query "select * from <class>" (keywords without case); nothing for another
// query.
std::optional<std::string> selectAllClass(std::string_view query);

// The instances of a class of root\cimv2; WBEM_E_INVALID_CLASS for a class we do not answer.
HRESULT instancesOf(std::string_view className, std::vector<Object>* objects);

// One service as Win32_Service shows it.
struct ServiceRecord {
    std::string name;       // systemd's unit name without ".service"; pcscd is "SCardSvr"
    std::string startMode;  // "Auto", "Manual" or "Disabled"
    bool started = false;
    std::string pathName;  // the program of its ExecStart
};

// The services of systemd on the system bus; none without it. Tests put their own list.
std::vector<ServiceRecord> systemServices();
using ServiceSource = std::function<std::vector<ServiceRecord>()>;
void setServiceSourceForTesting(ServiceSource source);

// Win32_Service's names and start modes for a unit name and its unit-file state.
std::string serviceNameOfUnit(std::string_view unit);
std::string startModeOfUnitFileState(std::string_view state);

// The program of the first ExecStart= line of a unit file's [Service] section (its prefixes
// "@-:+!" taken off); "" when there is none. Reads at most 64 KiB of text.
std::string execStartProgram(std::string_view unitFile);

}  // namespace zv::platform::wmi
