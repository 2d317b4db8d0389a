// Arming and ending a take: the capture, the take file's header and lead-in,
// the song positioned at the start bar, and the punch syncs that open and
// close the record gate.
#include "recording/take_recorder.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/capture_gaps.h"
#include "devices/device_codes.h"
#include "devices/device_state.h"
#include "devices/levels.h"
#include "melody/melody_queries.h"
#include "melody/recognition.h"
#include "melody/take_merge.h"
#include "playback/compose.h"
#include "playback/track_controls.h"
#include "playback/transport.h"
#include "playback/transport_links.h"
#include "recording/input_control.h"
#include "recording/punch_placement.h"
#include "recording/take_state.h"
#include "recording/take_writer.h"
#include "tracks/track_model.h"
#include "tracks/wave_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

TakeState gTake;

namespace {

// 100 ms capture period in the high word of the record flags.
constexpr DWORD kCapturePeriodFlags = 100u << 16;
constexpr double kPunchOutSlack = 0.25;  // s: the block in flight and the buffered output, with room
// Marks a take (not a record test) armed since the last stop.
bool takeArmed = false;

DeviceKind InKind() { return InputKind(gDevices.inputDevice); }
DWORD MidiInNumber() { return static_cast<DWORD>(DeviceNumber(gDevices.inputDevice, kMidiBit)); }
DWORD WasapiInNumber() { return static_cast<DWORD>(DeviceNumber(gDevices.inputDevice, kWasapiBit)); }

float TrackLevel(const AudioTrack* t) { return t->volume * std::pow(10.0f, t->levelExponent); }

// The callbacks may still read a handle: it is cleared before it is freed.
void FreeMixerStream(DWORD handle) {
    if (!handle) return;
    BASS_Mixer_ChannelRemove(handle);
    BASS_StreamFree(handle);
}

// The streams a take start makes beside the capture.
void FreeTakeStreams() {
    DeviceState& s = gDevices;
    FreeMixerStream(s.midiTakeStream.exchange(0));
    FreeMixerStream(gTake.monitorStream.exchange(0));
    FreeMixerStream(s.wasapiInputPushStream.exchange(0));
    if (DWORD converter = s.wasapiInputConverter.exchange(0)) BASS_StreamFree(converter);
}

// Releases every stream, buffer and thread a take start may have made.
void ReleaseTakeResources() {
    FreeTakeStreams();
    StopTakeWriter();
    CloseTakeRing();
}

// Starts a normal capture for a take: 44,100 Hz before 22,050 Hz, the asked
// channel count before the other; 0 or the error (capture left running only
// on success).
uint32_t StartNormalCapture() {
    DeviceState& s = gDevices;
    const DWORD want = s.recordChannels == 2 ? 2 : 1, other = want == 1 ? 2 : 1;
    const DWORD tries[4][2] = {{44100, want}, {44100, other}, {22050, want}, {22050, other}};
    DWORD handle = 0;
    for (const auto& t : tries)
        if ((handle = BASS_RecordStart(t[0], t[1], kCapturePeriodFlags, RecordProc, nullptr))) break;
    if (!handle) return static_cast<uint32_t>(BASS_ErrorGetCode());
    BASS_CHANNELINFO info{};
    const bool known = BASS_ChannelGetInfo(handle, &info) && (info.freq == 44100 || info.freq == 22050) &&
                       (info.chans == 1 || info.chans == 2) && !(info.flags & (BASS_SAMPLE_8BITS | BASS_SAMPLE_FLOAT));
    if (!known) {
        // An unusable format must not stay running: every later take would fail.
        BASS_ChannelStop(handle);
        return BASS_ERROR_FORMAT;
    }
    s.recordRate = static_cast<int32_t>(info.freq);
    s.recordChannels = static_cast<int32_t>(info.chans);
    LogLine("Record format: freq=%d, chans=%d\n", s.recordRate.load(), s.recordChannels.load());
    gTake.recordHandle = handle;
    return 0;
}

// Lets the opened input deliver to RecordProc: 0 or the error.
uint32_t StartInputCapture(DeviceKind kind) {
    switch (kind) {
        case DeviceKind::Asio:
            if (!IsBound(BASS_ASIO_ChannelReset)) return BASS_ASIO_ERROR_NOTAVAIL;
            if (!BASS_ASIO_ChannelReset(TRUE, gDevices.inputChannel, BASS_ASIO_RESET_PAUSE))
                return static_cast<uint32_t>(BASS_ASIO_ErrorGetCode());
            return 0;
        case DeviceKind::Wasapi:
            return BASS_WASAPI_Start() ? 0 : static_cast<uint32_t>(BASS_ErrorGetCode());
        default: return StartNormalCapture();
    }
}

// The take file: header and lead-in of silence.  A file that cannot be
// created leaves the take running without one.
void CreateTakeFile(uint32_t leadIn) {
    std::FILE* f = std::fopen(g.takeFile, "wb");
    if (!f) {
        LogLine("Take file open failed. errno=%d\n", errno);
        return;
    }
    WriteWaveHeader(f, 1, leadIn + 36, leadIn);
    static const uint8_t kZeros[4410] = {};
    for (uint32_t left = leadIn; left > 0;) {
        const uint32_t piece = left < sizeof kZeros ? left : static_cast<uint32_t>(sizeof kZeros);
        std::fwrite(kZeros, 1, piece, f);
        left -= piece;
    }
    std::fclose(f);
}

void StopCapture() {
    DeviceState& s = gDevices;
    switch (InKind()) {
        case DeviceKind::Midi: break;
        case DeviceKind::Asio:
            LogLine("Try to stop ASIO input...");
            if (IsBound(BASS_ASIO_ChannelPause)) BASS_ASIO_ChannelPause(TRUE, static_cast<DWORD>(s.inputChannel));
            LogLine("Stoped.\n");
            break;
        case DeviceKind::Wasapi:
            if (s.inputDevice < 0 || !IsBound(BASS_WASAPI_Stop)) break;
            BASS_WASAPI_SetDevice(WasapiInNumber());
            LogLine("Try to stop WASAPI input...");
            BASS_WASAPI_Stop(TRUE);
            LogLine("Stoped.\n");
            break;
        case DeviceKind::Normal:
            if (!gTake.recordHandle) break;
            // A capture that stopped on its own lost its device: the take
            // keeps what it captured before that.
            if (BASS_ChannelIsActive(gTake.recordHandle) == BASS_ACTIVE_STOPPED)
                LogLine("Record device lost during the take: %u bytes kept\n",
                        gTake.takeDataLength.load() + TakeBytesPending());
            SelectRecordInput(s.inputChannel, false);
            BASS_ChannelStop(gTake.recordHandle);
            BASS_RecordFree();
            gTake.recordHandle = 0;
            LogLine("Record stopped\n");
            break;
    }
}

void AddToOutputMixer(DWORD stream, DWORD flags) { BASS_Mixer_StreamAddChannel(gDevices.outputMixer, stream, flags); }


uint32_t LowTicks(double bars) {
    const double t = bars * g.ticksPerBar;
    if (!(t > 0)) return 0;
    return t >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}


}  // namespace

