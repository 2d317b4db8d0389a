// The core's private state: the one lock, the handle table, channel records
// and the functions the core's files share.  Nothing here is exported.
#pragma once

#include "halvor.h"
#include "halvor_internal.h"
#include "halvor_plugin.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace halvor {

// ---- the core lock ----
// One recursive lock guards every record of the core.  Every entry point
// takes it briefly; a render (a device thread, or a host thread pulling a
// decoding channel) holds it for one block, and sync callbacks run under it,
// which is what lets a callback add, remove, reposition and free anything on
// its own thread without deadlock.  Joining a thread (device or recording)
// first releases every level this thread holds, so the joined thread can
// finish a call that is waiting for the lock.
void Lock();
void Unlock();
int UnlockAll();         // returns the depth this thread held
void Relock(int depth);  // takes the lock back to that depth
bool LockedByMe();

struct Guard {
    Guard() { Lock(); }
    ~Guard() { Unlock(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
};

// Real-time threads (halvor_realtime_thread) never wait for the lock: they
// take it only when it is free at that instant (see handles.cpp).
bool TryLockRealtime();
bool RealtimeWaiting();  // a real-time thread found the lock taken and has not had it since
bool TakeRealtimeRefused();  // this thread's last try found the lock taken (and forget it)
bool RealtimeThread();
void SetRealtimeThread(bool on);

// The guard of an entry point that device callbacks call (reading the mix,
// its position, pushing captured data): a host thread waits as with Guard; a
// real-time thread only tries, and the entry point gives its busy answer
// (BASS_ERROR_BUSY) when `held` is false.
struct EntryGuard {
    bool held;
    EntryGuard() : held(RealtimeThread() ? TryLockRealtime() : (Lock(), true)) {}
    ~EntryGuard() {
        if (held) Unlock();
    }
    EntryGuard(const EntryGuard&) = delete;
    EntryGuard& operator=(const EntryGuard&) = delete;
};

// ---- per-thread error and device ----
void SetError(int code);
int Fail(int code);  // sets the error, returns 0
DWORD ThreadDevice();
void SetThreadDevice(DWORD device);
DWORD ThreadRecordDevice();
void SetThreadRecordDevice(DWORD device);

// ---- configuration ----
struct Config {
    DWORD buffer = 500;
    DWORD update_period = 10;
    DWORD update_threads = 1;
    DWORD float_dsp = 0;
    DWORD dev_default = 0;
    DWORD ios_speaker = 0;
};
Config CurrentConfig();

// ---- handles ----
enum class Kind : uint8_t { None, Channel, Sync, Fx, Dsp, Plugin };

// Handles: slot index in the low 16 bits (1..65535), the slot's generation in
// the high 16 bits.  A slot's generation moves on at every release, and free
// slots are reused oldest first, so a stale handle never names a newer object.
DWORD NewHandle(Kind kind, void* object);
void* Lookup(DWORD handle, Kind kind);  // nullptr when stale, freed or of another kind
void ReleaseHandle(DWORD handle);

// ---- channels ----
enum class Source : uint8_t { Dummy, User, Push, File, Addon, Record };

struct Sync {
    DWORD handle = 0;
    DWORD channel = 0;
    DWORD type = 0;  // without the MIXTIME and ONETIME bits
    QWORD param = 0;
    SYNCPROC* proc = nullptr;
    void* user = nullptr;
    bool mixtime = false;
    bool onetime = false;
    bool fired = false;  // MIDI tick syncs fire once per pass
};

struct Fx {
    DWORD handle = 0;
    DWORD channel = 0;
    DWORD type = 0;
    int priority = 0;
    DWORD order = 0;  // insertion count, the tie-break between equal priorities
    alignas(8) unsigned char params[64] = {};
    size_t params_size = 0;
    DSPPROC* dsp = nullptr;  // a DSP procedure (handle of kind Dsp) instead of an effect
    void* user = nullptr;
    const HalvorFxKind* kind = nullptr;  // an effect: its processing, state made at BASS_ChannelSetFX
    void* state = nullptr;
};

struct FileDecoder;  // file_streams.cpp

struct Channel {
    DWORD handle = 0;
    Source source = Source::Dummy;
    DWORD device = 0;
    DWORD freq = 44100;
    DWORD chans = 2;
    DWORD flags = 0;  // BASS_SAMPLE_*, BASS_STREAM_*, add-on flags
    DWORD ctype = 0;
    DWORD origres = 16;
    HPLUGIN plugin = 0;
    std::string filename;

    // what produces the samples
    STREAMPROC* proc = nullptr;
    void* user = nullptr;
    const HalvorStreamOps* ops = nullptr;
    void* state = nullptr;
    FileDecoder* file = nullptr;
    std::vector<unsigned char> push;  // push streams: queued bytes in the stream's format
    size_t push_read = 0;
    bool push_end = false;

    // position and state
    QWORD position = 0;        // frames produced since the last seek
    QWORD sync_from = 0;       // position syncs at frames below this have had their turn
    bool ended = false;
    bool source_ended = false;  // the producer said it has no more
    DWORD state_active = BASS_ACTIVE_STOPPED;  // playing channels only
    bool stall_mark = false;  // the add-on's read said its shortfall is a stall

    float vol = 1.0f, pan = 0.0f, freq_attr = 0.0f;
    std::vector<std::pair<DWORD, float>> extra_attribs;

    std::vector<DWORD> syncs;
    std::vector<DWORD> fxs;  // effects and DSPs in processing order
    DWORD fx_count = 0;

    // who pulls this channel (a mixer), told when it goes or moves
    const void* owner_hooks = nullptr;
    void* owner = nullptr;

    // the last 20 ms read, for levels of channels that something else pulls
    std::vector<float> recent;
    size_t recent_at = 0;
    bool recent_full = false;

    std::vector<float> scratch;  // render scratch, chans * kScratchFrames
    std::vector<unsigned char> raw;  // user/push streams: bytes in the stream format

    // playing on a device at another rate: linear interpolation state
    double play_phase = 0;
    float play_prev[8] = {};

    int reading = 0;
    bool free_pending = false;
    bool is_record = false;
    void* record = nullptr;  // recording.cpp state
};

constexpr DWORD kScratchFrames = 2048;

inline DWORD BytesPerSample(DWORD flags) {
    if (flags & BASS_SAMPLE_FLOAT) return 4;
    if (flags & BASS_SAMPLE_8BITS) return 1;
    return 2;
}
inline DWORD BytesPerFrame(const Channel* c) { return BytesPerSample(c->flags) * c->chans; }

Channel* GetChannel(DWORD handle);  // sets BASS_ERROR_HANDLE on failure
Channel* NewChannel(Source source, DWORD freq, DWORD chans, DWORD flags);  // registers the handle
void DestroyChannel(Channel* c);
// A pinned channel is not deleted (only marked) when freed; the last unpin
// deletes it.  Hold a pin across any use of a channel's buffers after a read.
void Pin(Channel* c);
void Unpin(Channel* c);
void RememberRecent(Channel* c, const float* data, DWORD frames);  // the level window  // frees now or, while it is being read, when the read returns

// Renders up to `frames` frames of float at the channel's rate and channel
// count, firing position and end syncs on the way.  Returns frames produced.
DWORD ReadChannel(Channel* c, float* out, DWORD frames);
QWORD ChannelPosition(const Channel* c);
bool ValidFormat(DWORD freq, DWORD chans);
// Handles of the live channels on `device` (only those playing or stalled on
// it when playing_only), at most `max`.
int SnapshotChannels(DWORD* out, int max, DWORD device, bool playing_only);
bool SeekChannel(Channel* c, QWORD frame);

// Runs syncs of `type` on `c` whose parameter matches.  Mix-time syncs and
// syncs of decoding channels run now; others are queued for the device
// thread.  Returns callbacks made or queued.
DWORD FireSyncs(Channel* c, DWORD type, QWORD param, DWORD data, bool tick_match);
void FirePositionSyncs(Channel* c, QWORD pos);
void RunQueuedSyncs();
void RemoveChannelSyncs(Channel* c);
void RemoveChannelFx(Channel* c);
void ApplyEffects(Channel* c, float* data, DWORD frames);
const HalvorFxKind* CoreFxKinds(size_t* count);  // fx_kinds.cpp

// conversion between float and the channel's byte format
void FloatToFormat(const float* in, void* out, size_t samples, DWORD flags);
void FormatToFloat(const void* in, float* out, size_t samples, DWORD flags);

// ---- file streams (file_streams.cpp) ----
FileDecoder* OpenFileDecoder(bool mem, const void* file, QWORD offset, QWORD length, HalvorDecoderInfo* info,
                             DWORD* ctype, HPLUGIN* plugin, int* error);
long ReadFileDecoder(FileDecoder* d, float* out, DWORD frames);
bool SeekFileDecoder(FileDecoder* d, QWORD frame);
void CloseFileDecoder(FileDecoder* d);
QWORD FileDecoderFrames(FileDecoder* d);  // (QWORD)-1 when unknown

// ---- plug-ins (core_state.cpp) ----
// Copies of the loaded decoders with their handles, for the file opener.
int LoadedDecoders(const HalvorDecoder** decoders, HPLUGIN* handles, int max);

// ---- virtual devices' settings (virtual_settings.cpp) ----
struct VirtualSettings {
    double speed = 1.0;           // KESTRUNE_VIRTUAL_SPEED: clock factor of the virtual devices
    std::string null_output_wav;  // KESTRUNE_NULL_OUTPUT_WAV: the null output also writes here
    std::string capture_wav;      // KESTRUNE_CAPTURE_WAV: what the virtual capture records (looped)
    double capture_unplug_ms = 0;  // KESTRUNE_CAPTURE_UNPLUG_MS: a recording's device goes after this long (0 = never)
};
VirtualSettings ReadVirtualSettings();

// ---- devices (output.cpp) ----
bool DeviceReady(DWORD device);
DWORD DeviceBufferedFrames(DWORD device);  // frames written ahead of the virtual clock
DWORD NullOutputUnderrunFrames();          // frames the null output and the endpoints played as silence, ever
void OnChannelStateChange(Channel* c);

// The null output's clock at the instant `at`: the frame playing then (a
// fraction, negative before the device started) and its rate; false when it
// is not open.  Both virtual clocks run on the steady clock, so the capture
// can place its frames on the output's clock exactly.
using DeviceClock = std::chrono::steady_clock;
bool NullOutputFrameAt(DeviceClock::time_point at, double* frame, DWORD* freq);

// ---- loopback and latency of the virtual devices (virtual_loopback.cpp) ----
double VirtualLatencyMs(bool input);
DWORD VirtualLatencyFrames(bool input, DWORD freq);
// Sizes the loopback's ring for an output of `freq` when the loopback is on:
// called as the null output opens, so that its mixing thread never allocates.
void LoopbackPrepare(DWORD freq);
// The null output's rendered block, frame `first` on its clock.
void LoopbackPlayed(const float* mix, DWORD frames, DWORD chans, DWORD freq, QWORD first);
// Fills a capture block from what the null output played when the loopback
// is on (true).  `at` is the instant the block's first frame was captured.
bool LoopbackCapture(float* out, DWORD frames, DWORD chans, DWORD freq, float gain, DeviceClock::time_point at);

// ---- recording (recording.cpp) ----
void StopRecordChannel(Channel* c);  // before the channel's record is freed
// Frames the capture clock has taken in that its thread has not handed over
// yet (part of the recording's position).
DWORD RecordPendingFrames(const Channel* c);

}  // namespace halvor
