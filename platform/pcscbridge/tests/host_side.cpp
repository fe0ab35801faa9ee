/*
 * Builds a simulated reader with a card in it, plugs it into a simulated USB host that has the
 * matching driver in its store, and serves the device through the driver host's socket. HostSide's
 * constructor sets up the USB host, then plugs the reader, then starts the driver host; the
 * destructor goes backwards. One card object outlives every unplug and plug, while the reader and
 * the adapter between slot and card are rebuilt around it. SerialCcidReader needs none of that: it
 * puts the same kind of CCID model on a serial front.
 */
#include "host_side.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "zv/drvhost/host.h"
#include "zv/sim/byte_card.h"
#include "zv/sim/byte_slot_card.h"
#include "zv/sim/ccid_reader.h"
#include "zv/sim/ccid_serial_front.h"
#include "zv/sim/filesystem_card.h"
#include "zv/sim/native_reader.h"
#include "zv/sim/usb_converter.h"
#include "zv/sim/usb_host.h"

namespace {

std::vector<std::string> storeFiles(HostSide::Reader r) {
    if (r == HostSide::Reader::Ccid) return {ZORCCID_MODULE, ZORCCID_INF};
    return {ZORVDUSB_MODULE, ZORVDUSB_INF};
}

using Bytes = std::vector<std::uint8_t>;

// The demo card that also takes extended lengths, with a 600-byte free EF 5003 in DF 5000.
class ExtendedDemoCard : public zv::sim::FileSystemCard {
  public:
    explicit ExtendedDemoCard(zv::sim::Protocol p) : FileSystemCard(Options{p, {}}) {
        zv::sim::addDemoFiles(*this);
        addEf({0x5000}, 0x5003, Bytes(600));
    }
    // Replaces the base card's parsing, so that one READ BINARY can ask for all 600 bytes of EF
    // 5003 and its response has to be chained at APDU level.
    std::optional<zv::sim::Apdu> parse(std::span<const std::uint8_t> raw) const override {
        return zv::sim::parseExtendedApdu(raw);
    }
};

// At APDU level the reader itself speaks the card's protocol: the slot hands whole APDUs to the
// card. A command longer than one message comes in parts (wLevelParameter 1, 3..., 2), a
// response longer than one message goes in parts (bChainParameter 1, 3..., 2), each next one
// asked for with 0x10.
class ApduSlotCard : public zv::sim::CcidCard {
  public:
    ApduSlotCard(std::shared_ptr<zv::sim::SimCard> card, std::size_t chunk)
        : m_card(std::move(card)), m_chunk(chunk) {}
    Bytes powerOn(std::uint8_t) override { return m_card->powerOn(); }
    void powerOff() override { m_card->powerOff(); }
    // Levels 1 and 3 only collect: the part is appended and the answer is empty, with chain
    // parameter 0x10 asking for the next one. Level 0 (a whole command) or 2 (the last part)
    // completes m_command and runs it on the card. Level 0x10 brings no command data and fetches
    // the next part of the response already waiting.
    Bytes exchange(const Bytes& data, std::uint16_t level) override {
        std::lock_guard g(m_lock);
        m_levels.push_back(level);
        if (level == 0x10) return next();
        m_command.insert(m_command.end(), data.begin(), data.end());
        if (level == 1 || level == 3) {
            m_chain = 0x10;
            return {};
        }
        m_response = m_card->transmit(m_command);
        m_command.clear();
        // The next part starts a new response, so its chain parameter must be 0 or 1 and not 2 or
        // 3.
        m_first = true;
        return next();
    }
    std::uint8_t chainParameter() const override {
        std::lock_guard g(m_lock);
        return m_chain;
    }
    std::vector<std::uint16_t> levels() const {
        std::lock_guard g(m_lock);
        return m_levels;
    }

  private:
    // Cuts the next part off m_response and sets the chain parameter to match. With parts of 261
    // bytes, a 602-byte response goes out as 261 (1), 261 (3) and 80 (2); one of 261 bytes or less
    // goes out whole (0). The caller holds m_lock.
    Bytes next() {
        const std::size_t n = std::min(m_chunk, m_response.size());
        Bytes out(m_response.begin(), m_response.begin() + static_cast<std::ptrdiff_t>(n));
        m_response.erase(m_response.begin(), m_response.begin() + static_cast<std::ptrdiff_t>(n));
        const bool more = !m_response.empty();
        m_chain = m_first ? (more ? 1 : 0) : (more ? 3 : 2);
        m_first = false;
        return out;
    }
    // Guards the buffers, m_levels and m_chain: the tests read levels() while the reader may be
    // exchanging. powerOn and powerOff leave them alone, so a half-collected command stays in
    // m_command across a reset.
    mutable std::mutex m_lock;
    std::shared_ptr<zv::sim::SimCard> m_card;
    std::size_t m_chunk;
    Bytes m_command, m_response;
    std::vector<std::uint16_t> m_levels;
    bool m_first = true;
    std::uint8_t m_chain = 0;
};

}  // namespace

