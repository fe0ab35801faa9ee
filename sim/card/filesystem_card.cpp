/*
 * Simulates an ISO 7816 card with a tree of directories (DFs) and data files (EFs), guarded by
 * PINs. transmit takes the lock, parses the bytes and lets process pick a handler by INS. select
 * moves the current DF and EF, which the read and update commands then work on. On T=0 an answer
 * that cannot be sent at once waits in m_pending for GET RESPONSE. Files are added from the root
 * down, since a parent must exist first. Handlers and the small state helpers take no lock and
 * rely on the caller's.
 */
#include "zv/sim/filesystem_card.h"

#include <algorithm>
#include <stdexcept>

namespace zv::sim {

namespace {

// select resolves this id to the root from anywhere, so freeSlot refuses it for other files.
constexpr uint16_t kMfId = 0x3F00;

// Status words of this card.
constexpr uint16_t kOk = 0x9000;
constexpr uint16_t kEndOfFile = 0x6282;
constexpr uint16_t kWrongLength = 0x6700;
constexpr uint16_t kSecurityNotSatisfied = 0x6982;
constexpr uint16_t kBlocked = 0x6983;
constexpr uint16_t kConditionsNotSatisfied = 0x6985;
constexpr uint16_t kIncompatibleFile = 0x6981;
constexpr uint16_t kNoCurrentEf = 0x6986;
constexpr uint16_t kFileNotFound = 0x6A82;
constexpr uint16_t kNoSpace = 0x6A84;
constexpr uint16_t kRecordNotFound = 0x6A83;
constexpr uint16_t kWrongP1P2 = 0x6A86;
constexpr uint16_t kDataNotFound = 0x6A88;
constexpr uint16_t kOffsetOutside = 0x6B00;
constexpr uint16_t kWrongIns = 0x6D00;
constexpr uint16_t kWrongCla = 0x6E00;

// One length byte is enough here: the largest parameter set, a DF with a 16-byte name, takes 25
// bytes.
void putTlv(Bytes& out, uint8_t tag, std::span<const uint8_t> value) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
}

// Reads two bytes without a check, so callers test the size first.
uint16_t fidOf(std::span<const uint8_t> d) { return static_cast<uint16_t>(d[0] << 8 | d[1]); }

}  // namespace

// One file of the tree. A DF uses name and children; an EF uses either data or records, as
// recordFile says. Children are held by pointer, so a node keeps its address when the vector
// grows. The parent links and the card's current DF and EF depend on that.
struct FileSystemCard::Node {
    uint16_t fid = 0;
    bool df = false;
    Bytes name;
    Bytes data;
    // 0 leaves the file open to everyone; other values name the PIN that must be verified.
    uint8_t pinRef = 0;
    bool recordFile = false;
    std::vector<Bytes> records;
    // 0 means the file has no short id.
    uint8_t shortId = 0;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;

    // Without wantDf either kind of file matches.
    Node* child(uint16_t id, std::optional<bool> wantDf = std::nullopt) const {
        for (const auto& c : children) {
            if (c->fid == id && (!wantDf || c->df == *wantDf)) return c.get();
        }
        return nullptr;
    }
    // Searches this node first and then its subtree depth first. The whole name has to match; a
    // leading part is not enough.
    Node* byName(std::span<const uint8_t> n) {
        if (df && !name.empty() && std::ranges::equal(name, n)) return this;
        for (const auto& c : children) {
            if (Node* hit = c->byName(n)) return hit;
        }
        return nullptr;
    }
};

FileSystemCard::FileSystemCard() : FileSystemCard(Options{}) {}

FileSystemCard::FileSystemCard(Options options)
    : m_options(std::move(options)), m_mf(std::make_unique<Node>()) {
    // The default ATR depends on the protocol, so the two agree unless the caller supplies an ATR.
    if (m_options.atr.empty()) m_options.atr = makeAtr(m_options.protocol);
    m_mf->fid = kMfId;
    m_mf->df = true;
    m_currentDf = m_mf.get();
}

