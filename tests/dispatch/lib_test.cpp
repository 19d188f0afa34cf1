/*
 * Drives the database lock, application setup and the command dispatcher from outside, mostly
 * through a Harness that carries a root directory, a host and the app. The tests share one
 * pattern: arrange the harness, dispatch a command by name with JSON text, then compare the reply
 * or the exact refusal. Several of them depend on order, since a poisoned database stays refused
 * for the rest of that harness and a failure in setup decides which services exist afterwards.
 * Table-driven cases use a new harness for each row where earlier damage would carry over.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dispatch.hpp"
#include "harness/harness.hpp"
#include "lib.hpp"
#include "store/articles.hpp"
#include "store/store.hpp"
#include "voice/voice.hpp"

namespace velto::lib_test {
namespace {

using testing::Harness;

// Throws instead of asserting, because gtest's ASSERT macros need a function that returns void and
// this one returns the Database.
Database open_database(const std::filesystem::path& file) {
    auto store = store::Store::open(file);
    if (!store) throw std::runtime_error(store.error());
    return Database(std::move(*store));
}

struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

// The failure leaves as a return value, so the guard is dropped by a normal return with no
// exception in flight.
Result<void> hold_and_fail(Database& db) {
    auto guard = db.lock();
    if (!guard) return fail(guard.error());
    return fail("普通的失败。");
}

TEST(Database, PoisonsOnlyWhenUnwoundWhileHeld) {
    Harness h(Harness::NoSetup{});
    Database db = open_database(h.root / "db.sqlite3");

    // An ordinary failure under the lock leaves it usable.
    auto ordinary = hold_and_fail(db);
    EXPECT_TRUE(!ordinary && ordinary.error() == "普通的失败。");
    // The guard lives only in a temporary and is gone after this check; a guard kept here would
    // block the later locks.
    ASSERT_TRUE(db.lock());

    // A guard made while another exception unwinds (inside a destructor) and dropped normally
    // does not count as unwinding.
    struct LocksInDestructor {
        // One exception is already in flight both when this guard is made and when it is dropped.
        // A rule that only asked "is something unwinding now?" would poison the database here.
        Database& db;
        ~LocksInDestructor() { EXPECT_TRUE(db.lock().has_value()); }
    };
    try {
        LocksInDestructor probe{db};
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(db.poisoned());

    // A moved guard still sees the exception that leaves its holder.
    try {
        auto guard = db.lock();
        ASSERT_TRUE(guard);
        // Unwinding destroys `moved` first and then the emptied guard it came from, so the
        // poisoning has to follow the lock to its new holder.
        Database::Guard moved = std::move(*guard);
        sqlite3_exec(moved->handle(), "SELECT 1", nullptr, nullptr, nullptr);
        throw std::runtime_error("inner");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(db.poisoned());
    auto refused = db.lock();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), DATABASE_POISONED);
    // The refusal released the mutex: another thread is refused too instead of waiting forever.
    std::thread other([&] {
        auto again = db.lock();
        EXPECT_TRUE(!again && again.error() == DATABASE_POISONED);
    });
    other.join();
}

TEST(Setup, RegistersBothServicesInTheDataDirectory) {
    Harness h;
    ASSERT_FALSE(h.setup_error) << *h.setup_error;
    ASSERT_TRUE(h.app.voice && h.app.db);
    auto data = h.root / "data";
    for (const auto& dir : {data, data / "audio", data / "models"}) {
        struct stat st {};
        // lstat does not follow links, so a link standing in for one of these directories is
        // judged by its own mode and not by its target's.
        ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(data / "velto.sqlite3"));
    EXPECT_EQ(h.app.voice->audio, data / "audio");
    auto guard = h.app.db->lock();
    ASSERT_TRUE(guard);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2((*guard)->handle(), "PRAGMA user_version", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(st, 0), store::SCHEMA_VERSION);
    // Finalized while the connection is still open: SQLite will not fully close a connection that
    // has live statements.
    sqlite3_finalize(st);
}

// Each row breaks a later step than "nothing works": the first two fail at the data directory, so
// neither service exists, while the third fails at the database, after voice has been registered.
// The app must keep just what was set up before the failure.
TEST(Setup, StopsAtTheFirstFailure) {
    const struct {
        const char* what;
        std::function<void(Harness&)> arrange;
        std::string message;
        bool voice_registered;
    } cases[] = {
        {"path service fails", [](Harness& h) { h.host.fail_data_dir("找不到数据目录。"); }, "找不到数据目录。", false},
        {"data directory is a symbolic link",
         [](Harness& h) {
             std::filesystem::create_directory(h.root / "elsewhere");
             std::filesystem::create_directory_symlink(h.root / "elsewhere", h.root / "data");
         },
         "应用数据目录不能是符号链接。", false},
        {"database from a newer version",
         [](Harness& h) {
             std::filesystem::create_directory(h.root / "data");
             sqlite3* db = nullptr;
             sqlite3_open((h.root / "data" / "velto.sqlite3").c_str(), &db);
             // Writing user_version puts a real header on disk, so the file has a size that the
             // test can compare after setup refuses it.
             sqlite3_exec(db, "PRAGMA user_version=7", nullptr, nullptr, nullptr);
             sqlite3_close(db);
         },
         "数据来自更高版本的 Velto，请更新后再试。", true},
    };
    for (const auto& c : cases) {
        Harness h(Harness::NoSetup{});
        c.arrange(h);
        auto file = h.root / "data" / "velto.sqlite3";
        // False in the first two rows, where setup must not create a database. In the link row
        // this path runs through the link, so a file made in "elsewhere" would be noticed too.
        bool existed = std::filesystem::exists(file);
        auto before = existed ? std::filesystem::file_size(file) : 0;
        auto done = setup(h.app);
        ASSERT_FALSE(done) << c.what;
        EXPECT_EQ(done.error(), c.message) << c.what;
        EXPECT_EQ(h.app.voice != nullptr, c.voice_registered) << c.what;
        EXPECT_EQ(h.app.db, nullptr) << c.what;
        EXPECT_EQ(std::filesystem::exists(file), existed) << c.what;
        if (existed) {
            EXPECT_EQ(std::filesystem::file_size(file), before) << c.what;
        }
    }
}

// ---- the command layer over a poisoned database ----

Result<void> explode_under_lock(Database& db) {
    // The exception leaves the callback while with_store still holds the lock, which is what
    // poisons the database.
    return with_store(db, [](store::Store&) -> Result<void> { throw std::runtime_error("halfway through"); });
}

// The same accident inside a blocking job. Once the database is poisoned, the lock is refused
// first and the throw is not reached.
Result<void> explode_in_job(Database& db) {
    return run_blocking<void>([&db]() -> Result<void> {
        auto guard = db.lock();
        if (!guard) return fail(guard.error());
        throw std::runtime_error("halfway through");
    });
}

// Handed to the Harness as additional commands; the names must match the strings the next test
// dispatches.
const std::vector<command::Entry> POISONERS = {
    sync<explode_under_lock>("explode_under_lock"),
    async<explode_in_job>("explode_in_job"),
};

TEST(Dispatch, ThrowingUnderTheDatabaseLockPoisonsItButNotTheVoiceCommands) {
    for (const char* poisoner : {"explode_under_lock", "explode_in_job"}) {
        // A new harness for each poisoner, because the first one leaves its database unusable.
        Harness h(POISONERS);
        ASSERT_FALSE(h.setup_error);
        EXPECT_EQ(h.dispatch("list_articles").value(), "[]");
        EXPECT_EQ(testing::error_of(h.dispatch(poisoner)), JOB_INTERRUPTED) << poisoner;
        EXPECT_EQ(testing::error_of(h.dispatch("list_articles")), DATABASE_POISONED) << poisoner;
        EXPECT_EQ(testing::error_of(h.dispatch("create_article")), DATABASE_POISONED) << poisoner;
        // The same command now gives a different answer: its own exception reported
        // JOB_INTERRUPTED, but this time the refused lock returns before it can throw.
        EXPECT_EQ(testing::error_of(h.dispatch(poisoner)), DATABASE_POISONED) << poisoner;
        // Cleared by hand so that the true seen after page_load must come from page_load.
        h.app.voice->cancel = false;
        // Audio work still works without the database.
        h.page_load();
        EXPECT_TRUE(h.app.voice->cancel.load());
        EXPECT_TRUE(h.app.voice->enter());
        EXPECT_EQ(h.dispatch("cancel_audio", R"({"ignored":1})").value(), "null") << poisoner;
        EXPECT_TRUE(h.app.voice->cancel.load());
    }
}

TEST(Dispatch, CancelAudioOnlySetsTheFlag) {
    Harness h;
    ASSERT_FALSE(h.setup_error);
    // Held until the test ends, in the place of a running audio task. cancel_audio has to work
    // while the slot is taken.
    auto guard = h.app.voice->enter();
    ASSERT_TRUE(guard);
    EXPECT_FALSE(h.app.voice->cancel.load());
    EXPECT_EQ(h.dispatch("cancel_audio").value(), "null");
    EXPECT_TRUE(h.app.voice->cancel.load());
    // The audio-task guard is untouched: another taker is still refused.
    EXPECT_FALSE(h.app.voice->enter());
}

}  // namespace
}  // namespace velto::lib_test

namespace velto::lib_test {
namespace {

// Over the product table as it grows: names unique and exact, and a call without arguments
// is refused naming the entry's first key before anything runs.
TEST(Dispatch, EveryProductCommandIsFoundOnlyByItsExactName) {
    Harness h;
    ASSERT_FALSE(h.setup_error);
    std::set<std::string_view> names;
    for (const auto& entry : commands()) {
        EXPECT_TRUE(names.insert(entry.name).second) << "listed twice: " << entry.name;
        std::string name(entry.name);
        std::string upper = name;
        // toupper is undefined for negative values, which a plain char may hold, hence the
        // unsigned char step.
        upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
        // For "cancel_audio" the near misses are "Cancel_audio", "cancel_audi", " cancel_audio"
        // and "cancel_audio ".
        for (const std::string& near : {upper, name.substr(0, name.size() - 1), " " + name, name + " "})
            EXPECT_EQ(testing::error_of(h.dispatch(near)), unknown_command(near));
        // Entries without keys are left out, since "{}" is a complete call for them and would run
        // the command.
        if (entry.key_count > 0) {
            EXPECT_EQ(testing::error_of(h.dispatch(name, "{}")), command::missing_message(entry, entry.keys[0]));
        }
    }
    // Keeps the test from passing on an empty table.
    EXPECT_TRUE(names.contains("cancel_audio"));
}

// Every value one change away from `valid`: the whole value of another type, or an object's key
// dropped, or one member or element changed in the same way.
std::vector<nlohmann::json> one_change_from(const nlohmann::json& valid) {
    // A scalar yields just these 8 values. An object with two scalar members yields 8 + 2 * (1 +
    // 8) = 26, and a list holding one such object 8 + 26 = 34.
    const nlohmann::json others[] = {
        nullptr, true, 1.5, -1, "x", nlohmann::json::array(), nlohmann::json::object(), nlohmann::json::array({1})};
    std::vector<nlohmann::json> out(std::begin(others), std::end(others));
    // `place` finds the member inside a new copy of `valid`, so each result differs from it in one
    // spot. The recursion ends at scalars and empty containers.
    auto changed = [&](auto&& place, const nlohmann::json& inner) {
        for (const auto& value : one_change_from(inner)) {
            nlohmann::json copy = valid;
            place(copy) = value;
            out.push_back(std::move(copy));
        }
    };
    if (valid.is_object()) {
        for (const auto& [key, inner] : valid.items()) {
            nlohmann::json dropped = valid;
            dropped.erase(key);
            out.push_back(std::move(dropped));
            changed([&key](nlohmann::json& j) -> nlohmann::json& { return j[key]; }, inner);
        }
    } else if (valid.is_array()) {
        for (std::size_t i = 0; i < valid.size(); ++i)
            changed([i](nlohmann::json& j) -> nlohmann::json& { return j[i]; }, valid[i]);
    }
    return out;
}

// A record reader's reason may be a sentence of its own; joined into the refusal it still ends in
// one full stop. Every reason each record taken by a command can give is reached from a valid value.
TEST(Dispatch, RecordRefusalsEndInOneFullStop) {
    Harness h;
    ASSERT_FALSE(h.setup_error);
    const nlohmann::json evidence = nlohmann::json::array({{{"sampleId", "s"}, {"paragraph", 1}}});
    const struct {
        const char* command;
        const char* key;
        const char* args;  // @ stands for the record
        nlohmann::json valid;
    } records[] = {
        {"save_article",
         "fields",
         R"({"id":"x","revision":1,"fields":@})",
         {{"title", "t"}, {"source", ""}, {"markdown", ""}, {"feedback", ""}}},
        {"save_copy",
         "fields",
         R"({"fields":@})",
         {{"title", "t"}, {"source", ""}, {"markdown", ""}, {"feedback", ""}}},
        {"delete_article",
         "preview",
         R"({"preview":@})",
         {{"id", "x"},
          {"revision", 1},
          {"pendingRecording", nullptr},
          {"audioCount", 0},
          {"sourceCount", 0},
          {"versionCount", 0},
          {"lastAudioId", nullptr},
          {"lastSourceId", nullptr},
          {"lastVersionId", nullptr}}},
        {"prepare_draft", "examples", R"({"id":"x","revision":1,"examples":@,"omitted":[]})", evidence},
        {"generate_draft",
         "preview",
         R"({"preview":@})",
         {{"id", "x"},
          {"revision", 1},
          {"baseUrl", "https://127.0.0.1:9/v1"},
          {"model", "m"},
          {"materials", ""},
          {"examples", evidence},
          {"omitted", nlohmann::json::array({"a"})}}},
        {"save_preference",
         "preference",
         R"({"preference":@})",
         {{"id", "x"},
          {"active", true},
          {"revision", 0},
          {"evidence", evidence},
          {"scenario", ""},
          {"rule", ""},
          {"exception", ""}}},
        {"extract_style",
         "preview",
         R"({"preview":@})",
         {{"ids", nlohmann::json::array({"a"})},
          {"baseUrl", "https://127.0.0.1:9/v1"},
          {"model", "m"},
          {"materials", ""}}},
        {"recover_recording", "action", R"({"id":"x","folder":"f","action":@})", "keep"},
    };
    std::set<std::string> refusals;
    for (const auto& r : records) {
        const std::string args = r.args;
        const std::string prefix = "命令 " + std::string(r.command) + " 的参数 " + r.key + " 无效：";
        for (const auto& value : one_change_from(r.valid)) {
            std::string call = args;
            call.replace(call.find('@'), 1, value.dump());
            auto reply = h.dispatch(r.command, call);
            // Some changed values are still valid, and others fail later for another reason; only
            // refusals of this very parameter are judged.
            if (reply || !reply.error().starts_with(prefix)) continue;
            EXPECT_TRUE(reply.error().ends_with("。")) << reply.error();
            EXPECT_EQ(reply.error().find("。。"), std::string::npos) << reply.error();
            refusals.insert(reply.error());
        }
    }
    // A reason that is a sentence of its own, reached through a list of records.
    EXPECT_TRUE(refusals.contains("命令 prepare_draft 的参数 examples 无效：第 1 项：struct Evidence：数据格式无效。"));
    // The loop skips replies without the prefix, so this floor keeps a changed prefix from
    // emptying the test unnoticed.
    EXPECT_GE(refusals.size(), 40u);
}

}  // namespace
}  // namespace velto::lib_test

namespace velto::lib_test {
namespace {

TEST(Dispatch, SaveArticleRevisionMustBeAStrictInteger) {
    Harness h;
    ASSERT_FALSE(h.setup_error);
    auto created = nlohmann::json::parse(h.dispatch("create_article").value());
    std::string id = created["id"];
    // Pastes the revision in as raw text, so that a spelling such as 1e0 reaches the dispatcher
    // unchanged.
    auto save = [&](const std::string& revision) {
        return h.dispatch("save_article", R"({"id":")" + id + R"(","revision":)" + revision +
                                              R"(,"fields":{"title":"新","source":"","markdown":"","feedback":""}})");
    };
    // 1.0 and 1e0 equal one but are JSON floating-point numbers, and 9223372036854775808 is 2^63,
    // one more than a signed 64-bit integer can hold.
    for (const char* revision : {"1.0", "\"1\"", "1e0", "9223372036854775808", "null"})
        EXPECT_EQ(testing::error_of(save(revision)), "命令 save_article 的参数 revision 无效：应为 64 位有符号整数。")
            << revision;
    // -1 is a proper integer, so it passes the argument check and is turned down only by the
    // revision comparison. The article is then reopened to show that no attempt changed it.
    EXPECT_EQ(testing::error_of(save("-1")), store::articles::STALE);
    auto opened = nlohmann::json::parse(h.dispatch("open_article", R"({"id":")" + id + R"("})").value());
    EXPECT_EQ(opened["title"], "");
    EXPECT_EQ(opened["revision"], created["revision"]);
}

}  // namespace
}  // namespace velto::lib_test