// The order of the members matters: card is made from options, and host, declared last, is
// destroyed first, while the USB host and the reader models still exist.
struct HostSide::Impl {
    explicit Impl(const Options& o)
        : options(o),
          usb(storeFiles(o.reader), static_cast<ULONG>(o.timeIncrement),
              zv::sim::UsbHost::Time::System) {}
    Options options;
    zv::sim::UsbHost usb;
    // At character level the driver speaks the card's T=0 procedure bytes itself.
    std::shared_ptr<zv::sim::FileSystemCard> card = makeCard(options);
    std::shared_ptr<ApduSlotCard> apduSlot;
    std::shared_ptr<zv::sim::IsoByteCard> isoCard;

    static std::shared_ptr<zv::sim::FileSystemCard> makeCard(const Options& o) {
        if (o.reader != Reader::Ccid) return zv::sim::makeDemoCard(zv::sim::Protocol::T1);
        return std::make_shared<ExtendedDemoCard>(o.level == CcidLevel::Character && !o.characterT1
                                                      ? zv::sim::Protocol::T0
                                                      : zv::sim::Protocol::T1);
    }
    // A product model counts as APDU level whatever options.level says.
    bool apduLevel() const {
        return options.product != 0 || options.level == CcidLevel::ShortApdu ||
               options.level == CcidLevel::ExtendedApdu;
    }
    std::shared_ptr<zv::sim::NativeReader> reader;
    std::shared_ptr<zv::sim::UsbConverterModel> converter;
    std::shared_ptr<zv::sim::CcidReaderModel> ccid;

    // Wraps the card for the CCID slot, anew at each insertion or plug. The recorded levels, the
    // script of faults and the announced IFSD therefore start afresh, while the files and state of
    // the card itself carry over. Only one of apduSlot and isoCard is set, and the accessors below
    // answer empty or 0 for the other.
    std::shared_ptr<zv::sim::CcidCard> slotCard() {
        if (apduLevel()) {
            // A message's header takes 10 bytes.
            apduSlot = std::make_shared<ApduSlotCard>(card, options.maxMessageLength - 10);
            return apduSlot;
        }
        isoCard = std::make_shared<zv::sim::IsoByteCard>(card);
        return std::make_shared<zv::sim::ByteSlotCard>(isoCard,
                                                       options.level == CcidLevel::Character);
    }
    std::uint32_t port = 0;
    zv::drvhost::DriverHost host;
    bool serving = false;
    bool cardInside = false;
};

HostSide::HostSide(const std::string& socketDir, unsigned long timeIncrement)
    : HostSide(socketDir, Options{Reader::Converter, timeIncrement}) {}

HostSide::HostSide(const std::string& socketDir, const Options& options)
    : m(std::make_unique<Impl>(options)) {
    // An early return leaves serving false, so the caller learns of the failure from ok().
    if (!m->usb.ok()) return;
    if (!plug()) return;
    zv::drvhost::HostOptions ho;
    ho.socketDir = socketDir;
    ho.followPower = false;
    // ZV_TEST_HOST_TRACE=1: the host's trace lines (no payload bytes) on stderr, for a failure.
    if (std::getenv("ZV_TEST_HOST_TRACE")) {
        ho.trace = [](const std::string& l) { std::fprintf(stderr, "host: %s\n", l.c_str()); };
    }
    m->serving = m->host.start(ho) == 0;
}

HostSide::~HostSide() {
    stop();
    unplug();
}

bool HostSide::ok() const { return m->serving && m->port != 0; }
std::string HostSide::socketPath() const { return m->host.socketPath(); }
std::vector<std::uint8_t> HostSide::cardAtr() const { return m->card->atr(); }

std::vector<std::uint16_t> HostSide::levelParameters() const {
    return m->apduSlot ? m->apduSlot->levels() : std::vector<std::uint16_t>{};
}

// Covers the current plug only, since plug() replaces the model that holds the list. Empty with
// the converter.
std::vector<std::vector<std::uint8_t>> HostSide::readerMessages(std::uint8_t type) const {
    std::vector<std::vector<std::uint8_t>> out;
    if (!m->ccid) return out;
    for (const auto& c : m->ccid->commands()) {
        if (c.type == type) out.push_back(c.message);
    }
    return out;
}

