// Device setup: one output and one input open at a time, chosen by code, and
// the output mixer in the format the output wants.  Normal outputs play a
// pull stream that reads the mixer; WASAPI and ASIO outputs read it from
// their own callbacks.
#include "devices/device_setup.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_codes.h"
#include "devices/device_state.h"

#include <cstdio>
#include <cstring>

namespace {

// Used when the ASIO add-on is missing: there is no driver error code to ask.
constexpr int kAsioMissingError = BASS_ASIO_ERROR_NOTAVAIL;

void CopyName(char* dst, const char* src) { CopyDeviceName(dst, src); }

bool WasapiBound() { return IsBound(BASS_WASAPI_Init); }
bool AsioBound() { return IsBound(BASS_ASIO_Init); }

// The number travels as a pointer that is never followed: WasapiProc takes 0, a null pointer, for
// the output and anything else for the input.
void* WasapiUser(int which) { return reinterpret_cast<void*>(static_cast<intptr_t>(which)); }

// Output and input endpoint can be open at the same time, and the library's calls act on the one
// current for the thread, so the endpoint to close is selected first.
void FreeWasapi(int32_t code, const char* line) {
    if (!WasapiBound()) return;
    BASS_WASAPI_SetDevice(static_cast<DWORD>(DeviceNumber(code, kWasapiBit)));
    BASS_WASAPI_Stop(TRUE);
    BASS_WASAPI_Free();
    LogLine("%s", line);
}

void SendProgram(DWORD synth, int32_t program) {
    for (DWORD c = 0; c < 16; ++c) BASS_MIDI_StreamEvent(synth, c, MIDI_EVENT_PROGRAM, static_cast<DWORD>(program));
}

// Step 4: close the open output because another one is asked for.
void CloseOutput() {
    // The code in the state picks the library that has to close the device. The mixer is not
    // touched: it belongs to the no-sound device, and SetupDevices decides later whether its
    // format still fits.
    DeviceState& s = gDevices;
    switch (OutputKind(s.outputDevice)) {
        case DeviceKind::Wasapi: FreeWasapi(s.outputDevice, "Free WASAPI output.\n"); break;
        case DeviceKind::Asio:
            if (AsioBound()) {
                BASS_ASIO_Stop();
                BASS_ASIO_Free();
            }
            LogLine("Free ASIO device.\n");
            // Equal codes mean that the driver served the input as well, so the input went with
            // it. Any other input stays in the state.
            if (s.inputDevice == s.outputDevice) {
                s.inputDevice = kNoDevice;
                s.inputChannel = -1;
            }
            break;
        default:
            BASS_SetDevice(static_cast<DWORD>(s.outputDevice));
            BASS_StreamFree(s.outputPullStream);
            BASS_Free();
            // Decoding streams, exports and merges made on this thread later
            // belong to the no-sound device, not to the output just freed.
            BASS_SetDevice(0);
            s.outputPullStream = 0;
            LogLine("Free Normal output.\n");
            break;
    }
    s.outputDevice = kNoDevice;
    s.outputChannel = -1;
}

// Step 5 (and the ASIO take-over of the input): close the open input.
void CloseInput() {
    DeviceState& s = gDevices;
    switch (InputKind(s.inputDevice)) {
        case DeviceKind::Wasapi: FreeWasapi(s.inputDevice, "Free WASAPI input.\n"); break;
        case DeviceKind::Midi:
            BASS_StreamFree(s.midiInputSynth);
            s.midiInputSynth = 0;
            BASS_MIDI_InFree(static_cast<DWORD>(DeviceNumber(s.inputDevice, kMidiBit)));
            LogLine("Free MIDI input.\n");
            break;
        default:
            BASS_RecordFree();
            LogLine("Free Normal input.\n");
            break;
    }
    s.inputDevice = kNoDevice;
    s.inputChannel = -1;
}

// For a MIDI input the channel value is the program number the synth plays, not a hardware
// channel. SetupDevices has already closed any other input, so a device still open here is the one
// asked for, and only its program can change. The device is opened but not started:
// CreateMidiInputSynth starts it once there is a synth to play.
void OpenMidiInput(int32_t* in, int32_t* inCh, int& inputError) {
    DeviceState& s = gDevices;
    if (s.inputDevice < 0) {
        if (!BASS_MIDI_InInit(static_cast<DWORD>(DeviceNumber(*in, kMidiBit)), MidiInProc, nullptr)) {
            inputError = BASS_ErrorGetCode();
            LogLine("Init MIDI input error = %d\n", inputError);
            *inCh = -1;
            *in = -1;
            return;
        }
        s.inputDevice = *in;
        CopyName(s.inputDeviceName, "");
        BASS_MIDI_DEVICEINFO info{};
        if (BASS_MIDI_InGetDeviceInfo(static_cast<DWORD>(DeviceNumber(*in, kMidiBit)), &info))
            CopyName(s.inputDeviceName, info.name);
    }
    if (*inCh < 0) {
        if (s.inputChannel >= 0) *inCh = s.inputChannel;
        else s.inputChannel = *inCh = 0;
    } else if (*inCh != s.inputChannel) {
        // A running synth changes at once; without one, CreateMidiInputSynth sends the stored
        // program later.
        s.inputChannel = *inCh;
        if (s.midiInputSynth) SendProgram(s.midiInputSynth, s.inputChannel);
    }
}

void OpenWasapiOutput(int32_t* out, int32_t* outCh, int& outputError) {
    DeviceState& s = gDevices;
    // The endpoint's callback reads the mixer's bytes unchanged, so the mixer has to be float, as
    // the library's WASAPI data is.
    s.sampleFormatFlag = BASS_SAMPLE_FLOAT;
    int n = *out < 0 ? -1 : DeviceNumber(*out, kWasapiBit);
    // 44,100 Hz stereo is only a wish: with AUTOFORMAT the endpoint may settle on another format,
    // which SetupDevices reads back for the mixer. The buffer is 100 ms, the callback period 30
    // ms.
    if (BASS_WASAPI_Init(n, 44100, 2, BASS_WASAPI_AUTOFORMAT | BASS_WASAPI_BUFFER, 0.1f, 0.03f, WasapiProc,
                         WasapiUser(0))) {
        DWORD dev = BASS_WASAPI_GetDevice();
        s.outputDevice = static_cast<int32_t>(kWasapiBit + dev);
        *out = s.outputDevice;
        BASS_WASAPI_DEVICEINFO info{};
        CopyName(s.outputDeviceName, BASS_WASAPI_GetDeviceInfo(dev, &info) ? info.name : "");
        BASS_WASAPI_SetVolume(BASS_WASAPI_VOL_SESSION, s.outputVolume);
        // The callback may run from here on, before the mixer exists; ReadOutputMixer then gives 0
        // bytes.
        BASS_WASAPI_Start();
    } else {
        outputError = BASS_ErrorGetCode();
        LogLine("Init WASAPI ouput error = %d\n", outputError);
        *outCh = -1;
        *out = -1;
    }
}

void OpenWasapiInput(int32_t* in, int32_t* inCh, int& inputError) {
    DeviceState& s = gDevices;
    // -2 is the library's default input, where -1 would be the default output. Unlike the output,
    // the endpoint is opened but not started here.
    int n = *in < 0 ? -2 : DeviceNumber(*in, kWasapiBit);
    if (BASS_WASAPI_Init(n, 44100, 2, BASS_WASAPI_AUTOFORMAT | BASS_WASAPI_BUFFER, 0.1f, 0.03f, WasapiProc,
                         WasapiUser(1))) {
        DWORD dev = BASS_WASAPI_GetDevice();
        s.inputDevice = static_cast<int32_t>(kWasapiBit + dev);
        *in = s.inputDevice;
        BASS_WASAPI_DEVICEINFO info{};
        CopyName(s.inputDeviceName, BASS_WASAPI_GetDeviceInfo(dev, &info) ? info.name : "");
    } else {
        inputError = BASS_ErrorGetCode();
        LogLine("Init WASAPI input error = %d\n", inputError);
        *inCh = -1;
        *in = -1;
    }
}

void OpenNormalOutput(int32_t* out, int32_t* outCh, DWORD rate, DWORD chans, int& outputError) {
    DeviceState& s = gDevices;
    // The latency flag makes the library measure the device while opening it; StartPullStream
    // needs the figures for its buffer length.
    if (BASS_Init(*out, rate, BASS_DEVICE_LATENCY, g.mainWindow, nullptr)) {
        s.outputDevice = static_cast<int32_t>(BASS_GetDevice());
        *out = s.outputDevice;
        BASS_DEVICEINFO info{};
        CopyName(s.outputDeviceName, BASS_GetDeviceInfo(static_cast<DWORD>(s.outputDevice), &info) ? info.name : "");
        s.sampleFormatFlag = 0;
        if (BASS_GetConfig(BASS_CONFIG_FLOAT) != 0) {
            // The config value alone is not relied on: a float stream is made and freed as a test,
            // and the flag is set when that works. Mixer and pull stream both take the flag, since
            // PullOutputProc hands on the mixer's bytes without converting them.
            if (HSTREAM test = BASS_StreamCreate(rate, chans, BASS_SAMPLE_FLOAT, nullptr, nullptr)) {
                BASS_StreamFree(test);
                s.sampleFormatFlag = BASS_SAMPLE_FLOAT;
                LogLine("Set floatable!\n");
            }
        }
    } else {
        outputError = BASS_ErrorGetCode();
        LogLine("Init normal output error = %d\n", outputError);
        *outCh = -1;
        *out = -1;
    }
}

// Step 11: a normal recording device is opened only to find its input channel.
void ProbeNormalInput(int32_t* in, int32_t* inCh, int& inputError) {
    // The device is closed again at the end, so a normal input code in the state means chosen, not
    // open.
    DeviceState& s = gDevices;
    int device = IsPlain(*in) ? *in : -1;
    if (!BASS_RecordInit(device)) {
        inputError = BASS_ErrorGetCode();
        LogLine("Init normal input error = %d\n", inputError);
        s.inputDevice = kNoDevice;
        s.inputChannel = -1;
        *inCh = -1;
        *in = -1;
        return;
    }
    s.inputDevice = static_cast<int32_t>(BASS_RecordGetDevice());
    *in = s.inputDevice;
    BASS_DEVICEINFO info{};
    CopyName(s.inputDeviceName,
             BASS_RecordGetDeviceInfo(static_cast<DWORD>(s.inputDevice), &info) ? info.name : "");
    constexpr DWORD kFailed = static_cast<DWORD>(-1);
    // A channel past the device's named inputs is no channel: choose one instead.
    if (*inCh >= 0 && BASS_RecordGetInputName(0) != nullptr && BASS_RecordGetInputName(*inCh) == nullptr) *inCh = -1;
    if (*inCh >= 0) {
        int c = *inCh;
        DWORD f = BASS_RecordGetInput(c, nullptr);
        if (f == kFailed) f = BASS_RecordGetInput(-1, nullptr);
        if (f != kFailed) {
            s.inputChannel = c;
            // The input is switched on as a test and then given its old switch state back; a
            // volume of -1 leaves the level as it is.
            if (BASS_RecordSetInput(c, BASS_INPUT_ON, -1.0f)) BASS_RecordSetInput(c, f, -1.0f);
        }
    } else {
        float master = -1.0f;
        BASS_RecordGetInput(-1, &master);
        bool chosen = false;
        // The first input that can be switched on is taken, and a microphone replaces it. With
        // line, microphone and CD at 0, 1 and 2 the choice goes to 0, then to 1, and stays there.
        // Of several microphones the last one wins.
        for (int i = 0; BASS_RecordGetInputName(i) != nullptr; ++i) {
            float v = -1.0f;
            DWORD f = BASS_RecordGetInput(i, &v);
            if (!BASS_RecordSetInput(i, BASS_INPUT_ON, -1.0f)) continue;
            BASS_RecordSetInput(i, f, -1.0f);
            if ((f & BASS_INPUT_TYPE_MASK) == BASS_INPUT_TYPE_MIC || !chosen) {
                s.inputChannel = i;
                *inCh = i;
                float vol = v < 0 ? master : v;
                // A device that reports no volume at all keeps the current one.
                if (vol >= 0) s.inputVolume = vol;
                chosen = true;
            }
        }
    }
    BASS_RecordFree();
}

// Enables channel c and joins c + 1 to it, so that one callback delivers interleaved stereo for
// both. The 16-bit format serves as a test here; SetUpAsio asks for float afterwards. The driver
// has to be stopped on entry, because channels cannot be enabled or joined while it runs.
bool TryOutputPair(DWORD c) {
    if (!BASS_ASIO_ChannelEnable(FALSE, c, AsioProc, nullptr)) return false;
    if (!BASS_ASIO_ChannelJoin(FALSE, c + 1, static_cast<int>(c)) ||
        !BASS_ASIO_ChannelSetFormat(FALSE, c, BASS_ASIO_FORMAT_16BIT)) {
        BASS_ASIO_Stop();
        BASS_ASIO_ChannelEnable(FALSE, c, nullptr, nullptr);
        return false;
    }
    return true;
}

// Enable, 16-bit, 44,100 Hz and paused until a take or record test starts.
bool SetUpAsioInput(DWORD c) {
    bool enabled = BASS_ASIO_ChannelEnable(TRUE, c, AsioProc, nullptr);
    bool format = BASS_ASIO_ChannelSetFormat(TRUE, c, BASS_ASIO_FORMAT_16BIT);
    BASS_ASIO_ChannelSetRate(TRUE, c, 44100.0);
    BASS_ASIO_ChannelPause(TRUE, c);
    return enabled && format;
}

// Takes the first input whose name contains mic or Mic; MIC in capitals does not match. Channel 0
// is the fallback even for a driver without inputs, where SetUpAsioInput then fails.
DWORD ChooseAsioInputChannel() {
    BASS_ASIO_CHANNELINFO info{};
    for (DWORD i = 0; BASS_ASIO_ChannelGetInfo(TRUE, i, &info); ++i) {
        if (info.name[0] && (std::strstr(info.name, "mic") || std::strstr(info.name, "Mic"))) return i;
    }
    return 0;
}

// Step 12: the ASIO driver serves the output pair and, unless a MIDI input is
// asked for, the input channel.
void SetUpAsio(int32_t* out, int32_t* outCh, int32_t* in, int32_t* inCh, DWORD rate, int& outputError) {
    // Opens the driver unless it is already open, settles the output pair, then the input channel,
    // and starts the driver once at the end. It serves a new driver as well as a changed channel
    // on the open one.
    DeviceState& s = gDevices;
    if (s.outputDevice < 0) {
        if (!AsioBound()) {
            outputError = kAsioMissingError;
        } else if (BASS_ASIO_Init(DeviceNumber(*out, kAsioBit), 0)) {
            int n = DeviceNumber(*out, kAsioBit);
            BASS_ASIO_SetRate(rate);
            BASS_ASIO_DEVICEINFO info{};
            CopyName(s.outputDeviceName, BASS_ASIO_GetDeviceInfo(static_cast<DWORD>(n), &info) ? info.name : "");
            s.outputDevice = static_cast<int32_t>(kAsioBit) + n;
            *out = s.outputDevice;
            s.outputChannel = -1;
        } else {
            outputError = BASS_ASIO_ErrorGetCode();
            // A driver that failed without a code still failed.
            if (outputError == 0) outputError = BASS_ASIO_ERROR_UNKNOWN;
        }
        if (outputError) {
            *out = -1;
            *outCh = -1;
            s.outputDevice = kNoDevice;
            s.outputChannel = -1;
            LogLine("Init ASIO device error = %d\n", outputError);
            return;
        }
    }

    if (s.outputChannel >= 0 && (*outCh == s.outputChannel || *outCh < 0)) {
        *outCh = s.outputChannel;
    } else {
        BASS_ASIO_Stop();
        // The old pair is released first, or it would go on calling AsioProc and take data from
        // the mixer beside the new one.
        if (s.outputChannel >= 0)
            BASS_ASIO_ChannelReset(FALSE, s.outputChannel, BASS_ASIO_RESET_ENABLE | BASS_ASIO_RESET_JOIN);
        bool ok = *outCh >= 0 && TryOutputPair(static_cast<DWORD>(*outCh));
        DWORD c = ok ? static_cast<DWORD>(*outCh) : 0;
        if (!ok) {
            BASS_ASIO_CHANNELINFO info{};
            // The channel asked for failed or none was given: pairs are tried from the bottom, 0
            // and 1, then 2 and 3, until one works or the driver has no more channels.
            for (c = 0; BASS_ASIO_ChannelGetInfo(FALSE, c, &info); c += 2) {
                if ((ok = TryOutputPair(c))) break;
            }
        }
        if (ok) {
            *outCh = static_cast<int32_t>(c);
            BASS_ASIO_ChannelSetRate(FALSE, c, rate);
            BASS_ASIO_ChannelSetVolume(FALSE, -1, s.outputVolume);
            // When float is refused, the 16-bit format set by TryOutputPair stays, and the flag of
            // 0 makes the mixer 16-bit too.
            s.sampleFormatFlag = BASS_ASIO_ChannelSetFormat(FALSE, c, BASS_ASIO_FORMAT_FLOAT) ? BASS_SAMPLE_FLOAT : 0;
            s.outputChannel = static_cast<int32_t>(c);
        } else {
            *outCh = -1;
            s.outputChannel = -1;
        }
    }

    // Tested for above zero because -1 has the MIDI bit set as well.
    bool midiRequested = *in > 0 && HasBit(*in, kMidiBit);
    if (!midiRequested) {
        if (s.inputDevice != s.outputDevice) {
            // An endpoint or MIDI input left open would be lost from sight here.
            if (s.inputDevice >= 0 && (InputKind(s.inputDevice) == DeviceKind::Wasapi ||
                                       InputKind(s.inputDevice) == DeviceKind::Midi))
                CloseInput();
            CopyName(s.inputDeviceName, s.outputDeviceName);
            s.inputDevice = s.outputDevice;
            *in = s.inputDevice;
            // With no channel in the state the keep branch below is skipped and an input is chosen
            // by name.
            s.inputChannel = -1;
            *inCh = -1;
        }
        if (s.inputChannel >= 0 && (*inCh == s.inputChannel || *inCh < 0)) {
            *inCh = s.inputChannel;
        } else {
            BASS_ASIO_Stop();
            // A channel asked for replaces the one in use. When it cannot be set up,
            // s.inputChannel stays at -1 and the search below picks one.
            if (*inCh >= 0) {
                if (s.inputChannel >= 0) {
                    BASS_ASIO_ChannelReset(TRUE, s.inputChannel, BASS_ASIO_RESET_ENABLE);
                    s.inputChannel = -1;
                }
                DWORD c = static_cast<DWORD>(*inCh);
                if (SetUpAsioInput(c)) s.inputChannel = *inCh;
                else *inCh = -1;
            }
            if (s.inputChannel < 0) {
                DWORD c = ChooseAsioInputChannel();
                *inCh = static_cast<int32_t>(c);
                if (SetUpAsioInput(c)) s.inputChannel = *inCh;
                else *inCh = -1;
            }
        }
    }
    // The steps above may have stopped the driver, so it is started here for both directions; a
    // buffer length of 0 takes the driver's own preferred size.
    BASS_ASIO_Start(0, 1);
}

void CreateOutputMixer(DWORD rate, DWORD chans) {
    DeviceState& s = gDevices;
    // The mixer is created on the no-sound device, so that closing an output, which frees the
    // streams on that output's device, does not take it along. It only decodes: it makes no sound
    // itself and yields data when a callback reads it.
    BASS_SetDevice(0);
    s.outputMixer = BASS_Mixer_StreamCreate(rate, chans, BASS_STREAM_DECODE | s.sampleFormatFlag);
    if (!s.outputMixer) {
        LogLine("Create output mixer error = %d\n", BASS_ErrorGetCode());
        return;
    }
    if (s.reAddInstrumentChannels) s.reAddInstrumentChannels(s.outputMixer);
    // A MIDI input kept across a format change keeps sounding in the new mixer.
    if (s.midiInputSynth) BASS_Mixer_StreamAddChannel(s.outputMixer, s.midiInputSynth, BASS_MIXER_CHAN_NORAMPIN);
    // So does the real-time note stream, which lives until the host frees it.
    if (g.realTimeMidiStream) BASS_Mixer_StreamAddChannel(s.outputMixer, g.realTimeMidiStream, BASS_MIXER_CHAN_NORAMPIN);
}

void CreateMidiInputSynth(int32_t in) {
    DeviceState& s = gDevices;
    BASS_SetDevice(0);
    DWORD oldBuffer = BASS_GetConfig(BASS_CONFIG_BUFFER);
    // The buffer length is a global setting, so it is changed for the creation of this one stream
    // and then put back for those made later.
    BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(s.midiInputBufferLength + 50));
    s.midiInputSynth = BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE | BASS_MIDI_NOFX | BASS_SAMPLE_MONO, 0);
    BASS_SetConfig(BASS_CONFIG_BUFFER, oldBuffer);
    if (!s.midiInputSynth) return;
    BASS_ChannelSetAttribute(s.midiInputSynth, BASS_ATTRIB_VOL, s.inputVolume);
    BASS_Mixer_StreamAddChannel(s.outputMixer, s.midiInputSynth, BASS_MIXER_CHAN_NORAMPIN);
    BASS_MIDI_InStart(static_cast<DWORD>(DeviceNumber(in, kMidiBit)));
    SendProgram(s.midiInputSynth, s.inputChannel);
}

