/*
 * Checks the sherpa wrapper against the real library: its version, the resampler's output length,
 * level and move behaviour, and the layout of the settings passed to the detector and the
 * recognizer. The layout test reads back what the library prints about its own configuration, so
 * it needs the model files under VELTO_DEPS_DIR and the source tree's fixtures. No state is shared
 * between the tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "platform/sherpa.hpp"

namespace sherpa = velto::platform::sherpa;

namespace {

// The peak is 0.5, which gives the RMS of about 0.354 that the level check expects.
std::vector<float> sine(int rate, double hz, std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
    return v;
}

}  // namespace

TEST(AudioSherpa, LibraryIsTheDeclaredVersion) { EXPECT_TRUE(sherpa::check_version().has_value()); }

// Fed in uneven blocks and flushed once, the whole output is ceil(N * out / in) samples and a tone keeps its level.
TEST(AudioSherpa, ResamplerLengthAndLevel) {
    // The lengths one past a round number exercise the rounding: 44101 * 16000 / 44100 is about
    // 16000.36, so 16001 samples are due.
    const struct {
        int in, out;
        std::size_t n;
    } cases[] = {
        {44100, 16000, 44100}, {44101, 16000, 44101}, {48000, 16000, 48000},
        {16000, 48000, 16000}, {8000, 192000, 8001},  {192000, 16000, 192000},
    };
    for (const auto& c : cases) {
        sherpa::Resampler r(c.in, c.out);
        ASSERT_TRUE(r.valid()) << c.in;
        const auto input = sine(c.in, 440, c.n);
        std::vector<float> out;
        std::size_t at = 0, block = 997;
        while (at < input.size()) {
            const std::size_t n = std::min(block, input.size() - at);
            auto part = r.resample(std::span(input).subspan(at, n), false);
            out.insert(out.end(), part.begin(), part.end());
            at += n;
            // Gives 997, 2992, 785, 2356 and so on. The + 1 keeps the size between 1 and 4096; a
            // block of 0 would never advance the loop.
            block = block * 3 % 4096 + 1;
        }
        auto tail = r.resample({}, true);
        out.insert(out.end(), tail.begin(), tail.end());
        // Adding in - 1 before the integer division rounds up. The product is taken in 64 bits
        // because 192000 * 16000 does not fit a signed 32-bit int.
        const auto want = static_cast<std::size_t>((static_cast<std::uint64_t>(c.n) * c.out + c.in - 1) / c.in);
        EXPECT_EQ(out.size(), want) << c.in << "->" << c.out;
        // RMS over the middle half: 0.5 / sqrt(2).
        double sum = 0;
        // The outer quarters are left out so that the start and the flushed end of the tone do not
        // disturb the level.
        const std::size_t lo = out.size() / 4, hi = out.size() * 3 / 4;
        for (std::size_t i = lo; i < hi; ++i) sum += double(out[i]) * out[i];
        EXPECT_NEAR(std::sqrt(sum / double(hi - lo)), 0.5 / std::numbers::sqrt2, 0.01) << c.in << "->" << c.out;
    }
}

TEST(AudioSherpa, ResamplerRefusesBadRatesAndMoves) {
    sherpa::Resampler bad(0, 16000);
    EXPECT_FALSE(bad.valid());
    const float x[4] = {1, 2, 3, 4};
    EXPECT_TRUE(bad.resample(x, true).empty());

    sherpa::Resampler a(48000, 16000);
    sherpa::Resampler b = std::move(a);
    // The move must leave the source without a usable resampler, while the target keeps working
    // with the same rates: 4800 samples at 48000 Hz become 1600 at 16000 Hz.
    EXPECT_FALSE(a.valid());
    ASSERT_TRUE(b.valid());
    EXPECT_EQ(b.in_rate(), 48000);
    EXPECT_EQ(b.resample(sine(48000, 100, 4800), true).size(), 1600u);
}

// Our declarations of the config structs against the library's own reading of them: with debug on it prints the
// configuration it parsed, so a shifted field shows up as a wrong or empty value.
TEST(AudioSherpa, ConfigLayoutMatchesTheLibrary) {
    const std::string tiny = std::string(VELTO_SOURCE_DIR) + "/tests/fixtures/speech/tiny/";
    const std::string silero = std::string(VELTO_DEPS_DIR) + "/silero/silero_vad.onnx";

    // The fractions are exact in binary, so they print without rounding, and they all differ, so
    // two swapped fields cannot pass for each other.
    sherpa::VadSettings v;
    v.model = silero;
    v.threshold = 0.375f;
    v.min_silence_duration = 0.4375f;
    v.min_speech_duration = 0.1875f;
    v.window_size = 512;
    v.max_speech_duration = 13.5f;
    v.num_threads = 1;
    v.debug = true;
    // The capture covers creation alone and ends before the assertion, so a failure message still
    // reaches the real stderr.
    testing::internal::CaptureStderr();
    auto vad = sherpa::Vad::create(v);
    std::string printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(vad) << vad.error();
    for (const std::string& want :
         {"model=\"" + silero + "\"", std::string("threshold=0.375"), std::string("min_silence_duration=0.4375"),
          std::string("min_speech_duration=0.1875"), std::string("max_speech_duration=13.5"),
          std::string("window_size=512"),
          std::string("sample_rate=16000, num_threads=1, provider=\"cpu\", debug=True")})
        EXPECT_NE(printed.find(want), std::string::npos) << want << "\n" << printed;

    sherpa::RecognizerSettings r;
    r.encoder = tiny + "encoder-epoch-99-avg-1.int8.onnx";
    r.decoder = tiny + "decoder-epoch-99-avg-1.onnx";
    r.joiner = tiny + "joiner-epoch-99-avg-1.int8.onnx";
    r.tokens = tiny + "tokens.txt";
    // Differs from the single thread of the detector settings above, so this number has to come
    // from the recognizer's own field.
    r.num_threads = 3;
    r.debug = true;
    testing::internal::CaptureStderr();
    auto rec = sherpa::OfflineRecognizer::create(r);
    printed = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(rec) << rec.error();
    // Besides the fields set above, this checks values the test leaves alone, such as the empty
    // paraformer and language model paths: stray data in an unused part would show there.
    for (const std::string& want :
         {std::string("sampling_rate=16000, feature_dim=80"), "encoder_filename=\"" + r.encoder + "\"",
          "decoder_filename=\"" + r.decoder + "\"", "joiner_filename=\"" + r.joiner + "\"",
          "tokens=\"" + r.tokens + "\", num_threads=3, debug=True, provider=\"cpu\", model_type=\"transducer\"",
          std::string("decoding_method=\"greedy_search\", max_active_paths=4"),
          std::string("paraformer=OfflineParaformerModelConfig(model=\"\")"),
          std::string("lm_config=OfflineLMConfig(model=\"\"")})
        EXPECT_NE(printed.find(want), std::string::npos) << want << "\n" << printed;
}

// A missing model file is the one load failure tests provoke in-process (damaged files may end the process).
TEST(AudioSherpa, MissingFilesGiveNoHandle) {
    sherpa::VadSettings v;
    v.model = "/nonexistent/silero_vad.onnx";
    EXPECT_FALSE(sherpa::Vad::create(v));
    sherpa::RecognizerSettings r;
    r.encoder = r.decoder = r.joiner = r.tokens = "/nonexistent/x";
    EXPECT_FALSE(sherpa::OfflineRecognizer::create(r));
}
