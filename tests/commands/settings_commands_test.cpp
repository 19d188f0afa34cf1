/*
 * Runs the settings and Markdown export commands through the harness and compares their replies
 * and error messages word for word. The settings fixture connects the commands to a loopback HTTPS
 * server and a fake key store, so a test can check the stored row, the stored key and the request
 * that went out separately. The export fixture creates an article, queues dialog answers before a
 * run, then inspects the recorded dialogs and the files in a temporary directory. A table at the
 * end checks the suggested file names by calling the function directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "commands/settings.hpp"
#include "harness/harness.hpp"
#include "llm.hpp"
#include "store/store.hpp"
#include "support/fake_keystore.hpp"
#include "support/https_server.hpp"
#include "support/llm_transport.hpp"
#include "support/temp_dir.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::error_of;

constexpr std::string_view KEYSTORE = "无法访问系统凭据库，请检查凭据服务是否可用并已解锁。";

// The reply body a chat service would send. The double braces after "choices" make it an array
// holding one object.
std::string ok_reply() {
    return json{{"choices", {{{"finish_reason", "stop"}, {"message", {{"content", "OK"}, {"role", "assistant"}}}}}}}
        .dump();
}

class SettingsCommands : public ::testing::Test {
protected:
    // A fatal assertion here keeps the test body from running. The app gets a pointer to the
    // fixture's own transport, and both paths the tests save under are given a reply.
    void SetUp() override {
        ASSERT_FALSE(h.setup_error) << *h.setup_error;
        transport = test::loopback_transport(server, keys, 2s, 3s);
        h.app.transport = &transport;
        server.reply("svc", {{"body", ok_reply()}});
        server.reply("other", {{"body", ok_reply()}});
    }

    // Returns the raw result, so a caller can expect either the JSON text "null" for success or an
    // error message.
    Result<std::string> save(const std::string& path, const std::string& model, const std::string& key) {
        return h.dispatch("save_settings",
                          json{{"baseUrl", server.base() + path}, {"model", model}, {"apiKey", key}}.dump());
    }
    // Reads the newest logged request only. With no request or no such header it returns an empty
    // string, so the caller's comparison fails instead of the lookup crashing.
    std::string bearer_of_last_request() {
        auto log = server.requests();
        if (log.empty()) return "";
        for (const auto& header : log.back()["headers"])
            if (header[0] == "Authorization") return header[1];
        return "";
    }

    // The order matters: members are destroyed in reverse, so the harness goes first, while the
    // transport, key store and server that its app points to still exist.
    test::HttpsServer server;
    test::FakeKeyStore keys;
    llm::Transport transport;
    testing::Harness h;
};

TEST_F(SettingsCommands, TheKeyLivesOnlyInTheKeyStore) {
    EXPECT_EQ(h.dispatch("read_settings"), "null");
    EXPECT_EQ(error_of(h.dispatch("test_connection")), "请先保存模型配置。");
    // A first save needs a key, as there is no stored one to keep. The refused save and the
    // refused connection test must both leave the request log empty.
    EXPECT_EQ(error_of(save("/svc", "m", "")), "首次配置或更换服务地址时，请输入 API Key。");
    EXPECT_TRUE(server.requests().empty());

    // The address is stored without "/chat/completions/" and the key without its surrounding
    // spaces, as the next checks show: the row ends in "/svc" and the item is "sk-first-key".
    ASSERT_EQ(save("/svc/chat/completions/", "m", "  sk-first-key  "), "null");
    // Compared as text, so the field order counts too. The page learns only that a key exists,
    // through hasKey.
    EXPECT_EQ(h.dispatch("read_settings"), R"({"baseUrl":")" + server.base() + R"(/svc","model":"m","hasKey":true})");
    ASSERT_EQ(keys.items.size(), 1u);
    EXPECT_EQ(keys.items.begin()->second, "sk-first-key");
    ASSERT_EQ(h.dispatch("test_connection"), "null");
    EXPECT_EQ(bearer_of_last_request(), "Bearer sk-first-key");

    // Same address, empty key: the stored key stays, only the row changes, no key-store call.
    keys.calls.clear();
    // An empty key is accepted here because "/svc" is the address already saved; the same input
    // was refused above when nothing was configured.
    ASSERT_EQ(save("/svc", "m2", ""), "null");
    EXPECT_TRUE(keys.calls.empty());
    EXPECT_EQ(json::parse(*h.dispatch("read_settings"))["model"], "m2");

    // Nothing of the key reaches the database or any other file of the program.
    std::size_t scanned = 0;
    // Searches the raw bytes of each regular file under the harness root, so the key would be
    // found in a database or a log alike.
    for (const auto& entry : fs::recursive_directory_iterator(h.root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        EXPECT_EQ(bytes.find("sk-first-key"), std::string::npos) << entry.path();
        ++scanned;
    }
    // Without this check the loop would also pass on an empty directory, having proved nothing.
    EXPECT_GT(scanned, 0u);
}

TEST_F(SettingsCommands, AFailedSaveLeavesThePreviousKeyUsable) {
    ASSERT_EQ(save("/svc", "m", "sk-old"), "null");
    const auto settings = *h.dispatch("read_settings");

    // First failure: the key store refuses the new key. It is not reset afterwards, yet the next
    // save expects the database message, so the test counts on the fake failing a single call.
    keys.fail_set = platform::keystore::Error::other;
    EXPECT_EQ(error_of(save("/other", "m", "sk-new")), KEYSTORE);

    // The row write fails after the new key was stored: the new item is cleaned up again.
    h.sql("CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT,'no'); END");
    // Both triggers are set so that the row write fails whether the command inserts or updates.
    // RAISE(ABORT) in a trigger makes SQLite report the extended code 1811, which the message
    // below carries.
    h.sql("CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON settings BEGIN SELECT RAISE(ABORT,'no'); END");
    EXPECT_EQ(error_of(save("/other", "m", "sk-new")), "无法读写本地数据库，请检查磁盘空间和权限。(1811)");
    // The triggers have to go before the last part of the test, where a save must succeed.
    h.sql("DROP TRIGGER refuse_insert");
    h.sql("DROP TRIGGER refuse_update");

    // After both failures the settings text is identical and the key store holds just the old
    // item. The request then proves that the row still leads to that key.
    EXPECT_EQ(h.dispatch("read_settings"), settings);
    ASSERT_EQ(keys.items.size(), 1u);
    EXPECT_EQ(keys.items.begin()->second, "sk-old");
    ASSERT_EQ(h.dispatch("test_connection"), "null");
    EXPECT_EQ(bearer_of_last_request(), "Bearer sk-old");

    // A new key for a new address replaces the old item.
    ASSERT_EQ(save("/other", "m", "sk-new"), "null");
    ASSERT_EQ(keys.items.size(), 1u);
    EXPECT_EQ(keys.items.begin()->second, "sk-new");
    ASSERT_EQ(h.dispatch("test_connection"), "null");
    EXPECT_EQ(bearer_of_last_request(), "Bearer sk-new");
}

TEST_F(SettingsCommands, ConnectionTestWithABlankCredential) {
    // Writes the row directly, since a first save refuses an empty key. The row exists, so the
    // answer differs from the "save settings first" message, and the blank credential is caught
    // before any request.
    h.sql("INSERT INTO settings(id,base_url,model,credential) VALUES(1,'" + server.base() + "/svc','m','  ')");
    EXPECT_EQ(error_of(h.dispatch("test_connection")), "请先配置 API Key。");
    EXPECT_TRUE(server.requests().empty());
}

// The dialogs are answered by the harness's host: a test queues answers for a run, and a run
// without a queued answer counts as cancelled or refused.
class ExportMarkdown : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.setup_error) << *h.setup_error;
        article = write("标题", "# 正文\n");
    }
    // Each call creates a new article and fills it. The returned JSON carries the revision after
    // the save, which an export must name; on failure the result is a null value and the test is
    // marked failed.
    json write(const std::string& title, const std::string& markdown) {
        json a = json::parse(*h.dispatch("create_article"));
        auto saved =
            h.dispatch("save_article",
                       json{{"id", a["id"]},
                            {"revision", a["revision"]},
                            {"fields", {{"title", title}, {"source", ""}, {"markdown", markdown}, {"feedback", ""}}}}
                           .dump());
        EXPECT_TRUE(saved) << error_of(saved);
        return saved ? json::parse(*saved) : json();
    }
    Result<std::string> run(const json& a) {
        return h.dispatch("export_markdown", json{{"id", a["id"]}, {"revision", a["revision"]}}.dump());
    }
    std::vector<std::string> kinds() {
        std::vector<std::string> out;
        for (const auto& call : h.host.dialog_calls()) out.push_back(call.kind);
        return out;
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    // Uses lstat, so for a link it reports the link itself and not its target. The mask drops the
    // file type bits and leaves the permission bits to compare with values such as 0600.
    static unsigned mode(const fs::path& p) {
        struct stat info {};
        ::lstat(p.c_str(), &info);
        return info.st_mode & 07777;
    }
    // Looks for names starting with ".tmp" directly in the output directory, without descending
    // into folders.
    bool temporaries_left() {
        for (const auto& entry : fs::directory_iterator(out.path()))
            if (entry.path().filename().string().starts_with(".tmp")) return true;
        return false;
    }

    testing::Harness h;
    test::TempDir out;
    json article;
};

TEST_F(ExportMarkdown, RefusedBeforeAnyDialog) {
    json stale = article;
    // One below the current revision, as a page would send after the text changed elsewhere.
    stale["revision"] = article["revision"].get<std::int64_t>() - 1;
    EXPECT_EQ(error_of(run(stale)), "正文已更改，请重新导出。");
    // The body holds a space, an ideographic space (U+3000) and a newline, so blankness is not
    // judged by ASCII whitespace alone.
    EXPECT_EQ(error_of(run(write("t", " \u3000\n"))), "文章正文为空。");
    EXPECT_EQ(error_of(h.dispatch("export_markdown", R"({"id":"nope","revision":0})")), "找不到对应的本地记录。");
    EXPECT_TRUE(h.host.dialog_calls().empty());
}

TEST_F(ExportMarkdown, CancelNewFileAndNonLocalAnswers) {
    EXPECT_EQ(run(article), "false");  // the empty script cancels
    auto calls = h.host.dialog_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].title_or_message, "导出文章");
    EXPECT_EQ(calls[0].suggested, "标题.md");
    EXPECT_EQ(calls[0].filter.name, "Markdown");
    EXPECT_EQ(calls[0].filter.extensions, std::vector<std::string>{"md"});
    EXPECT_TRUE(fs::is_empty(out.path()));

    h.host.answer_save(out / "new.md");
    EXPECT_EQ(run(article), "true");
    EXPECT_EQ(read(out / "new.md"), "# 正文\n");
    EXPECT_EQ(mode(out / "new.md"), 0600u);

    // The dialog leaves a typed name without extension as it is; the file is Markdown all the same.
    h.host.answer_save(out / "notes");
    EXPECT_EQ(run(article), "true");
    EXPECT_EQ(read(out / "notes.md"), "# 正文\n");
    EXPECT_FALSE(fs::exists(out / "notes"));

    // An empty path stands for an answer that is not a local file. It gives an error, unlike a
    // cancelled dialog, which gives "false".
    h.host.answer_save(fs::path());
    EXPECT_EQ(error_of(run(article)), "请选择本地文件。");
    EXPECT_EQ(kinds(), (std::vector<std::string>{"save", "save", "save", "save"}));  // nothing to confirm so far
    EXPECT_FALSE(temporaries_left());
}

TEST_F(ExportMarkdown, OverwriteOnlyWhenConfirmed) {
    put(out / "old.md", "old text");
    // Starts from 0644 so that the mode shows what happened: it stays 0644 after a refusal and is
    // 0600 after the overwrite, so the old permissions are not carried over.
    fs::permissions(out / "old.md", fs::perms(0644));

    h.host.answer_save(out / "old.md");
    h.host.answer_confirm(false);
    EXPECT_EQ(run(article), "false");
    EXPECT_EQ(read(out / "old.md"), "old text");
    EXPECT_EQ(mode(out / "old.md"), 0644u);

    h.host.answer_save(out / "old");  // becomes old.md, which exists: asked again
    h.host.answer_confirm(true);
    EXPECT_EQ(run(article), "true");
    EXPECT_EQ(read(out / "old.md"), "# 正文\n");
    EXPECT_EQ(mode(out / "old.md"), 0600u);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"save", "confirm", "save", "confirm"}));
    EXPECT_EQ(h.host.dialog_calls()[1].title_or_message, "已有同名文件，是否用当前正文覆盖？");
    EXPECT_FALSE(temporaries_left());
}

TEST_F(ExportMarkdown, ADanglingLinkIsAskedAbout) {
    // The target does not exist, so an existence check that follows links would report a free
    // name. The test requires the link itself to count as an existing file.
    fs::create_symlink(out / "missing-target.md", out / "link.md");
    h.host.answer_save(out / "link.md");
    EXPECT_EQ(run(article), "false");  // asked, and the empty script refuses
    EXPECT_EQ(kinds(), (std::vector<std::string>{"save", "confirm"}));
    EXPECT_TRUE(fs::is_symlink(out / "link.md"));

    h.host.answer_save(out / "link.md");
    h.host.answer_confirm(true);
    EXPECT_EQ(run(article), "true");
    // The link itself is replaced; nothing is written where it pointed.
    EXPECT_FALSE(fs::is_symlink(out / "link.md"));
    EXPECT_EQ(read(out / "link.md"), "# 正文\n");
    EXPECT_FALSE(fs::exists(out / "missing-target.md"));
}

TEST_F(ExportMarkdown, FailuresKeepWhatIsThere) {
    put(out / "file", "x");
    h.host.answer_save(out / "file" / "below.md");  // a path through a regular file
    EXPECT_EQ(error_of(run(article)), "无法检查目标文件。");

    // Here the target check passes, as nothing is there, and the failure comes from writing into a
    // missing folder. Hence the different message from the case above.
    h.host.answer_save(out / "no-such-folder" / "a.md");
    EXPECT_EQ(error_of(run(article)), "导出失败，请检查目标位置和磁盘空间。");
    EXPECT_EQ(read(out / "file"), "x");
    EXPECT_FALSE(temporaries_left());
}

TEST(ExportSuggestedName, SuggestedFromTheTitle) {
    // Forbidden characters are dropped, not replaced (" a/b:c " gives "abc"), and outer whitespace
    // is trimmed, including U+3000 and U+0085. If nothing remains the name is "Velto", and 70
    // letters are cut to 60 before ".md" is added.
    struct Case {
        std::string title, name;
    } cases[] = {
        {"标题", "标题.md"},
        {" a ", "a.md"},
        {"   ", "Velto.md"},
        {"/\\:*?\"<>|", "Velto.md"},
        {" a/b:c ", "abc.md"},
        {"\u3000x\t\u0085", "x.md"},
        {std::string(70, 'z'), std::string(60, 'z') + ".md"},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_commands::suggested_name(c.title), c.name) << c.title;
}

}  // namespace
}  // namespace velto
