// The catalog of the one package, its status, the licences and the self-test clip it carries.
#include "models.hpp"

#include "strict_json.hpp"

namespace velto::models {

namespace {

#include "models_assets.inc"

// The SHA-256 digests (and the storage paths the release host redirects to) belong to the published package,
// which could not be fetched where this was written. Empty matches nothing: until they are filled in,
// every installation from the release host fails verification (or stops at the unfollowed redirect).
struct PublishedValues {
    std::string_view archive_sha256, encoder_sha256, decoder_sha256, joiner_sha256, tokens_sha256, vad_sha256;
    // The order matters: RELEASE copies the two paths by index.
    std::array<std::string_view, 2> asset_paths;  // archive, voice-activity file
};
constexpr PublishedValues PUBLISHED = {"", "", "", "", "", "", {"", ""}};

}  // namespace

// The sizes here feed the byte totals shown in Status, and version is what an installed version is
// compared with, so the entries have to change together when the package does.
const Package CATALOG = {
    .version = "x-asr-zh-en-int8-2026-06-03",
    .archive = "sherpa-onnx-x-asr-zipformer-transducer-zh-en-int8-2026-06-03.tar.bz2",
    .archive_sha256 = std::string(PUBLISHED.archive_sha256),
    .archive_size = 136902463,
    .files =
        {
            {"encoder-epoch-99-avg-1.int8.onnx", std::string(PUBLISHED.encoder_sha256), 161015628},
            {"decoder-epoch-99-avg-1.onnx", std::string(PUBLISHED.decoder_sha256), 11309084},
            {"joiner-epoch-99-avg-1.int8.onnx", std::string(PUBLISHED.joiner_sha256), 2581422},
            {"tokens.txt", std::string(PUBLISHED.tokens_sha256), 59240},
        },
    .vad = {"silero_vad.onnx", std::string(PUBLISHED.vad_sha256), 643854},
};

// These texts count towards installed_bytes, so editing one changes the reported sizes.
const std::array<Licence, 2> LICENCE_TEXTS = {{
    {"X-ASR-LICENSE", X_ASR_LICENSE_TEXT},
    {"Silero-LICENSE", SILERO_LICENSE_TEXT},
}};

const Endpoint RELEASE = [] {
    Endpoint e;
    e.base = "https://github.com/k2-fsa/sherpa-onnx/releases/download/asr-models/";
    e.asset_host = "release-assets.githubusercontent.com";
    e.asset_paths = {std::string(PUBLISHED.asset_paths[0]), std::string(PUBLISHED.asset_paths[1])};
    return e;
}();

std::string status_failed(long status) { return "模型下载失败，服务器返回 " + std::to_string(status) + "。"; }

// Decoded on the first call and kept in a function-local static, so the returned span stays valid
// after the call and later calls do no decoding.
std::span<const std::uint8_t> test_clip() {
    static const std::vector<std::uint8_t> clip = [] {
        auto value = [](char c) -> int {
            if (c >= 'A' && c <= 'Z') return c - 'A';
            if (c >= 'a' && c <= 'z') return c - 'a' + 26;
            if (c >= '0' && c <= '9') return c - '0' + 52;
            if (c == '+') return 62;
            if (c == '/') return 63;
            return -1;  // padding
        };
        std::vector<std::uint8_t> out;
        std::uint32_t bits = 0;
        int count = 0;
        // Each character adds six bits, and a byte is taken whenever eight or more are waiting.
        // For "TWFu", T and W give 12 bits: the top eight are 77, "M", and four remain for the
        // next byte. Old bits left in the accumulator do no harm, since the cast keeps only the
        // low eight. The first character outside the alphabet ends the decoding.
        for (char c : TEST_CLIP_BASE64) {
            const int v = value(c);
            if (v < 0) break;
            bits = (bits << 6) | static_cast<std::uint32_t>(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                out.push_back(static_cast<std::uint8_t>(bits >> count));
            }
        }
        return out;
    }();
    return clip;
}

// Drops the ending only when something is left before it: "a.tar.bz2" gives "a", while a bare
// ".tar.bz2" or a name with another ending comes back whole.
std::string Package::stem() const {
    constexpr std::string_view ending = ".tar.bz2";
    if (archive.size() > ending.size() && archive.ends_with(ending))
        return archive.substr(0, archive.size() - ending.size());
    return archive;
}

// The voice-activity file is counted separately because it is not part of the archive: 136902463 +
// 643854 = 137546317 bytes.
std::uint64_t Package::download_bytes() const { return archive_size + vad.size; }

// For CATALOG the four model files and the voice-activity file make 175609228 bytes, to which the
// licence texts are added.
std::uint64_t Package::installed_bytes() const {
    std::uint64_t n = vad.size;
    for (const auto& f : files) n += f.size;
    for (const auto& l : LICENCE_TEXTS) n += l.text.size();
    return n;
}

// Counts the archive on top of the installed files, as room for both to be on disk at once.
std::uint64_t Package::required_bytes() const { return installed_bytes() + archive_size; }

Status Package::status(std::optional<std::string> installed) const {
    Status s;
    s.version = version;
    // Must come before the move below, which takes the string out of installed. No version, or a
    // different one, gives false, and active_version still reports what was passed in.
    s.installed = installed && *installed == version;
    s.active_version = std::move(installed);
    s.download_bytes = download_bytes();
    s.installed_bytes = installed_bytes();
    s.required_bytes = required_bytes();
    return s;
}

nlohmann::ordered_json Status::serialize() const {
    nlohmann::ordered_json j;
    j["version"] = version;
    // The optional goes through or_null, so the key is present even when no version is active.
    j["activeVersion"] = strict_json::or_null(active_version);
    j["installed"] = installed;
    j["downloadBytes"] = download_bytes;
    j["installedBytes"] = installed_bytes;
    j["requiredBytes"] = required_bytes;
    return j;
}

}  // namespace velto::models