void WaitTakeSemaphore() {
    if (HANDLE semaphore = gTake.takeSemaphore.load()) WaitForSingleObject(semaphore, INFINITE);
}
void SignalTakeSemaphore() {
    if (HANDLE semaphore = gTake.takeSemaphore.load()) ReleaseSemaphore(semaphore, 1, nullptr);
}
void CloseTakeSemaphore() {
    if (HANDLE semaphore = gTake.takeSemaphore.exchange(nullptr)) CloseHandle(semaphore);
}

namespace {

// A dropout of the output during a take leaves silence where the singer
// heard nothing (and, on a loopback, in the take itself): the output counts
// the frames it played as silence, and the take reports what it grew by.
void ReadUnderrunsAtStart() {
    // A capture thread held up past what its device keeps loses periods:
    // the endpoint inputs count them with the run-time, whatever the output.
    const DWORD lost = BASS_GetConfig(HALVOR_CONFIG_CAPTURE_LOST_FRAMES);
    gTake.captureLossKnown = BASS_ErrorGetCode() == BASS_OK;
    gTake.captureLostAtStart = lost;
    // The run-time counts its own (normal) output's dropouts, and those of
    // the endpoints and of the multichannel driver.
    const int32_t out = gDevices.outputDevice;
    gTake.underrunKnown = false;
    if (out <= 0) return;
    const DWORD count = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES);
    gTake.underrunKnown = BASS_ErrorGetCode() == BASS_OK;
    gTake.underrunsAtStart = count;
}

