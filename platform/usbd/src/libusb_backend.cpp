// The libusb-1.0 back end: one UsbDevice per taken device, its transfers as libusb's
// asynchronous transfers, and an event thread that also delivers hot-plug arrivals and
// departures to a worker, since libusb calls may not block inside its callbacks.
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "zv/driverstore/store.h"
#include "zv/kernel/host.h"
#include "zv/usbd/libusb.h"

namespace zv::usbd {
namespace {

// Connects real USB devices to the program's own USB bus. A queued arrival that the accept
// function approves is opened, wrapped and attached, which yields the port number it is kept
// under; a departure looks that port up again and detaches it. Requests then reach the wrapper as
// blocking control calls or as submitted transfers, whose results come back through a callback.
// Two locks carry the shared state: one in the backend for its queue and port map, one in each
// device for its running transfers. Neither is held while a transfer callback, attach or detach
// runs.
constexpr unsigned kControlTimeoutMs = 5000;

// Timeouts, busy interfaces, access errors and other codes not listed fall to the default and
// become Error.
UsbResult resultOf(int r) {
    switch (r) {
        case LIBUSB_SUCCESS:
            return UsbResult::Ok;
        case LIBUSB_ERROR_PIPE:
            return UsbResult::Stall;
        case LIBUSB_ERROR_NO_DEVICE:
            return UsbResult::Gone;
        case LIBUSB_ERROR_OVERFLOW:
            return UsbResult::Overrun;
        default:
            return UsbResult::Error;
    }
}

// An asynchronous transfer reports a status instead of an error code, so it needs its own mapping.
// Cancelled exists only here, since cancel and close end transfers early; a timed-out or failed
// transfer becomes Error.
UsbResult resultOfTransfer(libusb_transfer_status s) {
    switch (s) {
        case LIBUSB_TRANSFER_COMPLETED:
            return UsbResult::Ok;
        case LIBUSB_TRANSFER_STALL:
            return UsbResult::Stall;
        case LIBUSB_TRANSFER_NO_DEVICE:
            return UsbResult::Gone;
        case LIBUSB_TRANSFER_CANCELLED:
            return UsbResult::Cancelled;
        case LIBUSB_TRANSFER_OVERFLOW:
            return UsbResult::Overrun;
        default:
            return UsbResult::Error;
    }
}

class LibusbDevice final : public UsbDevice {
  public:
    // Takes over the open handle and adds a reference to the device; close gives both back.
    // Without an active configuration nothing is claimed and m_types stays empty, so submit treats
    // the endpoints as bulk.
    LibusbDevice(libusb_device* device, libusb_device_handle* handle)
        : m_device(libusb_ref_device(device)), m_handle(handle) {
        libusb_config_descriptor* c = nullptr;
        if (libusb_get_active_config_descriptor(device, &c) == 0 && c) {
            for (int i = 0; i < c->bNumInterfaces; ++i) {
                // The interface number comes from the descriptor because it need not equal the
                // index i.
                const int n = c->interface[i].altsetting[0].bInterfaceNumber;
                // A kernel driver has to let go before the claim can succeed. Only interfaces
                // actually detached here are recorded, so close gives back no more than was taken.
                if (libusb_kernel_driver_active(handle, n) == 1 &&
                    libusb_detach_kernel_driver(handle, n) == 0) {
                    m_detachedDrivers.push_back(n);
                }
                if (libusb_claim_interface(handle, n) == 0) m_claimed.push_back(n);
                for (int a = 0; a < c->interface[i].num_altsetting; ++a) {
                    const auto& alt = c->interface[i].altsetting[a];
                    // The low two bits of bmAttributes hold the transfer type, so 0x03 is stored
                    // as 3, interrupt. An address used in several alternate settings keeps the
                    // type of the last one read.
                    for (int e = 0; e < alt.bNumEndpoints; ++e)
                        m_types[alt.endpoint[e].bEndpointAddress] =
                            alt.endpoint[e].bmAttributes & 3;
                }
            }
            libusb_free_config_descriptor(c);
        }
    }
    ~LibusbDevice() override { close(); }

    // Blocks until the device answers or the timeout passes. For a read, data is first sized to
    // wLength and then cut to what arrived: with wLength 18 and 8 bytes returned, the caller gets
    // 8. For a write, the length sent is data.size(), not wLength. A failure leaves data empty.
    UsbResult control(const SetupPacket& s, std::vector<std::uint8_t>& data) override {
        if (m_gone) return UsbResult::Gone;
        const bool in = s.bmRequestType & 0x80;
        if (in) data.assign(s.wLength, 0);
        const int r = libusb_control_transfer(
            m_handle, s.bmRequestType, s.bRequest, s.wValue, s.wIndex, data.data(),
            static_cast<std::uint16_t>(data.size()), kControlTimeoutMs);
        if (r < 0) {
            data.clear();
            return resultOf(r);
        }
        if (in) data.resize(static_cast<std::size_t>(r));
        return UsbResult::Ok;
    }