// Defined here because destroying the owned nodes needs the complete Node type, which only this
// file has.
FileSystemCard::~FileSystemCard() = default;

// Ids are followed from the root, which is not named in the path: an empty path is the root,
// {5000, 5001} a file one level down. An EF has no children, so a path through one finds nothing.
FileSystemCard::Node* FileSystemCard::find(const std::vector<uint16_t>& path) const {
    Node* n = m_mf.get();
    for (uint16_t id : path) {
        n = n->child(id);
        if (!n) return nullptr;
    }
    return n;
}

FileSystemCard::Node* FileSystemCard::freeSlot(const std::vector<uint16_t>& parent,
                                               uint16_t fid) const {
    Node* p = find(parent);
    if (!p || !p->df) throw std::invalid_argument("parent is not a DF");
    // Ids are unique only among the children of one DF; the same id may occur again elsewhere in
    // the tree.
    if (p->child(fid) || fid == kMfId) throw std::invalid_argument("file id used twice");
    return p;
}

void FileSystemCard::addDf(const std::vector<uint16_t>& parent, uint16_t fid, Bytes name) {
    std::lock_guard lock(m_mutex);
    Node* p = freeSlot(parent, fid);
    // select takes names of 1 to 16 bytes, so a longer one could never be matched.
    if (name.size() > 16) throw std::invalid_argument("DF name longer than 16 bytes");
    auto n = std::make_unique<Node>();
    n->fid = fid;
    n->df = true;
    n->name = std::move(name);
    n->parent = p;
    p->children.push_back(std::move(n));
}

void FileSystemCard::addEf(const std::vector<uint16_t>& parent, uint16_t fid, Bytes data,
                           uint8_t pinRef) {
    std::lock_guard lock(m_mutex);
    Node* p = freeSlot(parent, fid);
    if (data.size() > 0x7FFF) throw std::invalid_argument("EF larger than 15-bit offsets reach");
    auto n = std::make_unique<Node>();
    n->fid = fid;
    n->data = std::move(data);
    n->pinRef = pinRef;
    n->parent = p;
    p->children.push_back(std::move(n));
}

void FileSystemCard::addRecordEf(const std::vector<uint16_t>& parent, uint16_t fid,
                                 std::vector<Bytes> records, uint8_t shortId, uint8_t pinRef) {
    std::lock_guard lock(m_mutex);
    Node* p = freeSlot(parent, fid);
    // 0 passes as "no short id".
    if (shortId > 30) throw std::invalid_argument("short EF ids run from 1 to 30");
    // Record numbers travel in P1, where addressRecord refuses 00 and FF, which leaves 1 to 254.
    if (records.empty() || records.size() > 254) throw std::invalid_argument("1 to 254 records");
    for (const Bytes& r : records) {
        if (r.empty() || r.size() > 254) throw std::invalid_argument("records of 1 to 254 bytes");
    }
    auto n = std::make_unique<Node>();
    n->fid = fid;
    n->recordFile = true;
    n->records = std::move(records);
    n->shortId = shortId;
    n->pinRef = pinRef;
    n->parent = p;
    p->children.push_back(std::move(n));
}

void FileSystemCard::addPin(uint8_t ref, Bytes value, uint8_t maxRetries) {
    std::lock_guard lock(m_mutex);
    // The tries left are reported in the low four bits of 63 Cx, so 15 is the most that fits.
    if (maxRetries == 0 || maxRetries > 15) throw std::invalid_argument("retries 1 to 15");
    m_pins[ref] = Pin{std::move(value), maxRetries, maxRetries, false};
}

std::optional<Bytes> FileSystemCard::efData(const std::vector<uint16_t>& path) const {
    std::lock_guard lock(m_mutex);
    const Node* n = find(path);
    // A record EF yields an empty value, since its bytes are in records and not in data.
    if (!n || n->df) return std::nullopt;
    return n->data;
}

