// The audio layer's first use makes ALSA open its plugins and close them again; one of them (a52)
// brings FFmpeg's codecs along, whose initialisers keep allocations that LeakSanitizer reports as
// leaks of an unknown module once the code is gone. The product opens FFmpeg at its first decode;
// the test program opens it at start, as a linked FFmpeg would be, so the plugins find it resident.
#include "platform/lazy.hpp"

namespace {
const bool opened = velto::platform::lazy::open(velto::platform::lazy::Lib::ffmpeg).has_value();
}  // namespace