    UsbResult setConfiguration(std::uint8_t value) override {
        if (m_gone) return UsbResult::Gone;
        int current = -1;
        if (libusb_get_configuration(m_handle, &current) == 0 && current == value)
            return UsbResult::Ok;  // taken interfaces stay claimed
        // libusb expects -1, not 0, to put a device into the unconfigured state.
        return resultOf(libusb_set_configuration(m_handle, value ? value : -1));
    }

    UsbResult setInterface(std::uint8_t interface, std::uint8_t alternate) override {
        if (m_gone) return UsbResult::Gone;
        return resultOf(libusb_set_interface_alt_setting(m_handle, interface, alternate));
    }

    // Starts a transfer and returns the id that cancel accepts. If no transfer can be set up, done
    // runs with Error before the return and the id is 0; if libusb refuses the transfer, done also
    // runs before the return, but the id is not 0.
    std::uint64_t submit(std::uint8_t endpoint, std::vector<std::uint8_t> out, std::size_t inLength,
                         Done done) override {
        auto* t = m_gone ? nullptr : libusb_alloc_transfer(0);
        if (!t) {
            done(UsbResult::Error, {});
            return 0;
        }
        // The job owns the buffer and the callback, so both outlive this call; finished deletes
        // it, or the failure path below does.
        auto* job = new Job{this, std::move(done), std::move(out), 0};
        const bool in = endpoint & 0x80;
        if (in) job->buffer.assign(inLength, 0);
        job->id = ++m_nextId;
        // An endpoint missing from m_types counts as 2, bulk. The final 0 in both fill calls means
        // no timeout, so an idle read stays pending until data, an error or a cancel ends it.
        const auto type = m_types.count(endpoint) ? m_types[endpoint] : 2;
        if (type == LIBUSB_TRANSFER_TYPE_INTERRUPT) {
            libusb_fill_interrupt_transfer(t, m_handle, endpoint, job->buffer.data(),
                                           static_cast<int>(job->buffer.size()), finished, job, 0);
        } else {
            libusb_fill_bulk_transfer(t, m_handle, endpoint, job->buffer.data(),
                                      static_cast<int>(job->buffer.size()), finished, job, 0);
        }
        // The id is copied because finished may run on the event thread and delete the job before
        // this method returns.
        const std::uint64_t id = job->id;
        {
            // Registering must come before submitting. Otherwise a fast completion would erase
            // nothing, and the later insert would leave a freed transfer in the map.
            std::lock_guard guard(m_lock);
            m_transfers[id] = t;
        }
        const int r = libusb_submit_transfer(t);
        if (r != 0) {
            {
                std::lock_guard guard(m_lock);
                m_transfers.erase(id);
            }
            // finished does not run for a transfer that was never submitted, so its cleanup is
            // done here, with the callback moved out before the job is deleted.
            Done d = std::move(job->done);
            delete job;
            libusb_free_transfer(t);
            d(resultOf(r), {});
        }
        return id;
    }

    // Only requests the cancel; the outcome still arrives through finished. Holding m_lock keeps
    // the transfer valid, since finished must erase it under the same lock before freeing it. An
    // unknown or completed id is ignored.
    void cancel(std::uint64_t id) override {
        std::lock_guard guard(m_lock);
        auto it = m_transfers.find(id);
        if (it != m_transfers.end()) libusb_cancel_transfer(it->second);
    }

    UsbResult clearHalt(std::uint8_t endpoint) override {
        if (m_gone) return UsbResult::Gone;
        return resultOf(libusb_clear_halt(m_handle, endpoint));
    }

    UsbResult resetPort() override {
        if (m_gone) return UsbResult::Gone;
        return resultOf(libusb_reset_device(m_handle));
    }

    // Nothing reaches the device once the bus let it go.
    void detached() override { close(); }

