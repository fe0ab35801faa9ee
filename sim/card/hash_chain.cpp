// The state of a hash can only be set through OpenSSL's low-level contexts, which OpenSSL 3
// keeps for compatibility: their use is confined to this file.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "zv/sim/hash_chain.h"

#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include <stdexcept>
#include <variant>

namespace zv::sim {
namespace {

// Appends the word byte by byte, so the result doesn't depend on the host's byte order: 0x01020304
// becomes 01 02 03 04 big-endian and 04 03 02 01 otherwise.
template <typename Word>
void putWord(Bytes& out, Word w, bool bigEndian) {
    for (size_t i = 0; i < sizeof(Word); ++i) {
        const size_t shift = bigEndian ? 8 * (sizeof(Word) - 1 - i) : 8 * i;
        out.push_back(static_cast<uint8_t>(w >> shift));
    }
}

// Inverse of putWord, starting at offset at. The caller must make sure that sizeof(Word) bytes
// follow it, as nothing is checked here.
template <typename Word>
Word getWord(std::span<const uint8_t> in, size_t at, bool bigEndian) {
    Word w = 0;
    for (size_t i = 0; i < sizeof(Word); ++i) {
        const size_t shift = bigEndian ? 8 * (sizeof(Word) - 1 - i) : 8 * i;
        // The byte is widened before the shift; as a plain int it couldn't be shifted by up to 56
        // bits for a 64-bit word.
        w |= static_cast<Word>(in[at + i]) << shift;
    }
    return w;
}

}  // namespace

// SHA-384 and SHA-512 share SHA512_CTX, so the variant's type alone doesn't tell them apart and
// m_algorithm has to be kept beside it.
struct HashChain::State {
    std::variant<SHA_CTX, RIPEMD160_CTX, SHA256_CTX, SHA512_CTX> ctx;
    bool finished = false;
};

size_t hashBlockSize(HashAlgorithm h) {
    return h == HashAlgorithm::Sha384 || h == HashAlgorithm::Sha512 ? 128 : 64;
}

// Length of the chaining value, not of the digest: SHA-384 carries all eight 64-bit words between
// blocks and is cut to 48 bytes only at the end, hence 64 here.
size_t intermediateLength(HashAlgorithm h) {
    switch (h) {
        case HashAlgorithm::Sha1:
        case HashAlgorithm::Ripemd160:
            return 20;
        case HashAlgorithm::Sha256:
            return 32;
        case HashAlgorithm::Sha384:
        case HashAlgorithm::Sha512:
            return 64;
    }
    return 0;
}

// The bit count as 8 big-endian bytes, the form resume takes: one 64-byte block gives 512, that is
// 00 00 00 00 00 00 02 00.
Bytes IntermediateHash::counter() const {
    Bytes out;
    putWord<std::uint64_t>(out, bits, true);
    return out;
}

HashChain::HashChain(HashAlgorithm h, std::unique_ptr<State> s)
    : m_algorithm(h), m_state(std::move(s)) {}
// Defaulted here, where State is complete, because the unique_ptr needs its full type to destroy
// it. A moved-from chain holds no state and must not be updated or finished.
HashChain::HashChain(HashChain&&) noexcept = default;
HashChain& HashChain::operator=(HashChain&&) noexcept = default;
HashChain::~HashChain() = default;

HashChain HashChain::fresh(HashAlgorithm h) {
    auto s = std::make_unique<State>();
    switch (h) {
        case HashAlgorithm::Sha1:
            SHA1_Init(&s->ctx.emplace<SHA_CTX>());
            break;
        case HashAlgorithm::Ripemd160:
            RIPEMD160_Init(&s->ctx.emplace<RIPEMD160_CTX>());
            break;
        case HashAlgorithm::Sha256:
            SHA256_Init(&s->ctx.emplace<SHA256_CTX>());
            break;
        case HashAlgorithm::Sha384:
            SHA384_Init(&s->ctx.emplace<SHA512_CTX>());
            break;
        case HashAlgorithm::Sha512:
            SHA512_Init(&s->ctx.emplace<SHA512_CTX>());
            break;
    }
    return HashChain(h, std::move(s));
}

// Continues a hash from the chaining value and bit count that intermediateOf yields. Data passed
// to update afterwards count as following the blocks already hashed, so finish gives the digest of
// the whole message.
std::optional<HashChain> HashChain::resume(HashAlgorithm h, std::span<const uint8_t> value,
                                           std::span<const uint8_t> counter) {
    if (value.size() != intermediateLength(h) || counter.size() != 8) return std::nullopt;
    const auto bits = getWord<std::uint64_t>(counter, 0, true);
    // A chaining value exists only at a block boundary. For SHA-256 the count must be a multiple
    // of 512: 1024 passes, 1000 is refused.
    if (bits % (8 * hashBlockSize(h)) != 0) return std::nullopt;
    // Starting from a fresh context leaves the block buffer empty and sets the library's other
    // fields; only the chaining words and the length are then overwritten.
    HashChain chain = fresh(h);
    State& s = *chain.m_state;
    if (auto* c = std::get_if<SHA_CTX>(&s.ctx)) {
        SHA_LONG* words[] = {&c->h0, &c->h1, &c->h2, &c->h3, &c->h4};
        for (size_t i = 0; i < 5; ++i) *words[i] = getWord<SHA_LONG>(value, 4 * i, true);
        // The length must be restored too, since the final padding encodes the total message
        // length. It is split into a low and a high 32-bit half.
        c->Nl = static_cast<SHA_LONG>(bits);
        c->Nh = static_cast<SHA_LONG>(bits >> 32);
    } else if (auto* r = std::get_if<RIPEMD160_CTX>(&s.ctx)) {
        RIPEMD160_LONG* words[] = {&r->A, &r->B, &r->C, &r->D, &r->E};
        // RIPEMD-160 is defined on little-endian words, unlike the SHA family.
        for (size_t i = 0; i < 5; ++i) *words[i] = getWord<RIPEMD160_LONG>(value, 4 * i, false);
        r->Nl = static_cast<RIPEMD160_LONG>(bits);
        r->Nh = static_cast<RIPEMD160_LONG>(bits >> 32);
    } else if (auto* c256 = std::get_if<SHA256_CTX>(&s.ctx)) {
        for (size_t i = 0; i < 8; ++i) c256->h[i] = getWord<SHA_LONG>(value, 4 * i, true);
        c256->Nl = static_cast<SHA_LONG>(bits);
        c256->Nh = static_cast<SHA_LONG>(bits >> 32);
    } else if (auto* c512 = std::get_if<SHA512_CTX>(&s.ctx)) {
        for (size_t i = 0; i < 8; ++i) c512->h[i] = getWord<SHA_LONG64>(value, 8 * i, true);
        c512->Nl = bits;
        // The counter has just 64 bits, so the upper half of the 128-bit length is zero.
        c512->Nh = 0;
    }
    return chain;
}

// Data may come in pieces of any size; the context buffers an incomplete block until the next
// call. Throws once finish has run, because the context has then been consumed by the padding.
void HashChain::update(std::span<const uint8_t> data) {
    if (m_state->finished) throw std::logic_error("HashChain: already finished");
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SHA_CTX>) {
                SHA1_Update(&c, data.data(), data.size());
            } else if constexpr (std::is_same_v<T, RIPEMD160_CTX>) {
                RIPEMD160_Update(&c, data.data(), data.size());
            } else if constexpr (std::is_same_v<T, SHA256_CTX>) {
                SHA256_Update(&c, data.data(), data.size());
            } else {
                SHA512_Update(&c, data.data(), data.size());
            }
        },
        m_state->ctx);
}

