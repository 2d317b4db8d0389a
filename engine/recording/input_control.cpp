/*
 * Controls the recording inputs: it switches them, sets their volume, runs the record test and
 * adjusts the level automatically. RecordTest opens the device according to its kind, hangs a
 * monitor stream on the output mixer and sets links.recordTest, which SetRecordChannels checks to
 * decide whether a running capture must be restarted. MeasureInput works on captured buffers and
 * only leaves a volume request in gTake; ApplyRequestedInputVolume later carries it out on another
 * thread. SelectRecordInput saves the switches and volume when turned on and needs them when
 * turned off, so the calls belong in pairs. The shared state lives in gDevices, gTake and links.
 */
#include "recording/input_control.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_codes.h"
#include "devices/device_state.h"
#include "devices/levels.h"
#include "playback/transport_links.h"
#include "recording/take_recorder.h"
#include "recording/take_state.h"

namespace {

// BASS_RecordGetInput reports failure with all bits set, so test for this value before testing a
// flag such as BASS_INPUT_OFF, which would otherwise seem to be set.
constexpr DWORD kFailed = 0xFFFFFFFFu;
// The high word of BASS_RecordStart's flags is the period between callbacks in milliseconds, here
// 100.
constexpr DWORD kCapturePeriodFlags = 100u << 16;

DeviceKind InKind() { return InputKind(gDevices.inputDevice); }
bool PlainInput() { return gDevices.inputDevice >= 0 && IsPlain(gDevices.inputDevice); }
DWORD WasapiInNumber() { return static_cast<DWORD>(DeviceNumber(gDevices.inputDevice, kWasapiBit)); }

// Flags of input i, or the master's when the input reports none.
DWORD InputFlags(int i) {
    DWORD f = BASS_RecordGetInput(i, nullptr);
    if (f == kFailed) f = BASS_RecordGetInput(-1, nullptr);
    return f;
}

void SwitchInput(int i, DWORD flags) {
    // A negative volume leaves the level unchanged, so only the switch is affected. Input -1 is
    // the master, tried when the single input refuses.
    if (!BASS_RecordSetInput(i, flags, -1.0f)) BASS_RecordSetInput(-1, flags, -1.0f);
}

bool InputsMayMix() {
    // With singlein the device has only one input on at a time, so there is no set of switches to
    // save and restore.
    BASS_RECORDINFO info{};
    return BASS_RecordGetInfo(&info) && !info.singlein && BASS_RecordGetInputName(0) != nullptr;
}


bool UsableFormat(DWORD handle, BASS_CHANNELINFO* info) {
    // Only 16-bit audio passes, which MeasureInput depends on when it reads the samples.
    return BASS_ChannelGetInfo(handle, info) && (info->freq == 44100 || info->freq == 22050) &&
           (info->chans == 1 || info->chans == 2) && !(info->flags & (BASS_SAMPLE_8BITS | BASS_SAMPLE_FLOAT));
}

DWORD NewMonitor(DWORD rate, DWORD chans) {
    // A push stream holds what is fed to it, and the decode flag lets the mixer pull from it
    // rather than having it play by itself. A result of 0 means there is no monitor.
    const DWORD m = BASS_StreamCreate(rate, chans, BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
    if (m) BASS_Mixer_StreamAddChannel(gDevices.outputMixer, m, 0);
    return m;
}

}  // namespace

void ApplyInputVolume(float v) {
    const DeviceState& s = gDevices;
    switch (InKind()) {
        case DeviceKind::Asio:
            if (IsBound(BASS_ASIO_ChannelSetVolume)) BASS_ASIO_ChannelSetVolume(TRUE, -1, v);
            break;
        case DeviceKind::Wasapi:
            if (IsBound(BASS_WASAPI_SetVolume)) {
                // BASS_WASAPI calls act on the device last selected in the current thread, so the
                // selection has to come first.
                BASS_WASAPI_SetDevice(WasapiInNumber());
                BASS_WASAPI_SetVolume(BASS_WASAPI_VOL_SESSION, v);
            }
            break;
        case DeviceKind::Midi: break;
        case DeviceKind::Normal:
            if (!BASS_RecordSetInput(s.inputChannel, 0, v) && s.inputChannel != -1) BASS_RecordSetInput(-1, 0, v);
            break;
    }
}

// Flags of 0 leave the switch alone and a negative volume leaves the level alone, so either can be
// set by itself. Switches are touched only on plain inputs.
int SetInputSwitchAndVolume(int input, uint32_t switchFlags, float volume) {
    int result = 1;
    if (switchFlags != 0 && PlainInput()) {
        if (!BASS_RecordSetInput(input, switchFlags, -1.0f)) result = BASS_RecordSetInput(-1, switchFlags, -1.0f) ? 1 : 0;
    }
    if (volume >= 0) {
        switch (InKind()) {
            // This case is not left to ApplyInputVolume because that uses gDevices.inputChannel,
            // while the caller may name another input.
            case DeviceKind::Normal:
                if (!BASS_RecordSetInput(input, 0, volume) && input != -1)
                    result = result && BASS_RecordSetInput(-1, 0, volume) ? 1 : 0;
                break;
            default: ApplyInputVolume(volume); break;
        }
    }
    return result;
}

int SelectRecordInput(int input, bool on) {
    LogLine("Set record input %d bOn: %d.\n", input, on ? 1 : 0);
    TakeState& t = gTake;
    if (on) {
        t.savedInputSwitches = 0;
        if (PlainInput()) {
            if (InputsMayMix()) {
                // The limit of 32 is the number of bits in savedInputSwitches.
                for (int i = 0; i < 32 && BASS_RecordGetInputName(i) != nullptr; ++i) {
                    const DWORD f = InputFlags(i);
                    if (f == kFailed || (f & BASS_INPUT_OFF)) continue;
                    // The bit is recorded before the input is switched off. With inputs 0 and 2 on
                    // and input 1 selected, the mask becomes 5; turning the selection off again
                    // brings 0 and 2 back and switches 1 off.
                    t.savedInputSwitches |= 1u << i;
                    if (i != input) SwitchInput(i, BASS_INPUT_OFF);
                }
            }
            // The value stays negative when neither the input nor the master reports a level, and
            // the restore further down then leaves the volume alone.
            float v = -1.0f;
            BASS_RecordGetInput(input, &v);
            if (v < 0) BASS_RecordGetInput(-1, &v);
            t.savedInputVolume = v;
        }
        SetInputSwitchAndVolume(input, BASS_INPUT_ON, gDevices.inputVolume);
        return 1;
    }
    if (PlainInput() && InputsMayMix()) {
        for (int i = 0; i < 32 && BASS_RecordGetInputName(i) != nullptr; ++i) {
            const DWORD f = InputFlags(i);
            if (f == kFailed) continue;
            // Only inputs whose state differs from the saved one are switched, which spares
            // needless device calls.
            const bool wasOn = (t.savedInputSwitches >> i) & 1u, isOff = (f & BASS_INPUT_OFF) != 0;
            if (wasOn && isOff) SwitchInput(i, BASS_INPUT_ON);
            else if (!wasOn && !isOff) SwitchInput(i, BASS_INPUT_OFF);
        }
    }
    if (t.savedInputVolume >= 0) ApplyInputVolume(t.savedInputVolume);
    return 1;
}

void ApplyRequestedInputVolume() {
    // Reading and clearing in one atomic step means a request is applied once, and one stored just
    // afterwards waits for the next call. If several arrive in between, only the latest counts.
    const float v = gTake.inputVolumeRequest.exchange(-1.0f, std::memory_order_acq_rel);
    if (v >= 0) ApplyInputVolume(v);
}

void MeasureInput(const void* buffer, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    uint32_t peak = 0;
    // The bound i + 1 keeps an odd last byte from being read as half a sample.
    for (uint32_t i = 0; i + 1 < length; i += 2) {
        const int v = static_cast<int16_t>(p[i] | (p[i + 1] << 8));
        // The sample is negated as an int, so -32768 gives 32768 without overflow.
        const uint32_t a = static_cast<uint32_t>(v < 0 ? -v : v);
        if (a > peak) peak = a;
    }
    TakeState& t = gTake;
    uint32_t takePeak = t.takePeak.load();
    if (peak > takePeak) {
        t.takePeak.store(peak);
        takePeak = peak;
    }
    if (!t.autoAdjust.load()) return;
    DeviceState& s = gDevices;
    const float v = s.inputVolume;
    float next = v;
    bool changed = false;
    if (peak >= kAutoLevelTooLoud) {
        // The volume is scaled by the ratio of target to peak: at 0.8 with a peak of twice
        // kAutoLevelTarget it becomes 0.4.
        next = v * static_cast<float>(kAutoLevelTarget) / static_cast<float>(peak);
        if (next > 1.0f) next = 1.0f;
        LogLineRealtime("Auto adjust volume to %.2f.\n", next);
        changed = VolumePercent(v) != VolumePercent(next);
    } else if (v < 1.0f && takePeak >= 1 && takePeak <= kAutoLevelQuiet) {
        // Raising goes by the loudest sample of the take so far, not of this buffer, so a pause
        // after loud passages does not turn the volume up. The test for at least 1 rules out a
        // division by zero on silence.
        next = v * static_cast<float>(kAutoLevelRaiseTarget) / static_cast<float>(takePeak);
        if (next > 1.0f) next = 1.0f;
        LogLineRealtime("Auto adjust volume to %.2f.\n", next);
        changed = VolumePercent(v) != VolumePercent(next);
    }
    // Volumes of 0.01 or less are not taken over, so the adjustment cannot turn the input all the
    // way down.
    if (next != s.inputVolume && next > 0.01f) {
        s.inputVolume = next;
        // Setting the device's volume is a device call (locks, a driver):
        // the capture thread only asks, and a host-side thread applies it.
        t.inputVolumeRequest.store(next, std::memory_order_release);
    }
    // The window hears only of changes that show in VolumePercent. PostMessageA queues the message
    // and returns without waiting for the window.
    if (changed && g.playWindow)
        PostMessageA(g.playWindow, 0x50A, static_cast<WPARAM>(VolumePercent(s.inputVolume)), 0);
}

void SetRecordChannelCount(int32_t c) {
    DeviceState& s = gDevices;
    s.recordChannels = c;
    // The latency in milliseconds becomes bytes of 16-bit audio: rate * channels * 2 / 1000, hence
    // the 500. The channel count must not be 0, as the rounding below divides by it.
    int32_t skip = static_cast<int32_t>(static_cast<double>(s.recordRate) * c * s.recordLatency / 500.0);
    if (skip < 0) skip = 0;
    // Round down to whole sample frames, or the skip would end inside a sample or swap the
    // channels. At 44100 Hz stereo, 3 ms gives 529 bytes, cut to 528.
    skip -= skip % (2 * c);
    gTake.latencySkip.store(skip);
}

// Returns 0 with the handle set, or a nonzero code with the handle untouched. A failure also frees
// the record device, so it must be initialised again before another attempt.
uint32_t StartTestCapture(int32_t channels, DWORD* handle) {
    const DWORD want = channels == 2 ? 2 : 1, other = want == 1 ? 2 : 1;
    // The wanted channel count is tried at both rates before the other count is considered.
    const DWORD tries[4][3] = {{44100, want, 0}, {22050, want, kCapturePeriodFlags},
                               {44100, other, kCapturePeriodFlags}, {22050, other, kCapturePeriodFlags}};
    DWORD h = 0;
    for (const auto& t : tries)
        if ((h = BASS_RecordStart(t[0], t[1], t[2], RecordProc, nullptr))) break;
    if (!h) {
        // The code is read before the free, which would overwrite it.
        const uint32_t code = static_cast<uint32_t>(BASS_ErrorGetCode());
        BASS_RecordFree();
        // A code of 0 would read as success, so 1 stands in for it.
        return code ? code : 1;
    }
    BASS_CHANNELINFO info{};
    if (!UsableFormat(h, &info)) {
        BASS_ChannelStop(h);
        BASS_RecordFree();
        return BASS_ERROR_FORMAT;
    }
    LogLine("Record testing with freq=%d chans=%d\n", static_cast<int>(info.freq), static_cast<int>(info.chans));
    *handle = h;
    return 0;
}

void CreateWasapiInputPath() {
    DeviceState& s = gDevices;
    BASS_WASAPI_SetDevice(WasapiInNumber());
    BASS_WASAPI_INFO info{};
    BASS_WASAPI_GetInfo(&info);
    // If the device information could not be read, info is still zeroed and 44100 Hz stereo is
    // used.
    s.wasapiInputPushStream = BASS_StreamCreate(info.freq ? info.freq : 44100, info.chans ? info.chans : 2,
                                                BASS_STREAM_DECODE | s.sampleFormatFlag, STREAMPROC_PUSH, nullptr);
    // The mixer converts whatever the device delivers to 44100 Hz mono, the same format RecordTest
    // gives the monitor stream for this kind of device.
    s.wasapiInputConverter = BASS_Mixer_StreamCreate(44100, 1, BASS_STREAM_DECODE);
    if (s.wasapiInputConverter && s.wasapiInputPushStream)
        BASS_Mixer_StreamAddChannel(s.wasapiInputConverter, s.wasapiInputPushStream, 0);
}

uint32_t RecordTest(HWND window) {
    DeviceState& s = gDevices;
    // Only one recording or test may run at a time. links.recordTest is set only once a device has
    // started, so a failed attempt does not block the next one.
    if (links.freeRecording || links.accompaniedRecording || links.recordTest) return 0x80004005u;
    gTake.recognitionOn.store(0);
    g.playWindow = window;
    links.endTake = EndTake;
    s.recordProc = RecordProc;
    BASS_ChannelSetPosition(s.outputMixer, 0, BASS_POS_BYTE);
    if (s.inputDevice < 0) return BASS_ERROR_DEVICE;
    uint32_t result = 0;
    switch (InKind()) {
        case DeviceKind::Midi:
            if (!s.midiInputSynth) return static_cast<uint32_t>(-1);
            links.recordTest = 1;
            break;
        case DeviceKind::Asio:
            if (!IsBound(BASS_ASIO_ChannelReset) || !BASS_ASIO_ChannelReset(TRUE, s.inputChannel, BASS_ASIO_RESET_PAUSE)) {
                result = IsBound(BASS_ASIO_ErrorGetCode) ? static_cast<uint32_t>(BASS_ASIO_ErrorGetCode()) : 1;
                LogLine("couldn't initialize ASIO record device, errcode = %d", static_cast<int>(result));
                return result;
            }
            gTake.monitorStream.store(NewMonitor(44100, static_cast<DWORD>(s.recordChannels)));
            links.recordTest = 1;
            break;
        case DeviceKind::Wasapi:
            if (!IsBound(BASS_WASAPI_Start) || !BASS_WASAPI_SetDevice(WasapiInNumber()) || !BASS_WASAPI_Start()) {
                result = static_cast<uint32_t>(BASS_ErrorGetCode());
                LogLine("couldn't initialize WASAPI record device, errcode = %d", static_cast<int>(result));
                return result ? result : 1;
            } else {
                CreateWasapiInputPath();
                gTake.monitorStream.store(NewMonitor(44100, 1));
                links.recordTest = 1;
            }
            break;
        case DeviceKind::Normal: {
            if (!BASS_RecordInit(s.inputDevice)) return static_cast<uint32_t>(BASS_ErrorGetCode());
            // The input is selected before the capture starts, so the first buffers already come
            // from it at the wanted volume.
            SelectRecordInput(s.inputChannel, true);
            DWORD h = 0;
            result = StartTestCapture(s.recordChannels, &h);
            if (result) return result;
            BASS_CHANNELINFO info{};
            BASS_ChannelGetInfo(h, &info);
            // The monitor takes the format the capture really got, which may differ from
            // recordChannels and 44100 Hz after a fallback.
            gTake.monitorStream.store(NewMonitor(info.freq, info.chans));
            gTake.recordHandle = h;
            links.recordTest = 1;
            break;
        }
    }
    // With automatic adjustment on, the level is left to MeasureInput. The flags of 0 keep the
    // switches as they are.
    if (!gTake.autoAdjust.load()) SetInputSwitchAndVolume(s.inputChannel, 0, s.inputVolume);
    return 0;
}

uint32_t SetRecordAutoAdjust(bool enable) {
    gTake.autoAdjust.store(enable ? 1 : 0);
    return 0;
}

uint32_t SetRecordMonitor(bool enable) {
    gTake.monitorFlag = enable ? 1 : 0;
    return 0;
}

uint32_t SetRecordChannels(int32_t channels) {
    DeviceState& s = gDevices;
    const int32_t c = channels == 2 ? 2 : 1;
    if (c == s.recordChannels) return 0;
    // The count is stored even when no test runs, so that the next capture uses it.
    SetRecordChannelCount(c);
    if (!links.recordTest) return 0;
    links.recordTest = 0;
    // The handle is taken out of the shared variable before the stream is freed, so later readers
    // find 0 instead of a dead handle.
    DWORD monitor = gTake.monitorStream.exchange(0);
    const bool hadMonitor = monitor != 0;
    if (monitor) {
        BASS_Mixer_ChannelRemove(monitor);
        BASS_StreamFree(monitor);
    }
    if (gTake.recordHandle) BASS_ChannelStop(gTake.recordHandle);
    gTake.recordHandle = 0;
    DWORD h = 0;
    const uint32_t r = StartTestCapture(c, &h);
    // On failure links.recordTest stays 0 and the device has been freed, so the test is over and
    // RecordTest must start it anew.
    if (r) return r;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(h, &info);
    if (hadMonitor) gTake.monitorStream.store(NewMonitor(info.freq, info.chans));
    gTake.recordHandle = h;
    links.recordTest = 1;
    return 0;
}

uint32_t SetRecordBlank(int32_t milliseconds) {
    if (milliseconds < 0) return 1;
    // This stores only the time; the byte count in gTake.latencySkip is worked out when
    // SetRecordChannelCount runs.
    gDevices.recordLatency = static_cast<float>(milliseconds);
    return 0;
}

int32_t GetMidiInBuffer() { return gDevices.midiInputBufferLength; }

uint32_t SetMidiInBuffer(int32_t milliseconds) {
    DeviceState& s = gDevices;
    // Without an open MIDI input nothing is changed, yet the result is still 0.
    if (!(s.inputDevice > 0 && HasBit(s.inputDevice, kMidiBit)) || !s.midiInputSynth) return 0;
    if (milliseconds < 0) milliseconds = 0;
    BASS_Mixer_ChannelRemove(s.midiInputSynth);
    BASS_StreamFree(s.midiInputSynth);
    BASS_SetDevice(0);
    s.midiInputBufferLength = milliseconds;
    const DWORD b = BASS_GetConfig(BASS_CONFIG_BUFFER);
    // The buffer setting is global, so it is raised only while the synth is created and put back
    // right after. With a setting of 500 and a request for 50, the synth is created under 550.
    BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(milliseconds) + b);
    s.midiInputSynth = BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE | BASS_MIDI_NOFX | BASS_SAMPLE_MONO, 0);
    BASS_SetConfig(BASS_CONFIG_BUFFER, b);
    if (s.midiInputSynth) {
        BASS_Mixer_StreamAddChannel(s.outputMixer, s.midiInputSynth, BASS_MIXER_CHAN_NORAMPIN);
        // The new synth knows nothing of the old one's instrument, so the program is set again on
        // all 16 channels. For a MIDI input, inputChannel holds the program number.
        for (DWORD c = 0; c < 16; ++c)
            BASS_MIDI_StreamEvent(s.midiInputSynth, c, MIDI_EVENT_PROGRAM, static_cast<DWORD>(s.inputChannel));
    }
    return 0;
}
