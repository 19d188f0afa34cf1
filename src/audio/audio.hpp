#pragma once
// Offline transcription: 16 kHz mono samples go through the voice-activity detector, and every stretch of speech it
// closes is recognised at once in a stream of its own. Also the model self-test that an unpacked model must pass.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/decode.hpp"
#include "host.hpp"
#include "result.hpp"

namespace velto::audio {

inline constexpr int SAMPLE_RATE = 16000;
inline constexpr std::int64_t SAMPLES_PER_MS = 16;
// Silence fed to the detector before the first real sample; its positions run this far ahead of the audio.
inline constexpr std::int64_t WARMUP_SAMPLES = 5120;
inline constexpr std::size_t DETECTOR_PIECE = 512;
// Continuous speech after which the detector is made to close its stretch (30 s).
inline constexpr std::uint64_t FORCED_FLUSH = 480000;
inline constexpr std::int64_t PROGRESS_STEP_MS = 250;
inline constexpr float DETECTOR_BUFFER_SECONDS = 35.0f;

inline constexpr std::string_view LOAD_FAILED = "无法加载本地语音模型，请重新安装模型。";
inline constexpr std::string_view OPEN_FAILED = "无法读取音频文件。";
inline constexpr std::string_view CANCELLED = "已取消转录。";
inline constexpr std::string_view RECOGNITION_FAILED = "本地转录失败，请重试。";
inline constexpr std::string_view NOTHING_RECOGNISED = "没有识别到语音，请检查音频或重新录音。";
inline constexpr std::string_view KEYWORD_MISSING = "模型试转录未识别出预期关键词。";

// One recognised stretch of speech; times count from the first sample of the first file of the run.
struct Segment {
    std::int64_t start_ms = 0;
    std::int64_t end_ms = 0;
    std::string text;  // trimmed, never empty when recognised

    // {"startMs":…,"endMs":…,"text":…}
    nlohmann::ordered_json serialize() const;
    // The object form (keys in any order, others ignored) or [startMs, endMs, text]. A parsed value can no longer
    // show a duplicated key: read stored text with deserialize_list, which refuses those.
    static Result<Segment> deserialize(const nlohmann::json& value);

    bool operator==(const Segment&) const = default;
};
nlohmann::ordered_json to_json(const Segment& segment);
Result<Segment> from_json(const nlohmann::json& value);
// A list as compact JSON text, and back (every element as Segment::deserialize, a key given twice refused).
std::string serialize_list(const std::vector<Segment>& segments);
Result<std::vector<Segment>> deserialize_list(std::string_view text);

// A copy of the detector's front stretch; released when dropped.
class Stretch {
public:
    virtual ~Stretch() = default;
    virtual std::int64_t start() const = 0;  // the detector's position of its first sample (warm-up included)
    virtual std::span<const float> samples() const = 0;
};

// The detector as a run uses it; the toolkit's Silero detector in the program, scripted ones in tests.
class VoiceDetector {
public:
    virtual ~VoiceDetector() = default;
    virtual Result<void> accept(std::span<const float> piece) = 0;
    virtual Result<bool> detected() = 0;
    virtual Result<void> flush() = 0;
    virtual Result<bool> empty() = 0;
    virtual Result<std::unique_ptr<Stretch>> front() = 0;  // null when it holds none
    virtual Result<void> pop() = 0;
};

// Recognises one stretch and answers the toolkit's result record as JSON text, unchecked; none when it gave none.
class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual Result<std::optional<std::string>> recognize(std::span<const float> samples) = 0;
};

// The pair one run owns. Members are destroyed in reverse: the recognizer goes before the detector.
class Recognizer {
public:
    Recognizer(std::unique_ptr<VoiceDetector> detector, std::unique_ptr<SpeechRecognizer> recognizer)
        : detector_(std::move(detector)), recognizer_(std::move(recognizer)) {}
    VoiceDetector& detector() { return *detector_; }
    SpeechRecognizer& recognizer() { return *recognizer_; }

private:
    std::unique_ptr<VoiceDetector> detector_;
    std::unique_ptr<SpeechRecognizer> recognizer_;
};

// dir/name when it is a file (links followed) with a UTF-8 path, else LOAD_FAILED.
Result<std::filesystem::path> model_file(const std::filesystem::path& dir, std::string_view name);
// The detector and the recognizer of an installed (or staged) model folder.
Result<Recognizer> load(const std::filesystem::path& model_dir);

// The running state of one run, kept across all its sources.
struct TranscriptionState {
    TranscriptionState(Recognizer& r, std::atomic<bool>& cancel_flag, Channel* progress_channel = nullptr)
        : recognizer(r), cancel(cancel_flag), progress(progress_channel) {}
    Recognizer& recognizer;
    std::atomic<bool>& cancel;  // the voice service's flag, or the self-test's own
    Channel* progress;          // null for the self-test
    std::uint64_t continuous_speech = 0;
    std::uint64_t total_samples = 0;  // decoded audio handed to the sink, warm-up not counted
    std::int64_t last_reported_ms = 0;
    std::vector<Segment> segments;
};

// The silence that the detector sees before the first real sample.
Result<void> warm_up(Recognizer& recognizer);
// The two sinks: one block of decoded samples. feed sends no progress.
Result<void> feed_with_progress(TranscriptionState& state, std::span<const float> block);
Result<void> feed(TranscriptionState& state, std::span<const float> block);
// Recognises every finished stretch the detector holds.
Result<void> drain_segments(TranscriptionState& state);

// An opened input: decodes itself into the sink and answers the sample count or a message.
using Sink = std::function<Result<void>(std::span<const float>)>;
using Decoding = std::function<Result<std::uint64_t>(const Sink&)>;
// Opens one input of a run (a file; the in-memory clip).
using Input = std::function<Result<Decoding>()>;
using Loader = std::function<Result<Recognizer>()>;

// A run over the inputs in order, as one recording. With a progress channel it is a transcription (cancel
// checked first, positions sent, the final position sent once more); without, the self-test's plain run.
Result<std::vector<Segment>> run(const Loader& loader, const std::vector<Input>& inputs, Channel* progress,
                                 std::atomic<bool>& cancel);

// A file opened for reading only (never created) as a source for the decoder; OPEN_FAILED otherwise.
Result<std::unique_ptr<decode::Source>> open(const std::filesystem::path& path);
// A sink that takes every block and does nothing.
Result<void> ignore_samples(std::span<const float> block);
// Decodes the whole file: its 16 kHz sample count / 16, at least 1. Open and decoding messages unchanged.
Result<std::int64_t> duration_ms(const std::filesystem::path& path);

// The transcription of an article's audio files, in order, with the model folder: progress in milliseconds on the
// channel, the voice service's cancel flag obeyed between pieces of work.
Result<std::vector<Segment>> transcribe(const std::filesystem::path& model_dir,
                                        const std::vector<std::filesystem::path>& files, Channel& progress,
                                        std::atomic<bool>& cancel);
// The self-test of a freshly unpacked model: the clip (a WAV in memory) must yield the keyword within one segment.
// It has its own cancel flag, never set: it cannot be interrupted.
Result<void> verify_model(const std::filesystem::path& model_dir, std::span<const std::uint8_t> clip,
                          std::string_view keyword);

// The self-test's decision over a run's segments: one segment's text holds the keyword (Unicode lower case).
Result<void> check_keyword(const std::vector<Segment>& segments, std::string_view keyword);

}  // namespace velto::audio
