/*
 * Wraps the sherpa-onnx C interface in owning C++ objects whose destructors release the library's
 * handles. For recognition, a recognizer makes a stream, the stream accepts samples, decode() runs
 * on it and result_json() reads the text back. For voice activity, Vad takes samples and queues
 * speech segments, which are drained with empty(), front() and pop(), with flush() at the end of
 * the input. Both create functions check the library version first, and their calls run through
 * guarded, which turns exceptions into failed results. The forwarders at the end define the C
 * functions themselves, so the wrappers call them as if the library were linked.
 */
#include "platform/sherpa.hpp"

#include "platform/lazy.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

namespace velto::platform::sherpa {

// Opening comes first, because the version call needs the library. A failed open returns before
// the static is initialised, so it does not fix the outcome for later calls.
velto::Result<void> check_version() {
    if (auto opened = lazy::open(lazy::Lib::sherpa); !opened) return opened;
    // The comparison runs once per process and its answer is kept, also when several threads
    // arrive together. A null version string counts as a mismatch.
    static const bool ok = [] {
        const char* v = SherpaOnnxGetVersionStr();
        return v != nullptr && std::strcmp(v, VERSION) == 0;
    }();
    if (!ok) return velto::fail("sherpa-onnx library is not version 1.13.8");
    return {};
}

// A rate of zero or less leaves the handle null, and resample() then returns nothing.
Resampler::Resampler(int in_rate, int out_rate) : in_rate_(in_rate), out_rate_(out_rate) {
    if (in_rate <= 0 || out_rate <= 0) return;
    // The cutoff sits just under half the lower rate, to keep out frequencies the slower side
    // cannot represent. From 48000 to 16000 it is 0.495 * 16000 = 7920 Hz, below the limit of
    // 8000.
    const float cutoff = 0.495f * static_cast<float>(std::min(in_rate, out_rate));
    handle_ = SherpaOnnxCreateLinearResampler(in_rate, out_rate, cutoff, 6);
}

Resampler::~Resampler() {
    if (handle_) SherpaOnnxDestroyLinearResampler(handle_);
}

// The source is left with a null handle, so its destructor frees nothing and its resample()
// returns an empty vector.
Resampler::Resampler(Resampler&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), in_rate_(other.in_rate_), out_rate_(other.out_rate_) {}

Resampler& Resampler::operator=(Resampler&& other) noexcept {
    // Without this check, assigning an object to itself would destroy the handle it is meant to
    // keep.
    if (this != &other) {
        if (handle_) SherpaOnnxDestroyLinearResampler(handle_);
        handle_ = std::exchange(other.handle_, nullptr);
        in_rate_ = other.in_rate_;
        out_rate_ = other.out_rate_;
    }
    return *this;
}

// The library's resampler keeps state between calls, so consecutive blocks of one signal belong to
// the same object and in order. The flush flag is for the last block, when the samples still held
// back are wanted.
std::vector<float> Resampler::resample(std::span<const float> input, bool flush) {
    std::vector<float> out;
    if (!handle_) return out;
    // The library takes an int32 count; a larger block is fed in pieces, only the last one flushing.
    constexpr std::size_t max_block = std::numeric_limits<std::int32_t>::max() / 2;
    // The body runs at least once, so an empty input with flush set still reaches the library and
    // brings out the remaining tail.
    do {
        const std::size_t n = std::min(input.size(), max_block);
        // For 1500000000 samples with flush set, the first piece has 1073741823 and is not
        // flushed; the second has the other 426258177 and is.
        const bool last = n == input.size();
        const SherpaOnnxResampleOut* r = SherpaOnnxLinearResamplerResample(
            handle_, input.data(), static_cast<std::int32_t>(n), (flush && last) ? 1 : 0);
        // The samples are copied out before the library's result is freed; a null result adds
        // nothing to the output.
        if (r) {
            if (r->samples && r->n > 0) out.insert(out.end(), r->samples, r->samples + r->n);
            SherpaOnnxLinearResamplerResampleFree(r);
        }
        input = input.subspan(n);
    } while (!input.empty());
    return out;
}

namespace {

// The callable must return a velto::Result, since both handlers return velto::fail in its place.
// That is why the lambdas below spell out their return type: a bare "return {}" gives nothing to
// deduce from.
template <class F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const std::exception& e) {
        return velto::fail(std::string("sherpa-onnx: ") + e.what());
    } catch (...) {
        return velto::fail("sherpa-onnx: unknown exception");
    }
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647. A caller that can exceed the limit
// has to loop over the rest, as Vad::accept does.
std::int32_t count(std::size_t n) {
    return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

OfflineStream::~OfflineStream() {
    if (handle_) SherpaOnnxDestroyOfflineStream(handle_);
}

// Too long a stretch is refused as a whole, not split, so the library sees the samples in a single
// call. After this check count() never clamps here.
velto::Result<void> OfflineStream::accept(int sample_rate, std::span<const float> samples) {
    if (samples.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return velto::fail("sherpa-onnx: stretch too long");
    return guarded([&]() -> velto::Result<void> {
        SherpaOnnxAcceptWaveformOffline(handle_, sample_rate, samples.data(), count(samples.size()));
        return {};
    });
}

// There are three outcomes: a failure if something threw, an empty optional if the library has no
// result, and otherwise a copy of the JSON text.
velto::Result<std::optional<std::string>> OfflineStream::result_json() const {
    return guarded([&]() -> velto::Result<std::optional<std::string>> {
        const char* json = SherpaOnnxGetOfflineStreamResultAsJson(handle_);
        if (!json) return std::optional<std::string>();
        std::optional<std::string> copy;
        // Copying may throw for lack of memory. The library's string must be freed on that path
        // too, before guarded turns the exception into a failure.
        try {
            copy.emplace(json);
        } catch (...) {
            SherpaOnnxDestroyOfflineStreamResultJson(json);
            throw;
        }
        SherpaOnnxDestroyOfflineStreamResultJson(json);
        return copy;
    });
}

// The version is checked before the config is filled, because the struct's layout has to match the
// library that reads it.
velto::Result<OfflineRecognizer> OfflineRecognizer::create(const RecognizerSettings& s) {
    VELTO_TRY_VOID(check_version());
    SherpaOnnxOfflineRecognizerConfig c{};  // every other family and option stays zero: the library's defaults
    c.feat_config.sample_rate = s.sample_rate;
    c.feat_config.feature_dim = s.feature_dim;
    // The config only borrows these pointers. They stay valid because the settings outlive the
    // create call below.
    c.model_config.transducer.encoder = s.encoder.c_str();
    c.model_config.transducer.decoder = s.decoder.c_str();
    c.model_config.transducer.joiner = s.joiner.c_str();
    c.model_config.tokens = s.tokens.c_str();
    c.model_config.num_threads = s.num_threads;
    c.model_config.debug = s.debug ? 1 : 0;
    c.model_config.provider = s.provider.c_str();
    c.model_config.model_type = s.model_type.c_str();
    return guarded([&]() -> velto::Result<OfflineRecognizer> {
        const SherpaOnnxOfflineRecognizer* h = SherpaOnnxCreateOfflineRecognizer(&c);
        // The library signals a refused configuration by null, without a reason, so the message
        // can say no more.
        if (!h) return velto::fail("sherpa-onnx: no recognizer");
        return OfflineRecognizer(h);
    });
}

OfflineRecognizer::~OfflineRecognizer() {
    if (handle_) SherpaOnnxDestroyOfflineRecognizer(handle_);
}

velto::Result<OfflineStream> OfflineRecognizer::stream() const {
    return guarded([&]() -> velto::Result<OfflineStream> {
        const SherpaOnnxOfflineStream* h = SherpaOnnxCreateOfflineStream(handle_);
        if (!h) return velto::fail("sherpa-onnx: no stream");
        return OfflineStream(h);
    });
}

// Nothing is returned here: the outcome is stored in the stream, where result_json() picks it up.
// Samples must have been accepted before this call.
velto::Result<void> OfflineRecognizer::decode(const OfflineStream& stream) const {
    return guarded([&]() -> velto::Result<void> {
        SherpaOnnxDecodeOfflineStream(handle_, stream.handle_);
        return {};
    });
}

SpeechSegment::~SpeechSegment() {
    if (handle_) SherpaOnnxDestroySpeechSegment(handle_);
}

// Follows the same pattern as OfflineRecognizer::create, with strings borrowed from the settings.
// The buffer length is no part of the config and is passed separately.
velto::Result<Vad> Vad::create(const VadSettings& s) {
    VELTO_TRY_VOID(check_version());
    SherpaOnnxVadModelConfig c{};  // the second detector family stays zero
    c.silero_vad.model = s.model.c_str();
    c.silero_vad.threshold = s.threshold;
    c.silero_vad.min_silence_duration = s.min_silence_duration;
    c.silero_vad.min_speech_duration = s.min_speech_duration;
    c.silero_vad.window_size = s.window_size;
    c.silero_vad.max_speech_duration = s.max_speech_duration;
    c.sample_rate = s.sample_rate;
    c.num_threads = s.num_threads;
    c.provider = s.provider.c_str();
    c.debug = s.debug ? 1 : 0;
    return guarded([&]() -> velto::Result<Vad> {
        const SherpaOnnxVoiceActivityDetector* h = SherpaOnnxCreateVoiceActivityDetector(&c, s.buffer_seconds);
        if (!h) return velto::fail("sherpa-onnx: no voice-activity detector");
        return Vad(h);
    });
}

Vad::~Vad() {
    if (handle_) SherpaOnnxDestroyVoiceActivityDetector(handle_);
}

// Long input is fed in order, in pieces the library's int32 count can hold: 3000000000 samples go
// in as 2147483647 and then 852516353. Empty input makes no call at all.
velto::Result<void> Vad::accept(std::span<const float> samples) {
    return guarded([&]() -> velto::Result<void> {
        while (!samples.empty()) {
            const std::int32_t n = count(samples.size());
            SherpaOnnxVoiceActivityDetectorAcceptWaveform(handle_, samples.data(), n);
            samples = samples.subspan(static_cast<std::size_t>(n));
        }
        return {};
    });
}

velto::Result<bool> Vad::detected() const {
    return guarded([&]() -> velto::Result<bool> { return SherpaOnnxVoiceActivityDetectorDetected(handle_) != 0; });
}

velto::Result<bool> Vad::empty() const {
    return guarded([&]() -> velto::Result<bool> { return SherpaOnnxVoiceActivityDetectorEmpty(handle_) != 0; });
}

// The segment stays in the queue until pop(). The returned object owns its handle and destroys it.
// Test empty() first, then read, then pop.
velto::Result<std::optional<SpeechSegment>> Vad::front() const {
    return guarded([&]() -> velto::Result<std::optional<SpeechSegment>> {
        const SherpaOnnxSpeechSegment* h = SherpaOnnxVoiceActivityDetectorFront(handle_);
        if (!h) return std::optional<SpeechSegment>();
        return std::optional<SpeechSegment>(SpeechSegment(h));
    });
}

// Without this step after front(), a draining loop would meet the same segment again.
velto::Result<void> Vad::pop() {
    return guarded([&]() -> velto::Result<void> {
        SherpaOnnxVoiceActivityDetectorPop(handle_);
        return {};
    });
}

// Speech still open when the input ends becomes a segment only through this call, so the queue has
// to be drained once more afterwards.
velto::Result<void> Vad::flush() {
    return guarded([&]() -> velto::Result<void> {
        SherpaOnnxVoiceActivityDetectorFlush(handle_);
        return {};
    });
}

}  // namespace velto::platform::sherpa

// ---- forwarders: the library is opened at the first call (platform/lazy.hpp) ----
#define VELTO_SHERPA(FAIL, RET, NAME, PARAMS, ARGS) VELTO_FORWARD(sherpa, FAIL, RET, NAME, PARAMS, ARGS)
using std::int32_t;

// The first argument is the value given back when the call cannot be forwarded, and is left blank
// for void functions. Null makes the create functions above report a failure. The detector's empty
// query uses 1 and its detected query 0, so a draining loop ends and no speech is reported.
VELTO_SHERPA(nullptr, const char*, SherpaOnnxGetVersionStr, (void), ())
VELTO_SHERPA(nullptr, SherpaOnnxLinearResampler*, SherpaOnnxCreateLinearResampler,
             (int32_t in, int32_t out, float cutoff, int32_t zeros), (in, out, cutoff, zeros))
VELTO_SHERPA(, void, SherpaOnnxDestroyLinearResampler, (const SherpaOnnxLinearResampler* p), (p))
VELTO_SHERPA(nullptr, const SherpaOnnxResampleOut*, SherpaOnnxLinearResamplerResample,
             (SherpaOnnxLinearResampler * p, const float* input, int32_t n, int32_t flush), (p, input, n, flush))
VELTO_SHERPA(, void, SherpaOnnxLinearResamplerResampleFree, (const SherpaOnnxResampleOut* p), (p))
VELTO_SHERPA(nullptr, const SherpaOnnxOfflineRecognizer*, SherpaOnnxCreateOfflineRecognizer,
             (const SherpaOnnxOfflineRecognizerConfig* config), (config))
VELTO_SHERPA(, void, SherpaOnnxDestroyOfflineRecognizer, (const SherpaOnnxOfflineRecognizer* r), (r))
VELTO_SHERPA(nullptr, const SherpaOnnxOfflineStream*, SherpaOnnxCreateOfflineStream,
             (const SherpaOnnxOfflineRecognizer* r), (r))
VELTO_SHERPA(, void, SherpaOnnxDestroyOfflineStream, (const SherpaOnnxOfflineStream* s), (s))
VELTO_SHERPA(, void, SherpaOnnxAcceptWaveformOffline,
             (const SherpaOnnxOfflineStream* s, int32_t rate, const float* samples, int32_t n), (s, rate, samples, n))
VELTO_SHERPA(, void, SherpaOnnxDecodeOfflineStream,
             (const SherpaOnnxOfflineRecognizer* r, const SherpaOnnxOfflineStream* s), (r, s))
VELTO_SHERPA(nullptr, const char*, SherpaOnnxGetOfflineStreamResultAsJson, (const SherpaOnnxOfflineStream* s), (s))
VELTO_SHERPA(, void, SherpaOnnxDestroyOfflineStreamResultJson, (const char* json), (json))
VELTO_SHERPA(nullptr, const SherpaOnnxVoiceActivityDetector*, SherpaOnnxCreateVoiceActivityDetector,
             (const SherpaOnnxVadModelConfig* config, float seconds), (config, seconds))
VELTO_SHERPA(, void, SherpaOnnxDestroyVoiceActivityDetector, (const SherpaOnnxVoiceActivityDetector* p), (p))
VELTO_SHERPA(, void, SherpaOnnxVoiceActivityDetectorAcceptWaveform,
             (const SherpaOnnxVoiceActivityDetector* p, const float* samples, int32_t n), (p, samples, n))
VELTO_SHERPA(1, int32_t, SherpaOnnxVoiceActivityDetectorEmpty, (const SherpaOnnxVoiceActivityDetector* p), (p))
VELTO_SHERPA(0, int32_t, SherpaOnnxVoiceActivityDetectorDetected, (const SherpaOnnxVoiceActivityDetector* p), (p))
VELTO_SHERPA(, void, SherpaOnnxVoiceActivityDetectorPop, (const SherpaOnnxVoiceActivityDetector* p), (p))
VELTO_SHERPA(nullptr, const SherpaOnnxSpeechSegment*, SherpaOnnxVoiceActivityDetectorFront,
             (const SherpaOnnxVoiceActivityDetector* p), (p))
VELTO_SHERPA(, void, SherpaOnnxDestroySpeechSegment, (const SherpaOnnxSpeechSegment* p), (p))
VELTO_SHERPA(, void, SherpaOnnxVoiceActivityDetectorFlush, (const SherpaOnnxVoiceActivityDetector* p), (p))
