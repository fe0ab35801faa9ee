/*
 * Keeps bytes in a growable buffer with flag bits that mark them as a number, narrow text or
 * UTF-16, and converts between those views. Constructors and copying methods go through assign(),
 * which zeroes the buffer before it copies; append() adds at m_end. Buffers from allocate() carry
 * four zero bytes past their capacity, which end either kind of text. Converted or formatted
 * results that no caller owns live in a per-thread ring of 200 scratch Blobs, so a pointer from
 * text(), wideText() or blobToHex() may have to be used or copied before the ring comes round to
 * its slot.
 */
#include "zvcrypt/Blob.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "LogInit.h"
#include "zvcrypt/zvLog.h"
#include "zvcrypt/zvMBConv.h"

namespace zvcrypt {
namespace {

// Leaves room for the four spare bytes: size + 4 in allocate() is 32-bit arithmetic and would wrap
// above this.
constexpr uint32_t kMaxSize = UINT32_MAX - 4;
constexpr uint32_t kRingSize = 200;

struct ScratchRing {
    Blob blobs[kRingSize];
    // Next slot to hand out. It may stand at kRingSize between calls; handOut() wraps it before
    // indexing.
    uint32_t index = 0;
};

// Each thread has a ring of its own, so a scratch text is never overwritten by another thread.
thread_local ScratchRing* t_ring = nullptr;
// This flag and the ring pointer have no destructors, so zvScratchBlob() can still read them after
// RingOwner has run and then turns to the late ring instead of building a new one.
thread_local bool t_ringGone = false;

struct RingOwner {
    ~RingOwner() {
        delete t_ring;
        t_ring = nullptr;
        t_ringGone = true;
    }
};
thread_local RingOwner t_ringOwner;

// For the static objects that still trace after the main thread's ring has gone at exit.
ScratchRing& lateRing() {
    // Allocated and never deleted, so it outlives the static objects that ask for scratch space
    // during exit. Unlike the thread rings it is shared, hence the mutex around handing out.
    static ScratchRing* ring = new ScratchRing;
    return *ring;
}
std::mutex g_lateRingMutex;

// A slot keeps the capacity it has grown to, and clear() zeroes all of it, so callers may write
// text without storing a terminator. BLOB_TEXT does not remove a narrow or wide flag left from the
// slot's last use; callers that depend on the kind set it themselves.
Blob& handOut(ScratchRing& ring, uint32_t size) {
    if (ring.index == kRingSize) ring.index = 0;
    Blob& b = ring.blobs[ring.index];
    b.reserve(size);
    b.clear();
    b.setType(BLOB_TEXT);
    ++ring.index;
    return b;
}

// Counts UTF-16 units, neither bytes nor characters: a surrogate pair counts as 2.
size_t wideLength(const char16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

const char kEmpty[4] = {};
const char16_t kEmptyWide[2] = {};

}  // namespace

Blob::Blob() = default;

// The copy gets a buffer of its own even when the source merely borrows one. The type is set last
// because assign() does not carry it over.
Blob::Blob(const Blob& other) {
    if (other.m_start && other.m_length) assign(other.m_start, other.m_length);
    m_type = other.m_type;
}

Blob::Blob(const void* data, uint32_t length) { assign(data, length); }

Blob::Blob(const char* text) {
    if (text && *text) {
        const size_t n = std::strlen(text);
        if (n <= kMaxSize) assign(text, static_cast<uint32_t>(n));
    }
    setType(BLOB_NARROW);
}

Blob::Blob(const char16_t* text) {
    if (text && *text) {
        const size_t n = wideLength(text);
        // Halving the limit keeps the byte count 2 * n within what allocate() accepts.
        if (n <= kMaxSize / 2) {
            assign(text, static_cast<uint32_t>(2 * n));
            setType(BLOB_WIDE);
        }
    }
}

Blob::Blob(int value) {
    // Numbers are stored high byte first, so 1 becomes 00 00 00 01; toInt() swaps back unless the
    // Blob is typed host order.
    const uint32_t v = htonl(static_cast<uint32_t>(value));
    assign(&v, 4);
    setType(BLOB_NUMBER);
}

Blob::~Blob() {
    if (!m_external) release();
}

// Makes room without keeping content. Growing goes through release(), which also resets the type
// to 0, so a caller that needs a type sets it afterwards; a large enough buffer keeps both its
// bytes and its type, and just the length drops to 0.
bool Blob::reserve(uint32_t size) {
    if (m_capacity < size) {
        release();
        if (!assign(nullptr, size)) return false;
    }
    m_length = 0;
    m_end = m_start;
    return true;
}

void Blob::clear() {
    if (m_start) std::memset(m_start, 0, m_capacity);
    m_length = 0;
    m_end = m_start;
}

void Blob::freeOwned() {
    if (!m_external && m_start) delete[] m_start;
}

void Blob::release() {
    freeOwned();
    m_type = 0;
    m_capacity = 0;
    m_start = nullptr;
    m_end = nullptr;
    m_length = 0;
    m_external = false;
}

// Returns the usable size, without the four spare bytes, or 0 for failure. Zero-filling matters:
// text readers rely on the spare bytes as terminator when the content fills the whole capacity.
uint32_t Blob::allocate(uint32_t size, uint8_t** out) {
    if (size == 0 || !out || size > kMaxSize) return 0;
    // An allocation that fails is reported (0), never taken for success.
    *out = new (std::nothrow) uint8_t[size + 4]();
    return *out ? size : 0;
}

uint32_t Blob::used() const { return m_end ? static_cast<uint32_t>(m_end - m_start) : m_length; }

uint32_t Blob::freeSpace() const {
    const uint32_t u = used();
    return u >= m_capacity ? 0 : m_capacity - u;
}

bool Blob::assign(const void* data, uint32_t length) {
    const uint32_t free = freeSpace();
    const uint32_t u = used();
    const uint32_t current = m_length;
    // Passing the Blob's own start copies nothing and just sets m_length, for bytes already in
    // place. With 10 of 512 bytes used the limit is 10 + 502 = 512.
    if (data && data == m_start) {
        if (length <= current || uint64_t(length) <= uint64_t(current) + free) {
            m_length = length;
            return true;
        }
        return false;
    }
    // Data from inside our own buffer would be zeroed or freed before it is copied.
    std::unique_ptr<uint8_t[]> keep;
    const auto* src = static_cast<const uint8_t*>(data);
    if (src && m_start && src > m_start && src < m_start + m_capacity + 4) {
        if (src + length > m_start + m_capacity + 4) return false;
        keep.reset(new (std::nothrow) uint8_t[length ? length : 1]);
        if (!keep) return false;
        std::memcpy(keep.get(), src, length);
        src = keep.get();
    }
    // A buffer that is large enough is reused, even a borrowed one, so writes then land in the
    // lender's memory. Otherwise the new buffer is obtained before the old one is freed, so a
    // failed allocation leaves the content intact, and a borrowing Blob becomes an owner.
    if (length > 0 && (!m_start || uint64_t(u) + free < length)) {
        uint8_t* buffer = nullptr;
        if (allocate(length, &buffer) == 0 || !buffer) return false;
        freeOwned();
        m_start = buffer;
        m_capacity = length;
        m_external = false;
    }
    // Clearing the full capacity ends a shorter text after a longer one, and makes null data mean
    // "length zero bytes".
    if (m_start) std::memset(m_start, 0, m_capacity);
    if (src && length) std::memcpy(m_start, src, length);
    m_length = length;
    m_end = m_start ? m_start + length : nullptr;
    return true;
}

bool Blob::append(const void* data, uint32_t length) {
    if (length == 0) return false;
    if (!m_start) return assign(data, length);
    const uint32_t u = used();
    // Growth is exact, without slack: 510 bytes used plus 10 in a 512-byte buffer gives a new one
    // of 520. The new bytes are copied before adopt() frees the old buffer, so data may point into
    // this Blob. adopt() resets the type, hence the save and restore.
    if (length > freeSpace()) {
        const uint64_t size = uint64_t(u) + length;
        if (size > kMaxSize) return false;
        uint8_t* buffer = nullptr;
        if (allocate(static_cast<uint32_t>(size), &buffer) == 0 || !buffer) return false;
        std::memcpy(buffer, m_start, u);
        if (data) std::memcpy(buffer + u, data, length);
        const uint32_t type = m_type;
        adopt(buffer, static_cast<uint32_t>(size));
        m_type = type;
    } else {
        if (!m_end) m_end = m_start + m_length;
        if (data)
            std::memmove(m_end, data, length);
        else
            std::memset(m_end, 0, length);
        m_end += length;
    }
    m_length = used();
    return true;
}

// On a Blob without a buffer this reserves n zeroed bytes but leaves the length 0. With a buffer,
// an n beyond the capacity is ignored, and what follows n is zeroed so that text ends there.
void Blob::setLength(uint32_t n) {
    if (!m_start) {
        assign(nullptr, n);
        m_length = 0;
        m_end = m_start;
        return;
    }
    if (m_capacity < n) return;
    m_end = m_start + n;
    std::memset(m_start + n, 0, m_capacity - n);
    m_length = n;
}

// Takes ownership, so the buffer must come from new[] and must not be the one this Blob already
// owns, which release() would free first. The refusals -1 and -2 leave the Blob untouched and the
// buffer with the caller.
int Blob::adopt(uint8_t* buffer, uint32_t length) {
    if (!buffer) return -1;
    if (length == 0) return -2;
    release();
    m_start = buffer;
    m_capacity = m_length = length;
    m_end = m_start + length;
    return 1;
}

// Shares the pointers without copying, including the lender's m_external. IOBlob therefore sets
// m_external to true straight afterwards; otherwise both Blobs would delete the same buffer.
void Blob::borrow(const Blob& other) {
    release();
    m_start = other.m_start;
    m_end = other.m_end;
    m_length = other.m_length;
    m_external = other.m_external;
    m_capacity = other.m_capacity;
    m_type = 0;
}

// Replaces conflicting flags instead of piling them up: wide text, 4 | 16 = 20, set to narrow
// becomes 4 | 8 = 12. Values without a case of their own are simply added, and 0 clears
// everything.
void Blob::setType(uint32_t flag) {
    if (flag == 0) {
        m_type = 0;
        return;
    }
    uint32_t t = m_type;
    switch (flag) {
        case BLOB_NUMBER:
            t = (t & ~uint32_t(2 | 4 | 8 | 16)) | 1;
            break;
        case BLOB_HOST_ORDER:
            t = (t & ~uint32_t(1 | 4 | 8 | 16)) | 2;
            break;
        case BLOB_TEXT:
            t = (t & ~uint32_t(1 | 2)) | 4;
            break;
        case BLOB_NARROW:
            t = (t & ~uint32_t(1 | 2 | 16)) | 4 | 8;
            break;
        case BLOB_WIDE:
            t = (t & ~uint32_t(1 | 2 | 8)) | 4 | 16;
            break;
        case BLOB_UTF8:
            t = (t & ~uint32_t(1 | 2 | 8 | 16)) | 4 | 32;
            break;
        default:
            t |= flag;
            break;
    }
    m_type = t;
}

const char* Blob::text() const {
    const Blob* b = this;
    for (;;) {
        if (!b->m_start || b->m_length == 0) return kEmpty;
        // A Blob typed both narrow and wide is shown as its bytes stand: converting it would
        // ask its other view, which would convert back, without end.
        if ((b->m_type & BLOB_WIDE) && !(b->m_type & BLOB_NARROW)) {
            b = &toNarrowScratch(*b);
            continue;
        }
        // What remains for the number branch is a typed, four-byte Blob without the narrow flag:
        // Blob(300) reads as "300". Everything else is returned as a pointer into the buffer
        // itself, valid until the Blob changes.
        if ((b->m_type & BLOB_NARROW) || b->m_type == 0 || b->m_length != 4)
            return reinterpret_cast<const char*>(b->m_start);
        Blob& s = zvScratchBlob(512);
        if (!s.m_start) return kEmpty;
        std::snprintf(reinterpret_cast<char*>(s.m_start), 128, "%ld", long(b->toInt()));
        s.m_length = static_cast<uint32_t>(std::strlen(reinterpret_cast<char*>(s.m_start)));
        s.m_end = s.m_start + s.m_length;
        return reinterpret_cast<const char*>(s.m_start);
    }
}

const char16_t* Blob::wideText() const {
    const Blob* b = this;
    for (;;) {
        if (!b->m_start || b->m_length == 0) return kEmptyWide;
        if ((b->m_type & BLOB_NARROW) && !(b->m_type & BLOB_WIDE)) {
            b = &toWideScratch(*b);
            continue;
        }
        if ((b->m_type & BLOB_WIDE) || b->m_type == 0 || b->m_length != 4)
            return reinterpret_cast<const char16_t*>(b->m_start);
        char digits[128];
        std::snprintf(digits, sizeof digits, "%ld", long(b->toInt()));
        Blob& s = zvScratchBlob(512);
        if (!s.m_start) return kEmptyWide;
        auto* w = reinterpret_cast<char16_t*>(s.m_start);
        size_t i = 0;
        // Digits and the minus sign have the same codes in UTF-16, so each is just widened. The
        // zeroed slot supplies the terminator.
        for (; digits[i]; ++i) w[i] = static_cast<char16_t>(digits[i]);
        s.m_length = static_cast<uint32_t>(2 * i);
        s.m_end = s.m_start + s.m_length;
        return w;
    }
}

int Blob::toInt() const {
    if (!m_start) return 0;
    uint32_t v = 0;
    if (m_length == 4) {
        std::memcpy(&v, m_start, 4);
        return static_cast<int>((m_type & BLOB_HOST_ORDER) ? v : ntohl(v));
    }
    // Of eight bytes the first four are taken in host order, whatever the type says. Lengths other
    // than 4 and 8 give 0, which cannot be told from a stored 0.
    if (m_length == 8) {
        std::memcpy(&v, m_start, 4);
        return static_cast<int>(v);
    }
    return 0;
}

Blob& Blob::assignBlob(const Blob& other) {
    if (!other.m_start) {
        release();
        return *this;
    }
    if (&other != this) {
        assign(other.m_start, other.m_length);
        m_type = other.m_type;
    }
    return *this;
}

Blob& Blob::appendBlob(const Blob& other) {
    if (!other.m_start) return *this;
    // An empty Blob takes over the type of what it receives; otherwise its own type stays and the
    // incoming text is converted to it.
    if (m_length == 0) {
        append(other.m_start, other.m_length);
        m_type = other.m_type;
        return *this;
    }
    if (m_type != other.m_type) {
        // Only a Blob of one text kind converts what it takes: one typed narrow and wide at once
        // would convert the other Blob back and forth without end.
        const bool narrow = (m_type & BLOB_NARROW) && !(m_type & BLOB_WIDE);
        const bool wide = (m_type & BLOB_WIDE) && !(m_type & BLOB_NARROW);
        if (narrow && (other.m_type & BLOB_WIDE)) return appendBlob(toNarrowScratch(other));
        if (wide && (other.m_type & BLOB_NARROW)) return appendBlob(toWideScratch(other));
    }
    append(other.m_start, other.m_length);
    return *this;
}

Blob& Blob::appendNumber(int value) {
    char digits[64];
    // Blobs not typed as text get four binary bytes in their own byte order. Narrow text gets
    // signed decimal and other text unsigned: -1 is added as "-1" or as "4294967295".
    if (!(m_type & BLOB_TEXT)) {
        const uint32_t v = (m_type & BLOB_HOST_ORDER) ? static_cast<uint32_t>(value)
                                                      : htonl(static_cast<uint32_t>(value));
        append(&v, 4);
    } else if (m_type & BLOB_NARROW) {
        std::snprintf(digits, sizeof digits, "%ld", long(value));
        append(digits, static_cast<uint32_t>(std::strlen(digits)));
    } else {
        std::snprintf(digits, sizeof digits, "%lu", static_cast<unsigned long>(uint32_t(value)));
        appendBlob(Blob(digits));
    }
    return *this;
}

Blob& Blob::convertTo(uint32_t type) {
    if (m_length == 0 || m_type == type) return *this;
    if ((m_type & BLOB_NARROW) && type == BLOB_WIDE) {
        Blob t;
        toWide(*this, t);
        assignBlob(t);
        setType(BLOB_WIDE);
    } else if ((m_type & BLOB_WIDE) && type == BLOB_NARROW) {
        Blob t;
        toNarrow(*this, t);
        assignBlob(t);
        setType(BLOB_NARROW);
    } else if ((m_type & BLOB_WIDE) && type == BLOB_UTF8) {
        zvMBConvUTF8 conv(0);
        const char16_t* w = wideText();
        // The first call measures and the second writes. The result is built in a separate Blob
        // because w may point into this one's buffer, which assignBlob() overwrites. If the
        // conversion fails, t is empty and so is this Blob afterwards.
        const int n = conv.encode(nullptr, w, 0);
        Blob t;
        if (n > 0 && t.assign(nullptr, static_cast<uint32_t>(n))) {
            conv.encode(reinterpret_cast<char*>(t.data()), w, n);
            t.setLength(static_cast<uint32_t>(n));
        }
        assignBlob(t);
        setType(BLOB_UTF8);
    } else {
        // Other combinations change the flags alone; the bytes stay as they are.
        setType(type);
    }
    return *this;
}

// Replaces the content, so no argument may point into this Blob's own buffer. Each try doubles the
// room, the last being 1048576 bytes; longer text is kept cut to 1048575 characters. Growing
// resets the type, so callers set it after the call.
uint32_t Blob::vformat(const char* format, va_list args) {
    if (!format) return m_length;
    uint32_t size = 512;
    for (;;) {
        // The first attempt needs 512 bytes; a smaller Blob is given them rather than overrun.
        if (m_capacity < size && !reserve(size)) break;
        va_list ap;
        // vsnprintf uses up the list it is given, so each try needs a fresh copy.
        va_copy(ap, args);
        const int n = std::vsnprintf(reinterpret_cast<char*>(m_start), size, format, ap);
        va_end(ap);
        if (n >= 0 && static_cast<uint32_t>(n) < size) break;
        size *= 2;
        if (size >= 2097152) break;
    }
    if (!m_start) return 0;
    m_length = static_cast<uint32_t>(strnlen(reinterpret_cast<char*>(m_start), m_capacity));
    m_end = m_start + m_length;
    std::memset(m_end, 0, m_capacity - m_length);
    return m_length;
}

StrBlob::StrBlob() {
    reserve(512);
    setType(BLOB_NARROW);
}

StrBlob::StrBlob(const char* format, ...) {
    reserve(512);
    // Text without a '%' is copied as it stands, with no 512-byte first try or upper limit from
    // vformat().
    if (format && std::strchr(format, '%')) {
        va_list ap;
        va_start(ap, format);
        vformat(format, ap);
        va_end(ap);
    } else if (format && *format) {
        assign(format, static_cast<uint32_t>(std::strlen(format)));
    }
    setType(BLOB_NARROW);
}

StrBlob::~StrBlob() = default;

// Owns no memory: the text lives in a scratch slot and lasts until the ring reaches that slot
// again, so it suits short-lived results.
IOBlob::IOBlob() {
    Blob& s = zvScratchBlob(512);
    s.reserve(512);
    borrow(s);
    m_external = true;
    m_length = 0;
    m_end = m_start;
    setType(BLOB_NARROW);
}

IOBlob::IOBlob(const char* format, ...) {
    Blob& s = zvScratchBlob(512);
    s.assign(nullptr, 512);
    borrow(s);
    m_external = true;
    m_length = 0;
    m_end = m_start;
    if (m_start && format) {
        va_list ap;
        va_start(ap, format);
        // At most 512 characters: the terminator goes into the 4 spare zero bytes.
        const int n = std::vsnprintf(reinterpret_cast<char*>(m_start), 513, format, ap);
        va_end(ap);
        // vsnprintf returns the length the full text would have had, so 600 is cut to the 512
        // characters actually stored.
        m_length = n < 0 ? 0 : (n > 512 ? 512 : static_cast<uint32_t>(n));
        m_end = m_start + m_length;
    }
    setType(BLOB_NARROW);
}

IOBlob::~IOBlob() = default;

zvCryptException::zvCryptException(const Blob& message, int code)
    : m_code(code), m_message(message) {
    zvLogRecord("zvCryptException", __LINE__, 0x81000000, "%s ***zvCryptException()",
                m_message.text());
}

// Copies write no record of their own, but the destructor does for each, so a copied exception
// leaves more end records than start records in the log.
zvCryptException::zvCryptException(const zvCryptException& other)
    : std::exception(other), m_code(other.m_code), m_message(other.m_message) {}

zvCryptException::~zvCryptException() {
    zvLogRecord("zvCryptException", __LINE__, 0x81000000, "%s ***~zvCryptException()",
                m_message.text());
}

const char* zvCryptException::what() const noexcept { return m_message.text(); }

Blob& zvScratchBlob(uint32_t size) {
    if (!t_ring) {
        if (t_ringGone) {
            std::lock_guard<std::mutex> lock(g_lateRingMutex);
            return handOut(lateRing(), size);
        }
        (void)&t_ringOwner;  // makes sure the ring is freed when the thread ends
        t_ring = new ScratchRing;
    }
    return handOut(*t_ring, size);
}

// Reads up to the first zero byte, one UTF-16 unit per narrow character. The result is collected
// before destination is touched, and assigning an empty Blob first drops its old buffer and type,
// which stay dropped when there is no text.
Blob& toWide(const Blob& source, Blob& destination) {
    if (!source.data()) {
        destination.release();
        return destination;
    }
    std::u16string wide;
    for (const char* s = source.text(); *s; ++s)
        wide.push_back(cp1252ToUnicode(static_cast<unsigned char>(*s)));
    destination.assignBlob(Blob());
    if (!wide.empty()) destination.assignBlob(Blob(wide.c_str()));
    return destination;
}

Blob& toNarrow(const Blob& source, Blob& destination) {
    if (!source.data()) {
        destination.release();
        return destination;
    }
    std::string narrow;
    for (const char16_t* w = source.wideText(); *w; ++w) {
        char32_t c = *w;
        // A surrogate pair becomes one character, so it yields one '?' and not two: D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. Reading w[1] stays in bounds because the
        // terminator follows at the latest.
        if (c >= 0xD800 && c <= 0xDBFF && w[1] >= 0xDC00 && w[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (w[1] - 0xDC00);
            ++w;
        }
        narrow.push_back(unicodeToCp1252(c));
    }
    destination.assignBlob(Blob());
    if (!narrow.empty()) destination.assignBlob(Blob(narrow.c_str()));
    return destination;
}

Blob& toWideScratch(const Blob& source) { return toWide(source, zvScratchBlob(512)); }
Blob& toNarrowScratch(const Blob& source) { return toNarrow(source, zvScratchBlob(512)); }

const char* blobToHex(const Blob& blob) {
    Blob& s = zvScratchBlob(512);
    const uint32_t n = blob.length();
    // The division keeps 3 * n from wrapping. Two digits are written per byte, 2F as "2F", and the
    // zeros left behind them end the text. Empty input or a failed allocation gives an empty text.
    if (n == 0 || !blob.data() || n > (UINT32_MAX - 4) / 3 || !s.assign(nullptr, 3 * n)) {
        s.setType(BLOB_NARROW);
        return s.text();
    }
    static const char kHex[] = "0123456789ABCDEF";
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t b = blob.data()[i];
        s.data()[2 * i] = static_cast<uint8_t>(kHex[b >> 4]);
        s.data()[2 * i + 1] = static_cast<uint8_t>(kHex[b & 15]);
    }
    s.setType(BLOB_NARROW);
    return s.text();
}

// A null format leaves the content alone and just marks it narrow, while an empty one clears it.
void formatBlob(Blob& blob, const char* format, ...) {
    if (format) {
        if (std::strchr(format, '%')) {
            va_list ap;
            va_start(ap, format);
            blob.vformat(format, ap);
            va_end(ap);
        } else {
            blob.assign(format, static_cast<uint32_t>(std::strlen(format)));
        }
    }
    blob.setType(BLOB_NARROW);
}

}  // namespace zvcrypt
