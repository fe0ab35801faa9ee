// Hashing in pieces, as a signature card does for PSO HASH with command chaining: a hash may go
// on from an intermediate value (the algorithm's state after whole blocks) and a counter (the
// bits hashed into it, 8 bytes big-endian), which a host computed over the first part itself.
//
//   const auto head = zv::sim::intermediateOf(HashAlgorithm::Sha256, firstBlocks);
//   auto h = zv::sim::HashChain::resume(HashAlgorithm::Sha256, head.value, head.counter());
//   h->update(rest);
//   Bytes value = h->finish();   // == hashOf(Sha256, firstBlocks + rest)
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "zv/sim/rsa_key.h"

namespace zv::sim {

// Bytes of one hash block: 64, or 128 for SHA-384 and SHA-512.
size_t hashBlockSize(HashAlgorithm h);
// Bytes of the intermediate value: the whole state (SHA-384 keeps eight 64-bit words, like
// SHA-512), each word in the byte order of the algorithm's hash value.
size_t intermediateLength(HashAlgorithm h);

struct IntermediateHash {
    Bytes value;
    std::uint64_t bits = 0;
    Bytes counter() const;  // bits, 8 bytes big-endian
};

// The state after hashing whole blocks; throws std::invalid_argument for a part block.
IntermediateHash intermediateOf(HashAlgorithm h, std::span<const uint8_t> wholeBlocks);

class HashChain {
  public:
    static HashChain fresh(HashAlgorithm h);
    // Nothing when the value has the wrong length, the counter is not 8 bytes or counts a part
    // block.
    static std::optional<HashChain> resume(HashAlgorithm h, std::span<const uint8_t> intermediate,
                                           std::span<const uint8_t> counter);

    HashChain(HashChain&&) noexcept;
    HashChain& operator=(HashChain&&) noexcept;
    ~HashChain();

    HashAlgorithm algorithm() const { return m_algorithm; }
    void update(std::span<const uint8_t> data);
    // The hash value; the chain is spent.
    Bytes finish();

  private:
    friend IntermediateHash intermediateOf(HashAlgorithm, std::span<const uint8_t>);
    struct State;
    HashChain(HashAlgorithm h, std::unique_ptr<State> s);
    HashAlgorithm m_algorithm;
    std::unique_ptr<State> m_state;
};

}  // namespace zv::sim