void ReportUnderrunsOfTake() {
    // The input's backlog (device_callbacks.cpp) overflowed while the core was busy.
    if (const uint64_t lost = gDevices.inputBytesDropped.exchange(0))
        LogLine("Input backlog full: %llu bytes of the capture lost during the take\n", static_cast<unsigned long long>(lost));
    // The take ring overflowed: the take writer fell seconds behind the capture.
    if (const uint64_t lost = gTake.monitorBytesDropped.exchange(0))
        LogLine("Monitor backlog full: %llu bytes of the monitored input not heard\n", static_cast<unsigned long long>(lost));
    if (const uint64_t lost = gTake.ringOverrunBytes.exchange(0))
        LogLine("Take ring full: %llu bytes of the take lost\n", static_cast<unsigned long long>(lost));
    if (gTake.captureLossKnown) {
        gTake.captureLossKnown = false;
        const DWORD count = BASS_GetConfig(HALVOR_CONFIG_CAPTURE_LOST_FRAMES);
        const DWORD lost = count - gTake.captureLostAtStart;  // the count wraps modulo 2^32
        if (BASS_ErrorGetCode() == BASS_OK && lost)
            LogLine("Capture lost: %u frames of the input missed during the take (its thread was held up)\n",
                    static_cast<unsigned>(lost));
    }
    if (!gTake.underrunKnown) return;
    gTake.underrunKnown = false;
    const DWORD count = BASS_GetConfig(HALVOR_CONFIG_UNDERRUN_FRAMES);
    if (BASS_ErrorGetCode() != BASS_OK) return;
    const DWORD dropped = count - gTake.underrunsAtStart;  // the count wraps modulo 2^32
    if (dropped) LogLine("Output underrun: %u frames dropped during the take\n", static_cast<unsigned>(dropped));
}

}  // namespace

