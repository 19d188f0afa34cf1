// Transcribing 10 minutes of speech: our whole run (open, decode, detector, recognizer, segments, progress) against
// the toolkit's detector and recognizer called directly on the same samples, decoded beforehand, in the same run.
// Both load the model themselves. The model is the tiny test transducer with the real Silero detector, so the
// detector and the plumbing around it dominate, which is what the comparison is about.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/audio.hpp"
#include "platform/sherpa.hpp"

namespace {

namespace fs = std::filesystem;
namespace sherpa = velto::platform::sherpa;
using Clock = std::chrono::steady_clock;

// Two steps up from this source file. __FILE__ is the path as the compiler was given it, so a
// relative one ties the program to the working directory.
const fs::path ROOT = fs::path(__FILE__).parent_path().parent_path();

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Skips 44 bytes without reading them, so the samples must start right after a plain header like
// the one write_wav16 makes. The cast to 16 bits restores the sign: the bytes 00 80 give 0x8000,
// which is -32768 and becomes -1.0. An odd last byte is dropped.
std::vector<float> read_wav16(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::vector<char> b((std::istreambuf_iterator<char>(f)), {});
    std::vector<float> x;
    for (std::size_t i = 44; i + 1 < b.size(); i += 2)
        x.push_back(static_cast<float>(static_cast<std::int16_t>(static_cast<unsigned char>(b[i]) |
                                                                 static_cast<unsigned char>(b[i + 1]) << 8)) /
                    32768.0f);
    return x;
}

void write_wav16(const fs::path& p, const std::vector<float>& x) {
    std::string out = "RIFF";
    // Writes the low byte first whatever the host's byte order, as WAV requires.
    auto le = [&](std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
    };
    le(static_cast<std::uint32_t>(36 + 2 * x.size()), 4);
    out += "WAVEfmt ";
    // In order: format chunk length, PCM, one channel, sample rate, bytes per second (16000 * 2),
    // bytes per frame, bits per sample. These have to agree with each other and with the 16-bit
    // samples below.
    le(16, 4), le(1, 2), le(1, 2), le(16000, 4), le(32000, 4), le(2, 2), le(16, 2);
    out += "data";
    le(static_cast<std::uint32_t>(2 * x.size()), 4);
    // Scaling by 32767 keeps 1.0 inside the 16-bit range. The cast cuts off the fraction, so 16384
    // read as 0.5 is written as 16383. Samples must lie within -1 to 1.
    for (float v : x) le(static_cast<std::uint16_t>(static_cast<std::int16_t>(v * 32767.0f)), 2);
    // The temporary stream is flushed and closed at the end of this statement, so the file can be
    // opened as soon as the function returns.
    std::ofstream(p, std::ios::binary) << out;
}

// Takes every message and drops it, so the run bears no cost of delivering progress.
class Discard : public velto::Channel {
public:
    bool send(std::string) override { return true; }
};

// Returns the seconds taken, or -1 on failure, which no real time can be. `segments` is set only
// on success.
double ours(const fs::path& model, const fs::path& file, std::size_t& segments) {
    Discard channel;
    std::atomic<bool> cancel{false};
    const auto start = Clock::now();
    auto r = velto::audio::transcribe(model, {file}, channel, cancel);
    const double took = seconds_since(start);
    if (!r) {
        std::fprintf(stderr, "bench_transcribe: %s\n", r.error().c_str());
        return -1;
    }
    segments = r->size();
    return took;
}

// The toolkit's C functions alone: the same settings, warm-up and pieces; each closed stretch decoded and its
// result record taken.
double reference(const fs::path& model, const std::vector<float>& samples, std::size_t& segments) {
    // The configs below hold bare pointers into these strings, so they must outlive the two create
    // calls.
    const std::string vad_path = (model / "silero_vad.onnx").string();
    const std::string encoder = (model / "encoder-epoch-99-avg-1.int8.onnx").string();
    const std::string decoder = (model / "decoder-epoch-99-avg-1.onnx").string();
    const std::string joiner = (model / "joiner-epoch-99-avg-1.int8.onnx").string();
    const std::string tokens = (model / "tokens.txt").string();
    const auto start = Clock::now();
    SherpaOnnxVadModelConfig vc{};
    // The window of 512 samples, 32 ms at 16 kHz, is also the size of the pieces fed in below;
    // change them together.
    vc.silero_vad = {vad_path.c_str(), 0.5f, 0.45f, 0.2f, 512, 15.0f};
    vc.sample_rate = 16000;
    vc.num_threads = 1;
    vc.provider = "cpu";
    SherpaOnnxOfflineRecognizerConfig rc{};
    rc.feat_config = {16000, 80};
    rc.model_config.transducer = {encoder.c_str(), decoder.c_str(), joiner.c_str()};
    rc.model_config.tokens = tokens.c_str();
    rc.model_config.num_threads = 2;
    rc.model_config.provider = "cpu";
    rc.model_config.model_type = "transducer";
    const auto* vad = SherpaOnnxCreateVoiceActivityDetector(&vc, 35.0f);
    const auto* rec = SherpaOnnxCreateOfflineRecognizer(&rc);
    if (!vad || !rec) return -1;
    segments = 0;
    // Empties the detector's queue of closed stretches, each decoded in a stream of its own.
    // Without the Pop the same stretch would stay in front and the loop would not end.
    auto drain = [&] {
        while (!SherpaOnnxVoiceActivityDetectorEmpty(vad)) {
            const auto* seg = SherpaOnnxVoiceActivityDetectorFront(vad);
            const auto* stream = SherpaOnnxCreateOfflineStream(rec);
            SherpaOnnxAcceptWaveformOffline(stream, 16000, seg->samples, seg->n);
            SherpaOnnxDecodeOfflineStream(rec, stream);
            const char* json = SherpaOnnxGetOfflineStreamResultAsJson(stream);
            if (json && json[0]) ++segments;
            SherpaOnnxDestroyOfflineStreamResultJson(json);
            SherpaOnnxVoiceActivityDetectorPop(vad);
            SherpaOnnxDestroyOfflineStream(stream);
            SherpaOnnxDestroySpeechSegment(seg);
        }
    };
    const std::vector<float> silence(512, 0.0f);
    // The warm-up is 10 * 512 samples, or 0.32 s of silence, fed ahead of the real samples.
    for (int i = 0; i < 10; ++i) SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, silence.data(), 512);
    for (std::size_t at = 0; at < samples.size(); at += 512) {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(512, samples.size() - at));
        SherpaOnnxVoiceActivityDetectorAcceptWaveform(vad, samples.data() + at, n);
        SherpaOnnxVoiceActivityDetectorDetected(vad);
        drain();
    }
    // Closes a stretch still open when the samples run out. The second drain is needed to decode
    // it, or the last segment would be missing from the count.
    SherpaOnnxVoiceActivityDetectorFlush(vad);
    drain();
    // Both objects are released before the clock is read, so their teardown is part of the
    // measured time.
    SherpaOnnxDestroyOfflineRecognizer(rec);
    SherpaOnnxDestroyVoiceActivityDetector(vad);
    return seconds_since(start);
}

}  // namespace

