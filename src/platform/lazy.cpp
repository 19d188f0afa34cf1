/*
 * Defines functions under the names of the FFmpeg, PortAudio and libcurl ones and passes each call
 * on to the real library, opened at the first use. A forwarder asks symbol for its address once
 * and keeps it; symbol goes through open, which loads the library a single time per process and
 * remembers the handle or the error text. That record, one Library per Lib value, is the state the
 * forwarders of one library share. When the library or the function cannot be had, the forwarder
 * answers the failure value written in its table line.
 */
#include "platform/lazy.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#define CURL_DISABLE_TYPECHECK  // the checking macros would rename the forwarders below
#include <curl/curl.h>
#include <portaudio.h>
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

// The major version passes through a second macro because # does not expand its operand.
// VELTO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR) with a major of 61 gives
// "libavformat.so.61"; with # applied directly it would end in the macro's name. The version is
// the one of the headers compiled against, so the struct layouts agree with the library loaded.
#define VELTO_STRING(x) #x
#define VELTO_SONAME(base, major) "lib" base ".so." VELTO_STRING(major)

// handle and error are written inside call_once and only read afterwards. Since call_once also
// orders memory between threads, readers that went through open need no further lock.
struct Library {
    // FFmpeg's own names: libavformat's dependencies bring libavcodec and libavutil, and a
    // symbol lookup in its handle searches them too.
    const char* soname;
    std::once_flag once{};
    void* handle = nullptr;
    std::string error{};
};

// The enum value is the index, so the entries must stay in the order of Lib: ffmpeg is 0 and curl
// is 3, which picks "libcurl.so.4". A new Lib value needs its entry at the same position.
Library& library(Lib lib) {
    // Made at the first use, so a caller's static initialiser finds it ready.
    static Library libraries[] = {
        {VELTO_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR)},
        // Found through the program's run path (the build's .deps or the installed lib/velto); it
        // finds ONNX Runtime beside itself.
        {"libsherpa-onnx-c-api.so"},
        {"libportaudio.so.2"},
        {"libcurl.so.4"},
    };
    return libraries[static_cast<int>(lib)];
}

// The folders the dynamic loader would search for a library the program itself needs (its run
// path with $ORIGIN expanded first). dlopen looks in the caller's run path only when it can tell
// the caller, which an interposed dlopen (the sanitizers') hides, so the folders are tried by hand.
std::vector<std::string> search_path() {
    std::vector<std::string> dirs;
    // A null name gives the handle of the program itself, whose search list is the one wanted. Any
    // failure below returns an empty list, and open_library then relies on the plain dlopen.
    void* self = ::dlopen(nullptr, RTLD_NOW);
    Dl_serinfo size;
    if (!self || ::dlinfo(self, RTLD_DI_SERINFOSIZE, &size) != 0) return dirs;
    std::vector<unsigned char> storage(size.dls_size);
    auto* info = reinterpret_cast<Dl_serinfo*>(storage.data());
    *info = size;
    // The list has a variable length, so the first query only told how many bytes to allocate. The
    // size query is repeated on the allocated buffer because RTLD_DI_SERINFO expects its size and
    // count fields to be filled in; only then are the folders written into it.
    if (::dlinfo(self, RTLD_DI_SERINFOSIZE, info) != 0 || ::dlinfo(self, RTLD_DI_SERINFO, info) != 0) return dirs;
    for (unsigned i = 0; i < info->dls_cnt; ++i) dirs.emplace_back(info->dls_serpath[i].dls_name);
    return dirs;
}

void* open_library(const char* soname) {
    for (const auto& dir : search_path()) {
        const std::string path = dir + "/" + soname;
        // The first folder that has the file decides, even if loading it fails: a later folder is
        // not tried, and dlerror then speaks of this very file. RTLD_NOW resolves the library's
        // undefined functions here, so an incomplete library fails at opening and not in the
        // middle of a job.
        if (::access(path.c_str(), F_OK) == 0) return ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    // Not found by hand: the loader does its own search, which also leaves a message for dlerror
    // when there is no such library.
    return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

}  // namespace

// Null covers both a library that did not open and a name it lacks. A forwarder keeps the null in
// its static as well, so it does not look again and the missing name is printed once per
// forwarder.
void* symbol(Lib lib, const char* name) {
    if (!open(lib)) return nullptr;
    void* address = ::dlsym(library(lib).handle, name);
    if (!address) std::fprintf(stderr, "velto: %s has no %s\n", library(lib).soname, name);
    return address;
}

Result<void> open(Lib lib) {
    Library& l = library(lib);
    // A failed load also counts as done, so later calls return the stored error without another
    // attempt. Threads arriving during the first load wait here until its outcome is known.
    std::call_once(l.once, [&l] {
        l.handle = open_library(l.soname);
        if (!l.handle) {
            // Read a single time and straight after the failed dlopen: dlerror clears its message
            // when read, and a later dl call could replace it. The text is copied because the
            // loader owns the buffer.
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
// Negative, as FFmpeg's error codes are, so a caller's usual test for a result below zero catches
// it. Functions returning pointers answer null instead, and av_rescale_q and
// av_sample_fmt_is_planar, which have no error value, answer 0.
constexpr int AV_UNAVAILABLE = -38;  // AVERROR(ENOSYS)

// PARAMS and ARGS carry their own parentheses so that their commas do not split the macro's
// arguments. This line becomes a function av_dict_free(AVDictionary** m) ending in "return fn_
// (m);", and its empty FAIL becomes a bare "return;".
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
    // Resolved once, as in the other forwarders, but written out by hand because the macro cannot
    // pass on a variable argument list.
    static auto* const f = reinterpret_cast<decltype(&::curl_easy_setopt)>(
        velto::platform::lazy::symbol(velto::platform::lazy::Lib::curl, "curl_easy_setopt"));
    if (!f) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode result;
    // An option number is the base of its type plus an index, so comparing with the bases finds
    // the type. CURLOPT_TIMEOUT (13) is read as long, CURLOPT_URL (10002) and
    // CURLOPT_WRITEFUNCTION (20011) as pointers, CURLOPT_INFILESIZE_LARGE (30115) as curl_off_t,
    // and blobs from 40000 on as pointers again. The tests must stay in rising order. Callers have
    // to pass exactly these types, 1L and not 1 for instance, since nothing converts a variadic
    // argument.
    if (option < CURLOPTTYPE_OBJECTPOINT)
        result = f(curl, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_OFF_T)
        result = f(curl, option, va_arg(ap, void*));  // objects and callbacks: one pointer either way
    else if (option < CURLOPTTYPE_BLOB)
        result = f(curl, option, va_arg(ap, curl_off_t));
    else
        result = f(curl, option, va_arg(ap, void*));
    // The result is kept in a variable and not returned from the branches, so that va_end runs
    // whichever type was read.
    va_end(ap);
    return result;
}