uint32_t StartTake(bool buildBeat, bool countIn, bool accompanied) {
    DeviceState& s = gDevices;
    if (s.inputDevice < 0) return BASS_ERROR_DEVICE;
    gTake.writeFailed.store(0);
    s.recordProc = RecordProc;  // the WASAPI and ASIO input paths deliver through it
    const DeviceKind kind = InKind();
    switch (kind) {
        case DeviceKind::Midi: {
            BASS_SetDevice(0);
            const DWORD kept = BASS_GetConfig(BASS_CONFIG_BUFFER);
            BASS_SetConfig(BASS_CONFIG_BUFFER, static_cast<DWORD>(s.midiInputBufferLength + 50));
            s.midiTakeStream = BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE | BASS_MIDI_NOFX | BASS_SAMPLE_MONO, 0);
            BASS_SetConfig(BASS_CONFIG_BUFFER, kept);
            if (s.midiTakeStream) {
                BASS_ChannelSetAttribute(s.midiTakeStream, BASS_ATTRIB_VOL, 0);
                AddToOutputMixer(s.midiTakeStream, BASS_MIXER_CHAN_NORAMPIN);
                for (DWORD c = 0; c < 16; ++c)
                    BASS_MIDI_StreamEvent(s.midiTakeStream, c, MIDI_EVENT_PROGRAM, static_cast<DWORD>(s.inputChannel));
            }
            if (IsBound(DS_NewMidi)) DS_NewMidi(g.meterCode, static_cast<int>(g.tempo), s.inputChannel);
            if (!accompanied) {
                BASS_MIDI_InStop(MidiInNumber());
                if (!BASS_MIDI_InStart(MidiInNumber())) {
                    const uint32_t code = static_cast<uint32_t>(BASS_ErrorGetCode());
                    s.inputDevice = kNoDevice;
                    s.inputChannel = -1;
                    ReleaseTakeResources();
                    return code;
                }
            }
            break;
        }
        case DeviceKind::Asio:
            // The driver's input channel delivers 44,100 Hz mono 16-bit.
            s.recordRate = 44100;
            s.recordChannels = 1;
            break;
        case DeviceKind::Wasapi: {
            if (!IsBound(BASS_WASAPI_GetInfo)) return BASS_ERROR_DEVICE;
            CreateWasapiInputPath();
            s.recordRate = 44100;
            s.recordChannels = 1;
            {
                // The input's thread is not running: its gaps start afresh
                // with the take's frame count.
                BASS_CHANNELINFO pushed{};
                if (!BASS_ChannelGetInfo(s.wasapiInputPushStream, &pushed)) pushed = BASS_CHANNELINFO{};
                ResetCaptureGaps(pushed.freq, pushed.chans * (pushed.flags & BASS_SAMPLE_FLOAT ? 4u : 2u));
            }
            break;
        }
        case DeviceKind::Normal:
            if (!BASS_RecordInit(s.inputDevice)) {
                const uint32_t code = static_cast<uint32_t>(BASS_ErrorGetCode());
                s.inputDevice = kNoDevice;
                s.inputChannel = -1;
                return code;
            }
            SelectRecordInput(s.inputChannel, true);
            break;
    }
    gTake.takePeak.store(0);
    gTake.latencySkip.store(-1);
    gTake.capturedFrames = 0;  // the capture starts below: its frames count from here
    gTake.deliveredFrames = 0;
    if (buildBeat || countIn) CreateBeatStream(countIn);
    if (kind == DeviceKind::Midi) {
        std::remove(g.takeFile);  // a MIDI take writes no audio: no old take may be merged
        return 0;
    }

    gTake.takeDataLength.store(0);
    if (!OpenTakeRing()) {
        ReleaseTakeResources();
        if (kind == DeviceKind::Normal) {
            SelectRecordInput(s.inputChannel, false);
            BASS_RecordFree();
        }
        return BASS_ERROR_MEM;
    }
    const uint32_t leadIn = accompanied ? 0 : 2 * static_cast<uint32_t>(g.secondsPerBar * 0.5 * 44100);
    gTake.takeDataLength.store(leadIn);
    if (gTake.recognitionOn.load()) gTake.takeSemaphore = CreateSemaphoreA(nullptr, 0, 1, nullptr);

    // The writer runs before the capture delivers: it owns the take file's
    // appends from the first batch on.
    uint32_t code = StartTakeWriter();
    if (!code) code = StartInputCapture(kind);
    if (code) {
        // Everything this start opened goes again, or every later take fails.
        ReleaseTakeResources();
        CloseTakeSemaphore();
        if (kind == DeviceKind::Normal) {
            SelectRecordInput(s.inputChannel, false);
            BASS_RecordFree();
        }
        if (code == 0) code = 1;
        return code;
    }
    if (s.inputVolume >= 0) ApplyInputVolume(s.inputVolume);
    if (gTake.monitorFlag) {
        const DWORD m = BASS_StreamCreate(static_cast<DWORD>(s.recordRate), static_cast<DWORD>(s.recordChannels),
                                          BASS_STREAM_DECODE, STREAMPROC_PUSH, nullptr);
        if (m) AddToOutputMixer(m, 0);
        gTake.monitorStream.store(m);
    }
    CreateTakeFile(leadIn);
    return 0;
}

