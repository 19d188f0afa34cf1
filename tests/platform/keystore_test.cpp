// The real Secret Service, as scripts/headless provides it (dbus-run-session + an unlocked
// gnome-keyring). Outside that environment there is nothing to test against.
#include "platform/keystore.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "support/https_server.hpp"

namespace velto::platform::keystore {
namespace {

// scripts/headless unlocks a fresh keyring on a private bus; never touch a real session's keyring.
bool keyring_available() { return std::getenv("VELTO_HEADLESS_INNER") && std::getenv("DBUS_SESSION_BUS_ADDRESS"); }

Entry unique_entry() {
    std::random_device rd;
    return {"Velto", "test-" + std::to_string(rd()) + "-" + std::to_string(rd())};
}

TEST(KeyStoreSecretService, ReadSetReplaceRemove) {
    if (!keyring_available()) GTEST_SKIP() << "needs scripts/headless";
    auto& keys = system();
    auto e = unique_entry();

    auto missing = keys.read(e);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, Error::missing) << missing.error().detail;

    ASSERT_TRUE(keys.set(e, "sk-first")) << keys.set(e, "sk-first").error().detail;
    ASSERT_TRUE(keys.set(e, "sk-second"));
    EXPECT_EQ(keys.read(e), "sk-second");
    auto other = e;
    other.account += "x";
    EXPECT_FALSE(keys.read(other));

    auto too_long = keys.set(e, std::string(MAX_SECRET + 1, 'k'));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, Error::too_long);
    EXPECT_TRUE(keys.set(e, std::string(MAX_SECRET, 'k')));

    EXPECT_TRUE(keys.remove(e));
    EXPECT_TRUE(keys.remove(e));  // nothing left: still removed
    EXPECT_EQ(keys.read(e).error().kind, Error::missing);
}

// Locking the keyring would disturb every other test of the session, so the locked case runs
// in a child process of this binary with a private bus, keyring and no display (a locked
// keyring with a display opens a prompt and blocks).
TEST(KeyStoreSecretService, LockedCollectionIsNotMissing) {
    if (!std::getenv("VELTO_KEYRING_CHILD")) {
        if (!keyring_available()) GTEST_SKIP() << "needs scripts/headless";
        test::TempDir dir;
        std::filesystem::create_directories(dir.path() / "data");
        std::filesystem::create_directory(dir.path() / "run");
        std::filesystem::permissions(dir.path() / "run", std::filesystem::perms::owner_all);
        std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string command = "env -u DISPLAY VELTO_KEYRING_CHILD=1 XDG_DATA_HOME='" + (dir.path() / "data").string() +
                              "' XDG_RUNTIME_DIR='" + (dir.path() / "run").string() +
                              "' dbus-run-session -- sh -c 'eval \"$(printf x | gnome-keyring-daemon --unlock "
                              "--components=secrets)\"; export GNOME_KEYRING_CONTROL; exec \"$0\" "
                              "--gtest_filter=KeyStoreSecretService.LockedCollectionIsNotMissing' '" +
                              exe + "' >'" + (dir.path() / "out").string() + "' 2>&1";
        int status = std::system(command.c_str());
        std::ifstream out(dir.path() / "out");
        std::string log((std::istreambuf_iterator<char>(out)), {});
        EXPECT_EQ(status, 0) << log;
        EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
        return;
    }

    auto& keys = system();
    auto e = unique_entry();
    ASSERT_TRUE(keys.set(e, "sk-locked"));

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    EXPECT_GE(secret_service_lock_sync(service, objects, nullptr, nullptr, &error), 1) << (error ? error->message : "");
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);

    auto read = keys.read(e);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Error::locked) << read.error().detail;
    auto removed = keys.remove(e);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().kind, Error::locked) << removed.error().detail;
    auto stored = keys.set(e, "sk-other");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind, Error::locked) << stored.error().detail;
}

}  // namespace
}  // namespace velto::platform::keystore
