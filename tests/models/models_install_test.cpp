/*
 * Runs the whole installation against a local HTTPS server: download, digest check, unpacking,
 * self-test and the move into place. use() writes one package to disk, makes the server offer it
 * and builds the catalog that matches; setup() points the installer at that server. Tests then
 * change one side, such as a reply, the archive bytes or the catalog's figures, and expect an
 * exact error and a directory with only the lock file in it. Loops delete the model directory
 * before each case, since an installed model would be answered at once without any request.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <set>

#include "models.hpp"
#include "support/https_server.hpp"
#include "support/models_package.hpp"

using namespace velto;
using namespace velto::test::models;
namespace fs = std::filesystem;
namespace m = velto::models;
using velto::test::speech::RecordingChannel;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

class ModelsInstall : public ::testing::Test {
protected:
    void SetUp() override {
        velto::test::clear_proxy_env();
        models_ = dir_.path() / "models";
        use(Contents::tiny(), good_entries(Contents::tiny()));
    }

    // The package the server hands out and the catalog that describes it.
    void use(const Contents& contents, const std::vector<Entry>& entries) {
        contents_ = contents;
        archive_ = write_archive(entries);
        // Built from the same bytes the server will send, so the package verifies until a test
        // changes one side.
        catalog_ = catalog_for(contents_, archive_);
        write_text(dir_.path() / "archive.bin", archive_);
        write_text(dir_.path() / "vad.bin", contents_.vad);
        // The reply names a file, not its bytes: tests that overwrite archive.bin later change the
        // next answer without calling serve() again.
        serve(m::CATALOG.archive, {{"body_file", (dir_.path() / "archive.bin").string()}});
        serve("silero_vad.onnx", {{"body_file", (dir_.path() / "vad.bin").string()}});
    }
    void serve(const std::string& name, const nlohmann::json& reply) { server_.reply(name, reply); }

    m::Setup setup() {
        m::Setup s;
        // A pointer, not a copy: changes made to catalog_ afterwards still count, and the setup
        // must not outlive the fixture.
        s.catalog = &catalog_;
        s.endpoint.base = server_.base() + "/";
        s.endpoint.asset_host = "assets.test";
        s.endpoint.asset_paths = {"/a-archive/x", "/a-vad/x"};
        s.endpoint.ca_file = server_.ca_file().string();
        // Uses curl's form host:port:connect-host:connect-port, so an address on assets.test
        // without a port reaches the local server's own port while name and certificate checks
        // still see assets.test.
        s.endpoint.connect_to = {"assets.test:443:127.0.0.1:" + std::to_string(server_.port())};
        s.endpoint.connect_timeout = std::chrono::milliseconds(3000);
        // Kept short so that the stalling replies end in a read error soon.
        s.endpoint.read_timeout = std::chrono::milliseconds(1000);
        // Reads free_ when called, so a test may change it after setup().
        s.free_space = [this](const fs::path&) -> Result<std::uint64_t> { return free_; };
        return s;
    }

    Result<m::Status> install() { return install(setup()); }
    Result<m::Status> install(const m::Setup& s) {
        channel_.sent.clear();
        return m::install(models_, m::CATALOG.version, channel_, cancel_, s);
    }

    // After a failure: the model directory holds nothing but the lock file (and what was there before).
    void expect_untouched() {
        EXPECT_FALSE(fs::exists(models_ / ".installing"));
        EXPECT_FALSE(fs::exists(models_ / m::CATALOG.version));
        // Listing needs the directory to exist, so this suits failures that come after the lock
        // was taken.
        EXPECT_EQ(names_in(models_), std::set<std::string>{".lock"});
    }

    velto::test::TempDir dir_;
    velto::test::HttpsServer server_;
    fs::path models_;
    Contents contents_;
    std::string archive_;
    m::Package catalog_;
    RecordingChannel channel_;
    std::atomic<bool> cancel_{false};
    // 2 to the power of 40 bytes, so the space check passes unless a test lowers it.
    std::uint64_t free_ = std::uint64_t(1) << 40;
};

}  // namespace

TEST_F(ModelsInstall, InstallsAndThenAnswersAtOnce) {
    // Proxy settings are ignored: a dead proxy would fail every request.
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(velto::test::closed_port())).c_str(), 1);
    ::setenv("ALL_PROXY", ("http://127.0.0.1:" + std::to_string(velto::test::closed_port())).c_str(), 1);
    // A leftover staging folder of a crash is cleared by the lock.
    fs::create_directories(models_ / ".installing/old");
    // The lower edge of what is accepted; RefusedBeforeFetching tries one byte less.
    free_ = catalog_.required_bytes();  // exactly enough
    auto status = install();
    // Done before the assertion, which would leave the test on failure and let the dead proxy
    // settings leak into later tests of this process.
    velto::test::clear_proxy_env();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, catalog_.status(m::CATALOG.version));
    EXPECT_TRUE(status->installed);

    const auto folder = models_ / m::CATALOG.version;
    EXPECT_EQ(names_in(folder),
              (std::set<std::string>{"encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx",
                                     "joiner-epoch-99-avg-1.int8.onnx", "tokens.txt", "silero_vad.onnx",
                                     "X-ASR-LICENSE", "Silero-LICENSE"}));
    EXPECT_EQ(names_in(models_), (std::set<std::string>{".lock", m::CATALOG.version}));
    EXPECT_EQ(read_text(folder / "silero_vad.onnx"), contents_.vad);
    ASSERT_FALSE(channel_.sent.empty());
    // Steps of 256 KiB at most apart, a message at the end of each file.
    const std::int64_t after_archive = static_cast<std::int64_t>(archive_.size());
    // The count runs on across both files: it reaches the archive's size when the first is done
    // and ends at the sum of both.
    EXPECT_NE(std::find(channel_.sent.begin(), channel_.sent.end(), after_archive), channel_.sent.end());
    EXPECT_EQ(channel_.sent.back(), static_cast<std::int64_t>(catalog_.download_bytes()));
    // Strictly greater, so the message at a file's end must not repeat a step just sent.
    for (std::size_t i = 1; i < channel_.sent.size(); ++i) EXPECT_GT(channel_.sent[i], channel_.sent[i - 1]);
    EXPECT_EQ(m::installed(models_, catalog_).value(), m::CATALOG.version);

    // Installed already: the status at once, nothing fetched, nothing sent.
    const auto requests = server_.requests().size();
    EXPECT_EQ(requests, 2u);
    auto again = install();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->installed);
    // install() empties the record first, so this speaks of the second run alone.
    EXPECT_TRUE(channel_.sent.empty());
    EXPECT_EQ(server_.requests().size(), requests);
}

TEST_F(ModelsInstall, RefusedBeforeFetching) {
    free_ = catalog_.required_bytes() - 1;
    EXPECT_EQ(install().error(), m::NO_SPACE);
    expect_untouched();
    auto broken = setup();
    // Failing to measure the space is an error of its own, not a lack of space.
    broken.free_space = [](const fs::path&) -> Result<std::uint64_t> { return fail("statvfs"); };
    EXPECT_EQ(install(broken).error(), m::IO_FAILED);
    std::string other = m::CATALOG.version;
    other.back() = 'x';
    // free_ is still one byte short here, so this error also shows that the version is checked
    // before the space.
    EXPECT_EQ(m::install(models_, other, channel_, cancel_, setup()).error(), m::INCOMPATIBLE_VERSION);
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(ModelsInstall, RedirectRule) {
    const std::string good = "https://assets.test/a-archive/x?sig=1";
    const struct {
        const char* name;
        std::string location;
        bool followed;
    } cases[] = {
        {"asset host, storage path", good, true},
        {"the other storage path", "https://assets.test/a-vad/x", true},  // the digest decides
        {"second redirect", "https://assets.test/a-again/x", false},
        {"other host", "https://release.test/a-archive/x", false},
        {"plain http", "http://assets.test/a-archive/x", false},
        {"a port, even 443", "https://assets.test:443/a-archive/x", false},
        {"a user", "https://u@assets.test/a-archive/x", false},
        {"a password", "https://u:p@assets.test/a-archive/x", false},
        {"a fragment", "https://assets.test/a-archive/x#f", false},
        {"an empty fragment", "https://assets.test/a-archive/x#", false},
        {"another path", "https://assets.test/a-archive/y", false},
    };
    serve("a-again", {{"status", 302}, {"headers", {{"Location", good}}}});
    for (const auto& c : cases) {
        fs::remove_all(models_);
        serve(m::CATALOG.archive, {{"status", 302}, {"headers", {{"Location", c.location}}}});
        // Hands out the archive's bytes under the VAD file's storage path, to show that the two
        // allowed paths aren't tied to a file; the content check settles it.
        const bool to_vad = c.location.find("a-vad") != std::string::npos;
        serve("a-archive", {{"body_file", (dir_.path() / "archive.bin").string()}});
        serve("a-vad", {{"body_file", (dir_.path() / (to_vad ? "archive.bin" : "vad.bin")).string()}});
        // Replaces both replies for this case: the release address leads to the asset host, and
        // that reply redirects once more to an address that is itself allowed. Only the number of
        // redirects can then be the reason for refusing.
        if (std::string(c.name) == "second redirect")
            serve(m::CATALOG.archive,
                  {{"status", 302}, {"headers", {{"Location", "https://assets.test/a-archive/x"}}}}),
                serve("a-archive", {{"status", 302}, {"headers", {{"Location", good}}}});
        auto r = install();
        if (c.followed) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
        } else {
            ASSERT_FALSE(r) << c.name;
            // A redirect that isn't followed is reported like any other unexpected status.
            EXPECT_EQ(r.error(), "模型下载失败，服务器返回 302。") << c.name;
            expect_untouched();
        }
    }
}

TEST_F(ModelsInstall, DownloadChecks) {
    const std::string archive = (dir_.path() / "archive.bin").string();
    auto altered = archive_;
    altered[altered.size() / 2] ^= 0x40;
    write_text(dir_.path() / "altered.bin", altered);
    write_text(dir_.path() / "longer.bin", archive_ + "x");
    // The first two cases state a wrong length for a true body, and the altered one keeps the
    // right length, so only its digest is wrong. Bodies that break off or stall never complete and
    // count as interrupted, not as failing verification.
    const struct {
        const char* name;
        nlohmann::json reply;
        std::string_view error;
    } cases[] = {
        {"length one more", {{"body_file", archive}, {"content_length", archive_.size() + 1}}, m::VERIFY_FAILED},
        {"length one less", {{"body_file", archive}, {"content_length", archive_.size() - 1}}, m::VERIFY_FAILED},
        {"body one byte longer",
         {{"body_file", (dir_.path() / "longer.bin").string()}, {"content_length", nullptr}},
         m::VERIFY_FAILED},
        {"one byte altered", {{"body_file", (dir_.path() / "altered.bin").string()}}, m::VERIFY_FAILED},
        {"not found", {{"status", 404}}, "模型下载失败，服务器返回 404。"},
        {"cut off", {{"body_file", archive}, {"close_after", 1000}}, m::READ_INTERRUPTED},
        {"stalls", {{"body_file", archive}, {"stall", 3}}, m::READ_INTERRUPTED},
    };
    for (const auto& c : cases) {
        fs::remove_all(models_);
        serve(m::CATALOG.archive, c.reply);
        auto r = install();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
        expect_untouched();
    }
    // The stated length is checked before any byte is written.
    serve(m::CATALOG.archive, {{"body_file", archive}, {"content_length", archive_.size() + 1}, {"stall", 2}});
    // The reply also stalls, and waiting for its body would end in READ_INTERRUPTED as above;
    // VERIFY_FAILED shows that the length alone decided.
    EXPECT_EQ(install().error(), m::VERIFY_FAILED);

    auto refused = setup();
    refused.endpoint.base = "https://127.0.0.1:" + std::to_string(velto::test::closed_port()) + "/";
    EXPECT_EQ(install(refused).error(), m::NETWORK_FAILED);
    auto untrusted = setup();
    untrusted.endpoint.ca_file.clear();  // the system roots do not know the test CA
    EXPECT_EQ(install(untrusted).error(), m::NETWORK_FAILED);
}

TEST_F(ModelsInstall, ArchiveEntryRules) {
    const auto c = Contents::tiny();
    const std::string s = stem() + "/";
    // Starts each case from a fresh good list, so that the change made is its single deviation.
    auto with = [&](std::function<void(std::vector<Entry>&)> change) {
        auto e = good_entries(c);
        change(e);
        return e;
    };
    auto find = [](std::vector<Entry>& e, const std::string& suffix) -> Entry& {
        for (auto& x : e)
            if (x.path.ends_with(suffix)) return x;
        // Throws rather than returning nothing, so a mistyped suffix can't leave a case unchanged.
        throw std::runtime_error(suffix);
    };
    const struct {
        const char* name;
        std::vector<Entry> entries;
        std::string_view error;
    } cases[] = {
        {"extra licence", with([&](auto& e) {
             e.push_back({s + "LICENSE", AE_IFREG, 0644, "x"});
         }),
         m::FORBIDDEN_ENTRY},
        {"README of 97 bytes", with([&](auto& e) { find(e, "README.md").data += "r"; }), m::FORBIDDEN_ENTRY},
        {"symlink", with([&](auto& e) {
             e.push_back({s + "bpe.model", AE_IFLNK, 0777, "", "tokens.txt"});
         }),
         m::FORBIDDEN_ENTRY},
        {"hard link", with([&](auto& e) {
             e.push_back({s + "test_onnx.py", AE_IFREG, 0644, "", "", s + "tokens.txt"});
         }),
         m::FORBIDDEN_ENTRY},
        {"executable model file", with([&](auto& e) { find(e, "tokens.txt").perm = 0755; }), m::FORBIDDEN_ENTRY},
        {"setuid model file", with([&](auto& e) { find(e, "tokens.txt").perm = 04644; }), m::FORBIDDEN_ENTRY},
        {"climbs out", with([&](auto& e) {
             e.push_back({s + "../x", AE_IFREG, 0644, "x"});
         }),
         m::FORBIDDEN_ENTRY},
        {"outside the stem", with([&](auto& e) {
             e.insert(e.begin(), {"other/tokens.txt", AE_IFREG, 0644, "x"});
         }),
         m::FORBIDDEN_ENTRY},
        {"stem as a prefix only", with([&](auto& e) {
             // Only the folder is wrong here: comparing the stem without its slash would let this
             // entry through.
             e.push_back({stem() + "x/README.md", AE_IFREG, 0644, std::string(96, 'r')});
         }),
         m::FORBIDDEN_ENTRY},
        {"model file of another size", with([&](auto& e) { find(e, "tokens.txt").data += "\n"; }), m::FORBIDDEN_ENTRY},
        {"three of four",
         with([&](auto& e) { std::erase_if(e, [](const Entry& x) { return x.path.ends_with("tokens.txt"); }); }),
         m::VERIFY_FAILED},
        {"same name twice", with([&](auto& e) { e.push_back(find(e, "tokens.txt")); }), m::IO_FAILED},
        // Skipped entries, each accepted, that carry the decompressed stream past the kept files' sizes plus
        // 2 MiB: reading stops there, as if the archive ended, before the kept files.
        {"decompressed beyond the cap", with([&](auto& e) {
             // Seven times 321744 is 2252208 bytes, above the 2097152 of 2 MiB, where six would
             // give 1930464. The excess of about 155000 must also exceed the kept files' sizes, so
             // bigger tiny contents would need more entries. They go in after the folder entry,
             // ahead of the model files.
             for (int i = 0; i < 7; ++i)
                 e.insert(e.begin() + 1, {s + "test_wavs/0.wav", AE_IFREG, 0644, std::string(321744, '\0')});
         }),
         m::VERIFY_FAILED},
        {"right size, other bytes", with([&](auto& e) {
             auto& t = find(e, "tokens.txt").data;
             // The size stays right and the archive digest is recomputed below, which leaves the
             // digest of the single file to catch this.
             t[0] ^= 1;
         }),
         m::VERIFY_FAILED},
    };
    for (const auto& k : cases) {
        fs::remove_all(models_);
        // The catalog describes the true files; only the archive (and so its digest) differs.
        const auto bytes = write_archive(k.entries);
        write_text(dir_.path() / "archive.bin", bytes);
        // Size and digest follow the changed archive; otherwise each case would fail at the
        // download check and never reach the rule it is about.
        catalog_.archive_size = bytes.size();
        catalog_.archive_sha256 = sha256(bytes);
        auto r = install();
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error(), k.error) << k.name;
        expect_untouched();
    }
    // An uncompressed tar, and bytes that are no archive at all.
    for (const std::string& bytes : {write_archive(good_entries(c), false), std::string("BZh9 not really")}) {
        fs::remove_all(models_);
        write_text(dir_.path() / "archive.bin", bytes);
        catalog_.archive_size = bytes.size();
        catalog_.archive_sha256 = sha256(bytes);
        // The figures match these bytes too, so the failure comes from decompressing, not from the
        // download check.
        EXPECT_EQ(install().error(), m::VERIFY_FAILED);
        expect_untouched();
    }
}

// The package is one bzip2 stream: decompression ends with it, whatever follows in the file.
TEST_F(ModelsInstall, ReadsTheFirstBzip2StreamOnly) {
    const auto c = Contents::tiny();
    const auto entries = good_entries(c);
    // The folder and two model files, without the tar's end blocks; the rest of the tar follows in a second stream.
    std::string head = write_archive({entries.begin(), entries.begin() + 3}, false);
    // A tar ends with two zero blocks of 512 bytes; left in, they would end the tar here by
    // themselves and the case would prove nothing about the second stream.
    head.resize(head.size() - 1024);
    const std::string tail = write_archive({entries.begin() + 3, entries.end()}, false);
    const std::string whole = write_archive(entries);
    // In the first case a reader that went on to the second stream would find a complete tar and
    // install it; stopping leaves two of the four model files. No error means that the
    // installation must succeed.
    const struct {
        const char* name;
        std::string bytes;
        std::optional<std::string_view> error;
    } cases[] = {
        {"tar continued in a second stream", bzip2(head) + bzip2(tail), m::VERIFY_FAILED},
        {"trailing bytes that start like a stream", whole + "BZh91AY&SY and then no bzip2 at all", std::nullopt},
        {"a second valid stream after the first", whole + bzip2(std::string(4096, 'x')), std::nullopt},
        {"trailing zeros", whole + std::string(512, '\0'), std::nullopt},
    };
    for (const auto& k : cases) {
        fs::remove_all(models_);
        write_text(dir_.path() / "archive.bin", k.bytes);
        // Covers the trailing bytes as well: they belong to the download even though unpacking
        // ignores them.
        catalog_.archive_size = k.bytes.size();
        catalog_.archive_sha256 = sha256(k.bytes);
        auto r = install();
        if (k.error) {
            // An unexpected success is compared as "installed", so that the mismatch is readable
            // and error() isn't called on a success.
            EXPECT_EQ(r ? "installed" : r.error(), *k.error) << k.name;
            expect_untouched();
        } else {
            EXPECT_TRUE(r) << k.name << ": " << r.error();
            EXPECT_EQ(m::installed(models_, catalog_).value_or(""), m::CATALOG.version) << k.name;
        }
    }
}

TEST_F(ModelsInstall, SelfTestDecides) {
    // A model that hears "ABCD" in everything: unpacked and verified, but the keyword is missing.
    const auto deaf = Contents::tiny("<blk> 0\nA 1\nB 2\nC 3\nD 4\n");
    // Catalog and server agree on this package, so every digest passes and only the self-test can
    // reject it.
    use(deaf, good_entries(deaf));
    EXPECT_EQ(install().error(), audio::KEYWORD_MISSING);
    expect_untouched();

    // A damaged earlier folder is replaced only once the new one has passed.
    use(Contents::tiny(), good_entries(Contents::tiny()));
    // With one wrong file the folder counts as not installed, so the run doesn't answer at once
    // and has to replace a folder that isn't empty.
    fs::create_directories(models_ / m::CATALOG.version);
    write_text(models_ / m::CATALOG.version / "tokens.txt", "old");
    auto r = install();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(m::installed(models_, catalog_).value(), m::CATALOG.version);
}

// Cancelled at every progress message in turn (and by a page that is gone): never installed, nothing left behind.
TEST_F(ModelsInstall, CancelAtEveryStage) {
    ASSERT_TRUE(install());
    const std::size_t messages = channel_.sent.size();
    // The count sets the number of rounds below; at least one message for each of the two files
    // keeps the loop from passing without testing anything.
    ASSERT_GE(messages, 2u);
    fs::remove_all(models_);

    // Stops the run at one chosen message in one of two ways: by setting the shared flag while
    // accepting the message, or by refusing the message and leaving the flag alone.
    class Cancelling : public Channel {
    public:
        Cancelling(std::atomic<bool>& c, std::size_t at, bool refuse) : cancel_(c), at_(at), refuse_(refuse) {}
        bool send(std::string) override {
            // Compares before counting up, so 0 is the first message; the messages before and
            // after the chosen one are accepted.
            if (count_++ != at_) return true;
            if (!refuse_) cancel_ = true;
            return !refuse_;
        }

    private:
        std::atomic<bool>& cancel_;
        std::size_t at_, count_ = 0;
        bool refuse_;
    };
    // The last round cancels at the final message, when everything is downloaded: unpacking and
    // the self-test must still honour it.
    for (std::size_t at = 0; at < messages; ++at) {
        for (bool refuse : {false, true}) {
            // The flag stays set after a round that used it and would cancel the next one from the
            // start.
            cancel_ = false;
            Cancelling channel(cancel_, at, refuse);
            auto r = m::install(models_, m::CATALOG.version, channel, cancel_, setup());
            ASSERT_FALSE(r) << at;
            EXPECT_EQ(r.error(), m::INSTALL_CANCELLED) << at;
            expect_untouched();
            EXPECT_FALSE(m::installed(models_, catalog_).value());
        }
    }
    cancel_ = true;
    EXPECT_EQ(install().error(), m::INSTALL_CANCELLED);
    cancel_ = false;
    // Shows that none of the cancelled runs left a lock or a staging folder that blocks a later
    // installation.
    EXPECT_TRUE(install());
}
