/*
 * Wraps OpenSSL's EVP interface for RSA keys: the key object signs and deciphers with its private
 * half, while the free functions rebuild a public key from DER for each call. Signing and
 * verifying a hash share one setup of digest and padding, so both sides agree on the parameters;
 * the other operations share one PKCS #1 v1.5 helper. Failures in making or exporting a key object
 * or in hashing throw, whereas a failed key operation returns nothing or false.
 */
#include "zv/sim/rsa_key.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace zv::sim {
namespace {

// The deleters let unique_ptr release OpenSSL objects, so the early returns below need no cleanup
// of their own.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

const EVP_MD* digestOf(HashAlgorithm h) {
    switch (h) {
        case HashAlgorithm::Sha1:
            return EVP_sha1();
        case HashAlgorithm::Ripemd160:
            return EVP_ripemd160();
        case HashAlgorithm::Sha256:
            return EVP_sha256();
        case HashAlgorithm::Sha384:
            return EVP_sha384();
        case HashAlgorithm::Sha512:
            return EVP_sha512();
    }
    // Reached only by a value that is none of the enumerators; configure turns the null into a
    // failure.
    return nullptr;
}

// Padding and digest of a signing or verifying context.
bool configure(EVP_PKEY_CTX* ctx, HashAlgorithm h, RsaPadding p) {
    // The context must already be initialised for signing or verifying, as OpenSSL takes these
    // settings only for a chosen operation.
    const EVP_MD* md = digestOf(h);
    if (!md || EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0) return false;
    if (p == RsaPadding::Pkcs1V15) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    // The padding mode comes first because OpenSSL accepts a PSS salt length only once PSS is set.
    // The salt is as long as the digest, 32 bytes for SHA-256, and a verifying context demands
    // that same length.
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
}

struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Pkey publicKeyOf(std::span<const uint8_t> der) {
    // d2i_PUBKEY moves the pointer it is given, hence the local copy. The result is null when the
    // DER does not parse, and callers test for that.
    const unsigned char* in = der.data();
    return Pkey(d2i_PUBKEY(nullptr, &in, static_cast<long>(der.size())));
}

Bytes bigEndian(const EVP_PKEY* key, const char* name) {
    BIGNUM* raw = nullptr;
    // Given a null pointer, OpenSSL allocates the number and the caller owns it, so it goes
    // straight into a Bn. BN_num_bytes counts no leading zeros: an exponent of 65537 comes out as
    // 01 00 01.
    if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) throw std::runtime_error("no key parameter");
    const Bn n(raw);
    Bytes out(static_cast<size_t>(BN_num_bytes(n.get())));
    BN_bn2bin(n.get(), out.data());
    return out;
}

// One PKCS #1 v1.5 operation of a context made ready by init; nothing when it fails.
template <typename Init, typename Run>
std::optional<Bytes> pkcs1(EVP_PKEY* key, Init init, Run run, std::span<const uint8_t> in) {
    // No signature digest is set on this context, so signing adds no DigestInfo and recovery
    // returns the whole content of the block.
    PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
        return std::nullopt;
    }
    size_t length = 0;
    // The first run, without an output buffer, only asks for the largest size; the second does the
    // work and sets the real length. Deciphering 16 bytes under a 2048-bit key may reserve 256
    // bytes and then shrink to 16, so the resize is needed.
    if (run(ctx.get(), nullptr, &length, in.data(), in.size()) <= 0) return std::nullopt;
    Bytes out(length);
    if (run(ctx.get(), out.data(), &length, in.data(), in.size()) <= 0) return std::nullopt;
    out.resize(length);
    return out;
}

}  // namespace

size_t hashLength(HashAlgorithm h) { return static_cast<size_t>(EVP_MD_get_size(digestOf(h))); }

Bytes hashOf(HashAlgorithm h, std::span<const uint8_t> data) {
    // Room for the largest digest, cut afterwards to the length reported, 20 bytes for SHA-1.
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &length, digestOf(h), nullptr) != 1) {
        throw std::runtime_error("hashing failed");
    }
    out.resize(length);
    return out;
}

struct RsaKey::Impl {
    Pkey key;
};

