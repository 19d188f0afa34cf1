#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/speech.hpp"
#include "harness/harness.hpp"
#include "models.hpp"
#include "support/models_package.hpp"
#include "support/speech.hpp"
#include "voice/voice.hpp"

namespace velto {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::error_of;

constexpr std::string_view BUSY = "另一项音频任务正在进行，请完成后再试。";
constexpr std::string_view HELLO = "HELLO WORLD你好";

class SpeechCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.setup_error) << *h.setup_error;
        article = h.call("create_article")["id"];
    }

    // The reply as the page gets it, fields in their own order.
    std::string raw(std::string_view name, const json& args = json::object()) {
        auto reply = h.dispatch(name, args.dump());
        return reply ? *reply : "error: " + reply.error();
    }
    json channel(std::shared_ptr<testing::FakeChannel>& out) {
        auto [id, ch] = h.host.make_channel();
        out = ch;
        return json::parse(h.host.channel_arg(id));
    }
    void install_model() { test::models::install_by_hand(h.app.voice->models, contents); }
    // Adds the file as the article's next part, through the open dialog.
    void import(const fs::path& file) {
        h.host.answer_open(file);
        ASSERT_EQ(h.call("import_audio", {{"id", article}}), true) << file;
    }
    // Speech then silence, 8.7 s a round: long enough that a test can act while the job still runs.
    fs::path long_recording(int rounds) {
        const auto once = test::speech::read_wav16(test::speech::fixtures() / "two-phrases.wav");
        std::vector<float> all;
        for (int i = 0; i < rounds; ++i) all.insert(all.end(), once.begin(), once.end());
        const auto path = h.root / "long.wav";
        test::speech::write_wav16(path, all);
        return path;
    }

    testing::Harness h;
    std::string article;
    const test::models::Contents contents = test::models::Contents::tiny();
    const models::Package catalog = test::models::catalog_for(contents, "");
    speech_commands::ScopedSetup setup{models::Setup{.catalog = &catalog}};
};

TEST_F(SpeechCommands, TranscriptOfTheArticlesPartsOnOneTimeline) {
    install_model();
    import(test::speech::fixtures() / "early-speech.wav");  // 3,346 ms, speech from the start
    import(test::speech::fixtures() / "two-phrases.wav");   // 8,686 ms, speech at 1,000 and 5,146 ms
    std::shared_ptr<testing::FakeChannel> progress;
    auto source = h.call("transcribe", {{"id", article}, {"progress", channel(progress)}});
    ASSERT_TRUE(source.is_string());

    // Positions grow to the whole length of both files, sent once.
    std::vector<std::int64_t> sent;
    for (const auto& m : progress->messages()) sent.push_back(std::stoll(m));
    ASSERT_FALSE(sent.empty());
    for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i], sent[i - 1]);
    EXPECT_EQ(sent.back(), (53545 + 138981) / 16);

    auto sources = h.call("list_sources", {{"id", article}});
    ASSERT_EQ(sources.size(), 1u);
    const auto& entry = sources[0];
    EXPECT_EQ(entry["id"], source);
    EXPECT_EQ(entry["model"], models::CATALOG.version);
    const auto& segments = entry["segments"];
    ASSERT_EQ(segments.size(), 3u) << segments.dump();
    const std::int64_t starts[] = {0, 3346 + 1000, 3346 + 5146};
    std::string body;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(segments[i]["startMs"].get<std::int64_t>(), starts[i], 100) << i;
        EXPECT_GT(segments[i]["endMs"], segments[i]["startMs"]);
        EXPECT_EQ(segments[i]["text"], HELLO);
        body += (i ? "\n" : "") + segments[i]["text"].get<std::string>();
    }
    EXPECT_LE(segments[2]["endMs"].get<std::int64_t>(), sent.back());
    EXPECT_EQ(entry["body"], body);

    // The transcript is a new entry; the page makes it the article's source text.
    auto opened = h.call("open_article", {{"id", article}});
    EXPECT_TRUE(opened["sourceId"].is_null());
    auto used = h.call("use_source", {{"id", article}, {"sourceId", source}, {"revision", opened["revision"]}});
    EXPECT_EQ(used["sourceId"], source);
    EXPECT_EQ(used["source"], body);
    EXPECT_EQ(h.call("open_article", {{"id", article}})["sourceId"], source);
}

