/*
 * Plays the device side of the converter: OUT packets and vendor requests become calls on the
 * serial reader model, which answers through an Output object. Its bytes go to arrive, at once or
 * through the schedule, and are queued there as IN packets; its DSR changes are stored with a time
 * and looked up when the driver asks for the modem status. One mutex guards the line state and the
 * record of driver calls. It is released before each call into the reader, because the reader's
 * answers come back through functions that take it again.
 */
#include "zv/sim/usb_converter.h"

#include <algorithm>

namespace zv::sim {
namespace {

// One size for three uses: the endpoint descriptors announce it, onOut stalls longer packets and
// arrive splits by it.
constexpr std::uint8_t kPacket = 8;

enum : std::uint8_t {
    kRequestLine = 0x01,
    kRequestModem = 0x02,
    kRequestModemStatus = 0x04,
    kRequestPurge = 0x08,
    kRequestRegister = 0x10,
};

// Each known code is a single bit, and a code is matched as a whole: 0x02 gives 9600, but 0x06
// matches nothing and gives 0.
std::uint32_t baudOf(std::uint8_t code) {
    switch (code) {
        case 0x01:
            return 1200;
        case 0x02:
            return 9600;
        case 0x04:
            return 19200;
        case 0x08:
            return 28800;
        case 0x10:
            return 38400;
        case 0x20:
            return 57600;
        case 0x40:
            return 115200;
        default:
            return 0;
    }
}

}  // namespace

// Link between a scheduled arrival and the converter. Whoever uses model must hold lock for the
// whole use, so that the destructor waits until a running arrival is done.
struct UsbConverterModel::Shared {
    std::mutex lock;
    UsbConverterModel* model = nullptr;
};

class UsbConverterModel::Output final : public ReaderOutput {
  public:
    explicit Output(UsbConverterModel& m) : m_model(m) {}

    // Without a schedule, or with a delay of zero or less, the bytes arrive within this call.
    // Other delays are rounded up to whole milliseconds, so nothing comes early: 1042 microseconds
    // become 2 ms.
    void send(std::span<const uint8_t> bytes, microseconds after) override {
        std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
        if (after.count() <= 0 || !m_model.m_schedule) {
            m_model.arrive(std::move(b));
            return;
        }
        // The callback holds only a weak pointer and may run after the converter is gone; it then
        // finds no Shared, or a null model, and drops the bytes.
        std::weak_ptr<Shared> shared = m_model.m_shared;
        m_model.m_schedule(std::chrono::ceil<std::chrono::milliseconds>(after),
                           [shared, b = std::move(b)]() mutable {
                               auto s = shared.lock();
                               if (!s) return;
                               std::lock_guard guard(s->lock);
                               if (s->model) s->model->arrive(std::move(b));
                           });
    }
    // Stores when the change takes effect, a negative delay counting as zero. The clock function
    // runs under m_lock here, so it must not call back into the converter.
    void setDsr(bool on, microseconds after) override {
        std::lock_guard guard(m_model.m_lock);
        m_model.m_dsr.emplace_back(now() + std::max(after, microseconds(0)), on);
    }
    // Without a clock the time stays at 0, so a DSR change with a positive delay never becomes
    // due.
    microseconds now() const override {
        return m_model.m_now ? std::chrono::duration_cast<microseconds>(m_model.m_now())
                             : microseconds(0);
    }