    // Waits for the transfers still running, gives the interfaces back and closes.
    void close() {
        // Makes close repeatable: a second caller waits here, then finds m_handle null and
        // returns. Both detached and the destructor rely on this.
        std::lock_guard once(m_closeLock);
        if (!m_handle) return;
        m_gone = true;
        {
            std::unique_lock lock(m_lock);
            for (auto& [id, t] : m_transfers) libusb_cancel_transfer(t);
            // Ends when finished has erased the last entry, or after five seconds. The wait
            // releases m_lock, which finished needs, so close must not be called from a transfer
            // callback on the event thread.
            m_idle.wait_for(lock, std::chrono::seconds(5), [&] { return m_transfers.empty(); });
        }
        // Interfaces are released first, because a kernel driver cannot bind to one that is still
        // claimed.
        for (int n : m_claimed) libusb_release_interface(m_handle, n);
        for (int n : m_detachedDrivers) libusb_attach_kernel_driver(m_handle, n);
        libusb_close(m_handle);
        libusb_unref_device(m_device);
        m_handle = nullptr;
    }

    libusb_device* device() const { return m_device; }

  private:
    struct Job {
        LibusbDevice* owner;
        Done done;
        std::vector<std::uint8_t> buffer;
        std::uint64_t id;
    };

    // Runs for each submitted transfer that ends, whatever the status. Only a successful read
    // carries data, cut to actual_length: a 512-byte buffer that received 64 bytes passes on 64.
    static void LIBUSB_CALL finished(libusb_transfer* t) {
        auto* job = static_cast<Job*>(t->user_data);
        LibusbDevice* self = job->owner;
        const UsbResult r = resultOfTransfer(t->status);
        std::vector<std::uint8_t> data;
        if (r == UsbResult::Ok && (t->endpoint & 0x80))
            data.assign(job->buffer.begin(), job->buffer.begin() + t->actual_length);
        Done done = std::move(job->done);
        {
            // Erasing comes before freeing so that cancel and close never find a dead transfer.
            // Notifying under the lock keeps close from finishing while m_idle is still in use;
            // after this block self is not touched again.
            std::lock_guard guard(self->m_lock);
            self->m_transfers.erase(job->id);
            self->m_idle.notify_all();
        }
        delete job;
        libusb_free_transfer(t);
        // Called last and without the lock, so the callback may itself call submit or cancel.
        done(r, std::move(data));
    }

    libusb_device* m_device;
    libusb_device_handle* m_handle;
    std::vector<int> m_claimed, m_detachedDrivers;
    std::map<std::uint8_t, int> m_types;
    std::mutex m_lock, m_closeLock;
    std::condition_variable m_idle;
    std::map<std::uint64_t, libusb_transfer*> m_transfers;
    std::atomic<std::uint64_t> m_nextId{0};
    std::atomic<bool> m_gone{false};
};

// Owns the libusb context, both threads and the map from port to device. Callbacks only queue
// events; the single worker handles them in order, so a departure cannot overtake the arrival of
// the same device.
class Backend final : public LibusbBackend {
  public:
    explicit Backend(Accept accept) : m_accept(std::move(accept)) {}

    ~Backend() override {
        {
            std::lock_guard guard(m_lock);
            m_stop = true;
            m_cv.notify_all();
        }
        if (m_hotplugRegistered) libusb_hotplug_deregister_callback(m_context, m_hotplug);
        // The worker must be finished before m_devices is swapped out below, or a take still under
        // way could add a device that nobody detaches.
        if (m_worker.joinable()) m_worker.join();
        m_events = false;
        if (m_context) libusb_interrupt_event_handler(m_context);
        if (m_eventThread.joinable()) m_eventThread.join();
        std::map<std::uint32_t, std::shared_ptr<LibusbDevice>> devices;
        {
            std::lock_guard guard(m_lock);
            devices.swap(m_devices);
        }
        for (auto& [port, d] : devices) detach(port);
        // Detaching may lead the bus to close a device later, so this waits for that work to
        // settle. The close calls after it do nothing for devices already closed, and all handles
        // must be closed before libusb_exit.
        zv::kernel::waitForPnpIdle();
        for (auto& [port, d] : devices) d->close();
        if (m_context) libusb_exit(m_context);
    }

    // On failure m_context goes back to null and no thread has started, so the destructor skips
    // its libusb calls and joins.
    bool init(std::string* error) {
        if (libusb_init(&m_context) != 0) {
            if (error) *error = "libusb cannot start";
            m_context = nullptr;
            return false;
        }
        m_worker = std::thread([this] { work(); });
        // The enumerate flag makes libusb report devices already plugged in as arrivals, so they
        // take the same path as later ones.
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
            m_hotplugRegistered =
                libusb_hotplug_register_callback(
                    m_context,
                    static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                      LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                    LIBUSB_HOTPLUG_ENUMERATE, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                    LIBUSB_HOTPLUG_MATCH_ANY, hotplug, this, &m_hotplug) == 0;
        }
        // Without hot-plug support, or if registering failed, the present devices are queued once
        // as arrivals. Freeing the list drops its references, but post has taken its own for each
        // entry.
        if (!m_hotplugRegistered) {
            libusb_device** list = nullptr;
            const ssize_t n = libusb_get_device_list(m_context, &list);
            for (ssize_t i = 0; i < n; ++i) post(list[i], true);
            if (list) libusb_free_device_list(list, 1);
        }
        m_eventThread = std::thread([this] {
            while (m_events) {
                // Waits at most 200000 microseconds, 0.2 seconds, so the loop rechecks m_events
                // regularly even without traffic.
                timeval tv{0, 200000};
                libusb_handle_events_timeout_completed(m_context, &tv, nullptr);
            }
        });
        return true;
    }