std::optional<uint8_t> FileSystemCard::retriesLeft(uint8_t ref) const {
    std::lock_guard lock(m_mutex);
    auto it = m_pins.find(ref);
    if (it == m_pins.end()) return std::nullopt;
    return it->second.left;
}

std::optional<Bytes> FileSystemCard::pinValue(uint8_t ref) const {
    std::lock_guard lock(m_mutex);
    auto it = m_pins.find(ref);
    if (it == m_pins.end()) return std::nullopt;
    return it->second.value;
}

Bytes FileSystemCard::atr() const {
    std::lock_guard lock(m_mutex);
    return m_options.atr;
}

Protocol FileSystemCard::protocol() const {
    std::lock_guard lock(m_mutex);
    return m_options.protocol;
}

bool FileSystemCard::powered() const {
    std::lock_guard lock(m_mutex);
    return m_powered;
}

Bytes FileSystemCard::powerOn() {
    std::lock_guard lock(m_mutex);
    m_powered = true;
    resetState();
    return m_options.atr;
}

void FileSystemCard::powerOff() {
    std::lock_guard lock(m_mutex);
    m_powered = false;
    resetState();
}

// A warm reset ends where a power-on does.
Bytes FileSystemCard::reset() { return FileSystemCard::powerOn(); }

// Selection, waiting answer and PIN verifications end with the session. File contents and the
// tries left survive, so a reset does not give back a spent try.
void FileSystemCard::resetState() {
    m_currentDf = m_mf.get();
    m_currentEf = nullptr;
    m_pending.clear();
    for (auto& [ref, pin] : m_pins) pin.verified = false;
}

std::optional<Apdu> FileSystemCard::parse(std::span<const uint8_t> raw) const {
    return parseApdu(raw);
}

Bytes FileSystemCard::currentDfName() const { return m_currentDf ? m_currentDf->name : Bytes{}; }

const Bytes* FileSystemCard::currentEfData() const {
    // A record EF gives a null pointer just as no selection does.
    return m_currentEf && !m_currentEf->recordFile ? &m_currentEf->data : nullptr;
}

void FileSystemCard::dropVerification(uint8_t ref) {
    if (auto it = m_pins.find(ref); it != m_pins.end()) it->second.verified = false;
}

std::optional<uint16_t> FileSystemCard::currentEfId() const {
    if (!m_currentEf) return std::nullopt;
    return m_currentEf->fid;
}

const Bytes* FileSystemCard::heldPinValue(uint8_t ref) const {
    auto it = m_pins.find(ref);
    return it == m_pins.end() ? nullptr : &it->second.value;
}

std::optional<uint8_t> FileSystemCard::pinTriesLeft(uint8_t ref) const {
    auto it = m_pins.find(ref);
    if (it == m_pins.end()) return std::nullopt;
    return it->second.left;
}

bool FileSystemCard::pinVerified(uint8_t ref) const {
    auto it = m_pins.find(ref);
    return it != m_pins.end() && it->second.verified;
}

// Unblocks a PIN: the tries go back to the maximum and a new value is stored if one is given. The
// holder still has to verify afterwards.
bool FileSystemCard::resetPin(uint8_t ref, const std::optional<Bytes>& newValue) {
    auto it = m_pins.find(ref);
    if (it == m_pins.end()) return false;
    Pin& pin = it->second;
    if (newValue) pin.value = *newValue;
    pin.left = pin.max;
    pin.verified = false;
    return true;
}

Bytes FileSystemCard::transmit(std::span<const uint8_t> raw) {
    std::lock_guard lock(m_mutex);
    // An unpowered card says nothing at all, not even a status word.
    if (!m_powered) return {};
    auto apdu = parse(raw);
    if (!apdu) {
        // A command that cannot be parsed also ends the life of a waiting answer.
        m_pending.clear();
        return statusWord(kWrongLength);
    }
    return process(*apdu);
}

