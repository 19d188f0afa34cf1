/*
 * Defines C functions under the libraries' own names, so that callers compile and link as usual
 * while the library is loaded on first need. A forwarder gets the real address from symbol(),
 * which calls open(), which loads the library once through open_library() and keeps the handle or
 * the error in the table behind library(). If that fails, the forwarder answers a failure value
 * its callers already handle. Functions with variable arguments are written out by hand, because
 * the macro cannot pass such arguments on.
 */
#include "platform/lazy.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define CURL_DISABLE_TYPECHECK  // the checking macros would rename the forwarders below
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <md4c.h>
#include <ogg/ogg.h>
#include <openssl/evp.h>
#include <opus.h>
#include <portaudio.h>
#include <uuid/uuid.h>
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/mathematics.h>
#include <libavutil/mem.h>
#include <libavutil/samplefmt.h>
}

namespace velto::platform::lazy {

namespace {

#define VELTO_STRING(x) #x
// The step through VELTO_STRING lets the version macro expand before it is turned into text. With
// a major version of 61, VELTO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR) gives
// "libavformat.so.61"; using # directly here would give the macro's name instead. The major
// version thus follows the headers compiled against, whose struct layouts the loaded library has
// to share.
#define VELTO_SONAME(base, major) "lib" base ".so." VELTO_STRING(major)

// One row of the table in library(). Only soname is given there; the other members have default
// initialisers. A once_flag can be neither copied nor moved, so the rows are built in place and
// handed out by reference.
struct Library {
    // FFmpeg's own names: libavformat's dependencies bring libavcodec and libavutil, and a
    // symbol lookup in its handle searches them too.
    const char* soname;
    std::once_flag once{};
    // Written only inside the call_once in open() and never closed, so function addresses taken
    // from it stay valid until the process ends.
    void* handle = nullptr;
    std::string error{};
};

// The enumerator's value is the index, so the rows must keep the order of Lib: Lib::curl is 3 and
// picks the fourth row. There is no range check; a new enumerator needs its row at the same
// position.
Library& library(Lib lib) {
    // Made at the first use, so a caller's static initialiser finds it ready.
    static Library libraries[] = {
        {VELTO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)},
        // Found through the program's run path (the build's .deps or the installed lib/velto); it
        // finds ONNX Runtime beside itself.
        {"libsherpa-onnx-c-api.so"},
        {"libportaudio.so.2"},
        {"libcurl.so.4"},
        // libarchive brings libnettle and libacl; none of these is used before the first job.
        {"libarchive.so.13"},
        {VELTO_SONAME("crypto", OPENSSL_VERSION_MAJOR)},
        {"libmd4c.so.0"},
        {"libogg.so.0"},
        {"libopus.so.0"},
        {"libuuid.so.1"},
    };
    return libraries[static_cast<int>(lib)];
}

// The folders the dynamic loader would search for a library the program itself needs (its run
// path with $ORIGIN expanded first). dlopen looks in the caller's run path only when it can tell
// the caller, which an interposed dlopen (the sanitizers') hides, so the folders are tried by hand.
std::vector<std::string> search_path() {
    std::vector<std::string> dirs;
    // A null name gives a handle for the main program, whose search list is the one wanted. On a
    // failure here or below the list comes back empty, and open_library() goes straight to the
    // plain name.
    void* self = ::dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (!self || ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return dirs;
    // The list has a variable length: the first query tells how many bytes the header, the entries
    // and their path strings take together, and the buffer is made that large.
    std::vector<unsigned char> storage(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    *info = size;
    // RTLD_DI_SERINFO expects dls_size and dls_cnt to be set already in the buffer it fills, so
    // the size query is repeated on the buffer itself before the paths are asked for.
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 || ::dlinfo(self, RTLD_DI_SERINFO, info) != 0) return dirs;
    // The names point into storage, so they are copied into strings before it goes away.
    for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
    return dirs;
}

// Returns a handle or null, leaving the reason in dlerror() for open(). RTLD_NOW binds the
// library's functions while loading, so one that cannot be resolved fails here, where it can be
// reported, and not in the middle of a job. RTLD_LOCAL keeps its symbols out of the lookups of
// libraries loaded later.
void* open_library(const char* soname) {
    for (const auto& dir : search_path()) {
        const std::string path = dir + "/" + soname;
        // The first folder that has the file decides: a failed load there is returned as it is, so
        // the message concerns that file and not a later candidate. A path with a slash makes
        // dlopen skip its own search.
        if (::access(path.c_str(), F_OK) == 0) return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    // Not found in the listed folders, so the loader's normal search, with its cache, gets its
    // turn.
    return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

// The lookup goes through the library's own handle and not the global scope, where the forwarder
// of the same name could be found instead. A failed open has already been reported by open(), so
// only a missing function is reported here.
void* symbol(Lib lib, const char* name) {
    if (!open(lib)) return nullptr;
    void* address = ::dlsym(library(lib).handle, name);
    if (!address) std::fprintf(stderr, "velto: %s has no %s\n", library(lib).soname, name);
    return address;
}

// Threads that arrive during the first load wait in call_once, and its completion makes handle and
// error visible to them, so both are read below without a lock. A failed load is final: later
// calls return the stored message and do not try again.
Result<void> open(Lib lib) {
    Library& l = library(lib);
    std::call_once(l.once, [&l] {
        l.handle = open_library(l.soname);
        if (!l.handle) {
            // Read straight after the failed load, since another dl call could replace the text.
            // It may be null, hence the fallback.
            const char* why = ::dlerror();
            l.error = "无法载入程序库 " + std::string(l.soname) + "：" + (why ? why : "未知原因");
            std::fprintf(stderr, "velto: %s\n", l.error.c_str());
        }
    });
    if (!l.handle) return fail(l.error);
    return {};
}

}  // namespace velto::platform::lazy

// ---- FFmpeg ----
#define VELTO_AV(FAIL, RET, NAME, PARAMS, ARGS) VELTO_FORWARD(ffmpeg, FAIL, RET, NAME, PARAMS, ARGS)
// FFmpeg reports errors as negative numbers, so the usual test for a result below zero catches
// this one too.
constexpr int AV_UNAVAILABLE = -38;  // AVERROR(ENOSYS)

// PARAMS and ARGS carry their own parentheses, and the empty FAIL leaves a plain return. When the
// library is missing, the allocating functions answer null and the freeing ones do nothing. Output
// arguments such as the AVFormatContext pointer of avformat_open_input are then left untouched, so
// callers must go by the return value.
VELTO_AV(, void, av_dict_free, (AVDictionary * *m), (m))
VELTO_AV(AV_UNAVAILABLE, int, av_dict_set, (AVDictionary * *m, const char* key, const char* value, int flags),
         (m, key, value, flags))
VELTO_AV(AV_UNAVAILABLE, int, av_find_best_stream,
         (AVFormatContext * ic, enum AVMediaType type, int wanted, int related, const AVCodec** decoder, int flags),
         (ic, type, wanted, related, decoder, flags))
VELTO_AV(nullptr, AVFrame*, av_frame_alloc, (void), ())
VELTO_AV(, void, av_frame_free, (AVFrame * *frame), (frame))
VELTO_AV(nullptr, AVFrameSideData*, av_frame_get_side_data, (const AVFrame* frame, enum AVFrameSideDataType type),
         (frame, type))
VELTO_AV(, void, av_frame_unref, (AVFrame * frame), (frame))
VELTO_AV(, void, av_free, (void* p), (p))
VELTO_AV(, void, av_freep, (void* p), (p))
VELTO_AV(AV_SAMPLE_FMT_NONE, enum AVSampleFormat, av_get_packed_sample_fmt, (enum AVSampleFormat f), (f))
VELTO_AV(, void, av_log_set_level, (int level), (level))
VELTO_AV(nullptr, void*, av_malloc, (size_t size), (size))
VELTO_AV(nullptr, AVPacket*, av_packet_alloc, (void), ())
VELTO_AV(, void, av_packet_free, (AVPacket * *packet), (packet))
VELTO_AV(nullptr, uint8_t*, av_packet_get_side_data,
         (const AVPacket* packet, enum AVPacketSideDataType type, size_t* size), (packet, type, size))
VELTO_AV(, void, av_packet_unref, (AVPacket * packet), (packet))
VELTO_AV(AV_UNAVAILABLE, int, av_read_frame, (AVFormatContext * s, AVPacket* packet), (s, packet))
VELTO_AV(0, int64_t, av_rescale_q, (int64_t a, AVRational bq, AVRational cq), (a, bq, cq))
VELTO_AV(0, int, av_sample_fmt_is_planar, (enum AVSampleFormat f), (f))
VELTO_AV(nullptr, char*, av_strdup, (const char* s), (s))
VELTO_AV(nullptr, AVCodecContext*, avcodec_alloc_context3, (const AVCodec* codec), (codec))
VELTO_AV(nullptr, const AVCodecDescriptor*, avcodec_descriptor_get, (enum AVCodecID id), (id))
VELTO_AV(nullptr, const AVCodec*, avcodec_find_decoder, (enum AVCodecID id), (id))
VELTO_AV(, void, avcodec_free_context, (AVCodecContext * *context), (context))
VELTO_AV(AV_UNAVAILABLE, int, avcodec_open2, (AVCodecContext * context, const AVCodec* codec, AVDictionary** options),
         (context, codec, options))
VELTO_AV(AV_UNAVAILABLE, int, avcodec_parameters_to_context, (AVCodecContext * context, const AVCodecParameters* par),
         (context, par))
VELTO_AV(AV_UNAVAILABLE, int, avcodec_receive_frame, (AVCodecContext * context, AVFrame* frame), (context, frame))
VELTO_AV(AV_UNAVAILABLE, int, avcodec_send_packet, (AVCodecContext * context, const AVPacket* packet),
         (context, packet))
VELTO_AV(nullptr, AVFormatContext*, avformat_alloc_context, (void), ())
VELTO_AV(, void, avformat_close_input, (AVFormatContext * *s), (s))
VELTO_AV(AV_UNAVAILABLE, int, avformat_find_stream_info, (AVFormatContext * s, AVDictionary** options), (s, options))
VELTO_AV(, void, avformat_free_context, (AVFormatContext * s), (s))
VELTO_AV(AV_UNAVAILABLE, int, avformat_open_input,
         (AVFormatContext * *s, const char* url, const AVInputFormat* format, AVDictionary** options),
         (s, url, format, options))
VELTO_AV(nullptr, AVIOContext*, avio_alloc_context,
         (unsigned char* buffer, int size, int write_flag, void* opaque, int (*read)(void*, uint8_t*, int),
          int (*write)(void*, uint8_t*, int), int64_t (*seek)(void*, int64_t, int)),
         (buffer, size, write_flag, opaque, read, write, seek))
VELTO_AV(, void, avio_context_free, (AVIOContext * *s), (s))
VELTO_AV(AV_UNAVAILABLE, int, avio_read, (AVIOContext * s, unsigned char* buffer, int size), (s, buffer, size))
VELTO_AV(AV_UNAVAILABLE, int64_t, avio_seek, (AVIOContext * s, int64_t offset, int whence), (s, offset, whence))

// ---- PortAudio ----
#define VELTO_PA(FAIL, RET, NAME, PARAMS, ARGS) VELTO_FORWARD(portaudio, FAIL, RET, NAME, PARAMS, ARGS)

VELTO_PA(paNotInitialized, PaError, Pa_Initialize, (void), ())
VELTO_PA(paNotInitialized, PaError, Pa_Terminate, (void), ())
VELTO_PA("PortAudio library not available", const char*, Pa_GetErrorText, (PaError code), (code))
VELTO_PA(paNoDevice, PaDeviceIndex, Pa_GetDefaultInputDevice, (void), ())
VELTO_PA(paNoDevice, PaDeviceIndex, Pa_GetDefaultOutputDevice, (void), ())
VELTO_PA(nullptr, const PaDeviceInfo*, Pa_GetDeviceInfo, (PaDeviceIndex device), (device))
VELTO_PA(paNotInitialized, PaError, Pa_OpenStream,
         (PaStream * *stream, const PaStreamParameters* in, const PaStreamParameters* out, double rate,
          unsigned long frames, PaStreamFlags flags, PaStreamCallback* callback, void* user),
         (stream, in, out, rate, frames, flags, callback, user))
VELTO_PA(paNotInitialized, PaError, Pa_SetStreamFinishedCallback, (PaStream * stream, PaStreamFinishedCallback* done),
         (stream, done))
VELTO_PA(paNotInitialized, PaError, Pa_StartStream, (PaStream * stream), (stream))
VELTO_PA(paNotInitialized, PaError, Pa_CloseStream, (PaStream * stream), (stream))

// ---- libcurl ----
#define VELTO_CURL(FAIL, RET, NAME, PARAMS, ARGS) VELTO_FORWARD(curl, FAIL, RET, NAME, PARAMS, ARGS)

VELTO_CURL(CURLE_FAILED_INIT, CURLcode, curl_global_init, (long flags), (flags))
VELTO_CURL(nullptr, CURL*, curl_easy_init, (void), ())
VELTO_CURL(, void, curl_easy_cleanup, (CURL * curl), (curl))
VELTO_CURL(CURLE_FAILED_INIT, CURLcode, curl_easy_perform, (CURL * curl), (curl))
VELTO_CURL("libcurl not available", const char*, curl_easy_strerror, (CURLcode code), (code))
VELTO_CURL(, void, curl_free, (void* p), (p))
VELTO_CURL(nullptr, struct curl_slist*, curl_slist_append, (struct curl_slist * list, const char* text), (list, text))
VELTO_CURL(, void, curl_slist_free_all, (struct curl_slist * list), (list))
VELTO_CURL(nullptr, CURLU*, curl_url, (void), ())
VELTO_CURL(, void, curl_url_cleanup, (CURLU * url), (url))
VELTO_CURL(CURLUE_OUT_OF_MEMORY, CURLUcode, curl_url_get, (CURLU * url, CURLUPart what, char** part, unsigned flags),
           (url, what, part, flags))
VELTO_CURL(CURLUE_OUT_OF_MEMORY, CURLUcode, curl_url_set,
           (CURLU * url, CURLUPart what, const char* part, unsigned flags), (url, what, part, flags))

// The one variadic function: its option number says which type the value has (libcurl reads
// it the same way), so the value is taken as that type and passed on.
extern "C" CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
    // Resolved on the first call and kept, null included, so a failed lookup is not repeated. The
    // early return below comes before va_start and therefore needs no va_end.
    static auto* const f = reinterpret_cast<decltype(&::curl_easy_setopt)>(
        velto::platform::lazy::symbol(velto::platform::lazy::Lib::curl, "curl_easy_setopt"));
    if (!f) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode result;
    // libcurl numbers its options in blocks of 10000 by value type. CURLOPT_TIMEOUT (13) takes a
    // long, CURLOPT_URL (10002) and CURLOPT_WRITEFUNCTION (20011) a pointer,
    // CURLOPT_INFILESIZE_LARGE (30115) a curl_off_t, and from 40000 on a pointer to a blob. The
    // tests must run in ascending order. The type read has to be the type passed, so callers write
    // 1L and not 1 for a long option.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = f(curl, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_OFF_T)
        result = f(curl, option, va_arg(ap, void*));  // objects and callbacks: one pointer either way
    else if (option < CURLOPTTYPE_BLOB)
        result = f(curl, option, va_arg(ap, curl_off_t));
    else
        result = f(curl, option, va_arg(ap, void*));
    va_end(ap);
    return result;
}

// ---- libarchive ----
#define VELTO_ARCHIVE(FAIL, RET, NAME, PARAMS, ARGS) VELTO_FORWARD(archive, FAIL, RET, NAME, PARAMS, ARGS)

// ARCHIVE_FATAL is negative, so a failed archive_read_data cannot be taken for the 0 that marks
// the end of an entry's data.
VELTO_ARCHIVE(nullptr, struct archive*, archive_read_new, (void), ())
VELTO_ARCHIVE(ARCHIVE_FATAL, int, archive_read_free, (struct archive * a), (a))
VELTO_ARCHIVE(ARCHIVE_FATAL, int, archive_read_support_format_tar, (struct archive * a), (a))
VELTO_ARCHIVE(ARCHIVE_FATAL, int, archive_read_open,
              (struct archive * a, void* data, archive_open_callback* open, archive_read_callback* read,
               archive_close_callback* close),
              (a, data, open, read, close))
VELTO_ARCHIVE(ARCHIVE_FATAL, int, archive_read_next_header, (struct archive * a, struct archive_entry** entry),
              (a, entry))
VELTO_ARCHIVE(ARCHIVE_FATAL, la_ssize_t, archive_read_data, (struct archive * a, void* buffer, size_t size),
              (a, buffer, size))
VELTO_ARCHIVE(ARCHIVE_FATAL, int, archive_read_data_skip, (struct archive * a), (a))
VELTO_ARCHIVE(0, __LA_MODE_T, archive_entry_filetype, (struct archive_entry * e), (e))
VELTO_ARCHIVE(0, __LA_MODE_T, archive_entry_perm, (struct archive_entry * e), (e))
VELTO_ARCHIVE(nullptr, const char*, archive_entry_hardlink, (struct archive_entry * e), (e))
VELTO_ARCHIVE(nullptr, const char*, archive_entry_pathname, (struct archive_entry * e), (e))
VELTO_ARCHIVE(nullptr, const char*, archive_entry_symlink, (struct archive_entry * e), (e))
VELTO_ARCHIVE(0, la_int64_t, archive_entry_size, (struct archive_entry * e), (e))
VELTO_ARCHIVE(0, int, archive_entry_size_is_set, (struct archive_entry * e), (e))

// Variadic like printf: formatted here and passed on as one string.
extern "C" void archive_set_error(struct archive* a, int error, const char* format, ...) {
    static auto* const f = reinterpret_cast<decltype(&::archive_set_error)>(
        velto::platform::lazy::symbol(velto::platform::lazy::Lib::archive, "archive_set_error"));
    if (!f) return;
    // Longer messages are cut to 511 characters and the closing zero.
    char text[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // Passed as an argument, not as the format, so a percent sign in the finished text is not
    // interpreted a second time.
    f(a, error, "%s", text);
}

// ---- OpenSSL's libcrypto (SHA-256) ----
#define VELTO_CRYPTO(FAIL, RET, NAME, PARAMS, ARGS) VELTO_FORWARD(crypto, FAIL, RET, NAME, PARAMS, ARGS)

// These OpenSSL functions answer 1 for success, so 0 serves as the failure value, and null where a
// pointer is returned.
VELTO_CRYPTO(nullptr, const EVP_MD*, EVP_sha256, (void), ())
VELTO_CRYPTO(0, int, EVP_Digest,
             (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type, ENGINE* impl),
             (data, count, md, size, type, impl))
VELTO_CRYPTO(nullptr, EVP_MD_CTX*, EVP_MD_CTX_new, (void), ())
VELTO_CRYPTO(, void, EVP_MD_CTX_free, (EVP_MD_CTX * ctx), (ctx))
VELTO_CRYPTO(0, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl), (ctx, type, impl))
VELTO_CRYPTO(0, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* data, size_t count), (ctx, data, count))
VELTO_CRYPTO(0, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* size), (ctx, md, size))

