// The serial port stand-in: a built-in bus driver on its root device with one physical device
// object per attached serial device. The device object is the serial port as the driver above
// it sees it: open and close (one open at a time, as a serial port allows), reads that end on
// the port's time-outs (STATUS_TIMEOUT with what came when they end short), writes, and the
// serial control codes. Requests run on the caller's thread; a read blocks it as long as its
// time-outs say.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "zv/kernel/bus_frame.h"
#include "zv/kernel/host.h"
#include "zv/platform/serial.h"
#include "zv/serialport/bus.h"
#include "zv/serialport/ntddser.h"

namespace zv::serialport {
namespace {

namespace plat = zv::platform;

// Marks the pool blocks made here, the ID strings and the relations list, and is also handed to
// the shared bus code in busPnp.
constexpr ULONG kTag = ZvPoolTag("ZvSp");
// startBus registers the driver and creates the root device under this same name; if the two
// differed, the device would not find its driver.
constexpr const char* kService = "zvserenum";
constexpr const char* kRootHardwareId = "ZVSERIAL\\ROOT";

// State of one attached device. The bus list and the device's extension each hold a shared
// reference, and requests take their own, so a Port outlives its removal from the list while a
// request still uses it.
struct Port {
    int number = 0;
    std::string pnpId;
    // Set by attach once the device object exists and cleared by deletePort, which uses null to
    // tell that the object is already being deleted.
    PDEVICE_OBJECT pdo = nullptr;
    // Goes from true to false once, in detach, which takes no port lock for it. It is atomic
    // because findPort and childPnp also read it without that lock.
    std::atomic<bool> present{true};
    std::mutex lock;  // what follows
    // Null after deletePort; requests that need the port test for it and answer
    // STATUS_DEVICE_REMOVED.
    std::unique_ptr<plat::SerialPort> port;
    // The last settings the port accepted. A change of one value starts from this copy, so it must
    // follow DTR and RTS changes too.
    plat::SerialSettings settings;
    SERIAL_CHARS chars{};
    SERIAL_HANDFLOW handflow{};
    SERIAL_TIMEOUTS timeouts{};
    // Set by a successful create and cleared by a close; it is what limits the port to one open at
    // a time.
    bool opened = false;
    AttachOptions options;
    // Counts creates and closes as they arrive, including creates that are then refused.
    PortRequests requests;
};

// Lives in the raw memory of a device extension, so it is built with placement new and its
// destructor must be called by hand before IoDeleteDevice. Skipping that would leak the reference
// to the Port.
struct Extension {
    // Picks the route in dispatch: true for the bus's own device, false for a child, whose port is
    // then set.
    bool isBus = false;
    std::shared_ptr<Port> port;
};

// The fdo is this driver's device on the root device pdo; lower is what the attach returned and is
// where power requests go on to. The pdo is also the device whose relations are invalidated when a
// child comes or goes.
struct Bus {
    PDEVICE_OBJECT fdo = nullptr, lower = nullptr, pdo = nullptr;
    std::vector<std::shared_ptr<Port>> ports;
};

// Lock order: g_lock, then a port's lock; neither is held while the kernel runs a driver.
std::mutex g_lock;
Bus* g_bus = nullptr;
// Set by driverEntry and cleared by unload; attach needs it to create child devices and refuses
// without it.
PDRIVER_OBJECT g_driver = nullptr;

// Valid just for devices created by this driver, whose extensions hold an Extension.
Extension* ext(PDEVICE_OBJECT d) { return static_cast<Extension*>(d->DeviceExtension); }

// Returns the status from its argument rather than from the request, because the request may be
// freed as soon as IoCompleteRequest is called.
NTSTATUS complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Completes a request with the status it arrived with, which is how a plug and play request that a
// bus driver does not handle must end. The status is read first because the request may be gone
// after completion.
NTSTATUS keep(PIRP irp) {
    const NTSTATUS status = irp->IoStatus.Status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Turns the port layer's error codes into NT status values; an error without a case of its own
// becomes STATUS_UNSUCCESSFUL.
NTSTATUS statusOf(std::uint32_t error) {
    switch (error) {
        case plat::ERROR_SUCCESS:
            return STATUS_SUCCESS;
        case plat::ERROR_FILE_NOT_FOUND:
            return STATUS_NO_SUCH_DEVICE;
        case plat::ERROR_ACCESS_DENIED:
            return STATUS_ACCESS_DENIED;
        case plat::ERROR_INVALID_PARAMETER:
            return STATUS_INVALID_PARAMETER;
        case plat::ERROR_NOT_SUPPORTED:
            return STATUS_NOT_SUPPORTED;
        default:
            return STATUS_UNSUCCESSFUL;
    }
}

// Builds a list of zero-terminated wide strings closed by one more zero, and returns its address
// as a number ready for IoStatus.Information. For {"COM5"} it reserves 1 + 5 = 6 characters. It
// returns 0 when the pool is exhausted; otherwise the receiver of the query owns the block.
ULONG_PTR multiString(const std::vector<std::string>& list) {
    std::size_t n = 1;
    for (const auto& s : list) n += s.size() + 1;
    auto* p = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, n * sizeof(WCHAR), kTag));
    if (!p) return 0;
    std::size_t at = 0;
    for (const auto& s : list) {
        // The step through unsigned char prevents sign extension: a byte 0xE9 becomes 0x00E9, not
        // 0xFFE9.
        for (char c : s) p[at++] = static_cast<WCHAR>(static_cast<unsigned char>(c));
        p[at++] = 0;
    }
    p[at] = 0;
    return reinterpret_cast<ULONG_PTR>(p);
}

// Names the port to open and also forms the instance ID, so childPnp and instancePath agree on it.
std::string comName(int n) { return "COM" + std::to_string(n); }

// ---- the serial requests --------------------------------------------------------------------

void putLe32(UCHAR* p, ULONG v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<UCHAR>(v >> (8 * i));
}
// The bytes are widened before the shift; a top byte of 0x80 or more would otherwise be shifted
// into the sign bit of an int.
ULONG le32(const UCHAR* p) {
    return static_cast<ULONG>(p[0]) | static_cast<ULONG>(p[1]) << 8 |
           static_cast<ULONG>(p[2]) << 16 | static_cast<ULONG>(p[3]) << 24;
}

// Answers one control request. Input and output share the system buffer, so a case must read its
// input before writing a result there. The port lock is held throughout, which keeps deletePort
// from releasing the port midway and also makes a control request wait for a blocking read.
NTSTATUS serialControl(Port* p, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = st->Parameters.DeviceIoControl.IoControlCode;
    const ULONG in = st->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = st->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // A missing buffer counts as too short, so both cases end in STATUS_BUFFER_TOO_SMALL.
    auto needIn = [&](ULONG n) { return in >= n && buffer; };
    auto needOut = [&](ULONG n) { return out >= n && buffer; };
    std::lock_guard guard(p->lock);
    // Detach clears present first and the port object goes later, with the device's removal;
    // testing both refuses requests in the time between as well.
    if (!p->present || !p->port) return complete(irp, STATUS_DEVICE_REMOVED);
    plat::SerialPort& port = *p->port;
    // Sends a full set of settings and stores it when the port accepts it, so a refused change
    // leaves the stored copy matching the port.
    auto settings = [&](const plat::SerialSettings& s) {
        const NTSTATUS status = statusOf(port.setSettings(s));
        if (NT_SUCCESS(status)) p->settings = s;
        return status;
    };
    switch (code) {
        case IOCTL_SERIAL_SET_BAUD_RATE: {
            if (!needIn(4)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            // The whole set goes to the port, so the change starts from the stored values; parity,
            // DTR and the rest stay as they were.
            plat::SerialSettings s = p->settings;
            s.baud = le32(buffer);
            return complete(irp, settings(s));
        }
        case IOCTL_SERIAL_GET_BAUD_RATE:
            if (!needOut(4)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            putLe32(buffer, p->settings.baud);
            // For buffered requests the information value tells how many bytes go back to the
            // caller; with 0 the caller would get no data.
            return complete(irp, STATUS_SUCCESS, 4);
        case IOCTL_SERIAL_SET_LINE_CONTROL: {
            if (!needIn(3)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            plat::SerialSettings s = p->settings;
            const UCHAR stop = buffer[0], parity = buffer[1], bits = buffer[2];
            // Data bits run from 5 to 8 and mark and space parity are refused, because the mapping
            // below knows odd, even and none.
            if (stop > STOP_BITS_2 || parity > EVEN_PARITY || bits < 5 || bits > 8)
                return complete(irp, STATUS_INVALID_PARAMETER);
            // The port takes 1 or 2 stop bits, so a request for 1.5 is set as 2 and reads back as
            // STOP_BITS_2.
            s.stopBits = stop == STOP_BIT_1 ? 1 : 2;
            s.parity = parity == ODD_PARITY    ? plat::Parity::Odd
                       : parity == EVEN_PARITY ? plat::Parity::Even
                                               : plat::Parity::None;
            s.dataBits = bits;
            return complete(irp, settings(s));
        }
        case IOCTL_SERIAL_GET_LINE_CONTROL:
            if (!needOut(3)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            buffer[0] = p->settings.stopBits == 1 ? STOP_BIT_1 : STOP_BITS_2;
            buffer[1] = p->settings.parity == plat::Parity::Odd    ? ODD_PARITY
                        : p->settings.parity == plat::Parity::Even ? EVEN_PARITY
                                                                   : NO_PARITY;
            buffer[2] = p->settings.dataBits;
            return complete(irp, STATUS_SUCCESS, 3);
        case IOCTL_SERIAL_SET_TIMEOUTS: {
            if (!needIn(sizeof(SERIAL_TIMEOUTS))) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            SERIAL_TIMEOUTS t;
            std::memcpy(&t, buffer, sizeof t);
            const NTSTATUS status = statusOf(port.setTimeouts(
                {t.ReadIntervalTimeout, t.ReadTotalTimeoutMultiplier, t.ReadTotalTimeoutConstant,
                 t.WriteTotalTimeoutMultiplier, t.WriteTotalTimeoutConstant}));
            // Stored after the port accepts them, so a later get returns the times in force.
            if (NT_SUCCESS(status)) p->timeouts = t;
            return complete(irp, status);
        }
        case IOCTL_SERIAL_GET_TIMEOUTS:
            if (!needOut(sizeof(SERIAL_TIMEOUTS))) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::memcpy(buffer, &p->timeouts, sizeof p->timeouts);
            return complete(irp, STATUS_SUCCESS, sizeof p->timeouts);
        case IOCTL_SERIAL_SET_CHARS:
            if (!needIn(sizeof(SERIAL_CHARS))) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            // Kept for IOCTL_SERIAL_GET_CHARS alone; the port is not told. The handshake record
            // below is treated the same way.
            std::memcpy(&p->chars, buffer, sizeof p->chars);
            return complete(irp, STATUS_SUCCESS);
        case IOCTL_SERIAL_GET_CHARS:
            if (!needOut(sizeof(SERIAL_CHARS))) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::memcpy(buffer, &p->chars, sizeof p->chars);
            return complete(irp, STATUS_SUCCESS, sizeof p->chars);
        case IOCTL_SERIAL_SET_HANDFLOW:
            if (!needIn(sizeof(SERIAL_HANDFLOW))) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::memcpy(&p->handflow, buffer, sizeof p->handflow);
            return complete(irp, STATUS_SUCCESS);
        case IOCTL_SERIAL_GET_HANDFLOW:
            if (!needOut(sizeof(SERIAL_HANDFLOW))) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::memcpy(buffer, &p->handflow, sizeof p->handflow);
            return complete(irp, STATUS_SUCCESS, sizeof p->handflow);
        case IOCTL_SERIAL_SET_DTR:
        case IOCTL_SERIAL_CLR_DTR: {
            const bool on = code == IOCTL_SERIAL_SET_DTR;
            const NTSTATUS status = statusOf(port.setDtr(on));
            // Recorded in the settings because a later baud rate or line control change sends the
            // whole set, and would otherwise put the line back to its old state. RTS below follows
            // the same rule.
            if (NT_SUCCESS(status)) p->settings.dtr = on;
            return complete(irp, status);
        }
        case IOCTL_SERIAL_SET_RTS:
        case IOCTL_SERIAL_CLR_RTS: {
            const bool on = code == IOCTL_SERIAL_SET_RTS;
            const NTSTATUS status = statusOf(port.setRts(on));
            if (NT_SUCCESS(status)) p->settings.rts = on;
            return complete(irp, status);
        }
        case IOCTL_SERIAL_GET_MODEMSTATUS: {
            if (!needOut(4)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            std::uint32_t bits = 0;
            const NTSTATUS status = statusOf(port.modemStatus(bits));
            if (!NT_SUCCESS(status)) return complete(irp, status);
            // Lets bits 4 to 7 through, a mask of 0xF0, and clears whatever else the port layer
            // reports.
            putLe32(buffer, bits & (SERIAL_CTS_STATE | SERIAL_DSR_STATE | 0xC0));
            return complete(irp, STATUS_SUCCESS, 4);
        }
        case IOCTL_SERIAL_PURGE: {
            if (!needIn(4)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            const ULONG mask = le32(buffer);
            // A bit beyond the four purge flags fails the whole request before the port is
            // touched: 0x10 is refused, 0x0F is accepted.
            if (mask & ~0x0Fu) return complete(irp, STATUS_INVALID_PARAMETER);
            return complete(irp, statusOf(port.purge(mask)));
        }
        case IOCTL_SERIAL_SET_QUEUE_SIZE:
            // Two 32-bit values, at offsets 0 and 4, hence eight bytes.
            if (!needIn(8)) return complete(irp, STATUS_BUFFER_TOO_SMALL);
            return complete(irp, statusOf(port.setQueues(le32(buffer), le32(buffer + 4))));
        // These are acknowledged without a call to the port or a change to the stored state.
        case IOCTL_SERIAL_SET_BREAK_ON:
        case IOCTL_SERIAL_SET_BREAK_OFF:
        case IOCTL_SERIAL_RESET_DEVICE:
        case IOCTL_SERIAL_SET_XON:
        case IOCTL_SERIAL_SET_XOFF:
            return complete(irp, STATUS_SUCCESS);
        default:
            return complete(irp, STATUS_NOT_SUPPORTED);
    }
}

// Reads into the caller's buffer and holds the port lock until the port's time-outs end the read.
// Other requests for the port, and deletePort, wait that long; detach does not, as it does not
// take this lock.
NTSTATUS serialRead(Port* p, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = st->Parameters.Read.Length;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    // The child device asks for buffered I/O, so the system buffer is the normal place; the user
    // buffer serves a request built without one.
    if (!buffer) buffer = static_cast<UCHAR*>(irp->UserBuffer);
    // A zero length succeeds before the buffer and the port are looked at, so it succeeds on a
    // removed device too.
    if (!length) return complete(irp, STATUS_SUCCESS);
    if (!buffer) return complete(irp, STATUS_INVALID_PARAMETER);
    std::lock_guard guard(p->lock);
    if (!p->present || !p->port) return complete(irp, STATUS_DEVICE_REMOVED);
    std::size_t got = 0;
    const NTSTATUS status = statusOf(p->port->read(std::span(buffer, length), got));
    if (!NT_SUCCESS(status)) return complete(irp, status, got);
    // STATUS_TIMEOUT passes NT_SUCCESS, so a caller has to compare the status or the count to
    // notice a short read: 3 bytes of 4 give STATUS_TIMEOUT with 3.
    return complete(irp, got < length ? STATUS_TIMEOUT : STATUS_SUCCESS, got);
}

// Mirrors serialRead: same choice of buffer, same early success for zero length, and the lock held
// during the write.
NTSTATUS serialWrite(Port* p, PIRP irp) {
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    const ULONG length = st->Parameters.Write.Length;
    auto* buffer = static_cast<const UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    if (!buffer) buffer = static_cast<const UCHAR*>(irp->UserBuffer);
    if (!length) return complete(irp, STATUS_SUCCESS);
    if (!buffer) return complete(irp, STATUS_INVALID_PARAMETER);
    std::lock_guard guard(p->lock);
    if (!p->present || !p->port) return complete(irp, STATUS_DEVICE_REMOVED);
    std::size_t written = 0;
    const NTSTATUS status = statusOf(p->port->write(std::span(buffer, length), written));
    if (NT_SUCCESS(status) && written < length) return complete(irp, STATUS_TIMEOUT, written);
    return complete(irp, status, written);
}

// ---- the children's plug and play --------------------------------------------------------------

void deletePort(const std::shared_ptr<Port>& p) {
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard guard(p->lock);
        pdo = p->pdo;
        p->pdo = nullptr;
        // Releases the port here, though other references to the Port may still exist, so that the
        // COM port is given up at removal.
        p->port.reset();
    }
    {
        std::lock_guard guard(g_lock);
        if (g_bus) {
            auto& v = g_bus->ports;
            v.erase(std::remove(v.begin(), v.end(), p), v.end());
        }
    }
    if (pdo) {
        // Drops the extension's reference to the Port. The argument is itself a reference, so a
        // caller must pass a pointer stored outside this extension.
        ext(pdo)->~Extension();
        IoDeleteDevice(pdo);
    }
}

NTSTATUS childPnp(PDEVICE_OBJECT device, PIRP irp) {
    // A copy of its own, because deletePort destroys the extension this pointer is read from.
    std::shared_ptr<Port> p = ext(device)->port;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MinorFunction) {
        case IRP_MN_QUERY_ID: {
            std::vector<std::string> ids;
            // The text an INF must list to match the device, such as SERENUM\TST0001.
            const std::string id = "SERENUM\\" + p->pnpId;
            switch (st->Parameters.QueryId.IdType) {
                case BusQueryDeviceID:
                // Both queries get the doubly terminated form. The hardware ID list needs it, and
                // a reader of the single device ID stops at the first zero.
                case BusQueryHardwareIDs:
                    ids = {id};
                    break;
                case BusQueryInstanceID:
                    // The COM number keeps two devices with the same ID apart.
                    ids = {comName(p->number)};
                    break;
                default:
                    return keep(irp);
            }
            const ULONG_PTR text = multiString(ids);
            return text ? complete(irp, STATUS_SUCCESS, text)
                        : complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        }
        case IRP_MN_QUERY_CAPABILITIES: {
            PDEVICE_CAPABILITIES caps = st->Parameters.DeviceCapabilities.Capabilities;
            caps->Removable = 1;
            caps->SurpriseRemovalOK = 1;
            caps->UINumber = static_cast<ULONG>(p->number);
            caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
            // Sleep, hibernate and shutdown states map to a device that is off; the working state
            // was set to D0 above.
            for (int s = PowerSystemSleeping1; s < PowerSystemMaximum; ++s)
                caps->DeviceState[s] = PowerDeviceD3;
            return complete(irp, STATUS_SUCCESS);
        }
        case IRP_MN_QUERY_DEVICE_RELATIONS: {
            // Target relations are answered by the child itself; other relation types go back
            // untouched.
            if (st->Parameters.QueryDeviceRelations.Type != TargetDeviceRelation) return keep(irp);
            // The record already has room for one object pointer, so its plain size is enough.
            auto* rel = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kTag));
            if (!rel) return complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            rel->Count = 1;
            rel->Objects[0] = device;
            // The receiver of the list drops one reference per object, so one must be taken here.
            ObReferenceObject(device);
            return complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(rel));
        }
        case IRP_MN_QUERY_PNP_DEVICE_STATE:
            if (!p->present)
                return complete(irp, STATUS_SUCCESS,
                                irp->IoStatus.Information | PNP_DEVICE_REMOVED);
            return keep(irp);
        case IRP_MN_REMOVE_DEVICE:
            // The request must be completed before its device can be deleted. A device that is
            // still attached keeps its object and its place in the list, since a removal may just
            // unload the driver above it and the device can be started again.
            complete(irp, STATUS_SUCCESS);
            if (!p->present) deletePort(p);
            return STATUS_SUCCESS;
        case IRP_MN_START_DEVICE:
        case IRP_MN_STOP_DEVICE:
        case IRP_MN_QUERY_STOP_DEVICE:
        case IRP_MN_CANCEL_STOP_DEVICE:
        case IRP_MN_QUERY_REMOVE_DEVICE:
        case IRP_MN_CANCEL_REMOVE_DEVICE:
        case IRP_MN_SURPRISE_REMOVAL:
            return complete(irp, STATUS_SUCCESS);
        default:
            return keep(irp);
    }
}

NTSTATUS childDispatch(PDEVICE_OBJECT device, PIRP irp) {
    std::shared_ptr<Port> p = ext(device)->port;
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MajorFunction) {
        case IRP_MJ_PNP:
            return childPnp(device, irp);
        case IRP_MJ_POWER:
            // Must come before the power request is completed, so that the next one can be
            // delivered.
            PoStartNextPowerIrp(irp);
            if (st->MinorFunction == IRP_MN_SET_POWER &&
                st->Parameters.Power.Type == DevicePowerState)
                PoSetPowerState(device, DevicePowerState, st->Parameters.Power.State);
            if (st->MinorFunction == IRP_MN_SET_POWER || st->MinorFunction == IRP_MN_QUERY_POWER)
                return complete(irp, STATUS_SUCCESS);
            return keep(irp);
        case IRP_MJ_CREATE: {
            std::lock_guard guard(p->lock);
            // Counted before the checks, so a refused open is counted too.
            ++p->requests.opens;
            if (!p->present || !p->port) return complete(irp, STATUS_DEVICE_REMOVED);
            // Comes before the test for an existing open, so a port with both options set answers
            // STATUS_SHARED_IRQ_BUSY.
            if (p->options.sharedInterruptBusy) return complete(irp, STATUS_SHARED_IRQ_BUSY);
            if (p->opened || p->options.heldByAnotherClient)
                return complete(irp, STATUS_ACCESS_DENIED);
            p->opened = true;
            return complete(irp, STATUS_SUCCESS);
        }
        // Makes no check for presence, so a handle can still be closed after the device was
        // detached.
        case IRP_MJ_CLOSE: {
            std::lock_guard guard(p->lock);
            ++p->requests.closes;
            p->opened = false;
            return complete(irp, STATUS_SUCCESS);
        }
        case IRP_MJ_CLEANUP:
            return complete(irp, STATUS_SUCCESS);
        case IRP_MJ_READ:
            return serialRead(p.get(), irp);
        case IRP_MJ_WRITE:
            return serialWrite(p.get(), irp);
        case IRP_MJ_DEVICE_CONTROL:
        // Internal requests carry the same codes and take the same path as ordinary ones.
        case IRP_MJ_INTERNAL_DEVICE_CONTROL:
            return serialControl(p.get(), irp);
        case IRP_MJ_SYSTEM_CONTROL:
            return keep(irp);
        default:
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// ---- the bus -----------------------------------------------------------------------------------

NTSTATUS busPnp(PDEVICE_OBJECT device, PIRP irp) {
    return zv::kernel::dispatchBuiltinBusPnp(device, irp, g_lock, g_bus, kTag, deletePort,
                                             [device] { ext(device)->~Extension(); });
}

NTSTATUS dispatch(PDEVICE_OBJECT device, PIRP irp) {
    if (!ext(device)->isBus) return childDispatch(device, irp);
    PIO_STACK_LOCATION st = IoGetCurrentIrpStackLocation(irp);
    switch (st->MajorFunction) {
        case IRP_MJ_PNP:
            return busPnp(device, irp);
        case IRP_MJ_POWER: {
            PoStartNextPowerIrp(irp);
            IoSkipCurrentIrpStackLocation(irp);
            std::lock_guard guard(g_lock);
            return g_bus ? PoCallDriver(g_bus->lower, irp) : complete(irp, STATUS_NO_SUCH_DEVICE);
        }
        default:
            return complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Builds the bus device on the root device. It runs inside createRootDeviceForService, called by
// startBus, and a second bus is refused while one exists.
NTSTATUS addDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo) {
    {
        std::lock_guard guard(g_lock);
        if (g_bus) return STATUS_DEVICE_BUSY;
    }
    PDEVICE_OBJECT device = nullptr;
    NTSTATUS status = IoCreateDevice(driver, sizeof(Extension), nullptr, FILE_DEVICE_BUS_EXTENDER,
                                     FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;
    new (device->DeviceExtension) Extension{true, nullptr};
    auto* bus = new Bus;
    bus->fdo = device;
    bus->pdo = pdo;
    bus->lower = IoAttachDeviceToDeviceStack(device, pdo);
    {
        // Published once its fields are filled in, so code that finds g_bus under the lock sees a
        // complete Bus.
        std::lock_guard guard(g_lock);
        g_bus = bus;
    }
    device->Flags |= DO_POWER_PAGABLE;
    // Devices created outside the driver's entry routine must clear this flag themselves; until
    // then the device cannot be opened.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

VOID unload(PDRIVER_OBJECT) { g_driver = nullptr; }

NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    g_driver = driver;
    // Bus and child devices share one driver object, so one routine takes every major function and
    // sorts them by the extension.
    for (auto& f : driver->MajorFunction) f = dispatch;
    driver->DriverExtension->AddDevice = addDevice;
    driver->DriverUnload = unload;
    return STATUS_SUCCESS;
}

// Skips ports that were detached but still await removal. The shared pointer it returns stays
// valid after g_lock is released.
std::shared_ptr<Port> findPort(int number) {
    std::lock_guard guard(g_lock);
    if (!g_bus) return nullptr;
    for (const auto& p : g_bus->ports) {
        if (p->number == number && p->present) return p;
    }
    return nullptr;
}

}  // namespace

// May be called again once the bus runs. The lock is released before the root device is created
// because addDevice takes it.
NTSTATUS startBus() {
    {
        std::lock_guard guard(g_lock);
        if (g_bus) return STATUS_SUCCESS;
    }
    NTSTATUS s = zv::kernel::registerBuiltinDriver(kService, driverEntry);
    // An earlier attempt may have left the driver registered, and that does not stop a new one.
    if (!NT_SUCCESS(s) && s != STATUS_IMAGE_ALREADY_LOADED) return s;
    std::string path;
    s = zv::kernel::createRootDeviceForService(kRootHardwareId, kService, &path);
    if (!NT_SUCCESS(s)) return s;
    std::lock_guard guard(g_lock);
    // Creating the device can succeed without addDevice having set up the bus, so the result is
    // judged by g_bus.
    return g_bus ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS attach(int number, const std::string& pnpId) { return attach(number, pnpId, {}); }

// Opens the port, builds the child device and puts it on the bus. The function returns before a
// driver is bound; callers that need one must wait for plug and play to become idle.
NTSTATUS attach(int number, const std::string& pnpId, const AttachOptions& options) {
    // A backslash would add a level to the device's ID path. The ID may be 1 to 64 characters
    // long.
    if (pnpId.empty() || pnpId.size() > 64 || pnpId.find('\\') != std::string::npos)
        return STATUS_INVALID_PARAMETER;
    if (findPort(number)) return STATUS_OBJECT_NAME_COLLISION;
    auto p = std::make_shared<Port>();
    p->number = number;
    p->pnpId = pnpId;
    p->options = options;
    // Done before a device object exists, so a missing or busy COM port fails with nothing to
    // undo.
    const NTSTATUS opened = statusOf(plat::openSerialPort(comName(number), p->port));
    if (!NT_SUCCESS(opened)) return opened;
    // Starts the stored settings from the port's own, so the first single change does not
    // overwrite the others with defaults.
    p->port->getSettings(p->settings);
    PDEVICE_OBJECT bus;
    {
        std::lock_guard guard(g_lock);
        if (!g_bus || !g_driver) return STATUS_DEVICE_NOT_CONNECTED;
        bus = g_bus->pdo;
    }
    PDEVICE_OBJECT pdo = nullptr;
    NTSTATUS s = IoCreateDevice(g_driver, sizeof(Extension), nullptr, FILE_DEVICE_SERIAL_PORT,
                                FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
    if (!NT_SUCCESS(s)) return s;
    new (pdo->DeviceExtension) Extension{false, p};
    // With buffered I/O, reads and writes arrive with a system buffer.
    pdo->Flags |= DO_BUFFERED_IO | DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    p->pdo = pdo;
    {
        std::lock_guard guard(g_lock);
        // The lock was free while the device was created, so the bus is checked again; if it is
        // gone the extension is destroyed first and then the device.
        if (!g_bus) {
            ext(pdo)->~Extension();
            IoDeleteDevice(pdo);
            return STATUS_DEVICE_NOT_CONNECTED;
        }
        g_bus->ports.push_back(p);
    }
    // Makes the plug and play manager ask the bus for its children, which is how it learns of the
    // new one.
    IoInvalidateDeviceRelations(bus, BusRelations);
    return STATUS_SUCCESS;
}

// Marks the port as gone and asks for a new look at the children. Opens, reads, writes and control
// requests fail from here on, while the device object stays until its remove request.
NTSTATUS detach(int number) {
    auto p = findPort(number);
    if (!p) return STATUS_NO_SUCH_DEVICE;
    p->present = false;
    PDEVICE_OBJECT bus;
    {
        std::lock_guard guard(g_lock);
        if (!g_bus) return STATUS_SUCCESS;
        bus = g_bus->pdo;
    }
    IoInvalidateDeviceRelations(bus, BusRelations);
    return STATUS_SUCCESS;
}

// A number that is not attached gives a default record rather than an error. The port lock makes
// the counts a consistent pair.
PortRequests portRequests(int number) {
    auto p = findPort(number);
    if (!p) return {};
    std::lock_guard guard(p->lock);
    return p->requests;
}

// Joins the same parts that childPnp reports, for example SERENUM\TST0001\COM5, and gives an empty
// string for a detached port. The ID does not change after attach, so no port lock is needed.
std::string instancePath(int number) {
    auto p = findPort(number);
    if (!p) return "";
    return "SERENUM\\" + p->pnpId + "\\" + comName(number);
}

}  // namespace zv::serialport