Bytes FileSystemCard::process(const Apdu& a) {
    // Data kept for GET RESPONSE live only until the next command.
    if (a.ins != 0xC0) m_pending.clear();
    if (a.cla != 0x00) return statusWord(kWrongCla);
    switch (a.ins) {
        case 0xA4:
            return select(a);
        case 0xB0:
            return readBinary(a);
        case 0xD6:
            return updateBinary(a);
        case 0xB2:
            return readRecord(a);
        case 0xDC:
            return updateRecord(a);
        case 0x20:
            return verify(a);
        case 0x24:
            return changeReferenceData(a);
        case 0xC0:
            // Only T=0 leaves answers waiting, so on T=1 this instruction is unknown.
            if (m_options.protocol == Protocol::T0) return getResponse(a);
            return statusWord(kWrongIns);
        default:
            return statusWord(kWrongIns);
    }
}

Bytes FileSystemCard::respond(const Apdu& a, Bytes data) {
    if (data.empty()) return statusWord(kOk);
    if (m_options.protocol == Protocol::T0) {
        // Only a T=0 read command without data gets its answer directly; the others are told 61 xx
        // and fetch it. A select by name with a 17-byte template is answered 61 11.
        if (!a.data.empty() || !a.le) {
            // T=0 carries no Le with command data: the card announces the answer instead.
            const size_t n = std::min<size_t>(data.size(), 256);
            data.resize(n);
            m_pending = std::move(data);
            // 256 waiting bytes are announced as 61 00, since the count has one byte.
            return statusWord(static_cast<uint16_t>(0x6100 | (n & 0xFF)));
        }
    } else if (!a.le) {
        // On T=1 a missing Le means the host expects no data, so success alone is reported.
        return statusWord(kOk);
    }
    // A smaller Le cuts the answer, and the rest is not kept for later.
    if (a.le && data.size() > *a.le) data.resize(*a.le);
    return withStatus(data, kOk);
}

// Builds the contents shared by the FCI and FCP templates. A 16-byte EF 5001 gives 80 02 00 10, 82
// 01 01, 83 02 50 01. The size appears only for plain EFs, the name only for DFs that have one.
Bytes FileSystemCard::controlParameters(const Node& n) {
    Bytes inner;
    if (n.df) {
        putTlv(inner, 0x82, std::array<uint8_t, 1>{0x38});
    } else if (n.recordFile) {
        putTlv(inner, 0x82, std::array<uint8_t, 1>{0x04});
    } else {
        const auto size = static_cast<uint16_t>(n.data.size());
        putTlv(inner, 0x80,
               std::array<uint8_t, 2>{static_cast<uint8_t>(size >> 8),
                                      static_cast<uint8_t>(size & 0xFF)});
        putTlv(inner, 0x82, std::array<uint8_t, 1>{0x01});
    }
    putTlv(inner, 0x83,
           std::array<uint8_t, 2>{static_cast<uint8_t>(n.fid >> 8),
                                  static_cast<uint8_t>(n.fid & 0xFF)});
    if (n.df && !n.name.empty()) putTlv(inner, 0x84, n.name);
    return inner;
}