void HostSide::cardAsksForTime(std::uint8_t multiplier) {
    if (m->isoCard) m->isoCard->script().push_back({zv::sim::T1Fault::Kind::Wtx, multiplier});
}

unsigned HostSide::cardIfsd() const { return m->isoCard ? m->isoCard->ifsd() : 0; }

// cardInside makes a later plug() put the card into the new reader too. The reader model must
// exist already, so call this only once the constructor has plugged one in; after unplug() the old
// model is still there to take the card.
void HostSide::insertCard() {
    m->cardInside = true;
    if (m->ccid) {
        m->ccid->insertCard(0, m->slotCard());
    } else {
        m->reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(m->card));
    }
}
void HostSide::removeCard() {
    m->cardInside = false;
    if (m->ccid) {
        m->ccid->removeCard(0);
    } else {
        m->reader->removeCard();
    }
}

// Call unplug() before plugging again: port holds a single number, and a second plug would
// overwrite it while the first device stays attached.
bool HostSide::plug() {
    if (m->options.reader == Reader::Ccid) {
        // A fresh reader at each plug, the card still in the slot; no schedule: the reader
        // answers at once.
        zv::sim::CcidReaderConfig c;
        if (m->options.product != 0) {
            c = zv::sim::idTokenReaderConfig(m->options.product);
        } else {
            // For ShortApdu the features come to 0x00020000 | 0x04BA | 0x4 = 0x000204BE. Bit 0x400
            // is already part of 0x04BA, so passing it in extraFeatures makes a difference only at
            // character level or with a product model.
            const auto level = static_cast<std::uint32_t>(m->options.level);
            // Character level: the driver sets every parameter itself. Otherwise automatic
            // parameters and activation on insertion.
            c.features = level == 0 ? 0 : level | 0x04BA | 0x4;
            c.maxMessageLength = m->options.maxMessageLength;
        }
        c.features |= m->options.extraFeatures;
        m->ccid = std::make_shared<zv::sim::CcidReaderModel>(c);
        // The card goes in before the USB plug, so the driver meets a reader with its card already
        // present.
        if (m->cardInside) m->ccid->insertCard(0, m->slotCard(), false);
        m->port = m->usb.plug(m->ccid);
        return m->port != 0;
    }
    // The reader draws its power from the converter: plugged in, both start afresh, the card
    // still in the slot. No schedule: the converter passes the reader's answers on at once, in
    // real time.
    zv::sim::NativeReaderOptions o;
    o.version = {0x05, 0x12, 0x1F, 0x58};
    m->reader = std::make_shared<zv::sim::NativeReader>(o);
    if (m->cardInside) m->reader->insertCard(std::make_shared<zv::sim::IsoByteCard>(m->card));
    m->converter = std::make_shared<zv::sim::UsbConverterModel>(m->reader);
    m->port = m->usb.plug(m->converter);
    return m->port != 0;
}

// Clearing port makes a second call harmless and ok() false until the next plug().
void HostSide::unplug() {
    if (m->port) m->usb.unplug(m->port);
    m->port = 0;
}

// Polls up to 1000 times with 10 ms between, so it gives up after about 10 seconds plus the time
// spent waiting for PnP to go idle. The driver's name is looked for as a part of each loaded
// driver's name.
bool HostSide::waitUntilRemoved() {
    // A driver whose last device went is unloaded.
    for (int i = 0; i < 1000; ++i) {
        zv::kernel::waitForPnpIdle();
        bool loaded = false;
        for (const auto& d : zv::kernel::loadedDrivers()) {
            loaded = loaded || d.find(m->options.reader == Reader::Ccid ? "zorccid" : "zorvdusb") !=
                                   std::string::npos;
        }
        if (!loaded) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void HostSide::stop() {
    m->host.stop();
    m->serving = false;
}

// model is declared before front, which is built on it. The constructor's body runs after both and
// puts the card in.
struct SerialCcidReader::Impl {
    Impl() {
        model->insertCard(
            0,
            std::make_shared<zv::sim::ByteSlotCard>(
                std::make_shared<zv::sim::IsoByteCard>(zv::sim::makeDemoCard()), false),
            false);
    }
    std::shared_ptr<zv::sim::CcidReaderModel> model =
        std::make_shared<zv::sim::CcidReaderModel>(zv::sim::CcidSerialFront::serialReaderConfig());
    zv::sim::CcidSerialFront front{model};
};

SerialCcidReader::SerialCcidReader() : m(std::make_unique<Impl>()) {}
// Defaulted here and not in the header, because unique_ptr needs the complete Impl to delete it.
SerialCcidReader::~SerialCcidReader() = default;
bool SerialCcidReader::ok() const { return m->front.ok(); }
std::string SerialCcidReader::devicePath() const { return m->front.devicePath(); }
