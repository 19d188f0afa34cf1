/*
 * Tests transcription at two levels. The AudioTranscription tests run real detection and
 * recognition with a tiny model on short recordings, through transcribe_samples or the public file
 * functions. The AudioRun tests call audio::run with a scripted detector and recognizer that share
 * one Script, which makes sample counts, flushes, releases and cancellation exact. The last tests
 * cover the keyword check and the JSON form of segments. Positions are in samples at 16 per
 * millisecond, and the detector's count includes 5120 samples of warm-up, or 320 ms, ahead of the
 * audio.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "audio/audio.hpp"
#include "models.hpp"
#include "support/https_server.hpp"
#include "support/speech.hpp"

using namespace velto;
using namespace velto::test::speech;
using audio::Segment;

namespace {

const char* const HELLO = "HELLO WORLD你好";

// Runs the in-memory inputs through the same audio::run that the scripted tests use, but with the
// real loader. Without a channel from the caller, progress goes to a local one that lives until
// the run returns.
Result<std::vector<Segment>> transcribe_samples(const std::filesystem::path& model, std::vector<audio::Input> inputs,
                                                RecordingChannel* channel = nullptr) {
    std::atomic<bool> cancel{false};
    RecordingChannel own;
    return audio::run([&] { return audio::load(model); }, inputs, channel ? channel : &own, cancel);
}

// Each test gets its own fixture object, hence its own temporary directory with a freshly made
// model in it.
class AudioTranscription : public ::testing::Test {
protected:
    void SetUp() override { make_model_dir(model()); }
    std::filesystem::path model() const { return dir_.path() / "model"; }
    velto::test::TempDir dir_;
};

}  // namespace

// The fixture holds speech at 1000-3646 ms and 5146-7686 ms; the detector closes each stretch a little after it.
TEST_F(AudioTranscription, SegmentsFollowTheSpeech) {
    auto samples = read_wav16(fixtures() / "two-phrases.wav");
    ASSERT_EQ(samples.size(), 138981u);
    RecordingChannel channel;
    auto segments = transcribe_samples(model(), {samples_input(samples)}, &channel);
    ASSERT_TRUE(segments) << segments.error();
    ASSERT_EQ(segments->size(), 2u);
    // Start and length of each phrase in the recording, in milliseconds. A segment may start up to
    // 100 ms either side of its phrase, but must not end before it and at most 300 ms after it.
    const std::int64_t speech[2][2] = {{1000, 3646}, {5146, 7686}};
    for (int i = 0; i < 2; ++i) {
        const auto& s = (*segments)[i];
        EXPECT_EQ(s.text, HELLO);
        EXPECT_NEAR(s.start_ms, speech[i][0], 100) << i;
        EXPECT_GE(s.end_ms, speech[i][1]) << i;
        EXPECT_LE(s.end_ms, speech[i][1] + 300) << i;
    }
    // Progress: non-decreasing steps of at least 250 ms, ending once at the whole length.
    ASSERT_FALSE(channel.sent.empty());
    // Asks only for strictly rising values, because the closing report at the full length can
    // follow the one before it by a short step.
    for (std::size_t i = 1; i < channel.sent.size(); ++i) EXPECT_GE(channel.sent[i] - channel.sent[i - 1], 1);
    // Integer division drops the part millisecond: 138981 / 16 is 8686.
    EXPECT_EQ(channel.sent.back(), 138981 / 16);
}

// Speech from the first sample on: its stretch starts inside the warm-up, and the time is clamped to 0.
TEST_F(AudioTranscription, SpeechInTheFirst320MsStartsAtZero) {
    auto segments = transcribe_samples(model(), {samples_input(read_wav16(fixtures() / "early-speech.wav"))});
    ASSERT_TRUE(segments) << segments.error();
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_EQ((*segments)[0].start_ms, 0);
    EXPECT_GT((*segments)[0].end_ms, 2400);
}

// Two files split inside the first phrase give the same segments as one: one timeline, one detector. Read from
// disk through the decoder, as a transcription does.
TEST_F(AudioTranscription, FilesRunAsOneRecording) {
    auto samples = read_wav16(fixtures() / "two-phrases.wav");
    // Sample 32333 lies at about 2020.8 ms, inside the phrase from 1000 to 3646 ms and off a whole
    // millisecond, so rounding each file's length separately could show up as a shift.
    const std::size_t cut = 2 * 16000 + 333;
    write_wav16(dir_.path() / "1.wav", {samples.begin(), samples.begin() + cut});
    write_wav16(dir_.path() / "2.wav", {samples.begin() + cut, samples.end()});
    std::atomic<bool> cancel{false};
    RecordingChannel channel;
    // The blocks handed over here differ from those the file decoder produces, so the equality
    // below also shows that block boundaries do not affect the segments.
    auto whole = transcribe_samples(model(), {samples_input(samples, 1000)});
    auto split = audio::transcribe(model(), {dir_.path() / "1.wav", dir_.path() / "2.wav"}, channel, cancel);
    ASSERT_TRUE(whole && split) << (split ? "" : split.error());
    EXPECT_EQ(*whole, *split);
    ASSERT_EQ(split->size(), 2u);
    // The first segment has to span the join at about 2020 ms; a detector restarted for the second
    // file would have cut it in two.
    EXPECT_LT((*split)[0].start_ms, 2000);
    EXPECT_GT((*split)[0].end_ms, 2000);
    // Progress counts over both files together and ends at the joint length instead of starting
    // again for the second.
    EXPECT_EQ(channel.sent.back(), 138981 / 16);

    auto missing = audio::transcribe(model(), {dir_.path() / "1.wav", dir_.path() / "none.wav"}, channel, cancel);
    EXPECT_EQ(missing.error(), audio::OPEN_FAILED);
}

// The built-in clip through the decoder and the tiny model: the keyword in any case is found, another word not.
TEST_F(AudioTranscription, SelfTest) {
    EXPECT_TRUE(audio::verify_model(model(), models::test_clip(), models::TEST_KEYWORD));
    // The keyword runs across the change from Latin to Chinese letters and starts in the middle of
    // the text, so the match is on a substring, not on whole words.
    EXPECT_TRUE(audio::verify_model(model(), models::test_clip(), "WORLD你"));
    EXPECT_EQ(audio::verify_model(model(), models::test_clip(), "goodbye").error(), audio::KEYWORD_MISSING);
    // verify_model takes the clip as bytes, so the silent WAV is written to disk and read back.
    const std::vector<std::uint8_t> silence_wav = [&] {
        write_wav16(dir_.path() / "silence.wav", std::vector<float>(36049, 0.0f));
        return read_bytes(dir_.path() / "silence.wav");
    }();
    // An empty recognition is reported as such, before the keyword is looked at.
    EXPECT_EQ(audio::verify_model(model(), silence_wav, "hello").error(), audio::NOTHING_RECOGNISED);
    // This is the parent folder: it contains the model directory but none of the model files.
    EXPECT_EQ(audio::verify_model(dir_.path(), models::test_clip(), "hello").error(), audio::LOAD_FAILED);
}

TEST_F(AudioTranscription, Duration) {
    write_wav16(dir_.path() / "short.wav", std::vector<float>(10, 0.1f));
    write_wav16(dir_.path() / "second.wav", std::vector<float>(16000, 0.1f));
    // Ten samples last 0.625 ms, which must come out as 1 and not be cut down to 0.
    EXPECT_EQ(audio::duration_ms(dir_.path() / "short.wav"), 1);
    EXPECT_EQ(audio::duration_ms(dir_.path() / "second.wav"), 1000);
    EXPECT_EQ(audio::duration_ms(dir_.path() / "none.wav").error(), audio::OPEN_FAILED);
}

// Silence, and speech whose every token is white space (U+3000) or invalid UTF-8 (ff fe 41).
TEST_F(AudioTranscription, RecognisedTextEdgeCases) {
    const auto speech = read_wav16(fixtures() / "early-speech.wav");
    EXPECT_EQ(transcribe_samples(model(), {samples_input(std::vector<float>(48000, 0.0f))}).error(),
              audio::NOTHING_RECOGNISED);

    const std::string ideographic = "\xE3\x80\x80";
    // The second argument replaces the model's token table. All four tokens other than <blk>
    // become an ideographic space, so speech is detected but its text is nothing but white space.
    make_model_dir(dir_.path() / "blank", "<blk> 0\n" + ideographic + " 1\n" + ideographic + " 2\n" + ideographic +
                                              " 3\n" + ideographic + " 4\n");
    EXPECT_EQ(transcribe_samples(dir_.path() / "blank", {samples_input(speech)}).error(), audio::NOTHING_RECOGNISED);

    // Token 1 is the bytes ff fe followed by 41, the letter A. The invalid bytes must turn into
    // U+FFFD while the A survives and joins the following tokens as ABCD.
    make_model_dir(dir_.path() / "bytes", "<blk> 0\n\xFF\xFE\x41 1\nB 2\nC 3\nD 4\n");
    auto segments = transcribe_samples(dir_.path() / "bytes", {samples_input(speech)});
    ASSERT_TRUE(segments) << segments.error();
    ASSERT_EQ(segments->size(), 1u);
    EXPECT_NE((*segments)[0].text.find("\xEF\xBF\xBD"), std::string::npos);
    EXPECT_NE((*segments)[0].text.find("ABCD"), std::string::npos);
}

TEST_F(AudioTranscription, LoadNeedsEveryFile) {
    EXPECT_TRUE(audio::load(model()));
    for (const char* name : {"silero_vad.onnx", "encoder-epoch-99-avg-1.int8.onnx", "decoder-epoch-99-avg-1.onnx",
                             "joiner-epoch-99-avg-1.int8.onnx", "tokens.txt"}) {
        // A separate complete copy for each name, so exactly one file is wrong at a time.
        const auto dir = dir_.path() / (std::string("without-") + name);
        make_model_dir(dir);
        std::filesystem::remove(dir / name);
        std::filesystem::create_directory(dir / name);  // a folder in its place is no file either
        auto r = audio::load(dir);
        ASSERT_FALSE(r) << name;
        EXPECT_EQ(r.error(), audio::LOAD_FAILED);
    }
    const auto link = dir_.path() / "linked";
    make_model_dir(link);
    std::filesystem::remove(link / "tokens.txt");
    // A symbolic link to a regular file counts as the file, unlike the folder above.
    std::filesystem::create_symlink(model() / "tokens.txt", link / "tokens.txt");
    EXPECT_TRUE(audio::load(link));
}

// ---------------------------------------------------------------------------------------------------------------
// The run against a scripted detector and recognizer: the rules that real audio cannot pin down.

namespace {

// The script and the record of one run. The detector, recognizer and stretches hold references to
// it, so it must outlive the call to audio::run.
struct Script {
    std::function<bool(std::uint64_t fed)> speech = [](std::uint64_t) { return false; };
    // Ready from the beginning, without regard to fed. Starts are on the detector's count, so 5120
    // is the first sample of the real audio.
    std::deque<std::pair<std::int64_t, std::size_t>> stretches;  // start, length
    std::function<void(std::uint64_t fed)> on_accept;
    std::vector<std::uint64_t> flushes;  // samples fed when flushed
    int pops = 0, released = 0;
    std::uint64_t fed = 0;
    // An empty optional stands for a recognizer that returned no record at all.
    std::deque<std::optional<std::string>> results;  // next results; "text" of HELLO when empty
};

class ScriptedStretch : public audio::Stretch {
public:
    ScriptedStretch(Script& s, std::int64_t start, std::size_t n) : script_(s), start_(start), samples_(n, 0.1f) {}
    // Counts destructions, which lets a test see that the run gave back its copy even when it
    // stopped early.
    ~ScriptedStretch() override { ++script_.released; }
    std::int64_t start() const override { return start_; }
    std::span<const float> samples() const override { return samples_; }

private:
    Script& script_;
    std::int64_t start_;
    std::vector<float> samples_;
};

class ScriptedDetector : public audio::VoiceDetector {
public:
    explicit ScriptedDetector(Script& s) : s_(s) {}
    Result<void> accept(std::span<const float> piece) override {
        s_.fed += piece.size();
        // Called after the count has grown, so the hook sees the total including this piece.
        if (s_.on_accept) s_.on_accept(s_.fed);
        return {};
    }
    Result<bool> detected() override { return s_.speech(s_.fed); }
    Result<void> flush() override {
        s_.flushes.push_back(s_.fed);
        return {};
    }
    Result<bool> empty() override { return s_.stretches.empty(); }
    // Returns a new stretch and leaves the queue as it is; only pop removes it. The queue must not
    // be empty, so empty has to be asked first.
    Result<std::unique_ptr<audio::Stretch>> front() override {
        const auto [start, n] = s_.stretches.front();
        return std::unique_ptr<audio::Stretch>(std::make_unique<ScriptedStretch>(s_, start, n));
    }
    Result<void> pop() override {
        s_.stretches.pop_front();
        ++s_.pops;
        return {};
    }

private:
    Script& s_;
};

class ScriptedRecognizer : public audio::SpeechRecognizer {
public:
    explicit ScriptedRecognizer(Script& s) : s_(s) {}
    Result<std::optional<std::string>> recognize(std::span<const float>) override {
        if (s_.results.empty()) return std::optional<std::string>(R"({"text":"HELLO"})");
        auto r = s_.results.front();
        s_.results.pop_front();
        return r;
    }

private:
    Script& s_;
};

// The detector and recognizer are built only when the run calls the loader, which is what the
// first cancellation test depends on.
audio::Loader scripted(Script& s) {
    return [&s]() -> Result<audio::Recognizer> {
        return audio::Recognizer(std::make_unique<ScriptedDetector>(s), std::make_unique<ScriptedRecognizer>(s));
    };
}

}  // namespace

// Both times are sample positions less the warm-up, divided by 16, and only the start is clamped
// to 0. For start 3000 and length 8000 the end is (11000 - 5120) / 16 = 367.5, cut to 367.
TEST(AudioRun, SegmentTimes) {
    const struct {
        std::int64_t start;
        std::size_t n;
        std::int64_t start_ms, end_ms;
    } cases[] = {
        {5120 + 16000, 8000, 1000, 1500},
        {3000, 8000, 0, 367},  // begins inside the warm-up
        {0, 100, 0, -313},     // wholly inside it: the end truncates toward zero
        {5120 + 15, 17, 0, 2},
    };
    for (const auto& c : cases) {
        Script s;
        s.stretches.push_back({c.start, c.n});
        std::atomic<bool> cancel{false};
        auto r = audio::run(scripted(s), {samples_input(std::vector<float>(512, 0.0f))}, nullptr, cancel);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ(r->size(), 1u);
        EXPECT_EQ((*r)[0], (Segment{c.start_ms, c.end_ms, "HELLO"})) << c.start;
    }
}

// White space only adds nothing but is popped; no record, a malformed one or one without a string "text" fails
// the run with the stretch released and left in the detector.
TEST(AudioRun, RecognitionResults) {
    const struct {
        std::optional<std::string> result;
        bool ok;
    } cases[] = {
        {R"({"text":" \u3000\n\u2029"})", true},
        {std::nullopt, false},
        {"{\"text\":", false},
        {R"({"txt":"a"})", false},
        {R"({"text":3})", false},
        {R"(["text"])", false},
    };
    for (const auto& c : cases) {
        Script s;
        s.stretches = {{5120, 1000}, {9000, 1000}};
        // Only the first stretch gets this result; the second falls back to the default HELLO
        // record.
        s.results = {c.result};
        std::atomic<bool> cancel{false};
        auto r = audio::run(scripted(s), {samples_input(std::vector<float>(512, 0.0f))}, nullptr, cancel);
        if (c.ok) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->size(), 1u);  // only the second stretch
            EXPECT_EQ(s.pops, 2);
        } else {
            EXPECT_EQ(r.error(), audio::RECOGNITION_FAILED) << c.result.value_or("null");
            EXPECT_EQ(s.pops, 0);
        }
        // A failed run takes one copy and stops, so the second stretch is never fetched.
        EXPECT_EQ(s.released, c.ok ? 2 : 1);
    }
}

// The forced flush fires when 480,000 samples of unbroken speech have been counted, and a piece without speech
// starts the count again.
TEST(AudioRun, ForcedFlushAfterThirtySecondsOfSpeech) {
    // 480,000 samples are 30 seconds at 16 kHz. The first flush comes there, the silent piece at
    // 700,000 restarts the count, and the next follows at 1,180,000. The 320,000 samples left are
    // too few for another, so the closing flush comes at 1,500,000. The warm-up does not count as
    // speech.
    Script s;
    const std::uint64_t warm = 5120;
    // Speech throughout, except one piece ending at 700,000 samples of audio.
    s.speech = [&](std::uint64_t fed) { return fed != warm + 700000; };
    std::atomic<bool> cancel{false};
    // Blocks of 1000 make a piece end exactly at 700,000, the one total at which the script
    // reports no speech.
    auto r = audio::run(scripted(s), {samples_input(std::vector<float>(1500000, 0.0f), 1000)}, nullptr, cancel);
    EXPECT_EQ(r.error(), audio::NOTHING_RECOGNISED);
    const std::vector<std::uint64_t> want = {warm + 480000, warm + 700000 + 480000, warm + 1500000};
    EXPECT_EQ(s.flushes, want);  // the last one is the run's own at the end
}

TEST(AudioRun, ProgressSteps) {
    Script s;
    RecordingChannel channel;
    std::atomic<bool> cancel{false};
    auto r = audio::run(scripted(s), {samples_input(std::vector<float>(61010 * 16, 0.0f), 1000)}, &channel, cancel);
    EXPECT_EQ(r.error(), audio::NOTHING_RECOGNISED);
    std::vector<std::int64_t> want;
    // Four blocks of 1000 samples make exactly 250 ms, so the reports fall on multiples of 250.
    // The last full step is 61000, and the 10 ms left over still get a closing report.
    for (std::int64_t ms = 250; ms <= 61000; ms += 250) want.push_back(ms);
    want.push_back(61010);
    EXPECT_EQ(channel.sent, want);

    // A page that is gone: the first failed delivery sets the flag, the next block stops the run.
    Script t;
    RecordingChannel gone;
    gone.accept = false;
    auto g = audio::run(scripted(t), {samples_input(std::vector<float>(16000 * 5, 0.0f), 1000)}, &gone, cancel);
    EXPECT_EQ(g.error(), audio::CANCELLED);
    EXPECT_TRUE(cancel.load());
    EXPECT_EQ(gone.sent, std::vector<std::int64_t>{250});
    // The report at 250 ms comes after 4000 samples; no further block may reach the detector once
    // it has failed.
    EXPECT_EQ(t.fed, 5120u + 4000u);
}

TEST(AudioRun, CancelChecks) {
    // Before loading: nothing is loaded.
    {
        bool loaded = false;
        std::atomic<bool> cancel{true};
        RecordingChannel channel;
        auto r = audio::run(
            [&]() -> Result<audio::Recognizer> {
                loaded = true;
                return fail("x");
            },
            {samples_input({0.0f})}, &channel, cancel);
        EXPECT_EQ(r.error(), audio::CANCELLED);
        EXPECT_FALSE(loaded);
    }
    // Before a source: the second input is opened but not decoded.
    {
        Script s;
        std::atomic<bool> cancel{false};
        RecordingChannel channel;
        bool decoded = false;
        // An input works in two steps: calling it opens the source and returns a Decoding, and
        // calling that delivers the samples. The flag is raised in the first step, so the second
        // must not happen.
        audio::Input second = [&]() -> Result<audio::Decoding> {
            cancel = true;
            return audio::Decoding([&](const audio::Sink&) -> Result<std::uint64_t> {
                decoded = true;
                return 1;
            });
        };
        auto r = audio::run(scripted(s), {samples_input({0.0f}), second}, &channel, cancel);
        EXPECT_EQ(r.error(), audio::CANCELLED);
        EXPECT_FALSE(decoded);
    }
    // At a stretch (set while the detector was working): the copy is released, the stretch not popped.
    {
        Script s;
        s.stretches = {{6000, 1000}};
        std::atomic<bool> cancel{false};
        RecordingChannel channel;
        s.on_accept = [&](std::uint64_t fed) {
            // Skips the warm-up, so the flag rises with the first piece of real audio, when 5632
            // samples have been fed.
            if (fed > 5120) cancel = true;
        };
        auto r = audio::run(scripted(s), {samples_input(std::vector<float>(512, 0.0f))}, &channel, cancel);
        EXPECT_EQ(r.error(), audio::CANCELLED);
        EXPECT_EQ(s.pops, 0);
        EXPECT_EQ(s.released, 1);
    }
    // An input's own message ends the run unchanged.
    {
        Script s;
        std::atomic<bool> cancel{false};
        RecordingChannel channel;
        // A message other than the run's own has to come through as it is, so the user learns
        // which step failed.
        audio::Input broken = []() -> Result<audio::Decoding> { return fail(std::string(audio::OPEN_FAILED)); };
        EXPECT_EQ(audio::run(scripted(s), {broken}, &channel, cancel).error(), audio::OPEN_FAILED);
    }
}

// Letter case is ignored beyond ASCII too, as ÄRGER against äRger shows. Segments are searched one
// by one and not joined, so a phrase split over two of them is not found.
TEST(AudioRun, KeywordMustLieWithinOneSegment) {
    const struct {
        std::vector<std::string> texts;
        const char* keyword;
        bool ok;
    } cases[] = {
        {{"HELLO WORLD你好"}, "hello", true},
        {{"Straße ÄRGER"}, "äRger", true},
        {{"HELLO", "WORLD"}, "hello world", false},
        {{"你好", "hello"}, "你好hello", false},
        {{"abc"}, "abd", false},
    };
    for (const auto& c : cases) {
        std::vector<Segment> segments;
        for (const auto& t : c.texts) segments.push_back({0, 1, t});
        auto r = audio::check_keyword(segments, c.keyword);
        EXPECT_EQ(r.has_value(), c.ok) << c.keyword;
        if (!c.ok) {
            EXPECT_EQ(r.error(), audio::KEYWORD_MISSING);
        }
    }
}

TEST(AudioSegment, Json) {
    // Keys are written in a fixed order, quotes are escaped and Chinese text stays as plain UTF-8.
    EXPECT_EQ(audio::serialize_list({{0, 1500, "你好 \"x\""}, {-1, 2, ""}}),
              R"([{"startMs":0,"endMs":1500,"text":"你好 \"x\""},{"startMs":-1,"endMs":2,"text":""}])");
    // Objects may list their keys in any order and carry unknown ones, but each known key must
    // appear exactly once. The array form needs exactly three values in order. Times must be
    // integers, so 100.0 is refused, as is 9223372036854775808, one above the largest signed
    // 64-bit value.
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {R"([{"text":"a","endMs":900,"startMs":100}])", true},
        {R"([{"startMs":100,"endMs":900,"text":"a","extra":[1]}])", true},
        {R"([[100,900,"a"]])", true},
        {R"([{"startMs":100,"startMs":100,"endMs":900,"text":"a"}])", false},
        {R"([{"startMs":100,"text":"a"}])", false},
        {R"([[100,900]])", false},
        {R"([[100,900,"a",1]])", false},
        {R"([{"startMs":100.0,"endMs":900,"text":"a"}])", false},
        {R"([{"startMs":9223372036854775808,"endMs":900,"text":"a"}])", false},
        {R"([{"startMs":100,"endMs":900,"text":5}])", false},
        {R"({"startMs":100,"endMs":900,"text":"a"})", false},
        {R"([1])", false},
    };
    for (const auto& c : cases) {
        auto r = audio::deserialize_list(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(*r, (std::vector<Segment>{{100, 900, "a"}})) << c.text;
        }
    }
    // Both ends of the 64-bit range must be read without loss.
    auto extremes = audio::deserialize_list(R"([[-9223372036854775808,9223372036854775807,""]])");
    ASSERT_TRUE(extremes);
    EXPECT_EQ((*extremes)[0].start_ms, INT64_MIN);
    EXPECT_EQ((*extremes)[0].end_ms, INT64_MAX);
}