Bytes FileSystemCard::select(const Apdu& a) {
    // P2: first occurrence only; 00 FCI, 04 FCP, 0C no answer data.
    if (a.p2 != 0x00 && a.p2 != 0x04 && a.p2 != 0x0C) return statusWord(kWrongP1P2);
    // The current DF and EF change only after a hit, so a select that finds nothing leaves the old
    // selection in force.
    Node* hit = nullptr;
    switch (a.p1) {
        case 0x00: {
            // Without a file id the command goes back to the root.
            if (a.data.empty()) {
                hit = m_mf.get();
                break;
            }
            if (a.data.size() != 2) return statusWord(kWrongLength);
            const uint16_t fid = fidOf(a.data);
            // The MF, the current DF's children, the current DF, its parent and the parent's
            // children: the places where a file id must be unique.
            if (fid == kMfId) {
                hit = m_mf.get();
            } else if ((hit = m_currentDf->child(fid)) != nullptr) {
            } else if (m_currentDf->fid == fid) {
                hit = m_currentDf;
            } else if (Node* parent = m_currentDf->parent) {
                // From DF 5000 this finds 2F00, a file next to it under the root.
                hit = parent->fid == fid ? parent : parent->child(fid);
            }
            break;
        }
        case 0x01:
        case 0x02:
            if (a.data.size() != 2) return statusWord(kWrongLength);
            // P1 01 accepts only a DF below the current one, P1 02 only an EF.
            hit = m_currentDf->child(fidOf(a.data), a.p1 == 0x01);
            break;
        case 0x04:
            if (a.data.empty() || a.data.size() > 16) return statusWord(kWrongLength);
            // The search starts at the root, so a name is found whatever DF is current.
            hit = m_mf->byName(a.data);
            break;
        default:
            return statusWord(kWrongP1P2);
    }
    if (!hit) return statusWord(kFileNotFound);
    if (hit->df) {
        m_currentDf = hit;
        // A new DF has no file open yet; a read straight after this gets 69 86.
        m_currentEf = nullptr;
    } else {
        // The file may come from the parent level, so the current DF has to follow it.
        m_currentDf = hit->parent;
        m_currentEf = hit;
    }
    if (a.p2 == 0x0C) {
        if (a.le) return statusWord(kWrongLength);
        return statusWord(kOk);
    }
    Bytes fcx;
    putTlv(fcx, a.p2 == 0x00 ? 0x6F : 0x62, controlParameters(*hit));
    return respond(a, std::move(fcx));
}

bool FileSystemCard::accessAllowed(const Node& ef) const {
    // A pinRef for which no PIN was added never allows access.
    if (ef.pinRef == 0) return true;
    auto it = m_pins.find(ef.pinRef);
    return it != m_pins.end() && it->second.verified;
}

Bytes FileSystemCard::readBinary(const Apdu& a) {
    if (!a.data.empty() || !a.le) return statusWord(kWrongLength);
    if (a.p1 & 0x80) return statusWord(kWrongP1P2);  // short EF ids are not offered
    if (!m_currentEf) return statusWord(kNoCurrentEf);
    if (m_currentEf->recordFile) return statusWord(kIncompatibleFile);
    if (!accessAllowed(*m_currentEf)) return statusWord(kSecurityNotSatisfied);
    // P1 holds the upper seven bits: P1 01 and P2 10 address byte 272.
    const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
    const Bytes& d = m_currentEf->data;
    if (offset >= d.size()) return statusWord(kOffsetOutside);
    const size_t available = d.size() - offset;
    const auto first = d.begin() + static_cast<std::ptrdiff_t>(offset);
    if (*a.le > available) {
        // T=0 cards tell the exact length to ask again with; T=1 cards send what there is.
        if (m_options.protocol == Protocol::T0) {
            // Asking for 32 bytes of a 16-byte file gives 6C 10, and nothing is sent until the
            // host repeats the command with that length.
            return statusWord(static_cast<uint16_t>(0x6C00 | (available & 0xFF)));
        }
        // The same request on T=1 returns the 16 bytes with 62 82.
        return withStatus(Bytes(first, d.end()), kEndOfFile);
    }
    return withStatus(Bytes(first, first + *a.le), kOk);
}

