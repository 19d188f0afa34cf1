/*
 * Checks what can be done with a model directory without downloading: reading its state, locking
 * it and removing a version. Two catalogs are in play: the built-in one supplies the real version
 * name and sizes, and one made by catalog_for() describes the tiny files that install_by_hand()
 * puts in place, so that verification can succeed. Tests damage or replace single entries on disk
 * and tell apart three outcomes: installed, not installed, and an error.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

#include "models.hpp"
#include "support/https_server.hpp"
#include "support/models_package.hpp"

using namespace velto;
using namespace velto::test::models;
namespace fs = std::filesystem;
namespace m = velto::models;

TEST(ModelsCatalog, StatusComesFromTheCatalog) {
    velto::test::TempDir dir;
    // The directory doesn't exist yet; that is a success with no version, not an error.
    auto none = m::installed(dir.path() / "models");
    ASSERT_TRUE(none);
    // requiredBytes is not the sum of the other two: 137546317 + 175621660 = 313167977, which is
    // 643854 more than the figure expected here.
    EXPECT_EQ(m::CATALOG.status(*none).serialize().dump(),
              R"({"version":"x-asr-zh-en-int8-2026-06-03","activeVersion":null,"installed":false,)"
              R"("downloadBytes":137546317,"installedBytes":175621660,"requiredBytes":312524123})");
    // A version other than the catalog's is still shown as active, yet doesn't count as installed.
    auto other = m::CATALOG.status(std::string("older"));
    EXPECT_FALSE(other.installed);
    EXPECT_EQ(other.serialize()["activeVersion"], "older");
    EXPECT_EQ(m::CATALOG.stem(), "sherpa-onnx-x-asr-zipformer-transducer-zh-en-int8-2026-06-03");
    EXPECT_EQ(m::LICENCE_TEXTS[0].text.size(), 11357u);
    EXPECT_EQ(m::LICENCE_TEXTS[1].text.size(), 1075u);
    auto clip = m::test_clip();
    ASSERT_EQ(clip.size(), 72142u);
    EXPECT_EQ(std::string(clip.begin(), clip.begin() + 4), "RIFF");
    // Each byte gives two lower-case digits, high half first, with zeros kept: 0xAB becomes "ab"
    // and 0x00 becomes "00".
    EXPECT_EQ(hex(std::span<const std::uint8_t>(std::vector<std::uint8_t>{0x00, 0xAB, 0x10})), "00ab10");
}

// Every byte counts: any damage to the version folder makes the model not installed.
TEST(ModelsCatalog, Verification) {
    const auto contents = Contents::tiny();
    // The archive is left empty because the checks below look at the unpacked files alone.
    const auto catalog = catalog_for(contents, "");
    const std::string version = m::CATALOG.version;
    const struct {
        const char* name;
        std::function<void(const fs::path& dir)> damage;
        bool installed;
    } cases[] = {
        {"intact", [](const fs::path&) {}, true},
        {"tokens one byte short",
         [](const fs::path& d) { fs::resize_file(d / "tokens.txt", fs::file_size(d / "tokens.txt") - 1); }, false},
        {"tokens one byte longer", [](const fs::path& d) { std::ofstream(d / "tokens.txt", std::ios::app) << "x"; },
         false},
        {"tokens one byte changed",
         [](const fs::path& d) {
             auto t = read_text(d / "tokens.txt");
             // Flips one bit and keeps the length, so a size check alone would not notice; the
             // content has to be compared.
             t[3] ^= 1;
             write_text(d / "tokens.txt", t);
         },
         false},
        {"both licences missing",
         [](const fs::path& d) { fs::remove(d / "X-ASR-LICENSE"), fs::remove(d / "Silero-LICENSE"); }, false},
        {"licence altered",
         [](const fs::path& d) {
             auto t = read_text(d / "Silero-LICENSE");
             t[0] = 'm';
             write_text(d / "Silero-LICENSE", t);
         },
         false},
        {"voice-activity file missing", [](const fs::path& d) { fs::remove(d / "silero_vad.onnx"); }, false},
        {"model file a link to an identical file",
         [](const fs::path& d) {
             // The copy sits beside the version folder and holds the same bytes, so the refusal
             // can only come from the entry being a link.
             fs::copy_file(d / "decoder-epoch-99-avg-1.onnx", d / "../decoder-copy");
             fs::remove(d / "decoder-epoch-99-avg-1.onnx");
             fs::create_symlink(d / "../decoder-copy", d / "decoder-epoch-99-avg-1.onnx");
         },
         false},
        {"model file a folder",
         [](const fs::path& d) {
             fs::remove(d / "joiner-epoch-99-avg-1.int8.onnx"),
                 fs::create_directory(d / "joiner-epoch-99-avg-1.int8.onnx");
         },
         false},
    };
    for (const auto& c : cases) {
        velto::test::TempDir dir;
        const auto models = dir.path() / "models";
        install_by_hand(models, contents);
        c.damage(models / version);
        // installed() reports damage as a success without a value, whereas active() turns the same
        // state into the NOT_INSTALLED error.
        auto r = m::installed(models, catalog);
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->has_value(), c.installed) << c.name;
        auto a = m::active(models, catalog);
        if (c.installed) {
            ASSERT_TRUE(a);
            EXPECT_EQ(a->second, models / version);
        } else {
            EXPECT_EQ(a.error(), m::NOT_INSTALLED) << c.name;
        }
    }
    // The built-in catalog's digests are unknown here: nothing verifies against it.
    velto::test::TempDir dir;
    install_by_hand(dir.path(), contents);
    EXPECT_EQ(m::installed(dir.path()).value(), std::nullopt);
}

// Links and files where folders belong, and an unusable lock file, are failures rather than "not installed".
TEST(ModelsCatalog, BrokenDirectoryEntries) {
    velto::test::TempDir dir;
    const auto real = dir.path() / "real";
    fs::create_directory(real);
    const auto linked = dir.path() / "linked";
    // The link leads to a real, empty directory that would be accepted by its own path, so the
    // link itself is what all four calls refuse.
    fs::create_directory_symlink(real, linked);
    EXPECT_EQ(m::installed(linked).error(), m::IO_FAILED);
    EXPECT_EQ(m::lock(linked).error(), m::IO_FAILED);
    EXPECT_EQ(m::remove(linked, m::CATALOG.version).error(), m::IO_FAILED);
    m::Setup setup;
    velto::test::speech::RecordingChannel channel;
    std::atomic<bool> cancel{false};
    EXPECT_EQ(m::install(linked, m::CATALOG.version, channel, cancel, setup).error(), m::IO_FAILED);

    fs::create_directories(real / m::CATALOG.version);
    fs::remove(real / m::CATALOG.version);
    write_text(real / m::CATALOG.version, "x");  // a file in the version folder's place
    EXPECT_EQ(m::installed(real).error(), m::IO_FAILED);

    const auto full = dir.path() / "full";
    fs::create_directory(full);
    // A lock file must be empty to be usable: one byte in it is enough for a refusal, as is a
    // folder of that name below.
    write_text(full / ".lock", "x");
    EXPECT_EQ(m::lock(full).error(), m::IO_FAILED);
    EXPECT_EQ(m::remove(full, m::CATALOG.version).error(), m::IO_FAILED);
    const auto folder = dir.path() / "folder";
    fs::create_directories(folder / ".lock");
    EXPECT_EQ(m::lock(folder).error(), m::IO_FAILED);
}

TEST(ModelsCatalog, Lock) {
    velto::test::TempDir dir;
    const auto models = dir.path() / "a/b/models";
    {
        // The missing parents a/b are created along the way, and the lock is held until this block
        // ends.
        auto first = m::lock(models);
        ASSERT_TRUE(first) << first.error();
        struct stat st {};
        ASSERT_EQ(::stat(models.c_str(), &st), 0);
        // The mask drops the file type bits; what remains must give access to the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(m::lock(models).error(), m::BUSY);  // one process, two takers
    }
    // A leftover staging folder is deleted by the next taker; the lock file stays.
    fs::create_directories(models / ".installing/deep");
    write_text(models / ".installing/deep/file", "x");
    // The lock is a temporary, so it is taken and released within this line; taking it is what
    // clears the staging folder.
    ASSERT_TRUE(m::lock(models));
    EXPECT_FALSE(fs::exists(models / ".installing"));
    EXPECT_TRUE(fs::is_regular_file(models / ".lock"));
}

TEST(ModelsCatalog, Removal) {
    const auto contents = Contents::tiny();
    const auto catalog = catalog_for(contents, "");
    velto::test::TempDir dir;
    const auto models = dir.path() / "models";
    fs::create_directory(models);

    std::string wrong = m::CATALOG.version;
    // Turns the final 3 of the version into 4: same length and shape, but not the catalog's
    // version.
    wrong.back() = '4';
    EXPECT_EQ(m::remove(models, wrong, catalog).error(), m::UNKNOWN_VERSION);
    EXPECT_FALSE(fs::exists(models / ".lock"));  // refused before locking

    // Removing what isn't there succeeds, and the lock file it creates stays behind as the only
    // entry.
    ASSERT_TRUE(m::remove(models, m::CATALOG.version, catalog));  // nothing installed
    std::vector<fs::path> left;
    for (const auto& e : fs::directory_iterator(models)) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<fs::path>{".lock"});

    install_by_hand(models, contents);
    // value() unwraps the result; the assertion then tests whether the optional inside holds a
    // version.
    ASSERT_TRUE(m::installed(models, catalog).value());
    ASSERT_TRUE(m::remove(models, m::CATALOG.version, catalog));
    EXPECT_FALSE(m::installed(models, catalog).value());
    EXPECT_FALSE(fs::exists(models / m::CATALOG.version));
    EXPECT_FALSE(fs::exists(models / ".installing"));
    ASSERT_TRUE(m::remove(models, m::CATALOG.version, catalog));  // twice in a row

    std::atomic<bool> cancel{false};
    EXPECT_TRUE(m::check_cancelled(cancel));
    cancel = true;
    EXPECT_EQ(m::check_cancelled(cancel).error(), m::INSTALL_CANCELLED);
}