uint32_t AudioRecord(HWND window, int32_t track, double startBar, double recordStartBar, double recordEndBar,
                     uint32_t flags) {
    if (static_cast<uint32_t>(track) >= audioTracks.size()) {
        LogLine("Record: no track %d\n", track);
        return 1;
    }
    if (!(startBar > 0)) startBar = 0;
    if (!(recordStartBar > 0)) recordStartBar = 0;
    if (!(recordEndBar > 0)) recordEndBar = 0;
    if (recordEndBar > 0 && recordEndBar <= recordStartBar) {
        LogLine("Record: punch-out %.3f is not after punch-in %.3f\n", recordEndBar, recordStartBar);
        return 1;
    }
    // A take or test still running ends first: its capture must not leak.
    if (links.freeRecording || links.accompaniedRecording || links.recordTest) StopSong();
    links.endTake = EndTake;
    g.playWindow = window;
    links.recordingTrack = track;
    gTake.recognitionOn.store(track == 0 ? 1 : 0);
    // The first take into the vocal track is a free one (clicks only, from
    // the song's start, punched in after half a bar), unless it punches in
    // past the song's start: the clicks cannot carry that punch-in, the
    // song can, so such a take is accompanied as any later one is and
    // lands at its bars.
    const bool songCarriesPunch = !g.composes.empty() && g.composes.front() && g.composes.front()->stream;
    const bool accompanied = track > 0 || audioTracks[0]->clips != nullptr || (recordStartBar > 0 && songCarriesPunch);
    const bool countIn = accompanied && recordStartBar < 1.0;
    // A free take needs its clicks for its punch-in, whatever bar was asked.
    const bool buildBeat = track == 0 && !(flags & kRecordMuteBeat) && (recordStartBar == 0 || !accompanied);

    const uint32_t r = StartTake(buildBeat, countIn, accompanied);
    if (r) return r;
    takeArmed = true;
    ReadUnderrunsAtStart();
    gTake.punchBytes = -1;
    gTake.punchCaptureFrame.store(-1);
    gTake.punchOutCaptureFrame.store(-1);
    gTake.punchedOut.store(0);
    gDevices.markOutputBlocks.store(1, std::memory_order_relaxed);
    // The measurement reads the devices under their libraries' locks and the
    // core's, which a capture thread must not wait for: it is taken here, on
    // the host's thread, for every kind of input, and the first block uses it.
    gTake.armedLatency.store(MeasureLatency(true));
    const DWORD mixer = gDevices.outputMixer;
    BASS_ChannelSetPosition(mixer, 0, BASS_POS_BYTE);

    DWORD song = 0;
    uint32_t songLength = 0;
    if (accompanied && !g.composes.empty() && g.composes.front()->stream) {
        song = g.composes.front()->stream;
        songLength = static_cast<uint32_t>(BASS_ChannelGetLength(song, BASS_POS_MIDI_TICK));
    }
    const uint32_t startTick = LowTicks(startBar), recordStartTick = LowTicks(recordStartBar),
                   recordEndTick = LowTicks(recordEndBar);
    const uint32_t barTicks = static_cast<uint32_t>(g.beatsPerBar) * kTicksPerQuarter;

    // The take's flag goes up before any of its streams joins the mixer: a
    // punch sync that fires at once must find it, and the punch range stored
    // before it (release here, acquire in the syncs and the capture).
    // A free take's file starts at the song's start (its lead-in is the half
    // bar before the punch-in); a punch-out still ends the take's bars, which
    // the live analysis and the merge keep to.
    gTake.recordStartBar = accompanied ? static_cast<float>(recordStartBar) : 0.0f;
    gTake.recordEndBar = static_cast<float>(recordEndBar);
    (accompanied ? links.accompaniedRecording : links.freeRecording).store(1, std::memory_order_release);

    if (DWORD beat = g.beatStream) {
        if (flags & kRecordMuteBeat) BASS_ChannelSetAttribute(beat, BASS_ATTRIB_VOL, 0);
        const bool beatPlays = songLength <= startTick || countIn;
        if (accompanied && beatPlays && g.ticksPerBar && startTick % g.ticksPerBar != 0) {
            const uint32_t offset = static_cast<uint32_t>(g.beatsPerBar * 192.0 * startBar) % barTicks;
            if (offset) {
                BASS_ChannelSetPosition(beat, offset, BASS_POS_MIDI_TICK);
                BASS_MIDI_StreamEvent(beat, 0, MIDI_EVENT_TEMPO, TempoEventValue(g.tempo));
            }
        }
        if (beatPlays) {
            // The syncs go on before the stream joins the mixer, so that one
            // that fires at once finds its handle stored.
            if (!accompanied) {
                const QWORD at = BASS_ChannelSeconds2Bytes(beat, g.secondsPerBar * 0.5);
                gTake.punchBytes = static_cast<int64_t>(at);
                links.punchInSync = BASS_ChannelSetSync(beat, BASS_SYNC_ONETIME | BASS_SYNC_POS, at, OnPunchSync,
                                                        reinterpret_cast<void*>(1));
            } else if (countIn) {
                BASS_ChannelSetSync(beat, BASS_SYNC_ONETIME | BASS_SYNC_POS,
                                    BASS_ChannelSeconds2Bytes(beat, g.secondsPerBar), OnPunchSync, nullptr);
            }
            AddToOutputMixer(beat, BASS_MIXER_CHAN_BUFFER);
        }
    }

    if (accompanied) {
        // Tracks that play along: track 0 alone for a take into it, else the others.
        if (track == 0) StartTracksAt(0, 0, startBar, startTick, song);
        else StartTracksAt(1, audioTracks.size() - 1, startBar, startTick, song);
        const uint32_t punchTick = songLength < recordStartTick ? songLength : recordStartTick;
        for (Compose* c : g.composes) {
            const DWORD s = c ? c->stream : 0;
            if (!s || static_cast<uint32_t>(BASS_ChannelGetLength(s, BASS_POS_MIDI_TICK)) <= startTick) continue;
            PositionCompose(s, startTick);
            if (startTick != 0) ApplyOverridesAt(startTick, c);
            BASS_ChannelSetAttribute(s, BASS_ATTRIB_VOL, gDevices.accompanimentVolume);
            if (s == song) {
                // The punch's byte position at the engine's tempo from the start.
                const double startBytes = static_cast<double>(BASS_ChannelGetPosition(s, BASS_POS_BYTE));
                const double seconds = (double(punchTick) - double(startTick)) * 60.0 / (double(g.tempo) * kTicksPerQuarter);
                gTake.punchBytes = recordStartTick >= startTick && g.tempo
                                       ? static_cast<int64_t>(startBytes + double(BASS_ChannelSeconds2Bytes(s, seconds)))
                                       : -1;
                if (recordStartTick >= startTick)
                    links.punchInSync = BASS_ChannelSetSync(s, BASS_SYNC_ONETIME | BASS_SYNC_MIDI_TICK, punchTick,
                                                            OnPunchSync, reinterpret_cast<void*>(1));
                else if (recordEndTick > startTick)
                    links.punchOutSync = BASS_ChannelSetSync(s, BASS_SYNC_ONETIME | BASS_SYNC_MIDI_TICK, recordEndTick,
                                                             OnPunchSync, nullptr);
                BASS_ChannelSetSync(s, BASS_SYNC_ONETIME | BASS_SYNC_END, 0, OnSongEnd, nullptr);
            }
            if (!countIn) AddToOutputMixer(s, BASS_MIXER_CHAN_BUFFER);
        }
    }
    if (DWORD m = gTake.monitorStream.load()) AddToOutputMixer(m, 0);
    g.songSyncStream = song;

    if (gTake.recognitionOn.load()) {
        if (InKind() == DeviceKind::Midi) return 0;
        const uint32_t rr = StartRecognition();
        if (rr) {
            StopSong();
            return rr;
        }
    }
    return 0;
}

