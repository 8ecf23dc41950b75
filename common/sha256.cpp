#include "common/sha256.h"

#include <openssl/evp.h>

#include <memory>
#include <new>

namespace norvelle {

namespace {
// Fetched once for the process: the implicit fetch behind EVP_sha256() on every
// start costs more than hashing a small picture, and a save hashes thousands.
const EVP_MD* sha256_method() {
    static const std::unique_ptr<EVP_MD, void (*)(EVP_MD*)> method(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                   EVP_MD_free);
    return method ? method.get() : EVP_sha256();
}
}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
    reset();
}

Sha256::~Sha256() = default;

void Sha256::reset() { EVP_DigestInit_ex(context_.get(), sha256_method(), nullptr); }

void Sha256::add(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }

std::string Sha256::hex_result() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_.get(), digest, &length);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xf];
    }
    reset();
    return hex;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.add(bytes.data(), bytes.size());
    return hash.hex_result();
}

}  // namespace norvelle
