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
    // The private-key operation on data as they stand, in a PKCS #1 v1.5 type-1 block; nothing
    // when they do not fit.
    std::optional<Bytes> signRaw(std::span<const uint8_t> data) const;
    // A PKCS #1 v1.5 cryptogram deciphered; nothing when it is not one of this key.
    std::optional<Bytes> decrypt(std::span<const uint8_t> cryptogram) const;
    // Big-endian, without leading zeros.
    Bytes modulus() const;
    Bytes publicExponent() const;

  private:
    struct Impl;
    explicit RsaKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// Checks a signature with nothing but the public key (SubjectPublicKeyInfo, DER).
bool verifyRsaSignature(std::span<const uint8_t> publicKeyDer, HashAlgorithm h, RsaPadding p,
                        std::span<const uint8_t> hash, std::span<const uint8_t> signature);
// The data inside a PKCS #1 v1.5 type-1 block made with the private key; nothing when the
// signature does not open with the public key.
std::optional<Bytes> recoverRsaSigned(std::span<const uint8_t> publicKeyDer,
                                      std::span<const uint8_t> signature);
// A PKCS #1 v1.5 cryptogram for the public key.
std::optional<Bytes> encryptRsa(std::span<const uint8_t> publicKeyDer,
                                std::span<const uint8_t> plaintext);
// SubjectPublicKeyInfo (DER) of a key given by its modulus and exponent (big-endian); nothing
// for values that make no key.
std::optional<Bytes> rsaPublicKeyDer(std::span<const uint8_t> modulus,
                                     std::span<const uint8_t> exponent);

}  // namespace zv::sim
