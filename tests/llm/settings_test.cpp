/*
 * Checks how saving the LLM settings splits the data: the database row keeps the address, the
 * model and a credential id, while the key goes to the key store under an account made of that id
 * and the address digest. Tests call save(), which hands the current row and the raw input to
 * configure(), then compare the row, the fake key store's items and its call log. Failures
 * injected into the fake, or forced in SQLite, show which state survives.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "llm.hpp"
#include "support/fake_keystore.hpp"
#include "support/https_server.hpp"

namespace velto::llm {
namespace {

using Kind = platform::keystore::Error::Kind;

constexpr std::string_view NEED_KEY = "首次配置或更换服务地址时，请输入 API Key。";
constexpr std::string_view BAD_KEY = "API Key 不能包含空格、控制符或非 ASCII 字符。";
constexpr std::string_view BAD_MODEL = "请填写有效的模型名。";
// SHA-256 of "https://h.com/v1".
constexpr std::string_view H_DIGEST = "a083a47b9be4ba1214d6bfd9a7b55592494c8d4ec8b8b6aa7bf772bf30012611";

class LlmSettings : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = store::Store::open(dir.path() / "velto.sqlite3");
        ASSERT_TRUE(opened) << opened.error();
        db.emplace(std::move(*opened));
    }
    std::optional<store::Config> row() {
        // The ASSERT macros can't be used in a function that returns a value, so a failed read is
        // recorded by EXPECT and then passed on as no row.
        auto r = db->config();
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }
    Result<void> save(std::string_view url, std::string_view model, std::string_view key) {
        // Reads the row afresh on each call, so configure() sees what the previous save left; an
        // empty key is judged against that row.
        return configure(row(), url, model, key, *db, keys);
    }
    void put_row(const store::Config& c) {
        ASSERT_TRUE(store::execute(*db, "INSERT OR REPLACE INTO settings(id,base_url,model,credential) VALUES(1,?,?,?)",
                                   {c.base_url, c.model, c.credential}));
    }
    // Every byte the database left on disk.
    std::string files() {
        std::string all;
        // Walks the whole folder, so journal or write-ahead files beside the database are searched
        // for the key too.
        for (auto& f : std::filesystem::directory_iterator(dir.path())) {
            std::ifstream in(f.path(), std::ios::binary);
            all.append(std::istreambuf_iterator<char>(in), {});
        }
        return all;
    }

    test::TempDir dir;
    std::optional<store::Store> db;
    test::FakeKeyStore keys;
};

TEST_F(LlmSettings, FirstSaveStoresTheKeyUnderANewCredential) {
    EXPECT_EQ(save("https://h.com/v1", "m", ""), fail(std::string(NEED_KEY)));
    EXPECT_FALSE(row());
    EXPECT_TRUE(keys.calls.empty());

    // Each input has something to strip or fold: outer blanks (U+3000 included), the upper-case
    // host, the endpoint path and its final slash.
    ASSERT_TRUE(save(" https://H.com/v1/chat/completions/ ", "\u3000gpt-x ", "  sk-secret-1\t"));
    auto r = row();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->base_url, "https://h.com/v1");
    EXPECT_EQ(r->model, "gpt-x");
    ASSERT_EQ(r->credential.size(), 36u);
    // Eight digits, a hyphen, four digits and a hyphen come first, which puts the version digit at
    // index 14.
    EXPECT_EQ(r->credential[14], '4');  // a version 4 UUID

    auto account = r->credential + "-" + std::string(H_DIGEST);
    // 36 for the id, 1 for the hyphen and 64 hex digits of the digest.
    EXPECT_EQ(account.size(), 101u);
    EXPECT_EQ(*entry(*r), (platform::keystore::Entry{"Velto", account}));
    EXPECT_EQ(keys.items.at({"Velto", account}), "sk-secret-1");
    EXPECT_EQ(keys.calls, std::vector<std::string>{"set " + account});
    EXPECT_EQ(files().find("sk-secret-1"), std::string::npos);

    auto view = settings(*db);
    ASSERT_TRUE(view && *view);
    EXPECT_EQ(to_json(**view).dump(), R"({"baseUrl":"https://h.com/v1","model":"gpt-x","hasKey":true})");
}

TEST_F(LlmSettings, EmptyKeyKeepsTheStoredOneOnlyForTheSameAddress) {
    ASSERT_TRUE(save("https://h.com/v1", "m", "sk-1"));
    auto first = *row();
    keys.calls.clear();

    // Reduces to the address already stored, so the credential stays and the key store isn't
    // called, while the model still changes.
    ASSERT_TRUE(save("https://h.com/v1/chat/completions/", " m2 ", ""));
    auto kept = *row();
    EXPECT_EQ(kept.model, "m2");
    EXPECT_EQ(kept.credential, first.credential);
    EXPECT_TRUE(keys.calls.empty());
    EXPECT_EQ(keys.items.size(), 1u);

    EXPECT_EQ(save("https://other.com/v1", "m2", ""), fail(std::string(NEED_KEY)));
    EXPECT_EQ(row()->base_url, "https://h.com/v1");

    // A credential of blanks counts as none: an empty key is refused even though the address
    // matches.
    put_row({"https://h.com/v1", "m", "  "});
    EXPECT_EQ(save("https://h.com/v1", "m", ""), fail(std::string(NEED_KEY)));
    EXPECT_FALSE((*settings(*db))->has_key);
    EXPECT_TRUE(keys.calls.empty());
}

TEST_F(LlmSettings, InputIsCheckedInOrder) {
    // The first case is wrong in all three fields, the second in model and key; their messages
    // show that the address is judged before the model, and the model before the key.
    const struct {
        const char *url, *model, *key;
        std::string_view message;
    } cases[] = {
        {"http://h.com", "\x01", "sk a", ADDRESS_MESSAGE}, {"https://h.com", "  ", "sk a", BAD_MODEL},
        {"https://h.com", "m\u0085x", "sk", BAD_MODEL},    {"https://h.com", "m\x7f", "sk", BAD_MODEL},
        {"https://h.com", "m", "sk a", BAD_KEY},           {"https://h.com", "m", "sk\t\u00e9", BAD_KEY},
        {"https://h.com", "m", "sk-\u00e9", BAD_KEY},
    };
    for (const auto& c : cases) EXPECT_EQ(save(c.url, c.model, c.key), fail(std::string(c.message))) << c.key;
    EXPECT_FALSE(row());
    EXPECT_TRUE(keys.calls.empty());
}

TEST_F(LlmSettings, NewKeyReplacesTheOldItemLast) {
    ASSERT_TRUE(save("https://h.com/v1", "m", "sk-1"));
    auto first = *row();
    auto old_account = entry(first)->account;
    keys.calls.clear();

    ASSERT_TRUE(save("https://h.com/v1", "m", "sk-2"));
    auto second = *row();
    EXPECT_NE(second.credential, first.credential);
    auto new_account = entry(second)->account;
    // The new item is written before the old one is removed, so a failed write leaves the old key
    // usable.
    EXPECT_EQ(keys.calls, (std::vector<std::string>{"set " + new_account, "remove " + old_account}));
    EXPECT_EQ(keys.items.size(), 1u);
    EXPECT_EQ(keys.items.at({"Velto", new_account}), "sk-2");

    keys.items.clear();  // the previous item vanished meanwhile: its removal still counts as done
    EXPECT_TRUE(save("https://h.com/v2", "m", "sk-3"));
}

TEST_F(LlmSettings, KeyStoreFailures) {
    ASSERT_TRUE(save("https://h.com/v1", "m", "sk-1"));
    auto before = *row();

    keys.fail_set = Kind::too_long;
    EXPECT_EQ(save("https://h.com/v1", "m", "sk-2"), fail("API Key 超出系统凭据库的长度限制。"));
    EXPECT_EQ(save("https://h.com/v1", "m", std::string(platform::keystore::MAX_SECRET + 1, 'k')),
              fail("API Key 超出系统凭据库的长度限制。"));
    keys.fail_set = Kind::locked;
    EXPECT_EQ(save("https://h.com/v1", "m", "sk-2"), fail(std::string(KEYSTORE_MESSAGE)));
    EXPECT_EQ(row()->credential, before.credential);

    keys.fail_remove = Kind::other;
    // This error doesn't mean that nothing changed: the new row and key are in force, and only the
    // removal of the old item failed.
    EXPECT_EQ(save("https://h.com/v1", "m3", "sk-2"), fail("新配置已保存，但未能清理系统凭据库中的旧密钥。"));
    auto after = *row();
    EXPECT_EQ(after.model, "m3");
    EXPECT_NE(after.credential, before.credential);
    EXPECT_EQ(keys.items.at({"Velto", entry(after)->account}), "sk-2");
}

TEST_F(LlmSettings, FailedRowWriteTakesTheNewItemBack) {
    ASSERT_TRUE(save("https://h.com/v1", "m", "sk-1"));
    auto before = *row();
    // Lets the key store write succeed and then aborts the row write, so that configure() has to
    // remove the new item again.
    ASSERT_TRUE(store::execute(
        *db, "CREATE TEMP TRIGGER refuse BEFORE INSERT ON settings BEGIN SELECT RAISE(ABORT,'no'); END"));

    auto r = save("https://h.com/v1", "m", "sk-2");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("无法读写本地数据库")) << r.error();
    EXPECT_EQ(keys.items.size(), 1u);  // only the previous item is left
    EXPECT_EQ(keys.items.at({"Velto", entry(before)->account}), "sk-1");

    // Now the row write and the removal of the new item both fail, which has its own message; the
    // old row stays in force.
    keys.fail_remove = Kind::other;
    EXPECT_EQ(save("https://h.com/v1", "m", "sk-2"), fail("设置保存失败，未能清理新写入的系统凭据。"));
    EXPECT_EQ(row()->credential, before.credential);
}

TEST_F(LlmSettings, ViewOfTheStoredRow) {
    auto none = settings(*db);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    put_row({"https://h.com/v1?x", "m", "c"});  // no longer passes the rules
    EXPECT_EQ(settings(*db), fail(std::string(ADDRESS_MESSAGE)));
    EXPECT_TRUE(keys.calls.empty());
}

}  // namespace
}  // namespace velto::llm