  private:
    UsbConverterModel& m_model;
};

std::vector<std::uint8_t> converterDeviceDescriptor(const UsbConverterOptions& o) {
    return deviceDescriptorBytes(o.vendorId, o.productId, 0x0100, 1, 2, 0);
}

std::vector<std::uint8_t> converterConfiguration(const UsbConverterOptions& o) {
    std::vector<std::uint8_t> body;
    for (std::size_t alt = 0; alt < o.intervals.size(); ++alt) {
        auto iface = interfaceDescriptorBytes(0, 2, 0xFF);
        // Byte 3 is bAlternateSetting, numbered by position in intervals: by default 0 polls each
        // 10 ms and 4 each 1 ms.
        iface[3] = static_cast<std::uint8_t>(alt);
        body.insert(body.end(), iface.begin(), iface.end());
        for (std::uint8_t ep : {UsbConverterModel::kIn, UsbConverterModel::kOut}) {
            const auto e = endpointDescriptorBytes(ep, 0x03, kPacket, o.intervals[alt]);
            body.insert(body.end(), e.begin(), e.end());
        }
    }
    return configurationBytes(body, 1, false);
}

// The base class is built first and reads options while they are still whole; only then are they
// moved into m_options.
UsbConverterModel::UsbConverterModel(std::shared_ptr<SerialReaderModel> reader,
                                     UsbConverterOptions options, Schedule schedule, Now now)
    : UsbDeviceModel(converterDeviceDescriptor(options), converterConfiguration(options)),
      m_reader(std::move(reader)),
      m_options(std::move(options)),
      m_schedule(std::move(schedule)),
      m_now(std::move(now)),
      m_shared(std::make_shared<Shared>()),
      m_output(std::make_unique<Output>(*this)) {
    m_shared->model = this;
    setLanguages({0x0409});
    setString(1, u"ZORVA Systems");
    setString(2, m_options.productId == 0x0200 ? u"Q7 USB converter" : u"VEDA USB converter");
}

UsbConverterModel::~UsbConverterModel() {
    std::lock_guard guard(m_shared->lock);
    m_shared->model = nullptr;
}

// While the reader is off, OUT packets and requests are still recorded and answered, but nothing
// is passed on. Coming back replays nothing: the reader learns line settings and modem lines with
// the next request that carries them.
void UsbConverterModel::setReaderConnected(bool connected) {
    std::lock_guard guard(m_lock);
    m_connected = connected;
}

void UsbConverterModel::arrive(std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard guard(m_lock);
        // Checked on arrival, not on sending: bytes scheduled before the cable was pulled are lost
        // if they fall due while it is out.
        if (!m_connected) return;
    }
    // 20 bytes become packets of 8, 8 and 4; an empty answer queues nothing.
    for (std::size_t at = 0; at < bytes.size(); at += kPacket) {
        const std::size_t n = std::min<std::size_t>(kPacket, bytes.size() - at);
        queueIn(kIn, std::vector<std::uint8_t>(bytes.begin() + static_cast<long>(at),
                                               bytes.begin() + static_cast<long>(at + n)));
    }
}

// Reaches only what is already queued; bytes still waiting in the schedule arrive later all the
// same.
void UsbConverterModel::purge() { clearIn(kIn); }

UsbResult UsbConverterModel::onOut(std::uint8_t endpoint, const std::vector<std::uint8_t>& data) {
    if (endpoint != kOut || data.size() > kPacket) return UsbResult::Stall;
    bool connected;
    {
        std::lock_guard guard(m_lock);
        m_packets.push_back(data);
        // Each packet starts the count of busy register reads afresh, whatever was left of the
        // last one.
        m_busy = m_options.busyReads;
        connected = m_connected;
        if (connected) m_written.insert(m_written.end(), data.begin(), data.end());
    }
    // Outside m_lock, since the reader may answer from within this call, and both arrive and
    // setDsr lock it.
    if (connected && !data.empty()) m_reader->hostBytes(data, *m_output);
    return UsbResult::Ok;
}

// Applies the driver's set and clear bits, then derives what the reader sees from the wiring.
// Clearing comes after setting, so it wins when both bits are given. With the default wiring 0x04,
// changes 0x06 turns RTS off and DTR on, and the reader sees both lines on.
void UsbConverterModel::lines(std::uint8_t changes) {
    bool dtr, rts;
    {
        std::lock_guard guard(m_lock);
        if (changes & 0x01) m_rts = true;
        if (changes & 0x02) m_rts = false;
        if (changes & 0x04) m_dtr = true;
        if (changes & 0x10) m_dtr = false;
        const std::uint8_t wiring = m_options.hardware[2];
        if (wiring & 0x04) {
            dtr = rts = m_dtr;
        } else if (wiring & 0x02) {
            dtr = rts = m_rts;
        } else {
            dtr = rts = true;
        }
        if (!m_connected) return;
    }
    m_reader->modemLines(dtr, rts, *m_output);
}