// ---- md4c ----
VELTO_FORWARD(md4c, -1, int, md_parse, (const MD_CHAR* text, MD_SIZE size, const MD_PARSER* parser, void* data),
              (text, size, parser, data))

// ---- libogg ----
#define VELTO_OGG(FAIL, RET, NAME, PARAMS, ARGS) VELTO_FORWARD(ogg, FAIL, RET, NAME, PARAMS, ARGS)

VELTO_OGG(-1, int, ogg_stream_init, (ogg_stream_state * os, int serial), (os, serial))
VELTO_OGG(0, int, ogg_stream_clear, (ogg_stream_state * os), (os))
VELTO_OGG(-1, int, ogg_stream_packetin, (ogg_stream_state * os, ogg_packet* op), (os, op))
VELTO_OGG(0, int, ogg_stream_flush_fill, (ogg_stream_state * os, ogg_page* og, int fill), (os, og, fill))

// ---- libopus ----
#define VELTO_OPUS(FAIL, RET, NAME, PARAMS, ARGS) VELTO_FORWARD(opus, FAIL, RET, NAME, PARAMS, ARGS)

namespace {
// What a forwarder of a creating function reports when the library is missing.
template <class T>
T* opus_unavailable(int* error) {
    // Callers may pass null when they do not want the code.
    if (error) *error = OPUS_INTERNAL_ERROR;
    return nullptr;
}
}  // namespace

