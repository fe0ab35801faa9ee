// The requests the host sends for user mode: opening a name, device control, read and write on
// an open file object, cancel, cleanup and close; and the synchronous requests of the kernel.
#include <cstring>

#include "io_internal.h"
#include "kernel_internal.h"

namespace zv::kernel::detail {

// Sends one kernel-mode request to the top of a stack and blocks until it completes. The event and
// status block live in this stack frame, so the function can't return before the request has
// finished with them. A driver that never completes the IRP blocks the caller forever. setup may
// be empty; it runs after the common fields are filled and adds the parameters of the particular
// request.
NTSTATUS sendAndWait(PDEVICE_OBJECT top, UCHAR major, UCHAR minor, PFILE_OBJECT file,
                     const std::function<void(PIO_STACK_LOCATION)>& setup, ULONG_PTR* information) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = allocateIrp(top->StackSize, IrpKind::Built);
    irp->UserIosb = &iosb;
    irp->UserEvent = &event;
    irp->RequestorMode = KernelMode;
    irp->Tail.OriginalFileObject = file;
    // By WDM convention a PnP or power request starts as not supported, so a request that no
    // driver handles reports that instead of success.
    irp->IoStatus.Status =
        (major == IRP_MJ_PNP || major == IRP_MJ_POWER) ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = major;
    next->MinorFunction = minor;
    next->FileObject = file;
    if (setup) setup(next);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING) {
        // A null timeout waits without limit. The final status comes from the block, since
        // STATUS_PENDING says only that the result will follow.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    } else {
        // Completed before the return: the block holds the final result.
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    if (information) *information = iosb.Information;
    return status;
}

PDEVICE_OBJECT interfaceDevice(const std::u16string& link);
bool deviceRemovalPending(PDEVICE_OBJECT device);
void fileClosed(PDEVICE_OBJECT device);

namespace {

// The new file object deletes itself when its last reference goes. The access flags reflect only
// the read-data and write-data bits of granted.
PFILE_OBJECT newFileObject(PDEVICE_OBJECT device, ACCESS_MASK granted) {
    auto* f = new FILE_OBJECT{};
    f->Type = 5;
    f->Size = sizeof(FILE_OBJECT);
    f->DeviceObject = device;
    f->ReadAccess = (granted & FILE_READ_DATA) ? TRUE : FALSE;
    f->WriteAccess = (granted & FILE_WRITE_DATA) ? TRUE : FALSE;
    registerObject(f, [f] { delete f; });
    return f;
}

NTSTATUS sendCreate(PDEVICE_OBJECT top, PFILE_OBJECT file, ACCESS_MASK desired) {
    // The context can live on this stack because sendAndWait returns only after the request has
    // completed.
    IO_SECURITY_CONTEXT security{};
    security.DesiredAccess = desired;
    return sendAndWait(top, IRP_MJ_CREATE, 0, file, [&](PIO_STACK_LOCATION s) {
        s->Parameters.Create.SecurityContext = &security;
    });
}

ULONG requiredAccess(ULONG code) {
    // Bits 14 and 15 of a control code state the access it needs. For 0x22E004 the shift gives
    // 0x8B and the mask 3, so both read and write are required; zero bits require neither.
    const ULONG bits = (code >> 14) & 3;
    return ((bits & FILE_READ_ACCESS) ? FILE_READ_DATA : 0) |
           ((bits & FILE_WRITE_ACCESS) ? FILE_WRITE_DATA : 0);
}

// The limit is 1048576 bytes, inclusive, and applies to input and output separately.
constexpr ULONG kMaxTransfer = 1u << 20;

class UserFileImpl final : public UserFile {
  public:
    UserFileImpl(PDEVICE_OBJECT device, PDEVICE_OBJECT top, PFILE_OBJECT file, ACCESS_MASK granted)
        : m_device(device), m_top(top), m_file(file), m_granted(granted) {}
    // Dropping the object closes the file, so the destructor can block until pending requests
    // finish.
    ~UserFileImpl() override { close(); }

