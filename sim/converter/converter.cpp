/*
 * Plays a USB serial converter as a device backend, with a model of the serial reader on its far
 * side. Host bytes and line changes go straight to the reader, whose answers come back through
 * Output into a queue stamped with due times, and read() hands them over once the platform clock
 * reaches those times. Control records arrive through ioctl(), are logged and then carried out by
 * control(). One mutex guards the shared state and is released before each call into the reader,
 * because the reader may answer at once through Output, which takes the same mutex.
 * plugConverter() puts a model under a device name or takes it away.
 */
#include "zv/sim/converter.h"

#include <algorithm>
#include <string>

#include "zv/platform/clock.h"

namespace zv::sim {

namespace cv = platform::converter;
using platform::ERROR_ACCESS_DENIED;
using platform::ERROR_FILE_NOT_FOUND;
using platform::ERROR_INVALID_PARAMETER;
using platform::ERROR_NOT_SUPPORTED;
using platform::ERROR_OPERATION_ABORTED;
using platform::ERROR_SUCCESS;

namespace {
// Looked up at each use rather than kept, so times follow whichever clock the platform currently
// gives.
platform::Clock& clock() { return platform::currentClock(); }
}  // namespace

// What the reader sends goes into the converter's queue at the time it is due.
class ConverterModel::Output final : public ReaderOutput {
  public:
    explicit Output(ConverterModel& m) : m_model(m) {}
    // All bytes of one call fall due together. A negative delay counts as zero.
    void send(std::span<const uint8_t> bytes, microseconds after) override {
        std::lock_guard guard(m_model.m_mutex);
        Time at = clock().now() + std::max(after, microseconds(0));
        // Keeps m_inFlight ordered by time, which takeDueLocked() and read() rely on when they
        // look only at its front. With a byte already due at 50 ms, one sent at 20 ms with a 10 ms
        // delay becomes due at 50 ms, not 30, so bytes never overtake each other.
        if (!m_model.m_inFlight.empty()) at = std::max(at, m_model.m_inFlight.back().at);
        for (uint8_t b : bytes) m_model.m_inFlight.push_back({at, b});
    }
    // Changes may be added out of time order; dsrLocked() sorts them before applying any.
    void setDsr(bool on, microseconds after) override {
        std::lock_guard guard(m_model.m_mutex);
        m_model.m_dsrChanges.emplace_back(clock().now() + std::max(after, microseconds(0)), on);
    }
    microseconds now() const override {
        return std::chrono::duration_cast<microseconds>(clock().now() - m_model.m_start);
    }

