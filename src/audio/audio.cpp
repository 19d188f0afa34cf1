/*
 * Turns audio inputs into timed text. A run loads a model, feeds it silence, then pushes each
 * input's decoded blocks through a voice detector and recognises the stretches of speech it
 * closes. TranscriptionState carries counters and segments from block to block and input to input,
 * so several files share one time line. The detector is drained after each piece, then flushed and
 * drained once more at the end, because the last stretch may still be open. Transcription and the
 * model self-test share this path and differ by whether a progress channel is given.
 */
#include "audio/audio.hpp"

#include <fcntl.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
#include <system_error>

#include "platform/sherpa.hpp"
#include "strict_json.hpp"
#include "text.hpp"

namespace velto::audio {

namespace sherpa = velto::platform::sherpa;

// ---------------------------------------------------------------------------------------------------------------
// Segment JSON

nlohmann::ordered_json Segment::serialize() const {
    // The ordered variant keeps insertion order, so the keys come out as startMs, endMs, text; the
    // plain json type would sort them.
    nlohmann::ordered_json j;
    j["startMs"] = start_ms;
    j["endMs"] = end_ms;
    j["text"] = text;
    return j;
}

namespace {

Result<Segment> bad_segment() { return fail("invalid segment"); }

}  // namespace

Result<Segment> Segment::deserialize(const nlohmann::json& value) {
    // The array form is positional: [0, 1500, "hi"] becomes start 0, end 1500, text "hi". Any
    // other length, or a third element that is not a string, is refused before the numbers are
    // read.
    if (value.is_array()) {
        if (value.size() != 3 || !value[2].is_string()) return bad_segment();
        const auto start = strict_json::int64(value[0]);
        const auto end = strict_json::int64(value[1]);
        if (!start || !end) return bad_segment();
        return Segment{*start, *end, value[2].get<std::string>()};
    }
    if (!value.is_object()) return bad_segment();
    const auto s = value.find("startMs");
    const auto e = value.find("endMs");
    const auto t = value.find("text");
    // A missing key gives the end iterator, which must not be dereferenced, so the three lookups
    // are checked before t, s or e is used.
    if (s == value.end() || e == value.end() || t == value.end() || !t->is_string()) return bad_segment();
    const auto start = strict_json::int64(*s);
    const auto end = strict_json::int64(*e);
    if (!start || !end) return bad_segment();
    return Segment{*start, *end, t->get<std::string>()};
}

nlohmann::ordered_json to_json(const Segment& segment) { return segment.serialize(); }
Result<Segment> from_json(const nlohmann::json& value) { return Segment::deserialize(value); }

std::string serialize_list(const std::vector<Segment>& segments) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : segments) list.push_back(s.serialize());
    // With the default handler, dump throws on text that is not valid UTF-8. The replace handler
    // writes a replacement character instead, so one odd byte cannot abort the whole list.
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: one bad element fails the whole list, and no partial result is returned. An
// empty array is valid and gives an empty vector.
Result<std::vector<Segment>> deserialize_list(std::string_view text) {
    const auto parsed = strict_json::read(text);
    if (!parsed || !parsed->is_array()) return fail("invalid segment list");
    std::vector<Segment> out;
    out.reserve(parsed->size());
    for (const auto& v : *parsed) {
        auto s = VELTO_TRY(Segment::deserialize(v));
        out.push_back(std::move(s));
    }
    return out;
}

// ---------------------------------------------------------------------------------------------------------------
// The toolkit behind the two interfaces

