#pragma once
// The one speech-model package the program knows: its catalog, the verification that tells whether it is
// installed, the model directory's lock, removal, and the download and installation.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.hpp"
#include "platform/fs.hpp"
#include "platform/http.hpp"
#include "result.hpp"

namespace velto::models {

inline constexpr std::string_view IO_FAILED = "无法读写本地语音模型，请检查文件权限和可用空间。";
inline constexpr std::string_view READ_INTERRUPTED = "模型读取中断，请重试。";
inline constexpr std::string_view NOT_INSTALLED = "请先安装或修复本地语音模型。";
inline constexpr std::string_view BUSY = "正在安装或删除语音模型，请稍后重试。";
inline constexpr std::string_view UNKNOWN_VERSION = "未知的语音模型版本。";
inline constexpr std::string_view INSTALL_CANCELLED = "已取消安装语音模型。";
inline constexpr std::string_view INCOMPATIBLE_VERSION = "该语音模型版本与当前应用不兼容。";
inline constexpr std::string_view NO_SPACE = "安装语音模型的磁盘空间不足。";
inline constexpr std::string_view CLIENT_FAILED = "无法初始化模型下载。";
inline constexpr std::string_view NETWORK_FAILED = "下载模型失败，请检查网络后重试。";
inline constexpr std::string_view VERIFY_FAILED = "语音模型文件不完整或校验失败，请重新安装。";
inline constexpr std::string_view FORBIDDEN_ENTRY = "语音模型包包含不允许的文件，已停止安装。";
// "模型下载失败，服务器返回 {}。" with the status number.
std::string status_failed(long status);

inline constexpr std::size_t MAX_CHUNK = 65536;
inline constexpr std::uint64_t PROGRESS_STEP = 262144;
inline constexpr std::uint64_t EXTRACT_MARGIN = 2097152;

struct ModelFile {
    std::string name;
    std::string sha256;  // lower-case hex; empty while unknown, which no file matches
    std::uint64_t size = 0;
};

struct Status;

struct Package {
    std::string version;
    std::string archive;
    std::string archive_sha256;
    std::uint64_t archive_size = 0;
    std::vector<ModelFile> files;  // the four model files, in catalog order
    ModelFile vad;

    std::string stem() const;  // the archive name without ".tar.bz2"
    std::uint64_t download_bytes() const;
    std::uint64_t installed_bytes() const;
    std::uint64_t required_bytes() const;
    Status status(std::optional<std::string> installed) const;
};

// The built-in catalog.
extern const Package CATALOG;

struct Licence {
    std::string_view name;
    std::string_view text;
};
// Carried beside the files by every installed model: "X-ASR-LICENSE" (11,357 bytes), "Silero-LICENSE" (1,075).
extern const std::array<Licence, 2> LICENCE_TEXTS;

// The self-test clip (a 72,142-byte WAV) and the word a working model hears in it.
std::span<const std::uint8_t> test_clip();
inline constexpr std::string_view TEST_KEYWORD = "hello";

struct Status {
    std::string version;
    std::optional<std::string> active_version;
    bool installed = false;
    std::uint64_t download_bytes = 0;
    std::uint64_t installed_bytes = 0;
    std::uint64_t required_bytes = 0;

    nlohmann::ordered_json serialize() const;
    bool operator==(const Status&) const = default;
};

// The entry itself (links not followed): true for a directory, false when nothing is there, IO_FAILED otherwise.
Result<bool> directory(const std::filesystem::path& path);
// True only for a regular file (not a link) of exactly `size` bytes; false when absent, of another kind or size.
Result<bool> regular_file(const std::filesystem::path& path, std::uint64_t size);

// The installed version after comparing every byte of the version folder, or none.
Result<std::optional<std::string>> installed(const std::filesystem::path& models, const Package& catalog = CATALOG);
// The installed version and its folder, or NOT_INSTALLED.
Result<std::pair<std::string, std::filesystem::path>> active(const std::filesystem::path& models,
                                                             const Package& catalog = CATALOG);

// The held lock of the model directory: models/".lock" under flock; released when dropped.
class Lock {
public:
    explicit Lock(platform::fs::Fd fd) : fd_(std::move(fd)) {}

private:
    platform::fs::Fd fd_;
};
// Creates the directory when missing, takes the lock without waiting and deletes a leftover staging folder.
Result<Lock> lock(const std::filesystem::path& models);

Result<void> remove(const std::filesystem::path& models, std::string_view version, const Package& catalog = CATALOG);

// INSTALL_CANCELLED when the flag is set.
Result<void> check_cancelled(const std::atomic<bool>& cancel);

// Where the package comes from and how it is fetched.
struct Endpoint {
    std::string base;                      // HTTPS, ending in "/": the request is base + file name
    std::string asset_host;                // the one host a redirect may go to
    std::vector<std::string> asset_paths;  // the storage paths a redirect may name
    std::chrono::milliseconds connect_timeout{8000};
    std::chrono::milliseconds read_timeout{15000};
    // Test seams; production leaves them empty.
    std::string ca_file;
    std::vector<std::string> connect_to;
};
extern const Endpoint RELEASE;

// What an installation works with. Production uses the defaults; tests put in their own package, host and
// free-space query.
struct Setup {
    const Package* catalog = &CATALOG;
    Endpoint endpoint = RELEASE;
    std::function<Result<std::uint64_t>(const std::filesystem::path&)> free_space = platform::fs::free_space;
};

// Follow this redirect? Only the first, to the asset host over HTTPS, with no port, user, password or fragment,
// to one of the storage paths (the query is not examined).
bool allow_redirect(const Endpoint& endpoint, const platform::http::Redirect& redirect);

// Downloads, verifies, unpacks, self-tests and moves the package into place. Progress: bytes received over both
// downloads (a JSON integer); a failed delivery sets the cancel flag.
Result<Status> install(const std::filesystem::path& models, std::string_view version, Channel& progress,
                       std::atomic<bool>& cancel, const Setup& setup = {});

// Unpacks the four model files of the archive in the staging folder, by the package's entry rules.
Result<void> extract(const std::filesystem::path& staging, const Package& catalog, const std::atomic<bool>& cancel);

}  // namespace velto::models