// FAIL is pasted into the forwarder's body, so error here is its own parameter, and the call runs
// only when the function could not be resolved.
VELTO_OPUS(opus_unavailable<OpusEncoder>(error), OpusEncoder*, opus_encoder_create,
           (opus_int32 rate, int channels, int application, int* error), (rate, channels, application, error))
VELTO_OPUS(, void, opus_encoder_destroy, (OpusEncoder * st), (st))
VELTO_OPUS(OPUS_INTERNAL_ERROR, opus_int32, opus_encode_float,
           (OpusEncoder * st, const float* pcm, int frames, unsigned char* data, opus_int32 size),
           (st, pcm, frames, data, size))
VELTO_OPUS(opus_unavailable<OpusDecoder>(error), OpusDecoder*, opus_decoder_create,
           (opus_int32 rate, int channels, int* error), (rate, channels, error))
VELTO_OPUS(, void, opus_decoder_destroy, (OpusDecoder * st), (st))
VELTO_OPUS(OPUS_INTERNAL_ERROR, int, opus_decode_float,
           (OpusDecoder * st, const unsigned char* data, opus_int32 size, float* pcm, int frames, int fec),
           (st, data, size, pcm, frames, fec))

// The two variadic ones: a request takes one argument at most, whose kind its number says (as
// libopus reads it): the getters (odd numbers) a pointer, OPUS_RESET_STATE none, the setters one
// opus_int32.
namespace {
// Shared by both forwarders below; name must belong to the same kind of state as st. It reads at
// most one value from ap, which the caller has started and will end. The address is looked up on
// each request, not kept in a static.
template <class State>
int opus_ctl(const char* name, State* st, int request, va_list ap) {
    using Ctl = int (*)(State*, int, ...);
    Ctl f = reinterpret_cast<Ctl>(velto::platform::lazy::symbol(velto::platform::lazy::Lib::opus, name));
    if (!f) return OPUS_INTERNAL_ERROR;
    // Must come before the parity test: this request is even and would otherwise read an
    // opus_int32 that the caller never passed.
    if (request == OPUS_RESET_STATE) return f(st, request);
    // OPUS_GET_BITRATE_REQUEST is 4003, odd, and passes a pointer for the result;
    // OPUS_SET_BITRATE_REQUEST is 4002, even, and passes the value itself.
    if (request % 2 == 1) return f(st, request, va_arg(ap, void*));
    return f(st, request, va_arg(ap, opus_int32));
}
}  // namespace

// The variable arguments belong to this function's frame, so va_start and va_end stay here and the
// result is held until the list is closed.
extern "C" int opus_encoder_ctl(OpusEncoder* st, int request, ...) {
    va_list ap;
    va_start(ap, request);
    const int result = opus_ctl("opus_encoder_ctl", st, request, ap);
    va_end(ap);
    return result;
}

extern "C" int opus_decoder_ctl(OpusDecoder* st, int request, ...) {
    va_list ap;
    va_start(ap, request);
    const int result = opus_ctl("opus_decoder_ctl", st, request, ap);
    va_end(ap);
    return result;
}

// ---- libuuid ----
// Without the library the identifiers come out as the nil UUID: the store then refuses the second.
VELTO_FORWARD(uuid, (void)std::memset(out, 0, sizeof(uuid_t)), void, uuid_generate_random, (uuid_t out), (out))
VELTO_FORWARD(uuid, (void)std::strcpy(out, "00000000-0000-0000-0000-000000000000"), void, uuid_unparse_lower,
              (const uuid_t uu, char* out), (uu, out))
