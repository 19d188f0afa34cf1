#pragma once
// Our own declarations of the few sherpa-onnx C functions and structs we use, for exactly version 1.13.8 (the
// library ships no header). The nested config structs grow with every release, so another version shifts the
// later fields: the sizes are asserted here and the version is checked before any config is handed over.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "result.hpp"

extern "C" {

const char* SherpaOnnxGetVersionStr(void);

// Linear resampler.
struct SherpaOnnxLinearResampler;
struct SherpaOnnxResampleOut {
    const float* samples;
    std::int32_t n;
};
SherpaOnnxLinearResampler* SherpaOnnxCreateLinearResampler(std::int32_t samp_rate_in_hz, std::int32_t samp_rate_out_hz,
                                                           float filter_cutoff_hz, std::int32_t num_zeros);
void SherpaOnnxDestroyLinearResampler(const SherpaOnnxLinearResampler* p);
const SherpaOnnxResampleOut* SherpaOnnxLinearResamplerResample(SherpaOnnxLinearResampler* p, const float* input,
                                                               std::int32_t input_dim, std::int32_t flush);
void SherpaOnnxLinearResamplerResampleFree(const SherpaOnnxResampleOut* p);

// Offline recognizer. Field order as in 1.13.8; families we never use are kept as zeroed members so that the
// later fields land where the library reads them.
struct SherpaOnnxFeatureConfig {
    std::int32_t sample_rate;
    std::int32_t feature_dim;
};
struct SherpaOnnxOfflineTransducerModelConfig {
    const char* encoder;
    const char* decoder;
    const char* joiner;
};
struct SherpaOnnxOfflineOnePathModelConfig {  // paraformer, NeMo CTC, TDNN, dolphin, zipformer CTC, ... : one model
    const char* model;
};
struct SherpaOnnxOfflineWhisperModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    const char* task;
    std::int32_t tail_paddings;
    std::int32_t enable_token_timestamps;
    std::int32_t enable_segment_timestamps;
};
struct SherpaOnnxOfflineSenseVoiceModelConfig {
    const char* model;
    const char* language;
    std::int32_t use_itn;
};
struct SherpaOnnxOfflineMoonshineModelConfig {
    const char* preprocessor;
    const char* encoder;
    const char* uncached_decoder;
    const char* cached_decoder;
    const char* merged_decoder;
};
struct SherpaOnnxOfflineFireRedAsrModelConfig {
    const char* encoder;
    const char* decoder;
};
struct SherpaOnnxOfflineCanaryModelConfig {
    const char* encoder;
    const char* decoder;
    const char* src_lang;
    const char* tgt_lang;
    std::int32_t use_pnc;
};
struct SherpaOnnxOfflineFunAsrNanoModelConfig {
    const char* encoder_adaptor;
    const char* llm;
    const char* embedding;
    const char* tokenizer;
    const char* system_prompt;
    const char* user_prompt;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* language;
    std::int32_t itn;
    const char* hotwords;
};
struct SherpaOnnxOfflineQwen3AsrModelConfig {
    const char* conv_frontend;
    const char* encoder;
    const char* decoder;
    const char* tokenizer;
    std::int32_t max_total_len;
    std::int32_t max_new_tokens;
    float temperature;
    float top_p;
    std::int32_t seed;
    const char* hotwords;
};
struct SherpaOnnxOfflineCohereTranscribeModelConfig {
    const char* encoder;
    const char* decoder;
    const char* language;
    std::int32_t use_punct;
    std::int32_t use_itn;
};
struct SherpaOnnxOfflineModelConfig {
    SherpaOnnxOfflineTransducerModelConfig transducer;
    SherpaOnnxOfflineOnePathModelConfig paraformer;
    SherpaOnnxOfflineOnePathModelConfig nemo_ctc;
    SherpaOnnxOfflineWhisperModelConfig whisper;
    SherpaOnnxOfflineOnePathModelConfig tdnn;
    const char* tokens;
    std::int32_t num_threads;
    std::int32_t debug;
    const char* provider;
    const char* model_type;
    const char* modeling_unit;
    const char* bpe_vocab;
    const char* telespeech_ctc;
    SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
    SherpaOnnxOfflineMoonshineModelConfig moonshine;
    SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
    SherpaOnnxOfflineOnePathModelConfig dolphin;
    SherpaOnnxOfflineOnePathModelConfig zipformer_ctc;
    SherpaOnnxOfflineCanaryModelConfig canary;
    SherpaOnnxOfflineOnePathModelConfig wenet_ctc;
    SherpaOnnxOfflineOnePathModelConfig omnilingual;
    SherpaOnnxOfflineOnePathModelConfig medasr;
    SherpaOnnxOfflineFunAsrNanoModelConfig funasr_nano;
    SherpaOnnxOfflineOnePathModelConfig fire_red_asr_ctc;
    SherpaOnnxOfflineQwen3AsrModelConfig qwen3_asr;
    SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};
