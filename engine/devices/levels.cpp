/*
 * Turns volumes, peak levels and buffer fill into the numbers the host reads, and passes volume
 * changes on to the library that has the device open. The get, set and latency functions branch on
 * the kind of the device code in gDevices. The libraries differ in their units, so small helpers
 * bring levels to a packed pair of 16-bit halves and buffered data to milliseconds. Set volumes
 * stay in gDevices, so a value given while nothing runs is kept. Latency readings build running
 * averages there too, which GetLatency can reuse.
 */
#include "devices/levels.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_codes.h"
#include "devices/device_state.h"
#include "playback/compose.h"
#include "playback/transport.h"
#include "playback/transport_links.h"
#include "recording/input_control.h"
#include "recording/take_state.h"

#include <cmath>

namespace {

constexpr DWORD kFailed = 0xFFFFFFFFu;

bool TakeRunning() { return links.accompaniedRecording || links.freeRecording; }

DWORD WasapiNumber(int32_t code) { return static_cast<DWORD>(DeviceNumber(code, kWasapiBit)); }

// A level of a channel scaled by its volume attribute; 0 without a channel
// or when the library fails.
uint32_t ChannelLevel(DWORD handle) {
    if (!handle) return 0;
    const DWORD x = BASS_ChannelGetLevel(handle);
    if (x == kFailed) {
        (void)BASS_ErrorGetCode();
        return 0;
    }
    float volume = 1.0f;
    // BASS reports the level before the volume attribute, so it is applied here; if the attribute
    // can't be read, the unscaled level is returned.
    if (BASS_ChannelGetAttribute(handle, BASS_ATTRIB_VOL, &volume)) return ScaleLevel(x, volume);
    return x;
}

uint32_t AsioLevel(BOOL input, int32_t channel, float factor) {
    if (!IsBound(BASS_ASIO_ChannelGetLevel)) return 0;
    float level = BASS_ASIO_ChannelGetLevel(input, static_cast<DWORD>(channel));
    // The negated test also turns away the library's -1 for failure and a NaN.
    if (!(level > 0)) return 0;
    // Packs the one peak into both halves, like a stereo level: 0.5 at factor 1 gives 16383, hence
    // 0x3FFF3FFF.
    const uint32_t p = static_cast<uint32_t>(level * factor * 32767.0f) & 0xFFFF;
    return (p << 16) | p;
}

uint32_t WasapiLevel(int32_t code) {
    if (!IsBound(BASS_WASAPI_GetLevel)) return 0;
    // BASSWASAPI queries act on the calling thread's current device, so it is chosen first; input
    // and output may be different ones.
    BASS_WASAPI_SetDevice(WasapiNumber(code));
    return BASS_WASAPI_GetLevel();
}

void ApplyAccompanimentVolume() {
    if (!TakeRunning() && !g.songPlaying) return;
    for (Compose* c : g.composes)
        if (c && c->stream) BASS_ChannelSetAttribute(c->stream, BASS_ATTRIB_VOL, gDevices.accompanimentVolume);
}

// Milliseconds of what a WASAPI endpoint holds buffered, converted with `stream`.
float WasapiBufferedMs(int32_t code, DWORD stream) {
    if (!IsBound(BASS_WASAPI_GetData)) return 0;
    BASS_WASAPI_SetDevice(WasapiNumber(code));
    BASS_WASAPI_Lock(TRUE);
    const DWORD b = BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE);
    BASS_WASAPI_Lock(FALSE);
    // A failed query is no latency: converted, its -1 read as hours, and a
    // take skipped that much of its start.
    if (b == kFailed) return 0;
    const double seconds = BASS_ChannelBytes2Seconds(stream, b);
    return seconds > 0 ? static_cast<float>(seconds * 1000.0) : 0.0f;
}

float ChannelBufferedMs(DWORD handle) {
    const DWORD b = BASS_ChannelGetData(handle, nullptr, BASS_DATA_AVAILABLE);
    if (b == kFailed) return 0;
    return static_cast<float>(BASS_ChannelBytes2Seconds(handle, b) * 1000.0);
}

}  // namespace