UsbResult UsbConverterModel::onRequest(const SetupPacket& s, std::vector<std::uint8_t>& data) {
    if ((s.bmRequestType & 0x60) != 0x40) return UsbResult::Stall;
    const bool in = (s.bmRequestType & 0x80) != 0;
    {
        std::lock_guard guard(m_lock);
        // Recorded before the request code is looked at, so vendor requests that stall below show
        // up in vendorCalls too.
        m_calls.push_back(
            {s.bRequest, in, s.wValue, s.wIndex, in ? std::vector<std::uint8_t>{} : data});
    }
    if (!in) {
        switch (s.bRequest) {
            case kRequestLine: {
                platform::SerialSettings settings;
                bool connected;
                {
                    std::lock_guard guard(m_lock);
                    // A zero byte leaves its half unchanged. Value 0x0221 sets 9600 baud, one stop
                    // bit and odd parity; 0x0400 after it changes only the rate, to 19200.
                    const std::uint8_t high = s.wValue >> 8, low = s.wValue & 0xFF;
                    if (high) m_baud = baudOf(high);
                    if (low) m_lineControl = low;
                    // An unknown rate code leaves m_baud at 0, and the reader is then told 9600.
                    settings.baud = m_baud ? m_baud : 9600;
                    settings.stopBits = (m_lineControl & 0x0F) == 1 ? 1 : 2;
                    settings.parity = (m_lineControl & 0x20)   ? platform::Parity::Odd
                                      : (m_lineControl & 0x40) ? platform::Parity::Even
                                                               : platform::Parity::None;
                    connected = m_connected;
                }
                if (connected) m_reader->lineSettings(settings, *m_output);
                return UsbResult::Ok;
            }
            case kRequestModem:
                lines(static_cast<std::uint8_t>(s.wValue & 0xFF));
                // After the line change, so that an answer the reader gives to it without delay is
                // purged as well.
                if ((s.wValue >> 8) & 0x0A) purge();
                return UsbResult::Ok;
            case kRequestPurge:
                purge();
                return UsbResult::Ok;
            case kRequestRegister:
                return UsbResult::Ok;
            default:
                return UsbResult::Stall;
        }
    }
    std::lock_guard guard(m_lock);
    switch (s.bRequest) {
        case kRequestModemStatus: {
            const microseconds now = m_output->now();
            bool dsr = false;
            // Changes stand in the order they were recorded, not sorted by time; of those already
            // due the last recorded one counts. With none due DSR is off.
            for (const auto& [at, on] : m_dsr) {
                if (at <= now) dsr = on;
            }
            // Bit 0x10 is inverted: it is set while DSR is off, so the byte is 0x08 with DSR on
            // and 0x18 with it off.
            data = {static_cast<std::uint8_t>(0x08 | (dsr ? 0 : 0x10)), 0, 0, 0};
            break;
        }
        case kRequestRegister:
            switch (s.wValue) {
                case 1:
                    data.assign(m_options.software.begin(), m_options.software.end());
                    break;
                case 2:
                    data.assign(m_options.hardware.begin(), m_options.hardware.end());
                    break;
                case 4: {
                    // Taken before the count goes down: with busyReads 2, two reads after a packet
                    // say busy and the third says ready.
                    const bool ready = m_busy == 0;
                    if (m_busy) --m_busy;
                    data = {static_cast<std::uint8_t>(m_options.writeFlowControl ? 1 : 0), 0,
                            static_cast<std::uint8_t>(ready ? 1 : 0), 0};
                    break;
                }
                default:
                    data = {0, 0, 0, 0};
                    break;
            }
            break;
        default:
            return UsbResult::Stall;
    }
    // The driver gets at most the length it asked for; a shorter answer is not padded.
    if (data.size() > s.wLength) data.resize(s.wLength);
    return UsbResult::Ok;
}

UsbResult UsbConverterModel::setInterface(std::uint8_t interface, std::uint8_t alternate) {
    {
        std::lock_guard guard(m_lock);
        // With the default five intervals setting 4 is accepted and 5 stalls, leaving m_alternate
        // and the base class untouched.
        if (alternate >= m_options.intervals.size()) return UsbResult::Stall;
        m_alternate = alternate;
    }
    return UsbDeviceModel::setInterface(interface, alternate);
}

std::vector<UsbConverterModel::VendorCall> UsbConverterModel::vendorCalls() const {
    std::lock_guard guard(m_lock);
    return m_calls;
}

std::vector<std::vector<std::uint8_t>> UsbConverterModel::outPackets() const {
    std::lock_guard guard(m_lock);
    return m_packets;
}

std::vector<std::uint8_t> UsbConverterModel::written() const {
    std::lock_guard guard(m_lock);
    return m_written;
}

bool UsbConverterModel::dtr() const {
    std::lock_guard guard(m_lock);
    return m_dtr;
}

bool UsbConverterModel::rts() const {
    std::lock_guard guard(m_lock);
    return m_rts;
}

std::uint32_t UsbConverterModel::baud() const {
    std::lock_guard guard(m_lock);
    return m_baud;
}

std::uint8_t UsbConverterModel::lineControl() const {
    std::lock_guard guard(m_lock);
    return m_lineControl;
}

std::uint8_t UsbConverterModel::alternate() const {
    std::lock_guard guard(m_lock);
    return m_alternate;
}

// Empties only the three logs; line settings, outputs, DSR changes and the busy count carry on.
void UsbConverterModel::clearRecord() {
    std::lock_guard guard(m_lock);
    m_calls.clear();
    m_packets.clear();
    m_written.clear();
}

}  // namespace zv::sim