struct SherpaOnnxOfflineLMConfig {
    const char* model;
    float scale;
};
struct SherpaOnnxHomophoneReplacerConfig {
    const char* dict_dir;
    const char* lexicon;
    const char* rule_fsts;
};
struct SherpaOnnxOfflineRecognizerConfig {
    SherpaOnnxFeatureConfig feat_config;
    SherpaOnnxOfflineModelConfig model_config;
    SherpaOnnxOfflineLMConfig lm_config;
    const char* decoding_method;
    std::int32_t max_active_paths;
    const char* hotwords_file;
    float hotwords_score;
    const char* rule_fsts;
    const char* rule_fars;
    float blank_penalty;
    SherpaOnnxHomophoneReplacerConfig hr;
};

struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(const SherpaOnnxOfflineRecognizerConfig* config);
void SherpaOnnxDestroyOfflineRecognizer(const SherpaOnnxOfflineRecognizer* recognizer);
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer);
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream, std::int32_t sample_rate,
                                     const float* samples, std::int32_t n);
void SherpaOnnxDecodeOfflineStream(const SherpaOnnxOfflineRecognizer* recognizer,
                                   const SherpaOnnxOfflineStream* stream);
const char* SherpaOnnxGetOfflineStreamResultAsJson(const SherpaOnnxOfflineStream* stream);
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

// Voice-activity detector.
struct SherpaOnnxSileroVadModelConfig {
    const char* model;
    float threshold;
    float min_silence_duration;
    float min_speech_duration;
    std::int32_t window_size;
    float max_speech_duration;
};
struct SherpaOnnxVadModelConfig {
    SherpaOnnxSileroVadModelConfig silero_vad;
    std::int32_t sample_rate;
    std::int32_t num_threads;
    const char* provider;
    std::int32_t debug;
    SherpaOnnxSileroVadModelConfig ten_vad;  // same shape; left zero
};
struct SherpaOnnxSpeechSegment {
    std::int32_t start;
    float* samples;
    std::int32_t n;
};
struct SherpaOnnxVoiceActivityDetector;
const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(const SherpaOnnxVadModelConfig* config,
                                                                             float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(const SherpaOnnxVoiceActivityDetector* p, const float* samples,
                                                   std::int32_t n);
std::int32_t SherpaOnnxVoiceActivityDetectorEmpty(const SherpaOnnxVoiceActivityDetector* p);
std::int32_t SherpaOnnxVoiceActivityDetectorDetected(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxVoiceActivityDetectorPop(const SherpaOnnxVoiceActivityDetector* p);
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(const SherpaOnnxVoiceActivityDetector* p);
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* p);
void SherpaOnnxVoiceActivityDetectorFlush(const SherpaOnnxVoiceActivityDetector* p);

}  // extern "C"

static_assert(sizeof(SherpaOnnxResampleOut) == 16);
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config) == 8);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.tokens) == 104);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, model_config.model_type) == 128);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, lm_config) == 512);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, decoding_method) == 528);
static_assert(offsetof(SherpaOnnxOfflineRecognizerConfig, hr) == 584);
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 608);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);

namespace velto::platform::sherpa {

inline constexpr const char* VERSION = "1.13.8";

// The loaded library's version string, compared once: config structs may only be handed to 1.13.8.
velto::Result<void> check_version();

// The one rate conversion of the program: cut-off 0.495 x the lower rate, 6 zeros; fed block by block, flushed
// once at the end. Not thread-safe; movable, not copyable.
class Resampler {
public:
    Resampler(int in_rate, int out_rate);
    ~Resampler();
    Resampler(Resampler&& other) noexcept;
    Resampler& operator=(Resampler&& other) noexcept;
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // False when the library made no resampler (a rate <= 0, for one); resample() then gives nothing.
    bool valid() const { return handle_ != nullptr; }
    explicit operator bool() const { return valid(); }
    int in_rate() const { return in_rate_; }
    int out_rate() const { return out_rate_; }