    std::vector<std::uint32_t> ports() const override {
        std::lock_guard guard(m_lock);
        std::vector<std::uint32_t> out;
        for (const auto& [port, d] : m_devices) out.push_back(port);
        return out;
    }

  private:
    static int LIBUSB_CALL hotplug(libusb_context*, libusb_device* device,
                                   libusb_hotplug_event event, void* self) {
        static_cast<Backend*>(self)->post(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        // Returning 0 keeps the callback registered; libusb removes it on 1.
        return 0;
    }

    void post(libusb_device* device, bool arrived) {
        std::lock_guard guard(m_lock);
        // The reference keeps the device valid while it is queued; work drops it after handling
        // the event or when it stops.
        m_queue.push_back({libusb_ref_device(device), arrived});
        m_cv.notify_all();
    }

    void work() {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_cv.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop) break;
            auto [device, arrived] = m_queue.front();
            m_queue.pop_front();
            // take and leave lock m_lock themselves, and post must be able to add events while a
            // slow open or attach runs.
            lock.unlock();
            if (arrived) {
                take(device);
            } else {
                leave(device);
            }
            libusb_unref_device(device);
            lock.lock();
        }
        // Events left over at a stop are not handled, but their references still have to be
        // dropped.
        for (auto& [device, arrived] : m_queue) libusb_unref_device(device);
        m_queue.clear();
    }

    // Asks m_accept before opening, so refused devices are never opened or claimed; an empty
    // m_accept refuses everything. If attach fails, the device is not recorded and closes when its
    // last shared_ptr goes.
    void take(libusb_device* device) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(device, &d) != 0) return;
        if (!m_accept || !m_accept(hardwareIds(d.idVendor, d.idProduct, d.bcdDevice))) return;
        libusb_device_handle* handle = nullptr;
        if (libusb_open(device, &handle) != 0) return;
        auto usb = std::make_shared<LibusbDevice>(device, handle);
        std::uint32_t port = 0;
        if (!NT_SUCCESS(attach(usb, &port))) return;
        std::lock_guard guard(m_lock);
        m_devices[port] = usb;
    }

    // Matches by libusb_device pointer. A device that was never taken matches nothing and is
    // ignored. The entry is removed under the lock, but detach runs outside it, with gone keeping
    // the object alive.
    void leave(libusb_device* device) {
        std::shared_ptr<LibusbDevice> gone;
        std::uint32_t port = 0;
        {
            std::lock_guard guard(m_lock);
            for (auto& [p, d] : m_devices) {
                if (d->device() == device) {
                    port = p;
                    gone = d;
                }
            }
            if (gone) m_devices.erase(port);
        }
        if (gone) detach(port);  // the bus closes it once its stack is gone
    }

    Accept m_accept;
    libusb_context* m_context = nullptr;
    libusb_hotplug_callback_handle m_hotplug{};
    bool m_hotplugRegistered = false;
    std::atomic<bool> m_events{true};
    std::thread m_eventThread, m_worker;
    mutable std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_stop = false;
    std::deque<std::pair<libusb_device*, bool>> m_queue;
    std::map<std::uint32_t, std::shared_ptr<LibusbDevice>> m_devices;
};

}  // namespace

// Returns null if libusb cannot start, with the reason in error when that is not null.
std::unique_ptr<LibusbBackend> LibusbBackend::start(Accept accept, std::string* error) {
    auto b = std::make_unique<Backend>(std::move(accept));
    if (!b->init(error)) return nullptr;
    return b;
}

// Builds an accept function that takes a device when the driver store has a match for its ids. The
// store path is captured by copy, so the function may outlive the argument, and the lookup is
// repeated on each call.
LibusbBackend::Accept storeModels(const std::string& store) {
    return [store](const std::vector<std::string>& ids) {
        return zv::driverstore::findDriver(store, ids).has_value();
    };
}

}  // namespace zv::usbd
