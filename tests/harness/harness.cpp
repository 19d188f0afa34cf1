/*
 * Runs the product's commands in a test without a window: a fake host answers dialogs from queues
 * filled beforehand and hands out channels that record their messages. The harness makes a
 * temporary root, runs setup on it, then dispatches commands by name and waits for their replies.
 * Jobs may call back from other threads, so host, channels and pending replies each have a mutex.
 * At the end it waits for open replies before it frees the services.
 */
#include "harness/harness.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <stdexcept>
#include <utility>

#include "store/store.hpp"
#include "voice/voice.hpp"

namespace velto::testing {

// ---- FakeChannel ----

bool FakeChannel::send(std::string json) {
    // Shares its mutex with set_gone, so a message is either recorded before the page goes or
    // refused.
    std::lock_guard lock(mutex_);
    if (gone_) return false;
    messages_.push_back(std::move(json));
    return true;
}

// Returns a copy made under the lock, so a test can read it while jobs go on sending.
std::vector<std::string> FakeChannel::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

void FakeChannel::set_gone() {
    std::lock_guard lock(mutex_);
    gone_ = true;
}

// ---- FakeHost ----

FakeHost::FakeHost(std::filesystem::path root) : root_(std::move(root)) {}

Result<std::filesystem::path> FakeHost::data_dir() {
    std::lock_guard lock(mutex_);
    // Once set, the error is the answer to every later call.
    if (data_error_) return fail(*data_error_);
    return root_ / "data";
}

Result<std::filesystem::path> FakeHost::cache_dir() {
    std::lock_guard lock(mutex_);
    if (cache_error_) return fail(*cache_error_);
    return root_ / "cache";
}

// The call is recorded before an answer is looked for, so dialogs nobody prepared for show up too.
// An empty queue answers like a cancelled dialog.
std::optional<std::filesystem::path> FakeHost::open_file(const std::string& title, const FileFilter& filter) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"open", title, "", filter});
    if (open_answers_.empty()) return std::nullopt;
    auto answer = std::move(open_answers_.front());
    open_answers_.pop_front();
    return answer;
}

std::optional<std::filesystem::path> FakeHost::save_file(const std::string& title, const std::string& suggested,
                                                         const FileFilter& filter) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"save", title, suggested, filter});
    if (save_answers_.empty()) return std::nullopt;
    auto answer = std::move(save_answers_.front());
    save_answers_.pop_front();
    return answer;
}

// Without a prepared answer this refuses. The button labels are not recorded.
bool FakeHost::confirm(const std::string& message, const std::string&, const std::string&) {
    std::lock_guard lock(mutex_);
    calls_.push_back({"confirm", message, "", {}});
    if (confirm_answers_.empty()) return false;
    bool answer = confirm_answers_.front();
    confirm_answers_.pop_front();
    return answer;
}

std::shared_ptr<Channel> FakeHost::channel(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto it = channels_.find(id);
    if (it == channels_.end()) return nullptr;
    return it->second;
}

// The test keeps the channel to read its messages and passes the id to a command. Ids count on
// after a reload, so an old one does not come to mean a new channel.
std::pair<std::int64_t, std::shared_ptr<FakeChannel>> FakeHost::make_channel() {
    std::lock_guard lock(mutex_);
    auto id = next_channel_++;
    auto channel = std::make_shared<FakeChannel>();
    channels_[id] = channel;
    return {id, channel};
}

// Id 7 becomes {"__channel":7}, the form in which a command's arguments carry a channel.
std::string FakeHost::channel_arg(std::int64_t id) { return R"({"__channel":)" + std::to_string(id) + "}"; }

void FakeHost::reload() {
    std::lock_guard lock(mutex_);
    // Jobs may still hold these channels, so each is marked gone first; emptying the map alone
    // would let their sends go on succeeding.
    for (auto& [id, channel] : channels_) channel->set_gone();
    channels_.clear();
}

// Answers are used in the order they were queued, one per dialog, so queue them before the command
// that asks.
void FakeHost::answer_open(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    open_answers_.push_back(std::move(answer));
}

void FakeHost::answer_save(std::optional<std::filesystem::path> answer) {
    std::lock_guard lock(mutex_);
    save_answers_.push_back(std::move(answer));
}

void FakeHost::answer_confirm(bool answer) {
    std::lock_guard lock(mutex_);
    confirm_answers_.push_back(answer);
}

void FakeHost::fail_data_dir(std::string message) {
    std::lock_guard lock(mutex_);
    data_error_ = std::move(message);
}

void FakeHost::fail_cache_dir(std::string message) {
    std::lock_guard lock(mutex_);
    cache_error_ = std::move(message);
}

std::vector<FakeHost::DialogCall> FakeHost::dialog_calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// ---- Harness ----

std::string error_of(const Result<std::string>& reply) { return reply ? "value: " + *reply : reply.error(); }

