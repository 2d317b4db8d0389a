// The platform's settings of the virtual devices, read from the environment
// when a device opens (the engine itself keeps no configuration).  Further
// virtual-device settings (loopback, simulated latency, ...) belong here.
#include "core.h"

#include <cstdlib>

namespace halvor {

VirtualSettings ReadVirtualSettings() {
    VirtualSettings s;
    if (const char* v = std::getenv("KESTRUNE_VIRTUAL_SPEED")) {
        double speed = std::atof(v);
        if (speed > 0.01 && speed <= 1000.0) s.speed = speed;
    }
    if (const char* v = std::getenv("KESTRUNE_NULL_OUTPUT_WAV")) s.null_output_wav = v;
    if (const char* v = std::getenv("KESTRUNE_CAPTURE_WAV")) s.capture_wav = v;
    if (const char* v = std::getenv("KESTRUNE_CAPTURE_UNPLUG_MS")) {
        double ms = std::atof(v);
        if (ms > 0 && ms < 1e9) s.capture_unplug_ms = ms;
    }
    return s;
}

}  // namespace halvor