namespace {

// Owns the toolkit's segment for as long as the stretch lives. The span from samples() is taken
// from that segment, so keep the stretch until the samples have been used.
class ToolkitStretch final : public Stretch {
public:
    explicit ToolkitStretch(sherpa::SpeechSegment s) : segment_(std::move(s)) {}
    std::int64_t start() const override { return segment_.start(); }
    std::span<const float> samples() const override { return segment_.samples(); }

private:
    sherpa::SpeechSegment segment_;
};

class ToolkitDetector final : public VoiceDetector {
public:
    explicit ToolkitDetector(sherpa::Vad vad) : vad_(std::move(vad)) {}
    Result<void> accept(std::span<const float> piece) override { return vad_.accept(piece); }
    Result<bool> detected() override { return vad_.detected(); }
    Result<void> flush() override { return vad_.flush(); }
    Result<bool> empty() override { return vad_.empty(); }
    Result<std::unique_ptr<Stretch>> front() override {
        auto f = VELTO_TRY(vad_.front());
        // No front segment is reported as a null pointer inside a successful result, not as a
        // failure; drain_segments takes it as nothing left to do.
        if (!f) return std::unique_ptr<Stretch>();
        return std::unique_ptr<Stretch>(std::make_unique<ToolkitStretch>(std::move(*f)));
    }
    Result<void> pop() override { return vad_.pop(); }

private:
    sherpa::Vad vad_;
};

class ToolkitRecognizer final : public SpeechRecognizer {
public:
    explicit ToolkitRecognizer(sherpa::OfflineRecognizer r) : recognizer_(std::move(r)) {}
    // Each call opens a new stream, so no decoding state passes from one stretch to the next. The
    // samples have to be accepted before decode, and the result can be read only after it.
    Result<std::optional<std::string>> recognize(std::span<const float> samples) override {
        auto stream = VELTO_TRY(recognizer_.stream());
        VELTO_TRY_VOID(stream.accept(SAMPLE_RATE, samples));
        VELTO_TRY_VOID(recognizer_.decode(stream));
        return stream.result_json();
    }

private:
    sherpa::OfflineRecognizer recognizer_;
};

// A path on this platform may hold arbitrary bytes, so its native form is checked before load
// hands it to the toolkit as a string.
bool valid_utf8_path(const std::filesystem::path& p) { return text::valid_utf8(p.native()); }

}  // namespace

Result<std::filesystem::path> model_file(const std::filesystem::path& dir, std::string_view name) {
    std::filesystem::path p = dir / std::filesystem::path(std::string(name));
    std::error_code ec;
    // The error_code overload keeps a failed lookup, such as an unreadable folder, from throwing;
    // it ends in the same message as a missing file.
    if (!std::filesystem::is_regular_file(p, ec) || ec || !valid_utf8_path(p)) return fail(std::string(LOAD_FAILED));
    return p;
}

Result<Recognizer> load(const std::filesystem::path& model_dir) {
    // The order is fixed by the indices used below: 0 is the detector model, 1 to 3 are encoder,
    // decoder and joiner, and 4 is the token table. Move a name and its index together.
    static constexpr std::array<std::string_view, 5> names = {"silero_vad.onnx", "encoder-epoch-99-avg-1.int8.onnx",
                                                              "decoder-epoch-99-avg-1.onnx",
                                                              "joiner-epoch-99-avg-1.int8.onnx", "tokens.txt"};
    std::array<std::string, 5> paths;
    // All five files are checked before either model is created, so an incomplete folder fails
    // without loading anything.
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto p = VELTO_TRY(model_file(model_dir, names[i]));
        paths[i] = p.native();
    }

    sherpa::VadSettings vs;
    vs.model = paths[0];
    vs.threshold = 0.5f;
    vs.min_silence_duration = 0.45f;
    vs.min_speech_duration = 0.2f;
    vs.window_size = 512;
    vs.max_speech_duration = 15.0f;
    vs.sample_rate = SAMPLE_RATE;
    vs.num_threads = 1;
    vs.provider = "cpu";
    // The buffer of 35 s is longer than the 30 s after which feed_block forces a flush. Keep it
    // above that limit if either is changed.
    vs.buffer_seconds = DETECTOR_BUFFER_SECONDS;
    auto vad = sherpa::Vad::create(vs);
    if (!vad) return fail(std::string(LOAD_FAILED));

    sherpa::RecognizerSettings rs;
    rs.encoder = paths[1];
    rs.decoder = paths[2];
    rs.joiner = paths[3];
    rs.tokens = paths[4];
    rs.model_type = "transducer";
    rs.provider = "cpu";
    rs.num_threads = 2;
    rs.sample_rate = SAMPLE_RATE;
    rs.feature_dim = 80;
    auto recognizer = sherpa::OfflineRecognizer::create(rs);
    if (!recognizer) return fail(std::string(LOAD_FAILED));  // the detector made above is released here

    return Recognizer(std::make_unique<ToolkitDetector>(std::move(*vad)),
                      std::make_unique<ToolkitRecognizer>(std::move(*recognizer)));
}