// The added half percent makes the truncation round to nearest: 0.296 becomes 30.1 and returns 30,
// where plain truncation would give 29.
int32_t VolumePercent(float v) { return static_cast<int32_t>((v + 0.005f) * 100.0f); }

// The halves are scaled separately so that nothing from the upper spills into the lower:
// 0x80004000 at 0.5 gives 0x40002000.
uint32_t ScaleLevel(uint32_t x, float f) {
    const uint32_t high = static_cast<uint32_t>(f * static_cast<float>(x >> 16));
    const uint32_t low = static_cast<uint32_t>(f * static_cast<float>(x & 0xFFFF));
    return (high << 16) | (low & 0xFFFF);
}

int32_t GetStreamVolume(int32_t type) {
    const DeviceState& s = gDevices;
    switch (type) {
        case 0: return VolumePercent(s.outputVolume);
        case 1: {
            ApplyRequestedInputVolume();  // a meter's poll also serves the record test, which has no writer
            // The unit changes here: idle, type 1 returns a percentage; during a take, a packed
            // level of the input in use.
            if (!TakeRunning()) return VolumePercent(s.inputVolume);
            switch (InputKind(s.inputDevice)) {
                case DeviceKind::Midi: {
                    if (!s.midiTakeStream) return 0;
                    const DWORD x = BASS_ChannelGetLevel(s.midiTakeStream);
                    if (x == kFailed) {
                        (void)BASS_ErrorGetCode();
                        return 0;
                    }
                    return x ? static_cast<int32_t>(ScaleLevel(x, s.inputVolume)) : 0;
                }
                case DeviceKind::Asio: return static_cast<int32_t>(AsioLevel(TRUE, s.inputChannel, s.inputVolume));
                case DeviceKind::Wasapi: return static_cast<int32_t>(WasapiLevel(s.inputDevice));
                case DeviceKind::Normal: return static_cast<int32_t>(ChannelLevel(gTake.recordHandle));
            }
            return 0;
        }
        case 2:
        case 4:
        case 5: return 0;
        case 6:
            switch (OutputKind(s.outputDevice)) {
                case DeviceKind::Asio: return static_cast<int32_t>(AsioLevel(FALSE, s.outputChannel, 1.0f));
                case DeviceKind::Wasapi: return static_cast<int32_t>(WasapiLevel(s.outputDevice));
                default: return static_cast<int32_t>(ChannelLevel(s.outputPullStream));
            }
        default:
            LogLine("Invalid channel type.\n");
            return 0;
    }
}

uint32_t SetStreamVolume(int32_t type, float volume) {
    DeviceState& s = gDevices;
    switch (type) {
        case 0:
            s.outputVolume = volume;
            switch (OutputKind(s.outputDevice)) {
                case DeviceKind::Asio:
                    if (IsBound(BASS_ASIO_ChannelSetVolume)) BASS_ASIO_ChannelSetVolume(FALSE, -1, volume);
                    break;
                case DeviceKind::Wasapi:
                    if (IsBound(BASS_WASAPI_SetVolume)) {
                        BASS_WASAPI_SetDevice(WasapiNumber(s.outputDevice));
                        BASS_WASAPI_SetVolume(BASS_WASAPI_VOL_SESSION, volume);
                    }
                    break;
                default: BASS_ChannelSetAttribute(s.outputPullStream, BASS_ATTRIB_VOL, volume); break;
            }
            return 0;
        case 1:
            s.inputVolume = volume;
            // With a MIDI synth open, the volume goes to the synth; otherwise the input is touched
            // only during a take or record test, and at other times the value is just stored.
            if (s.midiInputSynth)
                BASS_ChannelSetAttribute(s.midiInputSynth, BASS_ATTRIB_VOL, volume);
            else if (TakeRunning() || links.recordTest)
                SetInputSwitchAndVolume(s.inputChannel, 0, volume);
            return 0;
        case 4:
            s.accompanimentVolume = volume;
            links.accompanimentVolume = volume;
            ApplyAccompanimentVolume();
            return 0x80004005u;
        default: return 0x80004005u;
    }
}

