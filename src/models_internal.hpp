#pragma once
// What the files of the speech-model module share (src/models*.cpp): its two common refusals, the hash of the
// package's files, new files, and the download that the installation runs. Nothing outside the module includes it.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include <openssl/evp.h>

#include "hex.hpp"
#include "models.hpp"

namespace velto::models {

inline std::unexpected<std::string> io_failed() { return fail(std::string(IO_FAILED)); }
inline std::unexpected<std::string> verify_failed() { return fail(std::string(VERIFY_FAILED)); }

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
    }
    void update(const void* data, std::size_t n) {
        if (ctx_) EVP_DigestUpdate(ctx_.get(), data, n);
    }
    // Empty when the library failed, which matches no digest.
    std::string hex_digest() {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (!ctx_ || EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) return {};
        return velto::hex(std::span<const std::uint8_t>(md, len));
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// A new file for reading and writing (0666 before the mask); an existing one is a failure.
Result<platform::fs::Fd> create_new(const std::filesystem::path& path);

struct Progress {
    Channel& channel;
    std::atomic<bool>& cancel;
    std::uint64_t running = 0;
    std::uint64_t last_sent = 0;
    std::uint64_t expected = 0;  // catalog sizes of the downloads so far, this one included

    void advance(std::uint64_t n) {
        running += n;
        if (running - last_sent >= PROGRESS_STEP || running == expected) {
            last_sent = running;
            if (!channel.send(std::to_string(running))) cancel.store(true, std::memory_order_relaxed);
        }
    }
};

// Downloads one file of the package into the staging folder and checks its size and digest.
Result<void> fetch(const Endpoint& endpoint, const ModelFile& file, const std::filesystem::path& staging,
                   Progress& progress);

}  // namespace velto::models