    void deviceIoControl(std::uint32_t id, ULONG code, std::vector<std::uint8_t> input,
                         ULONG outputLength, CompletionCallback done) override {
        // Access is checked against what this open was granted. Like the size check, it fails
        // through the callback before any IRP is allocated.
        if ((requiredAccess(code) & ~m_granted) != 0) return fail(done, STATUS_ACCESS_DENIED);
        if (outputLength > kMaxTransfer || input.size() > kMaxTransfer)
            return fail(done, STATUS_INVALID_PARAMETER);
        PIRP irp = allocateIrp(m_top->StackSize, IrpKind::User);
        IrpPrivate* p = privateOf(irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = code;
        next->Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
        next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
        const ULONG method = METHOD_FROM_CTL_CODE(code);
        bool fromSystem = false;
        if (method == METHOD_BUFFERED) {
            // Buffered control uses one block for both directions, sized for the larger: 8 bytes
            // in and 32 out need 32. The driver overwrites the input with its output. Bytes past
            // the input start as zero, and fromSystem makes the completion copy from this block.
            p->systemBuffer.assign(std::max<std::size_t>(input.size(), outputLength), 0);
            if (!input.empty()) std::memcpy(p->systemBuffer.data(), input.data(), input.size());
            irp->AssociatedIrp.SystemBuffer =
                p->systemBuffer.empty() ? nullptr : p->systemBuffer.data();
            fromSystem = true;
        } else {
            // The request owns the buffers, so they outlive this call while the IRP is pending.
            // They must not be resized once their addresses have been handed out below.
            p->userInput = std::move(input);
            p->userOutput.assign(outputLength, 0);
            if (method == METHOD_NEITHER) {
                next->Parameters.DeviceIoControl.Type3InputBuffer =
                    p->userInput.empty() ? nullptr : p->userInput.data();
                irp->UserBuffer = p->userOutput.empty() ? nullptr : p->userOutput.data();
            } else {
                if (!p->userInput.empty()) {
                    // The direct methods still pass the input through the system buffer; only the
                    // second buffer is described by setDirectBuffer.
                    p->systemBuffer = p->userInput;
                    irp->AssociatedIrp.SystemBuffer = p->systemBuffer.data();
                }
                setDirectBuffer(p, p->userOutput.data(), outputLength);
                irp->UserBuffer = p->userOutput.empty() ? nullptr : p->userOutput.data();
            }
        }
        submit(id, irp, outputLength, fromSystem, std::move(done));
    }

    void read(std::uint32_t id, ULONG length, std::uint64_t offset,
              CompletionCallback done) override {
        if (!(m_granted & FILE_READ_DATA)) return fail(done, STATUS_ACCESS_DENIED);
        if (length > kMaxTransfer) return fail(done, STATUS_INVALID_PARAMETER);
        transfer(id, IRP_MJ_READ, {}, length, offset, std::move(done));
    }

    void write(std::uint32_t id, std::vector<std::uint8_t> data, std::uint64_t offset,
               CompletionCallback done) override {
        if (!(m_granted & FILE_WRITE_DATA)) return fail(done, STATUS_ACCESS_DENIED);
        if (data.size() > kMaxTransfer) return fail(done, STATUS_INVALID_PARAMETER);
        const auto length = static_cast<ULONG>(data.size());
        transfer(id, IRP_MJ_WRITE, std::move(data), length, offset, std::move(done));
    }

    void cancel(std::uint32_t id) override {
        IrpPrivate* p = nullptr;
        {
            std::lock_guard guard(m_mutex);
            auto it = m_pending.find(id);
            if (it == m_pending.end()) return;
            p = it->second;
            // The extra reference, taken under the lock, keeps the request alive if it completes
            // between the unlock and IoCancelIrp. An id that is no longer pending is ignored.
            p->refs.fetch_add(1);
        }
        // This runs without m_mutex because cancelling can complete the request at once, and the
        // completion handler takes the same mutex.
        IoCancelIrp(p->irp);
        releaseUserRef(p);
    }

    // Closing follows a fixed order: bar new requests, cancel the pending ones, send cleanup, wait
    // until all have completed, then send close. Later calls return at once. A completion callback
    // must not call this, since its own request stays in m_pending until the callback returns.
    void close() override {
        std::vector<IrpPrivate*> pending;
        {
            std::lock_guard guard(m_mutex);
            if (m_closed) return;
            // Setting the flag under the lock makes the list final, because submit tests it under
            // the same lock before adding a request.
            m_closed = true;
            for (auto& [id, p] : m_pending) {
                p->refs.fetch_add(1);
                pending.push_back(p);
            }
        }
        for (IrpPrivate* p : pending) {
            IoCancelIrp(p->irp);
            releaseUserRef(p);
        }
        sendAndWait(m_top, IRP_MJ_CLEANUP, 0, m_file, nullptr);
        {
            std::unique_lock lock(m_mutex);
            // Cancelling only asks a driver to finish, so the wait is needed before IRP_MJ_CLOSE,
            // after which no request may use the file object.
            m_cv.wait(lock, [&] { return m_pending.empty(); });
        }
        sendAndWait(m_top, IRP_MJ_CLOSE, 0, m_file, nullptr);
        --record(m_device)->opens;
        // The references are dropped only after this call, so the device is still held while
        // fileClosed uses it.
        fileClosed(m_device);
        dereferenceObject(m_top);
        dereferenceObject(m_device);
        dereferenceObject(m_file);
    }

  private:
    static void fail(const CompletionCallback& done, NTSTATUS status) {
        Completion c;
        c.status = status;
        done(std::move(c));
    }

    void transfer(std::uint32_t id, UCHAR major, std::vector<std::uint8_t> data, ULONG length,
                  std::uint64_t offset, CompletionCallback done) {
        PIRP irp = allocateIrp(m_top->StackSize, IrpKind::User);
        IrpPrivate* p = privateOf(irp);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = major;
        // The Read and Write parameters share one layout in the stack location, so these
        // assignments serve both kinds of request.
        next->Parameters.Read.Length = length;
        next->Parameters.Read.ByteOffset.QuadPart = static_cast<LONGLONG>(offset);
        bool fromSystem = false;
        // A flag on either the named device or the top of its stack selects the transfer method.
        // Buffered wins if both flags are set; with neither, the driver gets the plain pointer.
        const ULONG flags = m_device->Flags | m_top->Flags;
        if (major == IRP_MJ_WRITE) {
            // userOutput holds the data in both directions: the bytes to write, or a zeroed block
            // for a read to fill.
            p->userOutput = std::move(data);
        } else {
            p->userOutput.assign(length, 0);
        }
        if (flags & DO_BUFFERED_IO) {
            p->systemBuffer = p->userOutput;
            irp->AssociatedIrp.SystemBuffer =
                p->systemBuffer.empty() ? nullptr : p->systemBuffer.data();
            fromSystem = true;
        } else if (flags & DO_DIRECT_IO) {
            setDirectBuffer(p, p->userOutput.data(), length);
        } else {
            irp->UserBuffer = p->userOutput.empty() ? nullptr : p->userOutput.data();
        }
        // A write passes an output length of 0, so its completion carries status and byte count
        // but no data.
        submit(id, irp, major == IRP_MJ_READ ? length : 0, fromSystem, std::move(done));
    }

    void submit(std::uint32_t id, PIRP irp, ULONG outputLength, bool fromSystem,
                CompletionCallback done) {
        IrpPrivate* p = privateOf(irp);
        irp->RequestorMode = UserMode;
        irp->Tail.OriginalFileObject = m_file;
        irp->Tail.Thread = KeGetCurrentThread();
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoGetNextIrpStackLocation(irp)->FileObject = m_file;
        {
            std::lock_guard guard(m_mutex);
            // An id may be used again only after its earlier request has left m_pending. A refused
            // request never reaches the driver, so its IRP is freed here.
            if (m_closed || m_pending.count(id)) {
                freeIrp(irp);
                return fail(done, m_closed ? STATUS_DELETE_PENDING : STATUS_INVALID_PARAMETER);
            }
            m_pending[id] = p;
        }
        p->refs = 2;  // the dispatch routine's return and the completion
        p->onComplete = [this, id, outputLength, fromSystem,
                         done = std::move(done)](IrpPrivate* q) {
            Completion c;
            c.status = q->irp->IoStatus.Status;
            c.information = q->irp->IoStatus.Information;
            // Only error statuses suppress the data. A warning such as STATUS_BUFFER_OVERFLOW
            // still delivers the part that was filled.
            if (!NT_ERROR(c.status) && outputLength) {
                const std::vector<std::uint8_t>& from =
                    fromSystem ? q->systemBuffer : q->userOutput;
                // The driver's byte count is capped by the requested length and the real buffer
                // size. If it reports 100 for a 64-byte request, 64 bytes are copied.
                const std::size_t n =
                    std::min<std::size_t>({c.information, outputLength, from.size()});
                c.data.assign(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
            }
            // The callback runs before the entry is erased, so close can't get past its wait while
            // a callback is still running. It runs outside the lock, which is taken only
            // afterwards.
            done(std::move(c));
            std::lock_guard guard(m_mutex);
            m_pending.erase(id);
            m_cv.notify_all();
        };
        p->dispatchDriver = record(m_top)->driver;
        const NTSTATUS status = IoCallDriver(m_top, irp);
        // The driver may already have completed the request. The reference for the dispatch return
        // keeps p valid here and is given up on the next line.
        p->dispatchStatus = status;
        releaseUserRef(p);
    }

    PDEVICE_OBJECT m_device;
    PDEVICE_OBJECT m_top;
    PFILE_OBJECT m_file;
    ACCESS_MASK m_granted;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<std::uint32_t, IrpPrivate*> m_pending;
    bool m_closed = false;
};

}  // namespace

// Opens a device for kernel use with read and write access. On success the caller owns one
// reference to the file object, and dropping the last one sends cleanup and close.
NTSTATUS createKernelFile(PDEVICE_OBJECT device, PFILE_OBJECT* file) {
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PFILE_OBJECT f = newFileObject(device, FILE_READ_DATA | FILE_WRITE_DATA);
    const NTSTATUS status = sendCreate(top, f, FILE_READ_DATA | FILE_WRITE_DATA);
    // A refused create gets neither cleanup nor close, because the object still has its plain
    // delete action at this point.
    if (!NT_SUCCESS(status)) {
        dereferenceObject(top);
        dereferenceObject(f);
        return status;
    }
    // The last dereference of the file object closes it (the object stays the one the caller
    // holds: dropping and registering it again would free it first).
    setObjectDestroy(f, [f, top] {
        sendAndWait(top, IRP_MJ_CLEANUP, 0, f, nullptr);
        sendAndWait(top, IRP_MJ_CLOSE, 0, f, nullptr);
        dereferenceObject(top);
        delete f;
    });
    *file = f;
    return STATUS_SUCCESS;
}

// The device an interface link names, when enabled; from pnp.cpp.
PDEVICE_OBJECT interfaceDevice(const std::u16string& link);
bool deviceRemovalPending(PDEVICE_OBJECT device);
// A file object on the device closed: a surprise-removed stack may go now; from pnp.cpp.
void fileClosed(PDEVICE_OBJECT device);

}  // namespace zv::kernel::detail

namespace zv::kernel {

using namespace detail;

// Resolves a user-mode name to a device, checks the caller's rights and the device state, then
// sends the create request. file is set only on success.
NTSTATUS openUserFile(const std::string& name, OpenAccess access, const Caller& caller,
                      std::unique_ptr<UserFile>* file) {
    if (!file) return STATUS_INVALID_PARAMETER;
    if (!running()) return STATUS_DEVICE_NOT_CONNECTED;
    const std::u16string wide = u16FromUtf8(name);
    PDEVICE_OBJECT device = nullptr;
    if (wide.rfind(u"\\\\?\\", 0) == 0) {
        device = interfaceDevice(u"\\??\\" + wide.substr(4));
    } else {
        std::u16string dos = wide.rfind(u"\\\\.\\", 0) == 0 ? wide.substr(4) : wide;
        if (dos.empty() || dos.find_first_of(u"\\/") != std::u16string::npos || dos.size() > 200) {
            return STATUS_OBJECT_NAME_INVALID;
        }
        auto target = linkTarget(u"\\DosDevices\\" + dos);
        if (!target) return STATUS_OBJECT_NAME_NOT_FOUND;
        device = deviceByName(*target);
    }
    if (!device) return STATUS_OBJECT_NAME_NOT_FOUND;
    const auto desired = static_cast<ACCESS_MASK>(access);
    // A caller with no granted rights is refused even if it asks for none; otherwise each
    // requested bit must be granted.
    if (caller.granted == 0 || (desired & ~caller.granted) != 0) return STATUS_ACCESS_DENIED;
    DeviceRecord* rec = record(device);
    if (rec->adminOnly && !caller.administrator) return STATUS_ACCESS_DENIED;
    if (rec->deleted || deviceRemovalPending(device)) return STATUS_DELETE_PENDING;
    if ((device->Flags & DO_EXCLUSIVE) && rec->opens.load() > 0) return STATUS_ACCESS_DENIED;
    referenceObject(device);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(device);
    PFILE_OBJECT f = newFileObject(device, desired);
    // The open is counted before the create request is sent, so an exclusive device already
    // appears in use while its driver handles the create. A failed create takes the count back.
    ++rec->opens;
    const NTSTATUS status = sendCreate(top, f, desired);
    if (!NT_SUCCESS(status)) {
        --rec->opens;
        dereferenceObject(top);
        dereferenceObject(device);
        dereferenceObject(f);
        return status;
    }
    *file = std::make_unique<UserFileImpl>(device, top, f, desired);
    return STATUS_SUCCESS;
}

}  // namespace zv::kernel