void StartPullStream(DWORD rate, DWORD chans) {
    DeviceState& s = gDevices;
    BASS_SetDevice(static_cast<DWORD>(s.outputDevice));
    BASS_INFO info{};
    int buffer = 100;
    if (BASS_GetInfo(&info)) {
        // Milliseconds, never less than 100: minbuf 20 and latency 30 give 80 and so 100, minbuf
        // 60 and latency 50 give 140.
        buffer = static_cast<int>(info.minbuf + info.latency + 30);
        if (buffer < 100) buffer = 100;
    }
    // These settings have to come before the stream is created, as it takes its buffer length
    // then. The update thread is switched on again because a WASAPI or ASIO output may have set
    // the count to 0.
    BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, 1);
    BASS_SetConfig(BASS_CONFIG_UPDATEPERIOD, 30);
    BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(buffer));
    LogLine("Config buffer: %d\n", buffer);
    s.outputPullStream = BASS_StreamCreate(rate, chans, s.sampleFormatFlag, PullOutputProc, nullptr);
    if (s.outputPullStream) {
        if (s.outputVolume != 1.0f) BASS_ChannelSetAttribute(s.outputPullStream, BASS_ATTRIB_VOL, s.outputVolume);
        BASS_ChannelPlay(s.outputPullStream, TRUE);
    }
}

}  // namespace

