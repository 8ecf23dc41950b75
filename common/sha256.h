#pragma once
// SHA-256 through OpenSSL's libcrypto, which uses the processor's SHA
// instructions where it has them: about ten times Qt's own digest, and every
// picture is hashed on its way into the workbook and again on its way out.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace norvelle {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(const void* data, std::size_t size);
    // The digest of everything added since the start or the last reset, as lower-case hex.
    std::string hex_result();
    void reset();

private:
    struct Free {
        void operator()(evp_md_ctx_st* context) const;
    };
    std::unique_ptr<evp_md_ctx_st, Free> context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace norvelle
