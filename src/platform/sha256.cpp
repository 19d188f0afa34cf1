/*
 * Hashes data with SHA-256 block by block or in one call; a failed step is remembered in the
 * context, and the result is then an empty string.
 */
#include "platform/sha256.hpp"

#include <cstdint>
#include <span>

#include <openssl/evp.h>

#include "hex.hpp"

namespace velto::platform::sha256 {

struct Digest::Context {
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context() { EVP_MD_CTX_free(md); }

    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // Declared after md because members are initialised in that order and this one uses it.
    bool ok = md && EVP_DigestInit_ex(md, EVP_sha256(), nullptr) == 1;  // false from the first failure on
};

Digest::Digest() : ctx_(std::make_unique<Context>()) {}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
    if (ctx_->ok) ctx_->ok = EVP_DigestUpdate(ctx_->md, data, size) == 1;
}

std::string Digest::hex_digest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finishes the context, so it is called once, after the last update; 32 bytes become 64 hex
    // characters.
    if (!ctx_->ok || EVP_DigestFinal_ex(ctx_->md, md, &length) != 1) return {};
    return velto::hex(std::span<const std::uint8_t>(md, length));
}

std::string hex_digest(std::string_view data) {
    Digest digest;
    digest.update(data.data(), data.size());
    return digest.hex_digest();
}

}  // namespace velto::platform::sha256