    // The converted samples of this block; a null result of the library counts as no output. Call once with
    // flush = true (an empty block is fine) at the end to drain the filter's tail.
    std::vector<float> resample(std::span<const float> input, bool flush);

private:
    SherpaOnnxLinearResampler* handle_ = nullptr;
    int in_rate_ = 0;
    int out_rate_ = 0;
};

// The C functions throw C++ exceptions out of themselves on damaged models (ONNX Runtime errors, out_of_range on
// a short token table); every wrapper below catches them and answers the exception's text as its message.

struct RecognizerSettings {
    std::string encoder, decoder, joiner, tokens;
    std::string model_type = "transducer";
    std::string provider = "cpu";
    int num_threads = 2;
    int sample_rate = 16000;
    int feature_dim = 80;
    bool debug = false;  // true prints the configuration as the library parsed it
};

class OfflineStream {
public:
    OfflineStream(OfflineStream&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OfflineStream& operator=(OfflineStream&&) = delete;
    ~OfflineStream();

    velto::Result<void> accept(int sample_rate, std::span<const float> samples);
    // The result record exactly as the library wrote it (not necessarily valid UTF-8); none when it gave none.
    velto::Result<std::optional<std::string>> result_json() const;

private:
    friend class OfflineRecognizer;
    explicit OfflineStream(const SherpaOnnxOfflineStream* h) : handle_(h) {}
    const SherpaOnnxOfflineStream* handle_;
};

class OfflineRecognizer {
public:
    static velto::Result<OfflineRecognizer> create(const RecognizerSettings& settings);
    OfflineRecognizer(OfflineRecognizer&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    OfflineRecognizer& operator=(OfflineRecognizer&&) = delete;
    ~OfflineRecognizer();

    velto::Result<OfflineStream> stream() const;
    velto::Result<void> decode(const OfflineStream& stream) const;

private:
    explicit OfflineRecognizer(const SherpaOnnxOfflineRecognizer* h) : handle_(h) {}
    const SherpaOnnxOfflineRecognizer* handle_;
};

struct VadSettings {
    std::string model;
    float threshold = 0.5f;
    float min_silence_duration = 0.5f;
    float min_speech_duration = 0.25f;
    int window_size = 512;
    float max_speech_duration = 20.0f;
    int sample_rate = 16000;
    int num_threads = 1;
    std::string provider = "cpu";
    bool debug = false;
    float buffer_seconds = 30.0f;
};

// A copy of the detector's front stretch; released when dropped.
class SpeechSegment {
public:
    SpeechSegment(SpeechSegment&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    SpeechSegment& operator=(SpeechSegment&&) = delete;
    ~SpeechSegment();

    // The detector's position of the first sample. It counts every sample ever accepted as an int32, so one
    // detector wraps after 2^31 samples: a run over more than about 37 hours of audio.
    std::int64_t start() const { return handle_->start; }
    std::span<const float> samples() const {
        return {handle_->samples, handle_->n > 0 ? static_cast<std::size_t>(handle_->n) : 0};
    }

private:
    friend class Vad;
    explicit SpeechSegment(const SherpaOnnxSpeechSegment* h) : handle_(h) {}
    const SherpaOnnxSpeechSegment* handle_;
};

class Vad {
public:
    static velto::Result<Vad> create(const VadSettings& settings);
    Vad(Vad&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Vad& operator=(Vad&&) = delete;
    ~Vad();

    velto::Result<void> accept(std::span<const float> samples);
    velto::Result<bool> detected() const;
    velto::Result<bool> empty() const;
    velto::Result<std::optional<SpeechSegment>> front() const;
    velto::Result<void> pop();
    velto::Result<void> flush();

private:
    explicit Vad(const SherpaOnnxVoiceActivityDetector* h) : handle_(h) {}
    const SherpaOnnxVoiceActivityDetector* handle_;
};

}  // namespace velto::platform::sherpa
