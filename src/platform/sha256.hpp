#pragma once
// SHA-256 in lower-case hex over OpenSSL's libcrypto, the one place the program hashes: the speech-model files
// are checked against their catalog digests, and the key store's entry name carries the service address's.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace velto::platform::sha256 {

// A digest fed block by block.
class Digest {
public:
    Digest();
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t size);
    // Empty when the library failed, which matches no digest.
    std::string hex_digest();

private:
    struct Context;
    std::unique_ptr<Context> ctx_;
};

// The digest of `data`; empty when the library failed.
std::string hex_digest(std::string_view data);

}  // namespace velto::platform::sha256