void WINAPI OnPunchSync(DWORD sync, DWORD channel, DWORD, void* user) {
    BASS_ChannelRemoveSync(channel, sync);
    if (sync != 0 && sync == links.punchInSync) {
        links.punchInSync = 0;
        if (channel != g.beatStream && InKind() == DeviceKind::Midi) {
            BASS_MIDI_InStop(MidiInNumber());
            BASS_MIDI_InStart(MidiInNumber());
        }
        const int64_t punchFrame = PunchCaptureFrame(channel);
        gTake.punchCaptureFrame.store(punchFrame, std::memory_order_relaxed);
        // The punched bars and the slack, on the same count (the capture
        // runs at the song's pace).
        const double keptSeconds = (double(gTake.recordEndBar) - double(gTake.recordStartBar)) * g.secondsPerBar + kPunchOutSlack;
        const double rate = gDevices.recordRate == 22050 ? 22050 : 44100;
        gTake.punchOutCaptureFrame.store(punchFrame >= 0 && gTake.recordEndBar > 0 ? punchFrame + std::llround(keptSeconds * rate) : -1,
                                         std::memory_order_relaxed);
        // Release: the capture callback that sees the gate open sees the
        // punch's capture frames and latency stored just before.
        if (!gTake.writeFailed.load()) gDevices.recordGate.store(1, std::memory_order_release);
        LogLineRealtime("Record ON\n");
    } else if (sync != 0 && sync == links.punchOutSync) {
        links.punchOutSync = 0;
        if (gTake.punchOutCaptureFrame.load(std::memory_order_relaxed) < 0) gDevices.recordGate.store(0, std::memory_order_relaxed);
        else gTake.punchedOut.store(1, std::memory_order_relaxed);  // RecordProc closes the gate
        LogLineRealtime("Record OFF\n");
    } else {
        // End of the count-in bar: the song takes over from the clicks.
        if (g.beatStream) BASS_Mixer_ChannelRemove(g.beatStream);
        for (Compose* c : g.composes)
            if (c && c->stream) AddToOutputMixer(c->stream, BASS_MIXER_CHAN_BUFFER);
        return;
    }
    if (!links.accompaniedRecording.load(std::memory_order_acquire)) return;
    AudioTrack* t = TrackAt(links.recordingTrack.load(std::memory_order_relaxed));
    if (user) {
        if (t && t->playChannel) BASS_ChannelSetAttribute(t->playChannel, BASS_ATTRIB_VOL, 0);
        if (gTake.recordEndBar > 0) {
            // Past the end bar by the latency (the capture lags the song by it)
            // and some slack (the block in flight when the gate closes is not
            // written); the merge cuts the take to the punch range.
            const double at = gTake.recordEndBar * g.secondsPerBar + gDevices.recordLatency / 1000.0 + kPunchOutSlack;
            links.punchOutSync = BASS_ChannelSetSync(channel, BASS_SYNC_ONETIME | BASS_SYNC_POS,
                                                     BASS_ChannelSeconds2Bytes(channel, at), OnPunchSync, nullptr);
        }
    } else {
        LogLineRealtime("End Record.\n");
        if (gTake.recordHandle) BASS_ChannelPause(gTake.recordHandle);
        if (t && t->playChannel) BASS_ChannelSetAttribute(t->playChannel, BASS_ATTRIB_VOL, TrackLevel(t));
    }
}

