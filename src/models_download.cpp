// The download of the package's two files from the release host.
#include "models.hpp"

#include <unistd.h>

#include "models_internal.hpp"
#include "platform/sha256.hpp"

namespace velto::models {

bool allow_redirect(const Endpoint& endpoint, const platform::http::Redirect& redirect) {
    const auto& t = redirect.target;
    // Several redirects in a row are refused because a non-zero before count already fails here,
    // whatever the target is.
    if (redirect.before != 0 || t.scheme != "https" || t.host != endpoint.asset_host) return false;
    if (t.port || t.user || t.password || t.fragment) return false;
    // The path must equal an entry exactly, with no prefix matching. An empty entry is skipped, so
    // it cannot admit a redirect whose path is empty.
    for (const auto& p : endpoint.asset_paths)
        if (!p.empty() && t.path == p) return true;
    return false;
}

Result<void> fetch(const Endpoint& endpoint, const ModelFile& file, const std::filesystem::path& staging,
                   Progress& progress) {
    if (auto c = check_cancelled(progress.cancel); !c) return c;
    // Raised before the first block so that advance reports the end of each file even below
    // PROGRESS_STEP. With files of 300000 and 100000 bytes, expected goes to 300000 and then
    // 400000, and the last block of the second file is sent although only 100000 bytes were added.
    progress.expected += file.size;

    namespace http = platform::http;
    http::Options options;
    options.connect_timeout = endpoint.connect_timeout;
    options.wait_timeout = endpoint.read_timeout;
    options.proxy = http::Proxy::none;
    options.allow_redirect = [&](const http::Redirect& r) { return allow_redirect(endpoint, r); };
    options.block_size = MAX_CHUNK;
    options.ca_file = endpoint.ca_file;
    options.connect_to = endpoint.connect_to;

    platform::fs::Fd out;
    platform::sha256::Digest sha;
    std::uint64_t total = 0;
    http::Handlers handlers;
    handlers.on_head = [&](const http::Head& head) -> Result<bool> {
        // No file is created for another status; the check after send turns the status into the
        // message.
        if (head.status != 200) return false;
        // A missing length is accepted here, because the running total and the digest still
        // decide.
        if (head.content_length && *head.content_length != file.size) return verify_failed();
        out = VELTO_TRY(create_new(staging / file.name));
        return true;
    };
    handlers.on_body = [&](std::string_view block) -> Result<void> {
        total += block.size();
        if (total > file.size) return verify_failed();  // the surplus block is not written
        sha.update(block.data(), block.size());
        if (auto c = check_cancelled(progress.cancel); !c) return c;
        if (!platform::fs::write_all(out.get(), block.data(), block.size())) return io_failed();
        // Counted only once the block is written. A failed delivery sets the cancel flag, which
        // the next block or the final steps of the installation then notice.
        progress.advance(block.size());
        return {};
    };
    // Also between blocks, so that a stalled server does not hold a cancellation for the whole read time-out.
    handlers.cancelled = [&] { return progress.cancel.load(std::memory_order_relaxed); };

    http::Request request;
    request.url = endpoint.base + file.name;
    auto head = http::send(request, options, handlers);
    if (!head) {
        const auto& e = head.error();
        switch (e.kind) {
            case http::Error::init: return fail(std::string(CLIENT_FAILED));
            case http::Error::connect: return fail(std::string(NETWORK_FAILED));
            case http::Error::timeout: return fail(std::string(e.head_received ? READ_INTERRUPTED : NETWORK_FAILED));
            case http::Error::read: return fail(std::string(READ_INTERRUPTED));
            // The handlers' own refusals, such as a wrong size or a failed write, keep their text.
            case http::Error::handler: return fail(e.message);
            case http::Error::cancelled: return fail(std::string(INSTALL_CANCELLED));
        }
        return fail(std::string(NETWORK_FAILED));
    }
    if (head->status != 200) return fail(status_failed(head->status));
    // The total catches a body that ended early, which on_body cannot see.
    if (total != file.size || sha.hex_digest() != file.sha256) return verify_failed();
    if (!platform::fs::sync_fd(out.get())) return io_failed();
    // release gives up ownership first, so the descriptor is not closed a second time by Fd, and a
    // close error is still reported.
    if (::close(out.release()) != 0) return io_failed();
    return {};
}

}  // namespace velto::models
