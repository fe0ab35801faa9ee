// RSA keys for the card models. Tests make them fresh (no key is built into the tree); the cards
// sign with them and the tests check what the cards signed against the public key alone.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "zv/sim/card.h"

namespace zv::sim {

enum class HashAlgorithm { Sha1, Ripemd160, Sha256, Sha384, Sha512 };
enum class RsaPadding { Pkcs1V15, Pss };

// Length of a hash value of the algorithm.
size_t hashLength(HashAlgorithm h);
Bytes hashOf(HashAlgorithm h, std::span<const uint8_t> data);

class RsaKey {
  public:
    // A new key; throws std::runtime_error when OpenSSL cannot make one.
    static std::shared_ptr<const RsaKey> generate(unsigned bits);
    // One key per size for the whole process, made on first use, since making 3072- and 4096-bit
    // keys takes seconds. Thread-safe.
    static std::shared_ptr<const RsaKey> shared(unsigned bits);

    ~RsaKey();
    RsaKey(const RsaKey&) = delete;
    RsaKey& operator=(const RsaKey&) = delete;

    unsigned bits() const;
    size_t modulusLength() const { return (bits() + 7) / 8; }
    // SubjectPublicKeyInfo, DER.
    Bytes publicKeyDer() const;

    // The signature of a hash value (PKCS #1 v1.5 with the DigestInfo of the algorithm, or PSS
    // with MGF1 and a salt as long as the hash); nothing when the value has the wrong length.
    std::optional<Bytes> sign(HashAlgorithm h, RsaPadding p, std::span<const uint8_t> hash) const;

  private:
    struct Impl;
    explicit RsaKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Checks a signature with nothing but the public key (SubjectPublicKeyInfo, DER).
bool verifyRsaSignature(std::span<const uint8_t> publicKeyDer, HashAlgorithm h, RsaPadding p,
                        std::span<const uint8_t> hash, std::span<const uint8_t> signature);

}  // namespace zv::sim