Bytes FileSystemCard::updateBinary(const Apdu& a) {
    if (a.data.empty() || a.le) return statusWord(kWrongLength);
    if (a.p1 & 0x80) return statusWord(kWrongP1P2);
    if (!m_currentEf) return statusWord(kNoCurrentEf);
    if (m_currentEf->recordFile) return statusWord(kIncompatibleFile);
    if (!accessAllowed(*m_currentEf)) return statusWord(kSecurityNotSatisfied);
    const size_t offset = static_cast<size_t>(a.p1) << 8 | a.p2;
    Bytes& d = m_currentEf->data;
    // The offset may equal the size here, unlike in readBinary; the next check then answers 6A 84.
    // Passing this test first also keeps the subtraction below from wrapping.
    if (offset > d.size()) return statusWord(kOffsetOutside);
    // An update never grows the file, and data that do not fit are refused whole, so nothing is
    // written in part.
    if (a.data.size() > d.size() - offset) return statusWord(kNoSpace);
    std::ranges::copy(a.data, d.begin() + static_cast<std::ptrdiff_t>(offset));
    return statusWord(kOk);
}

// Finds the record for readRecord and updateRecord. The pointer is set only on success, with an
// empty return value; otherwise it stays null and the return value is the status word to send.
// Callers test the pointer.
Bytes FileSystemCard::addressRecord(const Apdu& a, Bytes*& record) {
    // P2: short EF id in the upper five bits (0: the current EF), 100 in the lower three for
    // "record number P1"; other ways of addressing are not offered.
    if ((a.p2 & 0x07) != 0x04 || a.p1 == 0x00 || a.p1 == 0xFF) return statusWord(kWrongP1P2);
    // P2 0C means short id 1 (0C >> 3) with the mode bits 100; P2 04 leaves the id at 0 and uses
    // the current EF.
    const uint8_t shortId = a.p2 >> 3;
    Node* ef = m_currentEf;
    if (shortId != 0) {
        ef = nullptr;
        for (const auto& c : m_currentDf->children) {
            if (!c->df && c->shortId == shortId) ef = c.get();
        }
        if (!ef) return statusWord(kFileNotFound);
        // Addressing by short id also selects the file, so a following command can use P2 04.
        m_currentEf = ef;
    }
    if (!ef) return statusWord(kNoCurrentEf);
    if (!ef->recordFile) return statusWord(kIncompatibleFile);
    if (!accessAllowed(*ef)) return statusWord(kSecurityNotSatisfied);
    // Records count from 1, and P1 00 was refused above, so the index below cannot go under 0.
    if (a.p1 > ef->records.size()) return statusWord(kRecordNotFound);
    record = &ef->records[a.p1 - 1];
    return {};
}

Bytes FileSystemCard::updateRecord(const Apdu& a) {
    if (a.le) return statusWord(kWrongLength);
    Bytes* record = nullptr;
    Bytes refused = addressRecord(a, record);
    if (!record) return refused;
    *record = a.data;
    return statusWord(kOk);
}

Bytes FileSystemCard::readRecord(const Apdu& a) {
    if (!a.data.empty() || !a.le) return statusWord(kWrongLength);
    Bytes* found = nullptr;
    Bytes refused = addressRecord(a, found);
    if (!found) return refused;
    const Bytes& record = *found;
    // A 10-byte record asked for with Le 4 gives 6C 0A. A larger Le, such as 00 for 256, simply
    // returns the 10 bytes.
    if (*a.le < record.size()) {
        return statusWord(static_cast<uint16_t>(0x6C00 | (record.size() & 0xFF)));
    }
    return respond(a, record);
}

Bytes FileSystemCard::verify(const Apdu& a) {
    if (a.le) return statusWord(kWrongLength);
    if (a.p1 != 0x00) return statusWord(kWrongP1P2);
    auto it = m_pins.find(a.p2);
    if (it == m_pins.end()) return statusWord(kDataNotFound);
    Pin& pin = it->second;
    // Checked before any comparison, so even the right value no longer helps once the tries are
    // gone. It also means the decrement below starts from at least 1.
    if (pin.left == 0) return statusWord(kBlocked);
    // Without data this is a question about the state, and it costs no try.
    if (a.data.empty()) {
        if (pin.verified) return statusWord(kOk);
        return statusWord(static_cast<uint16_t>(0x63C0 | pin.left));
    }
    if (std::ranges::equal(a.data, pin.value)) {
        pin.left = pin.max;
        pin.verified = true;
        return statusWord(kOk);
    }
    // A wrong value also withdraws an earlier verification. With three tries the answers run 63
    // C2, 63 C1, 63 C0, and after that 69 83.
    pin.verified = false;
    --pin.left;
    return statusWord(static_cast<uint16_t>(0x63C0 | pin.left));
}

