/*
 * Computes SHA-256 through one of two back ends chosen at compile time: CNG on Windows, OpenSSL's
 * EVP interface elsewhere. In both, Context owns one native hash, the constructor ends in reset so
 * that add may follow at once, and hex_result finishes the hash, resets it and returns the digest
 * as hex. One object can therefore hash many inputs in turn, and sha256_hex wraps the same steps
 * for a single buffer.
 */
#include "common/sha256.h"

#include <new>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <openssl/evp.h>
#endif

namespace norvelle {

namespace {
// The high half of each byte comes first, so 0xAF gives "af" and a 32-byte digest gives 64
// characters.
std::string to_hex(const unsigned char* digest, std::size_t length) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    return hex;
}
}  // namespace

#ifdef _WIN32

namespace {
constexpr ULONG kDigestSize = 32;

// Opened once for the process; CNG's provider handles may be shared by threads.
BCRYPT_ALG_HANDLE sha256_provider() {
    // A failed open is kept as null for the life of the process, and every later reset then
    // throws.
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) handle = nullptr;
        return handle;
    }();
    return provider;
}
}  // namespace

struct Sha256::Context {
    BCRYPT_HASH_HANDLE hash = nullptr;
};

void Sha256::Free::operator()(Context* context) const {
    // The handle is null when reset threw in the constructor; context_ is already built by then,
    // so this still runs.
    if (context->hash) BCryptDestroyHash(context->hash);
    delete context;
}

Sha256::Sha256() : context_(new Context) { reset(); }

Sha256::~Sha256() = default;

void Sha256::reset() {
    if (context_->hash) BCryptDestroyHash(context_->hash);
    // Cleared before the create below can throw, so that Free does not destroy the old handle a
    // second time.
    context_->hash = nullptr;
    const BCRYPT_ALG_HANDLE provider = sha256_provider();
    if (!provider || BCryptCreateHash(provider, &context_->hash, nullptr, 0, nullptr, 0, 0) < 0) throw std::bad_alloc();
}

void Sha256::add(const void* data, std::size_t size) {
    // CNG takes at most a ULONG at a time.
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // Pieces of at most 1 GiB: 2.5 GiB goes in as 1, 1 and 0.5.
        const ULONG piece = size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
        BCryptHashData(context_->hash, const_cast<PUCHAR>(bytes), piece, 0);
        bytes += piece;
        size -= piece;
    }
}

std::string Sha256::hex_result() {
    unsigned char digest[kDigestSize];
    BCryptFinishHash(context_->hash, digest, kDigestSize, 0);
    // A finished CNG hash takes no more data, so a new one replaces it; the digest is already in
    // the local buffer.
    reset();
    return to_hex(digest, kDigestSize);
}

#else

namespace {
// Fetched once for the process: the implicit fetch behind EVP_sha256() on every
// start costs more than hashing a small picture, and a save hashes thousands.
const EVP_MD* sha256_method() {
    static const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> method(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                   EVP_MD_free);
    // The fetch may yield null, and OpenSSL's built-in method then serves instead.
    return method ? method.get() : EVP_sha256();
}
}  // namespace

struct Sha256::Context {
    EVP_MD_CTX* evp = nullptr;
};

void Sha256::Free::operator()(Context* context) const {
    // EVP_MD_CTX_free accepts null, which it gets when the constructor threw for want of a
    // context.
    EVP_MD_CTX_free(context->evp);
    delete context;
}

Sha256::Sha256() : context_(new Context) {
    context_->evp = EVP_MD_CTX_new();
    if (!context_->evp) throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() { EVP_DigestInit_ex(context_->evp, sha256_method(), nullptr); }

void Sha256::add(const void* data, std::size_t size) { EVP_DigestUpdate(context_->evp, data, size); }

std::string Sha256::hex_result() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The buffer has room for OpenSSL's largest digest; length receives the bytes really written,
    // 32 for SHA-256.
    EVP_DigestFinal_ex(context_->evp, digest, &length);
    reset();
    return to_hex(digest, length);
}

#endif

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.add(bytes.data(), bytes.size());
    return hash.hex_result();
}

}  // namespace norvelle
