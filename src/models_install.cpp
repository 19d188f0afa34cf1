// The installation: space, staging, downloads, unpacking, self-test, and the move into place.
#include "models.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "audio/audio.hpp"
#include "models_internal.hpp"

namespace velto::models {

namespace {

// Deletes the staging folder with everything in it unless it was moved into place.
class Staging {
public:
    explicit Staging(std::filesystem::path p) : path_(std::move(p)) {}
    ~Staging() {
        // A failure is ignored because a destructor cannot report it; the next lock deletes what
        // is left.
        if (armed_) (void)platform::fs::remove_tree(path_);
    }
    Staging(const Staging&) = delete;
    Staging& operator=(const Staging&) = delete;
    const std::filesystem::path& path() const { return path_; }
    void disarm() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

Result<void> write_licence(const std::filesystem::path& path, std::string_view text) {
    platform::fs::Fd fd = VELTO_TRY(create_new(path));
    if (!platform::fs::write_all(fd.get(), text.data(), text.size()) || !platform::fs::sync_fd(fd.get()))
        return io_failed();
    if (::close(fd.release()) != 0) return io_failed();
    return {};
}

}  // namespace

Result<Status> install(const std::filesystem::path& models, std::string_view version, Channel& channel,
                       std::atomic<bool>& cancel, const Setup& setup) {
    const Package& catalog = *setup.catalog;
    if (version != catalog.version) return fail(std::string(INCOMPATIBLE_VERSION));
    // Declared before the staging guard and so destroyed after it: on every early return the
    // staging folder is deleted while the lock is still held.
    const auto held = VELTO_TRY(lock(models));

    auto present = VELTO_TRY(installed(models, catalog));
    Status status = catalog.status(present);
    // An intact model ends the call here, without a download. A damaged one counts as not
    // installed and is replaced below.
    if (status.installed) return status;

    auto space = setup.free_space(models);
    if (!space) return io_failed();
    if (*space < status.required_bytes) return fail(std::string(NO_SPACE));

    Staging staging(models / ".installing");
    if (::mkdir(staging.path().c_str(), 0777) != 0) {
        staging.disarm();  // not ours: the lock has just removed any leftover
        return io_failed();
    }

    Progress progress{channel, cancel};
    // The archive is described as a model file so that fetch checks its size and digest like any
    // other.
    const ModelFile archive_file{catalog.archive, catalog.archive_sha256, catalog.archive_size};
    VELTO_TRY_VOID(fetch(setup.endpoint, archive_file, staging.path(), progress));
    // This file is not in the archive; it arrives under its final name, and extract leaves it
    // alone.
    VELTO_TRY_VOID(fetch(setup.endpoint, catalog.vad, staging.path(), progress));

    VELTO_TRY_VOID(extract(staging.path(), catalog, cancel));
    // The whole folder is renamed into place later, so the archive would otherwise stay beside the
    // model and take up space.
    if (::unlink((staging.path() / catalog.archive).c_str()) != 0) return io_failed();
    for (const auto& l : LICENCE_TEXTS) VELTO_TRY_VOID(write_licence(staging.path() / std::string(l.name), l.text));

    VELTO_TRY_VOID(check_cancelled(cancel));
    VELTO_TRY_VOID(audio::verify_model(staging.path(), test_clip(), TEST_KEYWORD));
    // The self-test is not given the cancel flag, so a cancellation during it is noticed only
    // here, the last chance before an earlier model is deleted.
    VELTO_TRY_VOID(check_cancelled(cancel));

    // The file names must be on disk before the rename, or a power loss could leave a version
    // folder with entries missing.
    if (!platform::fs::sync_dir(staging.path())) return io_failed();
    const auto target = models / catalog.version;
    auto earlier = VELTO_TRY(directory(target));
    // A folder that failed verification may still be here, and rename does not replace a directory
    // that has content.
    if (earlier && !platform::fs::remove_tree(target)) return io_failed();
    if (::rename(staging.path().c_str(), target.c_str()) != 0) return io_failed();
    staging.disarm();
    // The model is in place from here on, even when this last sync fails.
    if (!platform::fs::sync_dir(models)) return io_failed();
    return catalog.status(catalog.version);
}

}  // namespace velto::models