uint32_t SetupDevices(int32_t* out, int32_t* outCh, int32_t* in, int32_t* inCh) {
    // The four values are both request and answer: they come back as what was opened, or as -1
    // after a failure. The order of the steps matters: old devices close before new ones open, an
    // input other than MIDI waits for the output it has to fit, and the mixer comes after the
    // output, whose format it takes.
    DeviceState& s = gDevices;
    int outputError = 0, inputError = 0;

    // 1-2: nothing to do, or keep what is open.
    if (s.outputDevice >= 0 && s.inputDevice >= 0 && *out == s.outputDevice && *outCh == s.outputChannel &&
        *in == s.inputDevice && *inCh == s.inputChannel)
        return 0;
    if (s.outputDevice >= 0 && *out < 0) {
        *out = s.outputDevice;
        *outCh = s.outputChannel;
        if (*in < 0 && s.inputDevice >= 0) {
            *in = s.inputDevice;
            *inCh = s.inputChannel;
            return 0;
        }
    } else if (*out == s.outputDevice && *outCh == s.outputChannel && s.inputDevice >= 0 && *in < 0) {
        *in = s.inputDevice;
        *inCh = s.inputChannel;
        return 0;
    }

    // 3: a new input means new latencies.
    if (*in != s.inputDevice || *inCh != s.inputChannel) {
        s.averagedOutputLatency = 0;
        s.averagedInputLatency = 0;
        s.recordLatency = 0;
    }

    // 4-5: close what is to be replaced.
    if (s.outputDevice >= 0 && *out >= 0 && *out != s.outputDevice) CloseOutput();
    // The state is read afresh, as closing an ASIO output may already have taken the input with
    // it. A negative code closes nothing.
    if (s.inputDevice >= 0 && *in >= 0 && *in != s.inputDevice) CloseInput();

    // 6: MIDI input.
    if (*in > 0 && HasBit(*in, kMidiBit)) OpenMidiInput(in, inCh, inputError);

    // 7-8: WASAPI output and input.
    bool wasapi = s.wasapiAvailable && WasapiBound();
    // With -1 the default endpoint is tried first; if that fails, the error is final and the
    // normal output is not tried.
    if (wasapi && s.outputDevice < 0 && (*out < 0 || HasBit(*out, kWasapiBit))) OpenWasapiOutput(out, outCh, outputError);
    // By now *out is the code really open, so a default input follows the output's family: it
    // becomes an endpoint only beside a WASAPI output.
    if (!outputError && !inputError && wasapi && HasBit(*out, kWasapiBit) && s.inputDevice < 0 &&
        (*in < 0 || HasBit(*in, kWasapiBit)))
        OpenWasapiInput(in, inCh, inputError);

    // 9: the mix format.
    DWORD rate = 44100, chans = 2;
    if (s.outputDevice >= 0 && OutputKind(s.outputDevice) == DeviceKind::Wasapi && s.outputDevice == *out &&
        WasapiBound()) {
        // Opening the input may have made its endpoint the current one, so the output is selected
        // again before its format is read.
        BASS_WASAPI_SetDevice(static_cast<DWORD>(DeviceNumber(s.outputDevice, kWasapiBit)));
        BASS_WASAPI_INFO info{};
        if (BASS_WASAPI_GetInfo(&info)) {
            rate = info.freq;
            chans = info.chans;
        }
    }

    // 10-11: normal output and input.
    if (!outputError && s.outputDevice < 0 && (*out < 0 || IsPlain(*out)))
        OpenNormalOutput(out, outCh, rate, chans, outputError);
    if (!inputError) {
        // After a failed output *out is -1, which is not plain, so no new input is probed.
        bool fresh = s.inputDevice < 0 && IsPlain(*out) && (*in < 0 || IsPlain(*in));
        bool newChannel = s.inputDevice >= 0 && IsPlain(s.inputDevice) && s.inputDevice == *in && *inCh != s.inputChannel;
        if (fresh || newChannel) ProbeNormalInput(in, inCh, inputError);
    }

    // 12: ASIO.
    if (!outputError) {
        bool asioOpen = s.outputDevice >= 0 && OutputKind(s.outputDevice) == DeviceKind::Asio;
        bool changeOpen = asioOpen && (*outCh < 0 || *outCh != s.outputChannel ||
                                       (*in == s.outputDevice && (*inCh < 0 || *inCh != s.inputChannel)));
        bool openNew = s.outputDevice < 0 && *out >= 0 && HasBit(*out, kAsioBit);
        if ((changeOpen && AsioBound()) || openNew) SetUpAsio(out, outCh, in, inCh, rate, outputError);
    }

    // A code that no step could open (a WASAPI code without endpoints, unknown
    // kind bits) must not come back as if it were open.
    if (!outputError && s.outputDevice < 0) {
        outputError = BASS_ERROR_DEVICE;
        LogLine(HasBit(*out, kWasapiBit) ? "Init WASAPI ouput error = %d\n" : "Init normal output error = %d\n",
                outputError);
        *out = -1;
        *outCh = -1;
    }
    // Likewise an input of a family that does not go with the output.
    if (!inputError && s.inputDevice < 0 && *in >= 0) {
        inputError = BASS_ERROR_NOTAVAIL;
        LogLine("Input device %d does not go with output device %d\n", *in, *out);
        *in = -1;
        *inCh = -1;
    }

    // 13: a mixer in another format goes.
    if (s.outputMixer) {
        BASS_CHANNELINFO info{};
        // The mixer stays if rate, channel count and sample type all match, so that what feeds it
        // need not be added again. A failed output drops it in any case.
        bool keep = !outputError && BASS_ChannelGetInfo(s.outputMixer, &info) && info.freq == rate &&
                    info.chans == chans && ((info.flags & BASS_SAMPLE_FLOAT) != 0) == (s.sampleFormatFlag != 0);
        if (!keep) {
            BASS_StreamFree(s.outputMixer);
            s.outputMixer = 0;
        }
    }

    // 14: what the open output needs.
    if (outputError) return (static_cast<uint32_t>(outputError) << 16) | (static_cast<uint32_t>(inputError) & 0xFFFF);
    if (!IsPlain(*out)) BASS_SetConfig(BASS_CONFIG_UPDATETHREADS, 0);  // the device's callback pulls the mix
    else if (!s.outputPullStream) StartPullStream(rate, chans);
    if (!s.outputMixer) CreateOutputMixer(rate, chans);
    // Comes after the mixer, which the synth is added to. The last test skips an input that failed
    // to open.
    if (*in > 0 && HasBit(*in, kMidiBit) && !s.midiInputSynth && s.inputDevice == *in) CreateMidiInputSynth(*in);
    return static_cast<uint32_t>(inputError) & 0xFFFF;
}