TEST_F(SpeechCommands, TranscribeRefusals) {
    std::shared_ptr<testing::FakeChannel> progress;
    // Without a model its message comes first, also when there is no audio either.
    EXPECT_EQ(h.refusal("transcribe", {{"id", article}, {"progress", channel(progress)}}), models::NOT_INSTALLED);
    install_model();
    EXPECT_EQ(h.refusal("transcribe", {{"id", article}, {"progress", channel(progress)}}), speech_commands::NO_AUDIO);

    import(test::speech::fixtures() / "early-speech.wav");
    for (const auto& e : fs::recursive_directory_iterator(h.app.voice->audio / article))
        if (e.path().filename() == "import.wav") fs::remove(e.path());
    EXPECT_EQ(h.refusal("transcribe", {{"id", article}, {"progress", channel(progress)}}),
              "本地音频已丢失或无法读取。");
    EXPECT_TRUE(progress->messages().empty());
    EXPECT_TRUE(h.call("list_sources", {{"id", article}}).empty());
}

// cancel_audio, a progress channel the reloaded page no longer takes, and the page-load interrupt each stop the job
// at its next check; nothing is stored.
TEST_F(SpeechCommands, TranscriptionStopsAtTheNextBlock) {
    install_model();
    import(long_recording(12));
    enum Stop { cancel_audio, channel_gone, page_load };
    for (Stop stop : {cancel_audio, channel_gone, page_load}) {
        std::shared_ptr<testing::FakeChannel> progress;
        auto args = json{{"id", article}, {"progress", channel(progress)}};
        auto pending = h.start("transcribe", args.dump());
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (progress->messages().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(progress->messages().empty());
        switch (stop) {
            case cancel_audio: h.call("cancel_audio"); break;
            case channel_gone: h.host.reload(); break;
            case page_load: h.page_load(); break;
        }
        EXPECT_EQ(error_of(pending.get()), audio::CANCELLED) << stop;
        EXPECT_TRUE(h.app.voice->cancel.load()) << stop;
        EXPECT_LT(std::stoll(progress->messages().back()), 12 * 138981 / 16) << stop;
        EXPECT_TRUE(h.call("list_sources", {{"id", article}}).empty()) << stop;
    }
}

TEST_F(SpeechCommands, ModelStatusInstallAndRemove) {
    std::shared_ptr<testing::FakeChannel> progress;
    EXPECT_EQ(raw("model_status"), catalog.status(std::nullopt).serialize().dump());

    install_model();
    const auto installed = catalog.status(catalog.version).serialize().dump();
    EXPECT_EQ(raw("model_status"), installed);
    // Already installed: answered at once, nothing downloaded.
    EXPECT_EQ(raw("install_model", {{"version", catalog.version}, {"progress", channel(progress)}}), installed);
    EXPECT_TRUE(progress->messages().empty());

    EXPECT_EQ(h.refusal("install_model", {{"version", "x-asr-1999"}, {"progress", channel(progress)}}),
              models::INCOMPATIBLE_VERSION);
    EXPECT_EQ(h.refusal("remove_model", {{"version", "x-asr-1999"}}), models::UNKNOWN_VERSION);
    EXPECT_EQ(raw("model_status"), installed);

    for (int round = 0; round < 2; ++round) {
        auto removed = h.call("remove_model", {{"version", catalog.version}});
        EXPECT_TRUE(removed["activeVersion"].is_null()) << round;
        EXPECT_EQ(removed["installed"], false) << round;
    }
    EXPECT_FALSE(fs::exists(h.app.voice->models / catalog.version));
}

// The program's own setup copies the release host from another file's global: it must hold it whatever order
// the globals were made in.
TEST(SpeechSetup, TheProgramInstallsFromTheReleaseHost) {
    const auto& setup = speech_commands::current_setup();
    EXPECT_EQ(setup.catalog, &models::CATALOG);
    EXPECT_EQ(setup.endpoint.base, models::RELEASE.base);
    EXPECT_EQ(setup.endpoint.asset_host, models::RELEASE.asset_host);
    EXPECT_EQ(setup.endpoint.asset_paths, models::RELEASE.asset_paths);
}

// Every audio job but the status waits for nothing: with the guard taken elsewhere it is refused at once.
TEST_F(SpeechCommands, OneAudioTaskAtATime) {
    install_model();
    import(test::speech::fixtures() / "early-speech.wav");
    auto held = h.app.voice->enter();
    ASSERT_TRUE(held);
    std::shared_ptr<testing::FakeChannel> progress;
    EXPECT_EQ(h.refusal("transcribe", {{"id", article}, {"progress", channel(progress)}}), BUSY);
    EXPECT_EQ(h.refusal("install_model", {{"version", catalog.version}, {"progress", channel(progress)}}), BUSY);
    EXPECT_EQ(h.refusal("remove_model", {{"version", catalog.version}}), BUSY);
    EXPECT_TRUE(progress->messages().empty());
    EXPECT_EQ(h.call("model_status")["activeVersion"], catalog.version);
    EXPECT_TRUE(fs::exists(h.app.voice->models / catalog.version / "tokens.txt"));
}

}  // namespace
}  // namespace velto
