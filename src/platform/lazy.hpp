#pragma once
// The libraries that only jobs use are not linked: the heavy ones (FFmpeg, the speech toolkit with
// ONNX Runtime, PortAudio, libcurl), or the window would wait for some 80 shared objects to load
// and relocate before it shows, and the small ones that nothing at start-up calls (libarchive with
// libnettle and libacl, libcrypto, md4c, libogg, libopus, libuuid), which cost a few milliseconds
// more. Their functions are defined in lazy.cpp as small forwarders that open the library at the
// first call, so the code calling them reads as if they were linked.
//
// A function newly called from one of these libraries needs its forwarder (the link fails with an
// undefined reference until it has one): in lazy.cpp, or for the speech toolkit in sherpa.cpp
// beside our declarations of its C API.
#include "result.hpp"

namespace velto::platform::lazy {

enum class Lib { ffmpeg, sherpa, portaudio, curl, archive, crypto, md4c, ogg, opus, uuid };

// Opens the library (once per process; later calls answer the first outcome). The message names
// the library and says why it could not be opened. A forwarder whose library cannot be opened
// answers the library's own failure value (null, an error code).
Result<void> open(Lib lib);

// The address of a function of the library (opened first), or null when it cannot be had; the
// reason is written to stderr once. For the forwarders below.
void* symbol(Lib lib, const char* name);

}  // namespace velto::platform::lazy

// One forwarder, at file scope: resolves the function at its first call and then only jumps on.
// FAIL is what it answers when the library cannot be opened (empty for void functions).
#define VELTO_FORWARD(LIB, FAIL, RET, NAME, PARAMS, ARGS)                           \
    extern "C" RET NAME PARAMS {                                                    \
        static auto* const fn_ = reinterpret_cast<decltype(&::NAME)>(               \
            velto::platform::lazy::symbol(velto::platform::lazy::Lib::LIB, #NAME)); \
        if (!fn_) return FAIL;                                                      \
        return fn_ ARGS;                                                            \
    }