uint32_t ReleaseDevices() {
    DeviceState& s = gDevices;
    if (s.outputDevice >= 0) {
        switch (OutputKind(s.outputDevice)) {
            case DeviceKind::Wasapi: FreeWasapi(s.outputDevice, "Free WASAPI output.\n"); break;
            case DeviceKind::Asio:
                if (AsioBound()) {
                    BASS_ASIO_Stop();
                    BASS_ASIO_Free();
                }
                LogLine("Free ASIO device.\n");
                s.inputDevice = kNoDevice;
                s.inputChannel = -1;
                break;
            default:
                if (s.outputPullStream) {
                    BASS_ChannelStop(s.outputPullStream);
                    BASS_StreamFree(s.outputPullStream);
                    s.outputPullStream = 0;
                }
                BASS_SetDevice(static_cast<DWORD>(s.outputDevice));
                BASS_Free();
                BASS_SetDevice(0);  // as when an output is replaced
                LogLine("Free Normal output.\n");
                break;
        }
        s.outputDevice = kNoDevice;
        s.outputChannel = -1;
    }
    if (s.inputDevice >= 0) {
        switch (InputKind(s.inputDevice)) {
            case DeviceKind::Wasapi: FreeWasapi(s.inputDevice, "Free WASAPI input.\n"); break;
            case DeviceKind::Midi:
                BASS_MIDI_InFree(static_cast<DWORD>(DeviceNumber(s.inputDevice, kMidiBit)));
                if (s.midiInputSynth) {
                    BASS_StreamFree(s.midiInputSynth);
                    s.midiInputSynth = 0;
                }
                LogLine("Free MIDI input.\n");
                break;
            default: break;  // a normal input is only probed, never held open
        }
        s.inputDevice = kNoDevice;
        s.inputChannel = -1;
    }
    // The mixer goes after the outputs, whose callbacks read it, and before the no-sound device it
    // lives on.
    if (s.outputMixer) BASS_StreamFree(s.outputMixer);
    s.outputMixer = 0;
    BASS_SetDevice(0);
    BASS_Free();
    LogLine("IO device released.\n");
    return 0;
}

