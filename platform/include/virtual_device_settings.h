/* The settings every virtual device reads from the environment (the engine
 * itself keeps no configuration): shared by the core run-time's null output
 * and capture, the virtual WASAPI endpoints and the virtual ASIO driver, so
 * that all of them read them by one rule.  getenv does not allocate: device
 * threads may call these.
 *
 * KESTRUNE_VIRTUAL_LOOPBACK=1: the virtual inputs hear what the virtual
 * outputs played, one output and one input latency later, as a cable would.
 * KESTRUNE_VIRTUAL_LATENCY_MS: "OUT" (both) or "OUT,IN" milliseconds that the
 * devices add to the latency they report; values outside 0..10,000 count as 0.
 * KESTRUNE_SOUND_SERVERS=0: the endpoint and driver lists hold the virtual
 * devices alone, no sound server (PulseAudio, JACK) is asked for its devices:
 * a host that never plays, such as an offline render, connects to none.
 */
#ifndef VIRTUAL_DEVICE_SETTINGS_H
#define VIRTUAL_DEVICE_SETTINGS_H

#include <cmath>
#include <cstdlib>

namespace virtual_devices {

inline bool LoopbackOn() {
    const char* v = std::getenv("KESTRUNE_VIRTUAL_LOOPBACK");
    return v && v[0] == '1';
}

inline double LatencyMs(bool input) {
    const char* v = std::getenv("KESTRUNE_VIRTUAL_LATENCY_MS");
    if (!v || !*v) return 0;
    char* end = nullptr;
    const double out = std::strtod(v, &end);
    double in = out;
    if (end && *end == ',') in = std::strtod(end + 1, nullptr);
    const double ms = input ? in : out;
    return ms > 0 && ms < 10000 ? ms : 0;
}

inline unsigned long LatencyFrames(bool input, double rate) {
    const double ms = LatencyMs(input);
    return ms > 0 ? static_cast<unsigned long>(std::lround(ms * rate / 1000.0)) : 0;
}

// Read at every scan of the device lists.
inline bool SoundServersListed() {
    const char* v = std::getenv("KESTRUNE_SOUND_SERVERS");
    return !(v && v[0] == '0' && v[1] == 0);
}

}  // namespace virtual_devices

#endif
