#include "zv/sim/rsa_key.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>
#include <stdexcept>

namespace zv::sim {
namespace {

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
    return nullptr;
}

// Padding and digest of a signing or verifying context.
bool configure(EVP_PKEY_CTX* ctx, HashAlgorithm h, RsaPadding p) {
    const EVP_MD* md = digestOf(h);
    if (!md || EVP_PKEY_CTX_set_signature_md(ctx, md) <= 0) return false;
    if (p == RsaPadding::Pkcs1V15) return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0 &&
           EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_DIGEST) > 0;
}

}  // namespace

size_t hashLength(HashAlgorithm h) { return static_cast<size_t>(EVP_MD_get_size(digestOf(h))); }

Bytes hashOf(HashAlgorithm h, std::span<const uint8_t> data) {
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
    return std::shared_ptr<const RsaKey>(new RsaKey(std::move(impl)));
}

std::shared_ptr<const RsaKey> RsaKey::shared(unsigned bits) {
    static std::mutex mutex;
    static std::map<unsigned, std::shared_ptr<const RsaKey>> keys;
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
    const int n = i2d_PUBKEY(m_impl->key.get(), &der);
    if (n <= 0) throw std::runtime_error("public key encoding failed");
    Bytes out(der, der + n);
    OPENSSL_free(der);
    return out;
}

std::optional<Bytes> RsaKey::sign(HashAlgorithm h, RsaPadding p,
                                  std::span<const uint8_t> hash) const {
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

bool verifyRsaSignature(std::span<const uint8_t> publicKeyDer, HashAlgorithm h, RsaPadding p,
                        std::span<const uint8_t> hash, std::span<const uint8_t> signature) {
    const unsigned char* in = publicKeyDer.data();
    Pkey key(d2i_PUBKEY(nullptr, &in, static_cast<long>(publicKeyDer.size())));
    if (!key) return false;
    PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0 || !configure(ctx.get(), h, p)) return false;
    return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), hash.data(),
                           hash.size()) == 1;
}

}  // namespace zv::sim