uint32_t ShowAsioPanel() {
    if (!HasBit(gDevices.outputDevice, kAsioBit)) return 0;
    if (!AsioBound()) return kAsioMissingError;
    return BASS_ASIO_ControlPanel() ? 0 : static_cast<uint32_t>(BASS_ASIO_ErrorGetCode());
}

uint32_t RestartAsioDevice() {
    DeviceState& s = gDevices;
    if (!HasBit(s.outputDevice, kAsioBit)) return 0;
    if (!AsioBound()) return kAsioMissingError;
    // Freeing the driver drops its channel set-up, so the pair, the rates and the volumes are all
    // set again from the state.
    BASS_ASIO_Stop();
    BASS_ASIO_Free();
    if (!BASS_ASIO_Init(DeviceNumber(s.outputDevice, kAsioBit), 0)) return static_cast<uint32_t>(BASS_ASIO_ErrorGetCode());
    BASS_ASIO_SetRate(44100.0);
    DWORD pair = static_cast<DWORD>(s.outputChannel);
    BASS_ASIO_ChannelEnable(FALSE, pair, AsioProc, nullptr);
    BASS_ASIO_ChannelJoin(FALSE, pair + 1, static_cast<int>(pair));
    BASS_ASIO_ChannelSetRate(FALSE, pair, 44100.0);
    // The mixer is left as it is, so the driver has to take the sample type it was built with.
    BASS_ASIO_ChannelSetFormat(FALSE, pair, s.sampleFormatFlag ? BASS_ASIO_FORMAT_FLOAT : BASS_ASIO_FORMAT_16BIT);
    BASS_ASIO_ChannelSetVolume(FALSE, -1, s.outputVolume);
    // Only an input that is this driver's: a MIDI input's channel is a program number.
    if (s.inputDevice == s.outputDevice) {
        DWORD input = static_cast<DWORD>(s.inputChannel);
        BASS_ASIO_ChannelEnable(TRUE, input, AsioProc, nullptr);
        BASS_ASIO_ChannelSetFormat(TRUE, input, BASS_ASIO_FORMAT_16BIT);
        BASS_ASIO_ChannelSetRate(TRUE, input, 44100.0);
        BASS_ASIO_ChannelSetVolume(TRUE, -1, s.inputVolume);
    }
    BASS_ASIO_Start(0, 1);
    return 0;
}