// Keeps the accompaniment full up to a balance of 0.5, then lets it fall evenly to silence at 1:
// 0.25 gives 1.5, cut to 1, and 0.75 gives 0.5.
uint32_t SetVolumeBalance(float balance) {
    float v = 2.0f * (1.0f - balance);
    if (v > 1.0f) v = 1.0f;
    return SetStreamVolume(4, v);
}

float MeasureLatency(bool withInput) {
    DeviceState& s = gDevices;
    float in = 0, out = 0;
    if (withInput && s.midiInputSynth) in = static_cast<float>(s.midiInputBufferLength);
    switch (OutputKind(s.outputDevice)) {
        case DeviceKind::Asio:
            if (IsBound(BASS_ASIO_GetLatency)) {
                // The driver counts sample frames, and 44.1 of them last a millisecond at 44,100
                // Hz: 441 frames give 10 ms.
                out = static_cast<float>(BASS_ASIO_GetLatency(FALSE) / 44.1);
                // No input is -1, which has the ASIO bit set as well, so the sign is tested
                // besides the kind.
                if (withInput && InputKind(s.inputDevice) == DeviceKind::Asio && s.inputDevice >= 0)
                    in = static_cast<float>(BASS_ASIO_GetLatency(TRUE) / 44.1);
            }
            break;
        case DeviceKind::Wasapi:
            out = WasapiBufferedMs(s.outputDevice, s.outputMixer);
            if (withInput && s.inputDevice >= 0 && InputKind(s.inputDevice) == DeviceKind::Wasapi)
                in = WasapiBufferedMs(s.inputDevice, s.wasapiInputPushStream);
            break;
        default:
            out = ChannelBufferedMs(s.outputPullStream);
            if (withInput && gTake.recordHandle) in = ChannelBufferedMs(gTake.recordHandle);
            break;
    }
    // The first reading is taken whole, later ones count a quarter: an average of 40 ms and a
    // reading of 20 give 35.
    s.averagedOutputLatency = s.averagedOutputLatency > 0 ? (3 * s.averagedOutputLatency + out) / 4 : out;
    if (!withInput) return s.averagedOutputLatency;
    s.averagedInputLatency = s.averagedInputLatency > 0 ? (3 * s.averagedInputLatency + in) / 4 : in;
    return s.averagedOutputLatency + s.averagedInputLatency;
}

float GetLatency(bool remeasure) {
    DeviceState& s = gDevices;
    if (remeasure) {
        const float l = MeasureLatency(true);
        s.recordLatency = l;
        return l;
    }
    // With a record latency known, the stored output average is returned without a new
    // measurement, so polling leaves it unchanged; otherwise this call folds one more output
    // reading in.
    if (s.recordLatency > 0 && s.averagedOutputLatency > 0) return s.averagedOutputLatency;
    return MeasureLatency(false);
}

uint32_t ActiveApr(int32_t enable) {
    if (!IsBound(BASS_FX_TempoCreate)) return 1;
    g.aprFlag = enable;
    return 0;
}

uint32_t EnableSpeaker(int32_t enable) {
    const uint32_t r = BASS_SetConfig(BASS_CONFIG_IOS_SPEAKER, static_cast<DWORD>(enable)) ? 0 : static_cast<uint32_t>(BASS_ErrorGetCode());
    LogLine("EnableSpeaker %s\n", enable ? "true" : "false");
    // The beat stream is rebuilt only when the flag changes, so repeating a setting doesn't
    // disturb it.
    if (g.speakerFlag != enable) {
        g.speakerFlag = enable;
        if (g.beatStream) CreateBeatStream(false);
    }
    return r;
}