RsaKey::RsaKey(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
RsaKey::~RsaKey() = default;

std::shared_ptr<const RsaKey> RsaKey::generate(unsigned bits) {
    auto impl = std::make_unique<Impl>();
    impl->key.reset(EVP_RSA_gen(bits));
    if (!impl->key) throw std::runtime_error("RSA key generation failed");
    // make_shared cannot reach the private constructor, hence the plain new.
    return std::shared_ptr<const RsaKey>(new RsaKey(std::move(impl)));
}

std::shared_ptr<const RsaKey> RsaKey::shared(unsigned bits) {
    static std::mutex mutex;
    static std::map<unsigned, std::shared_ptr<const RsaKey>> keys;
    // The lock is held while a key is made, so a second caller for the same size waits and gets
    // that key; callers for other sizes wait as well. If generate throws, the map keeps an empty
    // entry and the next call tries again.
    std::lock_guard lock(mutex);
    auto& k = keys[bits];
    if (!k) k = generate(bits);
    return k;
}

unsigned RsaKey::bits() const {
    return static_cast<unsigned>(EVP_PKEY_get_bits(m_impl->key.get()));
}

Bytes RsaKey::publicKeyDer() const {
    unsigned char* der = nullptr;
    // With a null target i2d_PUBKEY allocates the buffer itself, which has to go back through
    // OPENSSL_free once copied.
    const int n = i2d_PUBKEY(m_impl->key.get(), &der);
    if (n <= 0) throw std::runtime_error("public key encoding failed");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::optional<Bytes> RsaKey::sign(HashAlgorithm h, RsaPadding p,
                                  std::span<const uint8_t> hash) const {
    // The value is signed as it stands, not hashed again, so its length must match the algorithm:
    // 32 bytes for SHA-256.
    if (hash.size() != hashLength(h)) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new(m_impl->key.get(), nullptr));
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || !configure(ctx.get(), h, p)) {
        return std::nullopt;
    }
    size_t length = 0;
    if (EVP_PKEY_sign(ctx.get(), nullptr, &length, hash.data(), hash.size()) <= 0) {
        return std::nullopt;
    }
    Bytes out(length);
    if (EVP_PKEY_sign(ctx.get(), out.data(), &length, hash.data(), hash.size()) <= 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::optional<Bytes> RsaKey::signRaw(std::span<const uint8_t> data) const {
    // The type-1 block needs 11 bytes of its own, so a 2048-bit key takes at most 245 bytes of
    // data.
    return pkcs1(m_impl->key.get(), EVP_PKEY_sign_init, EVP_PKEY_sign, data);
}

std::optional<Bytes> RsaKey::decrypt(std::span<const uint8_t> cryptogram) const {
    return pkcs1(m_impl->key.get(), EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, cryptogram);
}

Bytes RsaKey::modulus() const { return bigEndian(m_impl->key.get(), OSSL_PKEY_PARAM_RSA_N); }

Bytes RsaKey::publicExponent() const { return bigEndian(m_impl->key.get(), OSSL_PKEY_PARAM_RSA_E); }

std::optional<Bytes> recoverRsaSigned(std::span<const uint8_t> publicKeyDer,
                                      std::span<const uint8_t> signature) {
    const Pkey key = publicKeyOf(publicKeyDer);
    if (!key) return std::nullopt;
    // For a signature made by sign with PKCS #1 v1.5 this yields the DigestInfo with the hash
    // inside it, not the bare hash.
    return pkcs1(key.get(), EVP_PKEY_verify_recover_init, EVP_PKEY_verify_recover, signature);
}

std::optional<Bytes> encryptRsa(std::span<const uint8_t> publicKeyDer,
                                std::span<const uint8_t> plaintext) {
    const Pkey key = publicKeyOf(publicKeyDer);
    if (!key) return std::nullopt;
    // The padding is random, so the same plaintext gives a different cryptogram on each call.
    return pkcs1(key.get(), EVP_PKEY_encrypt_init, EVP_PKEY_encrypt, plaintext);
}

std::optional<Bytes> rsaPublicKeyDer(std::span<const uint8_t> modulus,
                                     std::span<const uint8_t> exponent) {
    const Bn n(BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr));
    const Bn e(BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr));
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    if (!n || !e || !build) {
        OSSL_PARAM_BLD_free(build);
        return std::nullopt;
    }
    OSSL_PARAM* params = nullptr;
    if (OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n.get()) == 1 &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e.get()) == 1) {
        // The builder refers to n and e until this conversion, so they must outlive it; the
        // resulting array stands alone and the builder can go. A failed push leaves params null.
        params = OSSL_PARAM_BLD_to_param(build);
    }
    OSSL_PARAM_BLD_free(build);
    if (!params) return std::nullopt;
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* made = nullptr;
    const bool ok = ctx && EVP_PKEY_fromdata_init(ctx.get()) > 0 &&
                    EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_PUBLIC_KEY, params) > 0;
    OSSL_PARAM_free(params);
    // Takes ownership before the check below, so a key is released on the failure path too.
    const Pkey key(made);
    if (!ok || !key) return std::nullopt;
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) return std::nullopt;
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

bool verifyRsaSignature(std::span<const uint8_t> publicKeyDer, HashAlgorithm h, RsaPadding p,
                        std::span<const uint8_t> hash, std::span<const uint8_t> signature) {
    const Pkey key = publicKeyOf(publicKeyDer);
    if (!key) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 || !configure(ctx.get(), h, p)) return false;
    // OpenSSL answers 0 for a signature that does not match and may answer a negative value for
    // other errors, so only exactly 1 counts as verified.
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(),
                           hash.size()) == 1;
}

}  // namespace zv::sim