void WINAPI OnSongEnd(DWORD, DWORD channel, DWORD, void*) {
    if (channel == g.songSyncStream && links.accompaniedRecording.load(std::memory_order_acquire) && gTake.recordEndBar == 0) {
        CreateBeatStream(false);
        if (g.beatStream) AddToOutputMixer(g.beatStream, 0);
        return;
    }
    if (g.songPlaying && g.playWindow) PostMessageA(g.playWindow, 0x501, 0, 0);
}

uint32_t EndTake(bool accompanied) {
    gDevices.recordGate.store(0, std::memory_order_relaxed);
    gDevices.markOutputBlocks.store(0, std::memory_order_relaxed);
    StopCapture();
    FreeTakeStreams();
    // The capture has stopped: the writer goes, and what it had not yet
    // appended follows (every byte captured is in the take file after this).
    StopTakeWriter();
    CloseTakeRing();
    if (!takeArmed) return 0;  // a record test: nothing was written
    takeArmed = false;
    ReportUnderrunsOfTake();
    uint32_t r = 0;
    const bool midi = InKind() == DeviceKind::Midi;
    const bool recognition = gTake.recognitionOn.load() != 0;
    if (midi && recognition) {
        r = AnalyseMidiTake();  // posts 0x509
    } else if (accompanied && !recognition) {
        if (midi) RenderMelodyToTake(g.takeFile);
        r = MergerecordData(false);
        FlushRealtimeLog();  // the take's lines are in the log before its end is announced
        if (g.playWindow) PostMessageA(g.playWindow, 0x509, 0, 0);
    }
    // The worker analyses what the flush added, merges, posts 0x509 and
    // closes the take semaphore.
    if (!midi && recognition) FinishRecognition();
    return r;
}