Bytes FileSystemCard::changeReferenceData(const Apdu& a) {
    if (a.le) return statusWord(kWrongLength);
    if (a.p1 != 0x00) return statusWord(kWrongP1P2);
    auto it = m_pins.find(a.p2);
    if (it == m_pins.end()) return statusWord(kDataNotFound);
    Pin& pin = it->second;
    if (pin.left == 0) return statusWord(kBlocked);
    // The current value, then the new one; a new value of another length than the old one
    // cannot be told apart from a wrong current value.
    const size_t n = pin.value.size();
    // At least one byte of new value has to follow the old one. The check also guarantees the
    // comparison below enough bytes to read.
    if (a.data.size() < n + 1) return statusWord(kWrongLength);
    if (!std::equal(pin.value.begin(), pin.value.end(), a.data.begin())) {
        pin.verified = false;
        // A wrong current value costs a try from the same count that verify uses, so the two
        // commands cannot be alternated to gain guesses.
        --pin.left;
        return statusWord(static_cast<uint16_t>(0x63C0 | pin.left));
    }
    // With the old value 1234, the data 12345678 leave 5678 as the new one; its length may differ
    // from the old.
    pin.value.assign(a.data.begin() + static_cast<std::ptrdiff_t>(n), a.data.end());
    pin.left = pin.max;
    pin.verified = true;
    return statusWord(kOk);
}

Bytes FileSystemCard::getResponse(const Apdu& a) {
    if (!a.data.empty() || !a.le) return statusWord(kWrongLength);
    if (a.p1 != 0 || a.p2 != 0) return statusWord(kWrongP1P2);
    if (m_pending.empty()) return statusWord(kConditionsNotSatisfied);
    const size_t ne = *a.le;
    // The waiting answer is kept here, so the host can repeat with the right length: Le 00 against
    // 17 waiting bytes gives 6C 11.
    if (ne > m_pending.size()) {
        return statusWord(static_cast<uint16_t>(0x6C00 | (m_pending.size() & 0xFF)));
    }
    Bytes out(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(ne));
    // The host may fetch in parts. Taking 16 of 17 bytes returns them with 61 01, and the last
    // byte stays for the next GET RESPONSE.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(ne));
    if (m_pending.empty()) return withStatus(out, kOk);
    return withStatus(out, static_cast<uint16_t>(0x6100 | (m_pending.size() & 0xFF)));
}

std::shared_ptr<FileSystemCard> makeDemoCard(Protocol p) {
    // The empty ATR makes the constructor build the default one for this protocol.
    auto card = std::make_shared<FileSystemCard>(FileSystemCard::Options{p, {}});
    addDemoFiles(*card);
    return card;
}

void addDemoFiles(FileSystemCard& c) {
    FileSystemCard* card = &c;
    card->addEf({}, 0x2F00, Bytes{'Z', 'O', 'R', 'V', 'A', ' ', 'S', 'I', 'M'});
    // The DF has to exist before the files below it are added, or freeSlot throws.
    card->addDf({}, 0x5000, Bytes{0xD2, 0x76, 0x00, 0x00, 0x05, 0x01});
    Bytes counting(16);
    for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
    card->addEf({0x5000}, 0x5001, counting);
    // This file needs PIN 81. The PIN is looked up at each access, so it can be added after the
    // file.
    card->addEf({0x5000}, 0x5002, Bytes{'S', 'E', 'C', 'R', 'E', 'T', 0, 0}, 0x81);
    card->addPin(0x81, Bytes{'1', '2', '3', '4'}, 3);
}

}  // namespace zv::sim
