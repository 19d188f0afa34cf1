#pragma once
// The heavy libraries that only jobs use (FFmpeg, the speech toolkit with ONNX Runtime, PortAudio,
// libcurl) are not linked: the window would otherwise wait for some 80 shared objects to load and
// relocate before it shows. Their functions are defined in lazy.cpp as small forwarders that open
// the library at the first call, so the code calling them reads as if they were linked.
//
// A function newly called from one of these libraries needs its forwarder in lazy.cpp (the link
// fails with an undefined reference until it has one).
#include "result.hpp"

namespace velto::platform::lazy {

enum class Lib { ffmpeg, sherpa, portaudio, curl };

// Opens the library (once per process; later calls answer the first outcome). The message names
// the library and says why it could not be opened. A forwarder whose library cannot be opened
// answers the library's own failure value (null, an error code).
Result<void> open(Lib lib);

}  // namespace velto::platform::lazy