// ---------------------------------------------------------------------------------------------------------------
// The run

Result<void> warm_up(Recognizer& recognizer) {
    static const std::array<float, DETECTOR_PIECE> silence{};
    // Ten pieces of 512 make up the 5120 samples. drain_segments subtracts exactly WARMUP_SAMPLES
    // from positions, so that constant must stay a multiple of DETECTOR_PIECE, or more silence
    // would be fed than is subtracted.
    for (std::int64_t fed = 0; fed < WARMUP_SAMPLES; fed += DETECTOR_PIECE)
        if (!recognizer.detector().accept(silence)) return fail(std::string(RECOGNITION_FAILED));
    return {};
}

namespace {

Result<void> cancelled() { return fail(std::string(CANCELLED)); }
Result<void> recognition_failed() { return fail(std::string(RECOGNITION_FAILED)); }

// The toolkit's result record: its "text" member, or nothing when the record is missing or malformed.
std::optional<std::string> recognised_text(const std::optional<std::string>& json) {
    // Nothing comes back for a missing record, broken JSON, or a "text" that is absent or not a
    // string, and the caller fails the run. An empty string is a valid answer and is returned as
    // such.
    if (!json) return std::nullopt;
    try {
        const auto record = nlohmann::json::parse(text::repair(*json));
        const auto text = record.find("text");
        if (!record.is_object() || text == record.end() || !text->is_string()) return std::nullopt;
        return text->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

Result<void> feed_block(TranscriptionState& state, std::span<const float> block, bool report) {
    // Checked once per block here and once per stretch in drain_segments. The flag is only polled
    // and guards no other data, so relaxed order is enough.
    if (state.cancel.load(std::memory_order_relaxed)) return cancelled();
    VoiceDetector& detector = state.recognizer.detector();
    for (std::size_t at = 0; at < block.size(); at += DETECTOR_PIECE) {
        // The last piece may be shorter than 512: a block of 1200 samples is fed as 512, 512 and
        // 176.
        const auto piece = block.subspan(at, std::min(DETECTOR_PIECE, block.size() - at));
        if (!detector.accept(piece)) return recognition_failed();
        const auto speech = detector.detected();
        if (!speech) return recognition_failed();
        if (*speech) {
            state.continuous_speech += piece.size();
            // With full pieces the limit is reached at piece 938, since 938 × 512 = 480256. The
            // flush closes the stretch so that the drain below can pick it up, and the count
            // starts again. Any piece without detected speech also resets it.
            if (state.continuous_speech >= FORCED_FLUSH) {
                if (!detector.flush()) return recognition_failed();
                state.continuous_speech = 0;
            }
        } else {
            state.continuous_speech = 0;
        }
        // Draining after every piece recognises speech as soon as its stretch closes, and keeps
        // finished stretches from piling up in the detector.
        if (auto d = drain_segments(state); !d) return d;
    }
    state.total_samples += block.size();
    const auto position = static_cast<std::int64_t>(state.total_samples / SAMPLES_PER_MS);
    // At least 250 ms must have passed since the last report: from 0, 3999 samples give 249 and
    // send nothing, while 4000 give 250. The actual position is stored, not a multiple of the
    // step.
    if (position - state.last_reported_ms >= PROGRESS_STEP_MS) {
        state.last_reported_ms = position;
        // A page that is gone cannot take progress: the run stops at its next check.
        if (report && state.progress && !state.progress->send(std::to_string(position)))
            state.cancel.store(true, std::memory_order_relaxed);
    }
    return {};
}

}  // namespace

Result<void> feed_with_progress(TranscriptionState& state, std::span<const float> block) {
    return feed_block(state, block, true);
}

Result<void> feed(TranscriptionState& state, std::span<const float> block) { return feed_block(state, block, false); }

Result<void> drain_segments(TranscriptionState& state) {
    VoiceDetector& detector = state.recognizer.detector();
    for (;;) {
        const auto empty = detector.empty();
        if (!empty) return recognition_failed();
        if (*empty) return {};
        auto stretch = detector.front();
        if (!stretch) return recognition_failed();
        if (!*stretch) return {};
        // Cancelled: the copy is released, the stretch stays in the detector, which the run drops anyway.
        if (state.cancel.load(std::memory_order_relaxed)) return cancelled();
        // This view belongs to the stretch, which stays alive until the end of the loop body; it
        // is still needed for the length below.
        const auto samples = (*stretch)->samples();
        const auto json = state.recognizer.recognizer().recognize(samples);
        if (!json) return recognition_failed();
        const auto text = recognised_text(*json);
        if (!text) return recognition_failed();
        const std::string trimmed(text::trim(text::repair(*text)));
        // A stretch without words adds no segment, but it is still popped below; otherwise the
        // loop would meet it again for ever.
        if (!trimmed.empty()) {
            // Removes the warm-up: a stretch at 21120 with 24000 samples starts at 16000 and
            // becomes 1000 to 2500 ms. Speech may seem to begin inside the silence, so the start
            // is clamped to 0, while the end uses the unclamped value: 3520 with 16000 samples
            // gives 0 to 900 ms.
            const std::int64_t start = (*stretch)->start() - WARMUP_SAMPLES;
            const auto n = static_cast<std::int64_t>(samples.size());
            state.segments.push_back(
                Segment{std::max<std::int64_t>(start, 0) / SAMPLES_PER_MS, (start + n) / SAMPLES_PER_MS, trimmed});
        }
        // Popped only after recognition has succeeded, and always before the next look at the
        // front.
        if (!detector.pop()) return recognition_failed();
    }
}

Result<std::vector<Segment>> run(const Loader& loader, const std::vector<Input>& inputs, Channel* progress,
                                 std::atomic<bool>& cancel) {
    const bool transcription = progress != nullptr;
    auto is_cancelled = [&] { return cancel.load(std::memory_order_relaxed); };
    // A transcription that is already cancelled stops here, before the cost of loading the models.
    if (transcription && is_cancelled()) return fail(std::string(CANCELLED));
    auto recognizer = VELTO_TRY(loader());
    VELTO_TRY_VOID(warm_up(recognizer));

    // The state holds references to the recognizer and the cancel flag, so both must outlive it.
    TranscriptionState state(recognizer, cancel, progress);
    const Sink sink = [&](std::span<const float> block) {
        return transcription ? feed_with_progress(state, block) : feed(state, block);
    };
    for (const auto& input : inputs) {
        // Each input is opened only when its turn comes, so a bad second file is noticed after the
        // first has been processed, and the whole run then fails. Neither detector nor counters
        // are reset between inputs.
        auto decoding = VELTO_TRY(input());
        if (is_cancelled()) return fail(std::string(CANCELLED));
        VELTO_TRY(decoding(sink));
    }
    // Speech that runs up to the end of the last input has not been closed by a pause. Without
    // this flush the drain would not see it.
    if (!recognizer.detector().flush()) return fail(std::string(RECOGNITION_FAILED));
    VELTO_TRY_VOID(drain_segments(state));

    if (transcription) {
        const auto final_ms = static_cast<std::int64_t>(state.total_samples / SAMPLES_PER_MS);
        // The strict comparison avoids sending a position twice: if 10250 was reported and the
        // audio ends at 10300, 10300 is sent; if they are equal, nothing is.
        if (state.last_reported_ms < final_ms) {
            state.last_reported_ms = final_ms;
            if (!progress->send(std::to_string(final_ms))) cancel.store(true, std::memory_order_relaxed);
        }
    }
    // Tested after the final send, which may itself set the flag, and before the empty check, so a
    // cancelled run is not reported as one without speech.
    if (is_cancelled()) return fail(std::string(CANCELLED));
    if (state.segments.empty()) return fail(std::string(NOTHING_RECOGNISED));
    return std::move(state.segments);
}

Result<std::unique_ptr<decode::Source>> open(const std::filesystem::path& path) {
    // The leading :: is needed to reach the system call, because this function has the same name.
    // O_CLOEXEC keeps the descriptor out of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string(OPEN_FAILED));
    return decode::file_source(platform::fs::Fd(fd));
}

Result<void> ignore_samples(std::span<const float>) { return {}; }

Result<std::int64_t> duration_ms(const std::filesystem::path& path) {
    auto source = VELTO_TRY(open(path));
    auto n = VELTO_TRY(decode::decode(std::move(source), ignore_samples));
    // 24000 samples give 1500 ms; fewer than 16 would round down to 0 and are reported as 1.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(n / SAMPLES_PER_MS));
}

namespace {

Decoding decoding_of(std::unique_ptr<decode::Source> source) {
    // The function object must be copyable; the source is handed over on the one call.
    auto held = std::make_shared<std::unique_ptr<decode::Source>>(std::move(source));
    // The call empties the held pointer, so a Decoding works once; a second call would hand decode
    // a null source and be refused.
    return [held](const Sink& sink) { return decode::decode(std::move(*held), sink); };
}

}  // namespace

Result<std::vector<Segment>> transcribe(const std::filesystem::path& model_dir,
                                        const std::vector<std::filesystem::path>& files, Channel& progress,
                                        std::atomic<bool>& cancel) {
    std::vector<Input> inputs;
    inputs.reserve(files.size());
    for (const auto& file : files)
        inputs.push_back([file]() -> Result<Decoding> {
            auto source = VELTO_TRY(open(file));
            return decoding_of(std::move(source));
        });
    return run([&] { return load(model_dir); }, inputs, &progress, cancel);
}

Result<void> verify_model(const std::filesystem::path& model_dir, std::span<const std::uint8_t> clip,
                          std::string_view keyword) {
    std::atomic<bool> own_cancel{false};
    const std::vector<Input> inputs = {[clip]() -> Result<Decoding> {
        return decoding_of(decode::memory_source(std::vector<std::uint8_t>(clip.begin(), clip.end())));
    }};
    // The null channel selects the plain run without progress. A clip with no recognised speech
    // already fails here, before the keyword is looked for.
    auto segments = VELTO_TRY(run([&] { return load(model_dir); }, inputs, nullptr, own_cancel));
    return check_keyword(segments, keyword);
}

Result<void> check_keyword(const std::vector<Segment>& segments, std::string_view keyword) {
    auto lower = [](std::string_view s) {
        // g_utf8_strdown requires valid UTF-8, so the text is repaired first. Its result is
        // allocated by GLib and must go back through g_free once copied.
        const std::string valid = text::repair(s);
        gchar* l = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
        std::string out(l);
        g_free(l);
        return out;
    };
    const std::string key = lower(keyword);
    // Segments are searched one by one and never joined, so a keyword split across two of them
    // does not count.
    for (const auto& s : segments)
        if (lower(s.text).find(key) != std::string::npos) return {};
    return fail(std::string(KEYWORD_MISSING));
}

}  // namespace velto::audio
