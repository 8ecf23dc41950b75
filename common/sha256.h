#pragma once
// SHA-256 through the system's own cryptography where it has one that uses the
// processor's SHA instructions: OpenSSL's libcrypto on Linux, about ten times
// Qt's own digest, and Windows' CNG (bcrypt.dll) there. Every picture is hashed
// on its way into the workbook and again on its way out.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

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
    struct Context;
    struct Free {
        void operator()(Context* context) const;
    };
    std::unique_ptr<Context, Free> context_;
};

std::string sha256_hex(std::string_view bytes);

}  // namespace norvelle