  private:
    ConverterModel& m_model;
};

ConverterModel::ConverterModel(std::shared_ptr<SerialReaderModel> reader, ConverterOptions options)
    : m_reader(std::move(reader)),
      m_options(options),
      m_output(std::make_unique<Output>(*this)),
      m_start(clock().now()) {}

ConverterModel::~ConverterModel() { hang(false); }

// While on, a new read() blocks until this is turned off and then ends with
// ERROR_OPERATION_ABORTED. A read() already sleeping for bytes ends the same way when it wakes and
// finds the flag set.
void ConverterModel::hang(bool on) {
    {
        std::lock_guard guard(m_mutex);
        m_hang = on;
    }
    m_released.notify_all();
}

// Checked only by open(); a converter that is already open keeps working.
void ConverterModel::setPresent(bool present) {
    std::lock_guard guard(m_mutex);
    m_present = present;
}

std::vector<cv::Record> ConverterModel::requests() const {
    std::lock_guard guard(m_mutex);
    return m_requests;
}
bool ConverterModel::dtr() const {
    std::lock_guard guard(m_mutex);
    return m_dtr;
}
bool ConverterModel::rts() const {
    std::lock_guard guard(m_mutex);
    return m_rts;
}
bool ConverterModel::permanentReading() const {
    std::lock_guard guard(m_mutex);
    return m_permanent;
}
int ConverterModel::openCount() const {
    std::lock_guard guard(m_mutex);
    return m_openCount;
}
std::vector<uint8_t> ConverterModel::written() const {
    std::lock_guard guard(m_mutex);
    return m_written;
}
uint32_t ConverterModel::baud() const {
    std::lock_guard guard(m_mutex);
    return m_baud;
}
// Counts only bytes already moved out of m_inFlight. Bytes that have fallen due since the last
// read or purge are not included yet.
std::size_t ConverterModel::pending() const {
    std::lock_guard guard(m_mutex);
    return m_received.size();
}

// Drops bytes left over from an earlier use, but keeps the request log, the written bytes and the
// DTR and RTS states.
std::uint32_t ConverterModel::open() {
    {
        std::lock_guard guard(m_mutex);
        if (!m_present) return ERROR_FILE_NOT_FOUND;
        if (m_open) return ERROR_ACCESS_DENIED;  // a converter has one user at a time
        m_open = true;
        ++m_openCount;
        m_received.clear();
        m_inFlight.clear();
        m_permanent = false;
    }
    // The converter's lines are on while it is open; the reader sees them come.
    notifyLines();
    return ERROR_SUCCESS;
}

void ConverterModel::close() {
    std::lock_guard guard(m_mutex);
    m_open = false;
    m_permanent = false;
}

// The caller holds m_mutex. Bytes that fall due while m_received already holds receiveBuffer bytes
// are lost, as in an overrun.
void ConverterModel::takeDueLocked(Time now) {
    while (!m_inFlight.empty() && m_inFlight.front().at <= now) {
        if (m_received.size() < m_options.receiveBuffer)
            m_received.push_back(m_inFlight.front().byte);
        m_inFlight.pop_front();
    }
}

// The caller holds m_mutex. Applies the changes due by now in time order and keeps later ones:
// with "on" due at 10 ms and "off" at 30 ms, a call at 20 ms gives on and leaves the "off"
// waiting.
bool ConverterModel::dsrLocked(Time now) {
    std::sort(m_dsrChanges.begin(), m_dsrChanges.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto it = m_dsrChanges.begin();
    for (; it != m_dsrChanges.end() && it->first <= now; ++it) m_dsr = it->second;
    m_dsrChanges.erase(m_dsrChanges.begin(), it);
    return m_dsr;
}

// Returns when the buffer can be filled or the time limit has passed; a time-out is still
// ERROR_SUCCESS, with got short or zero.
std::uint32_t ConverterModel::read(std::span<std::uint8_t> buffer, std::size_t& got) {
    got = 0;
    std::unique_lock lock(m_mutex);
    if (m_hang) {
        m_released.wait(lock, [this] { return !m_hang; });
        return ERROR_OPERATION_ABORTED;
    }
    const std::size_t want = buffer.size();
    // Fixed once at entry, so arriving bytes don't extend it. A constant of 50 ms and 2 ms per
    // byte give a 10-byte read 70 ms.
    const Time deadline =
        clock().now() + m_options.readConstant + m_options.readPerByte * static_cast<long>(want);
    for (;;) {
        const Time now = clock().now();
        takeDueLocked(now);
        if (m_received.size() >= want || now >= deadline) break;
        Time until = deadline;
        if (!m_inFlight.empty() && m_inFlight.front().at < deadline) until = m_inFlight.front().at;
        // Released for the sleep so that write(), hang() and the reader's sends can go on
        // meanwhile.
        lock.unlock();
        // Rounded up to whole milliseconds: 300 microseconds left sleep 1 ms, where rounding down
        // would give 0 and spin.
        clock().sleepFor(std::max(std::chrono::ceil<std::chrono::milliseconds>(until - now),
                                  std::chrono::milliseconds(1)));
        lock.lock();
        if (m_hang) return ERROR_OPERATION_ABORTED;
    }
    const std::size_t n = std::min(want, m_received.size());
    std::copy_n(m_received.begin(), n, buffer.begin());
    m_received.erase(m_received.begin(), m_received.begin() + static_cast<long>(n));
    got = n;
    return ERROR_SUCCESS;
}

// Passes the data on in pieces of at most 8 bytes, so 20 bytes reach the reader as 8, 8 and 4, and
// its model must cope with a command split across calls.
std::uint32_t ConverterModel::write(std::span<const std::uint8_t> data, std::size_t& written) {
    written = 0;
    for (std::size_t at = 0; at < data.size(); at += 8) {
        const auto chunk = data.subspan(at, std::min<std::size_t>(8, data.size() - at));
        {
            std::lock_guard guard(m_mutex);
            m_written.insert(m_written.end(), chunk.begin(), chunk.end());
        }
        m_reader->hostBytes(chunk, *m_output);
        written += chunk.size();
    }
    return ERROR_SUCCESS;
}

// The reader gets one state for both lines, chosen by the wiring bits. The first bit tested wins
// if both are set; with neither, the line stays on whatever the host sets.
void ConverterModel::notifyLines() {
    bool line = true;
    {
        std::lock_guard guard(m_mutex);
        const uint8_t wiring = m_options.hardware[2];
        if (wiring & cv::kHwRtsOnDtrLine) {
            line = m_dtr;
        } else if (wiring & cv::kHwDtrOnRtsLine) {
            line = m_rts;
        }
    }
    m_reader->modemLines(line, line, *m_output);
}

void ConverterModel::setLines(uint8_t changes) {
    {
        std::lock_guard guard(m_mutex);
        // Off is applied after on, so a request carrying both bits for a line leaves it off.
        if (changes & cv::kLineRtsOn) m_rts = true;
        if (changes & cv::kLineRtsOff) m_rts = false;
        if (changes & cv::kLineDtrOn) m_dtr = true;
        if (changes & cv::kLineDtrOff) m_dtr = false;
    }
    if (changes & (cv::kLineRtsOn | cv::kLineRtsOff | cv::kLineDtrOn | cv::kLineDtrOff)) {
        notifyLines();
    }
}

std::uint32_t ConverterModel::control(const cv::Record& r, std::span<std::uint8_t> out,
                                      std::size_t& returned) {
    auto answer = [&](uint16_t first, uint16_t second) {
        // A short output buffer gets nothing and returned stays 0, yet the request itself still
        // succeeds.
        if (out.size() < cv::kRecordSize) return;
        const auto bytes = cv::encodeRecord({r.request, first, second});
        std::copy(bytes.begin(), bytes.end(), out.begin());
        returned = cv::kRecordSize;
    };
    const auto& sw = m_options.software;
    const auto& hw = m_options.hardware;
    switch (r.request) {
        case cv::kRequestSetLine: {
            platform::SerialSettings s;
            // The high byte of the value is the baud code, the low byte the stop and parity bits;
            // even parity wins if both parity bits are set.
            s.baud = cv::baudOfCode(static_cast<uint8_t>(r.value >> 8));
            const uint8_t low = static_cast<uint8_t>(r.value);
            s.stopBits = (low & cv::kStopTwo) ? 2 : 1;
            s.parity = (low & cv::kParityEven)  ? platform::Parity::Even
                       : (low & cv::kParityOdd) ? platform::Parity::Odd
                                                : platform::Parity::None;
            {
                std::lock_guard guard(m_mutex);
                m_baud = s.baud;
            }
            m_reader->lineSettings(s, *m_output);
            return ERROR_SUCCESS;
        }
        case cv::kRequestModemControl: {
            if ((r.value >> 8) & cv::kPurgeRxClear) {
                std::lock_guard guard(m_mutex);
                // Bytes already due are moved over first so that they are purged too; those due
                // later still arrive.
                takeDueLocked(clock().now());
                m_received.clear();
            }
            setLines(static_cast<uint8_t>(r.value));
            return ERROR_SUCCESS;
        }
        case cv::kRequestPurgeOld: {
            // Without the flag, the request is accepted only while sw[1] is at most 6; from 7 on
            // the flag is needed.
            if (!(sw[3] & cv::kFlagPurgeRequest8) && sw[1] > 6) return ERROR_NOT_SUPPORTED;
            std::lock_guard guard(m_mutex);
            takeDueLocked(clock().now());
            m_received.clear();
            return ERROR_SUCCESS;
        }
        case cv::kRequestModemStatus: {
            bool dsr;
            {
                std::lock_guard guard(m_mutex);
                dsr = dsrLocked(clock().now());
            }
            // CTS is reported as on every time. The DSR bit is inverted: it is set when DSR is
            // off.
            answer(static_cast<uint16_t>(cv::kModemCtsOn | (dsr ? 0 : cv::kModemDsrOff)), 0);
            return ERROR_SUCCESS;
        }
        case cv::kRequestVersion: {
            if (!m_options.versionAnswers) return ERROR_NOT_SUPPORTED;
            const auto& v = r.value == cv::kVersionSoftware   ? sw
                            : r.value == cv::kVersionHardware ? hw
                                                              : std::array<uint8_t, 4>{};
            if (r.value != cv::kVersionSoftware && r.value != cv::kVersionHardware) {
                return ERROR_NOT_SUPPORTED;
            }
            // Packed low byte first: 1, 2, 3, 4 become 0x0201 and 0x0403.
            answer(static_cast<uint16_t>(v[0] | v[1] << 8),
                   static_cast<uint16_t>(v[2] | v[3] << 8));
            return ERROR_SUCCESS;
        }
        case cv::kRequestDriverCommand:
            if (!m_options.driverCommands) return ERROR_NOT_SUPPORTED;
            if (r.value == cv::kDriverCommandProbe) {
                answer(r.value, 0);
                return ERROR_SUCCESS;
            }
            if (r.value == cv::kDriverCommandPermanentRead) {
                std::lock_guard guard(m_mutex);
                // Only a second value of 1 turns it on; any other turns it off.
                m_permanent = r.second == 1;
                return ERROR_SUCCESS;
            }
            return ERROR_NOT_SUPPORTED;
        default:
            return ERROR_NOT_SUPPORTED;
    }
}

std::uint32_t ConverterModel::ioctl(std::uint32_t code, std::span<const std::uint8_t> in,
                                    std::span<std::uint8_t> out, std::size_t& returned) {
    returned = 0;
    switch (code) {
        case cv::IOCTL_CONVERTER_CONTROL: {
            const auto r = cv::decodeRecord(in);
            if (!r) return ERROR_INVALID_PARAMETER;
            {
                std::lock_guard guard(m_mutex);
                // Logged before it is carried out, so requests() also shows the ones control()
                // refuses.
                m_requests.push_back(*r);
            }
            return control(*r, out, returned);
        }
        case cv::IOCTL_SERIAL_SET_TIMEOUTS:
            // Only the length is checked; read() takes its time limits from m_options.
            return in.size() == cv::kSerialTimeoutsSize ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
        case cv::IOCTL_SERIAL_PURGE:
            return in.size() == cv::kSerialPurgeSize ? ERROR_SUCCESS : ERROR_INVALID_PARAMETER;
        default:
            return ERROR_NOT_SUPPORTED;
    }
}

// Accepts indexes from 0 to kMaxConverter inclusive. A null converter removes the name's
// registration and returns true.
bool plugConverter(int index, std::shared_ptr<ConverterModel> converter) {
    if (index < 0 || index > platform::kMaxConverter) return false;
    const std::string name = "\\\\.\\USBVEDA" + std::to_string(index);
    if (!converter) {
        platform::unregisterDeviceBackend(name);
        return true;
    }
    return platform::registerDeviceBackend(name, std::move(converter));
}

}  // namespace zv::sim