namespace {

std::filesystem::path make_root() {
    std::string pattern = (std::filesystem::temp_directory_path() / "velto-test-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The table owns its entries: the product's commands first, then those of the test.
std::vector<command::Entry> with_product(std::vector<command::Entry> extra) {
    auto product = commands();
    std::vector<command::Entry> table(product.begin(), product.end());
    table.insert(table.end(), extra.begin(), extra.end());
    return table;
}

}  // namespace

Harness::Harness() : Harness(std::vector<command::Entry>{}) {}

// Setup runs after the delegated constructor is done, when the object counts as built; an
// exception from setup would still run the destructor and remove the directory.
Harness::Harness(std::vector<command::Entry> extra) : Harness(NoSetup{}, std::move(extra)) { run_setup(); }

// Builds everything but does not run setup, so a test can first make the fake host fail. `root`
// has to be declared before `host`, which is built from it.
Harness::Harness(NoSetup, std::vector<command::Entry> extra)
    : root(make_root()), host(root), table_(with_product(std::move(extra))) {
    app.host = &host;
}

// A failure is kept instead of thrown, so a test can check its text.
void Harness::run_setup() {
    auto done = setup(app);
    if (!done) setup_error = done.error();
}

Harness::~Harness() {
    // Jobs still running use the services: wait for every call before they go.
    std::vector<std::shared_ptr<Pending::State>> pending;
    {
        std::lock_guard lock(pending_mutex_);
        // Swapped out so that the waiting below does not hold the lock.
        pending.swap(pending_);
    }
    for (auto& state : pending) {
        std::unique_lock lock(state->mutex);
        // Each call gets up to 60 seconds, so a job that never replies cannot hang the test run.
        state->cv.wait_for(lock, std::chrono::seconds(60), [&] { return state->reply.has_value(); });
    }
    // setup leaves both services to the process; a test that ends frees them itself.
    delete app.db;
    delete app.voice;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

// Returns at once; the state is also kept in pending_, so the destructor waits even for calls
// whose Pending was dropped.
Harness::Pending Harness::start(std::string_view name, std::string_view args) {
    Pending pending;
    pending.state_ = std::make_shared<Pending::State>();
    {
        std::lock_guard lock(pending_mutex_);
        pending_.push_back(pending.state_);
    }
    auto state = pending.state_;
    // Holds the shared state rather than the Pending, so a late reply still has somewhere to go.
    // The first reply wins; later ones are ignored.
    Reply reply = [state](Result<std::string> outcome) {
        std::lock_guard lock(state->mutex);
        if (!state->reply) state->reply = std::move(outcome);
        state->cv.notify_all();
    };
    // No command of that name means nobody else will reply, so the refusal is given here and get()
    // does not run into its limit.
    if (!dispatch_in(table_, app, name, args, reply)) reply(fail(unknown_command(name)));
    return pending;
}

Result<std::string> Harness::dispatch(std::string_view name, std::string_view args) { return start(name, args).get(); }

// For commands that must succeed: a refusal marks the test as failed and yields a null JSON value,
// so the test can go on.
nlohmann::json Harness::call(std::string_view name, const nlohmann::json& args) {
    auto reply = dispatch(name, args.dump());
    EXPECT_TRUE(reply) << name << " " << args.dump() << ": " << error_of(reply);
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
}

// Should the command succeed, error_of returns "value: " and the reply, so a comparison with an
// error text fails and shows what came instead.
std::string Harness::refusal(std::string_view name, const nlohmann::json& args) {
    return error_of(dispatch(name, args.dump()));
}

void Harness::sql(const std::string& text, store::Params params) {
    // The guard lives to the end of the function and keeps jobs off the database while the
    // statement runs.
    auto db = app.db->lock();
    ASSERT_TRUE(db);
    auto done = store::execute(**db, text, params);
    ASSERT_TRUE(done) << text << ": " << done.error();
}

std::int64_t Harness::count(const std::string& text, store::Params params) {
    auto db = app.db->lock();
    EXPECT_TRUE(db);
    // EXPECT does not leave the function, so the failed lock needs its own return; -1 cannot be
    // mistaken for a real count.
    if (!db) return -1;
    auto value = store::one_row(**db, text, params, [](store::Row& row) { return row.integer(0); });
    EXPECT_TRUE(value) << text;
    return value.value_or(-1);
}

// Sends the text exactly as given, so arguments that are not valid JSON can be tried too.
std::string Harness::refusal_text(std::string_view name, std::string_view args) {
    return error_of(dispatch(name, args));
}

void Harness::page_load() {
    host.reload();
    // Comes after the channels are gone, so what voice still sends finds no page. It is null when
    // setup did not get as far as creating it.
    if (app.voice) app.voice->interrupt();
}

Result<std::string> Harness::Pending::get(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    // The predicate also covers a reply that came before this call and wake-ups without one.
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->reply.has_value(); }))
        return fail("harness: no reply in time");
    // Copied, not moved, so get() can be called again and ready() stays true.
    return *state_->reply;
}

bool Harness::Pending::ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->reply.has_value();
}

}  // namespace velto::testing
