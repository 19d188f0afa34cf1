#pragma once
// What the window shell offers the core. The GTK shell implements it; tests use fakes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "result.hpp"

namespace velto {

// A channel the page made and passed as a command argument ({"__channel": id}).
class Channel {
public:
    virtual ~Channel() = default;
    // Delivers one JSON value; messages of one channel arrive in order. False when the page
    // that made the channel is gone (reloaded or closed).
    virtual bool send(std::string json) = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot, lower case
};

class Host {
public:
    virtual ~Host() = default;
    virtual Result<std::filesystem::path> data_dir() = 0;
    virtual Result<std::filesystem::path> cache_dir() = 0;
    // Dialogs are shown on the main thread; these are called from a job thread and wait for the
    // author's answer. Never call them on the main thread.
    virtual std::optional<std::filesystem::path> open_file(const std::string& title, const FileFilter& filter) = 0;
    virtual std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested,
                                                           const FileFilter& filter) = 0;
    // A message dialog titled with the product name; true when the author confirmed.
    virtual bool confirm(const std::string& message, const std::string& confirm_label,
                         const std::string& cancel_label) = 0;
    // The channel behind a page-made handle id; null when the id is unknown.
    virtual std::shared_ptr<Channel> channel(std::int64_t id) = 0;
};

}  // namespace velto