int main() {
    const fs::path fixtures = ROOT / "tests/fixtures/speech";
    // The process id keeps runs going on at the same time out of each other's directory.
    const fs::path work = fs::temp_directory_path() / ("velto-bench-transcribe-" + std::to_string(::getpid()));
    fs::create_directories(work / "model");
    for (const auto& e : fs::directory_iterator(fixtures / "tiny"))
        fs::copy_file(e.path(), work / "model" / e.path().filename());
    // Placed beside the transducer's files because reference() looks for all of them in one
    // directory.
    fs::copy_file(ROOT / ".deps/silero/silero_vad.onnx", work / "model/silero_vad.onnx");

    // 10 minutes: the two-phrase fixture over and over.
    const auto phrase = read_wav16(fixtures / "two-phrases.wav");
    std::vector<float> speech;
    while (speech.size() < 600u * 16000u) speech.insert(speech.end(), phrase.begin(), phrase.end());
    // The loop stops at or past the target; this cuts the rest, perhaps in mid-phrase, to exactly
    // 600 * 16,000 = 9,600,000 samples.
    speech.resize(600u * 16000u);
    write_wav16(work / "speech.wav", speech);
    // The reference gets exactly what our decoder hands over.
    std::vector<float> decoded;
    auto source = velto::audio::open(work / "speech.wav");
    if (!source ||
        !velto::audio::decode::decode(std::move(*source), [&](std::span<const float> b) -> velto::Result<void> {
            decoded.insert(decoded.end(), b.begin(), b.end());
            return {};
        })) {
        std::fprintf(stderr, "bench_transcribe: cannot decode the input\n");
        return 1;
    }

    double best_ours = 1e9, best_ref = 1e9;
    std::size_t ours_segments = 0, ref_segments = 0;
    // The best of three rounds is kept for each side, as disturbances from the rest of the system
    // mostly add time.
    for (int round = 0; round < 3; ++round) {
        const double r = reference(work / "model", decoded, ref_segments);
        const double o = ours(work / "model", work / "speech.wav", ours_segments);
        // Checked before the minimum is taken, or a -1 would pass for the best time.
        if (o < 0 || r < 0) return 1;
        best_ours = std::min(best_ours, o);
        best_ref = std::min(best_ref, r);
    }
    fs::remove_all(work);
    // Different counts mean the two sides did not do the same work, so no ratio is printed. The
    // counts compared are those of the last round.
    if (ours_segments != ref_segments) {
        std::fprintf(stderr, "bench_transcribe: %zu segments against %zu\n", ours_segments, ref_segments);
        return 1;
    }
    std::printf("transcribe-pipeline: %.3fs vs %.3fs = %.3fx\n", best_ours, best_ref, best_ours / best_ref);
    return 0;
}