Bytes HashChain::finish() {
    if (m_state->finished) throw std::logic_error("HashChain: already finished");
    m_state->finished = true;
    // Room for the longest digest; the shorter ones are cut to their length below.
    Bytes out(64);
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SHA_CTX>) {
                SHA1_Final(out.data(), &c);
            } else if constexpr (std::is_same_v<T, RIPEMD160_CTX>) {
                RIPEMD160_Final(out.data(), &c);
            } else if constexpr (std::is_same_v<T, SHA256_CTX>) {
                // Here the algorithm decides, as the context type is the same for both remaining
                // hashes.
                SHA256_Final(out.data(), &c);
            } else if (m_algorithm == HashAlgorithm::Sha384) {
                SHA384_Final(out.data(), &c);
            } else {
                SHA512_Final(out.data(), &c);
            }
        },
        m_state->ctx);
    out.resize(hashLength(m_algorithm));
    return out;
}

// Hashes the blocks and reads the chaining words straight out of the context. Finishing the chain
// would add padding and length and so give a digest that can't be continued. Empty input is
// accepted and yields the algorithm's initial value with a count of 0.
IntermediateHash intermediateOf(HashAlgorithm h, std::span<const uint8_t> wholeBlocks) {
    // A partial block would stay in the context's buffer and be missing from the value read below.
    if (wholeBlocks.size() % hashBlockSize(h) != 0) {
        throw std::invalid_argument("an intermediate value covers whole blocks");
    }
    HashChain chain = HashChain::fresh(h);
    chain.update(wholeBlocks);
    IntermediateHash out;
    out.bits = 8 * static_cast<std::uint64_t>(wholeBlocks.size());
    std::visit(
        [&](auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SHA_CTX>) {
                for (SHA_LONG w : {c.h0, c.h1, c.h2, c.h3, c.h4}) putWord(out.value, w, true);
            } else if constexpr (std::is_same_v<T, RIPEMD160_CTX>) {
                for (RIPEMD160_LONG w : {c.A, c.B, c.C, c.D, c.E}) putWord(out.value, w, false);
            } else {
                // Covers SHA-256 with eight 32-bit words and SHA-384 and SHA-512 with eight 64-bit
                // ones, giving 32 or 64 bytes to match intermediateLength.
                for (auto w : c.h) putWord(out.value, w, true);
            }
        },
        chain.m_state->ctx);
    return out;
}

}  // namespace zv::sim
