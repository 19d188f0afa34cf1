#pragma once
// What the core asks of the shell (the Host interface): its folders, the native dialogs a job
// waits on, and the channels to the page.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "host.hpp"
#include "window.hpp"

namespace velto::shell {

class ShellHost final : public Host {
public:
    // `parent` answers the window the dialogs belong to (null while there is none), on the main
    // thread; the channels are the page's.
    ShellHost(std::filesystem::path data, std::filesystem::path cache, bridge::PageHub& hub,
              std::function<GtkWindow*()> parent);

    Result<std::filesystem::path> data_dir() override;
    Result<std::filesystem::path> cache_dir() override;
    std::optional<std::filesystem::path> open_file(const std::string& title, const FileFilter& filter) override;
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested,
                                                   const FileFilter& filter) override;
    bool confirm(const std::string& message, const std::string& confirm_label,
                 const std::string& cancel_label) override;
    std::shared_ptr<Channel> channel(std::int64_t id) override;

private:
    std::filesystem::path data_, cache_;
    bridge::PageHub& hub_;
    std::function<GtkWindow*()> parent_;
};

}  // namespace velto::shell
