#pragma once
// A headless shell for command tests: a fake Host on temporary directories, the real store and
// voice service made by velto::setup there, and `dispatch(name, json)` that waits for the reply.
//
//   velto::testing::Harness h;
//   auto article = h.dispatch("create_article");            // Result<std::string>: JSON or message
//   auto [id, channel] = h.host.make_channel();
//   h.dispatch("play_audio", R"({"id":"…","partId":"…","progress":)" + h.host.channel_arg(id) + "}");
//   channel->messages();                                    // what the job sent, in order
//
// Sync commands run on the calling thread, as on the shell's main thread; async ones on the
// pools. Dialogs answer from scripts filled by the test (an empty script answers "cancelled").
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dispatch.hpp"
#include "harness/eventually.hpp"
#include "host.hpp"
#include "lib.hpp"
#include "store/store.hpp"

namespace velto::testing {

// Records every message; once gone (the page reloaded), sends fail and record nothing.
class FakeChannel : public Channel {
public:
    bool send(std::string json) override;
    std::vector<std::string> messages() const;
    void set_gone();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    bool gone_ = false;
};

class FakeHost : public Host {
public:
    // data_dir() = root/"data", cache_dir() = root/"cache"; neither is created here.
    explicit FakeHost(std::filesystem::path root);

    Result<std::filesystem::path> data_dir() override;
    Result<std::filesystem::path> cache_dir() override;
    std::optional<std::filesystem::path> open_file(const std::string& title, const FileFilter& filter) override;
    std::optional<std::filesystem::path> save_file(const std::string& title, const std::string& suggested,
                                                   const FileFilter& filter) override;
    bool confirm(const std::string& message, const std::string& confirm_label,
                 const std::string& cancel_label) override;
    std::shared_ptr<Channel> channel(std::int64_t id) override;

    // A new channel the "page" made, with the id to pass as {"__channel": id}.
    std::pair<std::int64_t, std::shared_ptr<FakeChannel>> make_channel();
    static std::string channel_arg(std::int64_t id);
    // What a page load does to the page's channels: every one made so far is gone.
    void reload();

    // Scripted answers, taken front first.
    void answer_open(std::optional<std::filesystem::path> answer);
    void answer_save(std::optional<std::filesystem::path> answer);
    void answer_confirm(bool answer);
    // Failures of the path service, when set.
    void fail_data_dir(std::string message);
    void fail_cache_dir(std::string message);

    struct DialogCall {
        std::string kind;  // "open", "save", "confirm"
        std::string title_or_message;
        std::string suggested;
        FileFilter filter;
    };
    std::vector<DialogCall> dialog_calls() const;

private:
    const std::filesystem::path root_;
    mutable std::mutex mutex_;
    std::deque<std::optional<std::filesystem::path>> open_answers_, save_answers_;
    std::deque<bool> confirm_answers_;
    std::vector<DialogCall> calls_;
    std::optional<std::string> data_error_, cache_error_;
    std::map<std::int64_t, std::shared_ptr<FakeChannel>> channels_;
    std::int64_t next_channel_ = 1;
};

// The message of a failed call, or "value: <json>" so a comparison with a message fails readably
// instead of reading the error of a value.
std::string error_of(const Result<std::string>& reply);

class Harness {
public:
    // Product commands on services made by velto::setup in a fresh temporary directory.
    Harness();
    // The product table plus test-only entries (never part of the product).
    explicit Harness(std::vector<command::Entry> extra);
    // Without running setup: services stay unregistered until the test sets them.
    struct NoSetup {};
    Harness(NoSetup, std::vector<command::Entry> extra = {});
    ~Harness();
    Harness(const Harness&) = delete;
    Harness& operator=(const Harness&) = delete;

    class Pending {
    public:
        // Waits for the reply; a call not answered in time gives a message saying so.
        Result<std::string> get(std::chrono::milliseconds limit = std::chrono::seconds(30));
        bool ready() const;

    private:
        friend class Harness;
        struct State {
            mutable std::mutex mutex;
            std::condition_variable cv;
            std::optional<Result<std::string>> reply;
        };
        std::shared_ptr<State> state_;
    };

    // Starts a call and returns once the dispatcher has (a sync command has already answered).
    // A name that is no command answers unknown_command(name), like the shell.
    Pending start(std::string_view name, std::string_view args = "{}");
    Result<std::string> dispatch(std::string_view name, std::string_view args = "{}");
    // A call expected to succeed: its reply parsed (a failure is reported and gives null).
    nlohmann::json call(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
    // A call expected to be refused: its message (see error_of).
    std::string refusal(std::string_view name, const nlohmann::json& args = nlohmann::json::object());
    // The same for arguments given as the page's raw text (malformed or unusual JSON included).
    std::string refusal_text(std::string_view name, std::string_view args);
    // One statement on the harness's own store, as another component would have left it.
    void sql(const std::string& text, store::Params params = {});
    // The integer the one-row query gives (-1, reported, when it fails).
    std::int64_t count(const std::string& text, store::Params params = {});
    // A page load: the page's channels are gone, then the voice service is interrupted as the
    // page-load hook's job does, but waited for, so the test can look at the outcome at once.
    void page_load();

    const std::filesystem::path root;
    FakeHost host;
    App app;
    std::optional<std::string> setup_error;  // setup's message when it failed

private:
    void run_setup();
    std::vector<command::Entry> table_;
    std::mutex pending_mutex_;
    std::vector<std::shared_ptr<Pending::State>> pending_;
};

}  // namespace velto::testing
