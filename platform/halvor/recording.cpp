// Recording: device 0 is a virtual capture device fed from the WAV file named
// by KESTRUNE_CAPTURE_WAV (looped; silence when unset or unreadable), with
// the inputs "Microphone" and "Line In".  A recording runs its own thread
// that delivers one period of samples per period of the device's clock (the
// period is the high word of BASS_RecordStart's flags, in ms) to the
// RECORDPROC, called without the core lock held.  KESTRUNE_CAPTURE_UNPLUG_MS
// makes a recording stop that long after its start, as if the device had
// been pulled out.
#include "core.h"
#include "virtual_capture_file.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <atomic>
#include <memory>

namespace halvor {
namespace {

constexpr DWORD kRecordDevices = 1;
constexpr DWORD kDefaultPeriodMs = 100;

struct Input {
    const char* name;
    DWORD type;
    bool on;
    float volume;
};

struct CaptureDevice {
    bool ready = false;
    std::vector<float> data;  // the capture file, interleaved float
    DWORD freq = 44100, chans = 1;
    double speed = 1.0;
    double unplug_ms = 0;  // a recording stops as if the device were pulled out this long after its start
    float master = 1.0f;
    Input inputs[2] = {{"Microphone", BASS_INPUT_TYPE_MIC, true, 1.0f}, {"Line In", BASS_INPUT_TYPE_LINE, false, 1.0f}};
};
CaptureDevice g_capture[kRecordDevices];

struct Record {
    DWORD handle = 0;
    DWORD device = 0;
    DWORD freq = 44100, chans = 1, flags = 0;
    DWORD period_ms = kDefaultPeriodMs;
    RECORDPROC* proc = nullptr;
    void* user = nullptr;
    std::atomic<bool> stop{false};
    double src_pos = 0;  // position in the capture file, in its frames
    double frame_carry = 0;
    double speed = 1.0;
    // The capture's clock: frame k is captured at start + k / (freq * speed).
    // Blocks are delivered by it, however late the thread wakes.
    DeviceClock::time_point start;
    std::vector<float> block;
    std::vector<unsigned char> bytes;
    std::thread thread;
};

using RecordRef = std::shared_ptr<Record>;

// Recordings whose thread may still run, so that unloading the library (or
// the end of the process) stops them before their code goes away.
std::vector<RecordRef> g_live;

struct RecordReaper {
    ~RecordReaper() {
        std::vector<RecordRef> live;
        live.swap(g_live);
        for (RecordRef& r : live) r->stop = true;
        for (RecordRef& r : live)
            if (r->thread.joinable()) r->thread.join();
    }
} g_record_reaper;

void LoadCapture(CaptureDevice& d, const std::string& path) {
    virtual_devices::CaptureFile file = virtual_devices::ReadCaptureFile(path.c_str());
    d.data = std::move(file.samples);
    d.freq = d.data.empty() ? 44100 : static_cast<DWORD>(file.rate);
    d.chans = d.data.empty() ? 1 : static_cast<DWORD>(file.channels);
}

// One period of capture: the file at the record format (linear
// interpolation, channel matrix), scaled by the master volume and the
// loudest input that is switched on.
DeviceClock::time_point CaptureInstant(const Record& r, QWORD frame) {
    const std::chrono::duration<double> offset(static_cast<double>(frame) / (r.freq * r.speed));
    return r.start + std::chrono::duration_cast<DeviceClock::duration>(offset);
}

void Capture(const CaptureDevice& d, Record& r, QWORD first, DWORD frames) {
    float gain = 0;
    for (const Input& in : d.inputs)
        if (in.on) gain = std::max(gain, in.volume);
    gain *= d.master;
    float* out = r.block.data();
    if (LoopbackCapture(out, frames, r.chans, r.freq, gain, CaptureInstant(r, first))) return;
    size_t total = d.data.size() / std::max<DWORD>(1, d.chans);
    if (total == 0 || gain == 0) {
        std::fill(out, out + static_cast<size_t>(frames) * r.chans, 0.0f);
        return;
    }
    double step = static_cast<double>(d.freq) / r.freq;
    for (DWORD i = 0; i < frames; ++i) {
        size_t a = static_cast<size_t>(r.src_pos) % total, b = (a + 1) % total;
        float f = static_cast<float>(r.src_pos - std::floor(r.src_pos));
        for (DWORD ch = 0; ch < r.chans; ++ch) {
            auto sample = [&](size_t frame) {
                const float* p = d.data.data() + frame * d.chans;
                if (d.chans == r.chans) return p[ch];
                if (r.chans == 1) {
                    float s = 0;
                    for (DWORD k = 0; k < d.chans; ++k) s += p[k];
                    return s / d.chans;
                }
                return p[std::min(ch, d.chans - 1)];
            };
            float va = sample(a), vb = sample(b);
            out[static_cast<size_t>(i) * r.chans + ch] = gain * (va + (vb - va) * f);
        }
        r.src_pos += step;
        if (r.src_pos >= static_cast<double>(total)) r.src_pos -= static_cast<double>(total);
    }
}

void RecordThread(RecordRef r) {
    // A capture thread: its RECORDPROC's calls into the core (pushing the
    // block to a monitor stream, say) answer "busy" rather than wait for a
    // host that holds the lock, as a device library's callbacks do.
    SetRealtimeThread(true);
    QWORD blocks = 0;
    for (;;) {
        // Each wake-up is placed on the capture clock from the start, so that
        // a late wake-up does not shift the ones after it.
        ++blocks;
        const std::chrono::duration<double> due(static_cast<double>(blocks) * r->period_ms / 1000.0 / r->speed);
        std::this_thread::sleep_until(r->start + std::chrono::duration_cast<DeviceClock::duration>(due));
        DWORD bytes = 0;
        bool deliver = false;
        {
            Guard guard;
            if (r->stop) return;
            auto* c = static_cast<Channel*>(Lookup(r->handle, Kind::Channel));
            if (!c || c->free_pending) return;
            const double unplug = g_capture[r->device].unplug_ms;
            if (unplug > 0 && static_cast<double>(c->position) >= unplug * r->freq / 1000.0) {
                // The device went away: the recording stops, as a real one
                // does when its sound card is pulled out.
                c->state_active = BASS_ACTIVE_STOPPED;
                r->stop = true;
                return;
            }
            r->frame_carry += r->period_ms * r->freq / 1000.0;
            auto frames = static_cast<DWORD>(r->frame_carry);
            r->frame_carry -= frames;
            frames = std::min<DWORD>(frames, static_cast<DWORD>(r->block.size() / r->chans));
            Capture(g_capture[r->device], *r, c->position, frames);
            RememberRecent(c, r->block.data(), frames);
            FloatToFormat(r->block.data(), r->bytes.data(), static_cast<size_t>(frames) * r->chans, r->flags);
            bytes = frames * r->chans * BytesPerSample(r->flags);
            c->position += frames;
            deliver = c->state_active == BASS_ACTIVE_PLAYING && r->proc;
        }
        if (deliver && !r->proc(r->handle, r->bytes.data(), bytes, r->user)) {
            Guard guard;
            auto* c = static_cast<Channel*>(Lookup(r->handle, Kind::Channel));
            if (c) c->state_active = BASS_ACTIVE_STOPPED;
            r->stop = true;
            return;
        }
    }
}

CaptureDevice* ReadyCapture() {
    DWORD device = ThreadRecordDevice();
    if (device >= kRecordDevices || !g_capture[device].ready) {
        SetError(BASS_ERROR_INIT);
        return nullptr;
    }
    return &g_capture[device];
}

}  // namespace

DWORD RecordPendingFrames(const Channel* c) {
    if (!c->record) return 0;
    const Record& r = **static_cast<const RecordRef*>(c->record);
    if (r.stop || c->state_active != BASS_ACTIVE_PLAYING) return 0;
    const double captured =
        std::chrono::duration<double>(DeviceClock::now() - r.start).count() * r.freq * r.speed;
    const double pending = captured - static_cast<double>(c->position);
    return pending > 0 ? static_cast<DWORD>(pending) : 0;
}

void StopRecordChannel(Channel* c) {
    if (!c->record) return;
    auto* ref = static_cast<RecordRef*>(c->record);
    RecordRef r = *ref;
    r->stop = true;
    if (r->thread.joinable()) {
        if (r->thread.get_id() == std::this_thread::get_id()) {
            r->thread.detach();  // stopped from its own callback: it sees the flag and ends
        } else {
            int depth = UnlockAll();
            r->thread.join();
            Relock(depth);
        }
    }
    if (c->free_pending) {
        g_live.erase(std::remove(g_live.begin(), g_live.end(), r), g_live.end());
        delete ref;
        c->record = nullptr;
    }
}

}  // namespace halvor

using namespace halvor;

extern "C" KP_EXPORT BOOL WINAPI BASS_RecordInit(int device) {
    if (device < 0) device = 0;  // the default device
    if (static_cast<DWORD>(device) >= kRecordDevices) return Fail(BASS_ERROR_DEVICE);
    // The capture file is read before the lock is taken: it can be long.
    VirtualSettings vs = ReadVirtualSettings();
    CaptureDevice loaded;
    LoadCapture(loaded, vs.capture_wav);
    Guard guard;
    CaptureDevice& d = g_capture[device];
    if (d.ready) return Fail(BASS_ERROR_ALREADY);
    d.data = std::move(loaded.data);
    d.freq = loaded.freq;
    d.chans = loaded.chans;
    d.speed = vs.speed;
    d.unplug_ms = vs.capture_unplug_ms;
    d.ready = true;
    SetThreadRecordDevice(static_cast<DWORD>(device));
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_RecordFree(void) {
    Guard guard;
    DWORD device = ThreadRecordDevice();
    if (device >= kRecordDevices || !g_capture[device].ready) return Fail(BASS_ERROR_INIT);
    DWORD handles[256];
    int n = SnapshotChannels(handles, 256, device, false);
    for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Channel*>(Lookup(handles[i], Kind::Channel));
        if (c && c->is_record) DestroyChannel(c);
    }
    g_capture[device].ready = false;
    g_capture[device].data.clear();
    g_capture[device].data.shrink_to_fit();
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_RecordGetDevice(void) {
    Guard guard;
    if (!ReadyCapture()) return static_cast<DWORD>(-1);
    SetError(BASS_OK);
    return ThreadRecordDevice();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_RecordGetDeviceInfo(DWORD device, BASS_DEVICEINFO* info) {
    Guard guard;
    if (!info) return Fail(BASS_ERROR_ILLPARAM);
    if (device >= kRecordDevices) return Fail(BASS_ERROR_DEVICE);
    info->name = "Virtual capture";
    info->driver = "capture";
    info->flags = BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT | (g_capture[device].ready ? BASS_DEVICE_INIT : 0);
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_RecordGetInfo(BASS_RECORDINFO* info) {
    Guard guard;
    CaptureDevice* d = ReadyCapture();
    if (!d) return FALSE;
    if (!info) return Fail(BASS_ERROR_ILLPARAM);
    info->flags = 0;
    info->formats = 0x00FFFFFF | ((d->chans > 2 ? 2 : d->chans) << 24);  // every standard format; channels on top
    info->inputs = 2;
    info->singlein = FALSE;  // inputs switch on and off independently
    info->freq = d->freq;
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_RecordGetInput(int input, float* volume) {
    Guard guard;
    CaptureDevice* d = ReadyCapture();
    if (!d) return static_cast<DWORD>(-1);
    if (input == -1) {
        if (volume) *volume = d->master;
        SetError(BASS_OK);
        return 0;
    }
    if (input < 0 || input > 1) {
        SetError(BASS_ERROR_ILLPARAM);
        return static_cast<DWORD>(-1);
    }
    const Input& in = d->inputs[input];
    if (volume) *volume = in.volume;
    SetError(BASS_OK);
    return in.type | (in.on ? 0 : BASS_INPUT_OFF);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_RecordSetInput(int input, DWORD flags, float volume) {
    Guard guard;
    CaptureDevice* d = ReadyCapture();
    if (!d) return FALSE;
    if (input < -1 || input > 1) return Fail(BASS_ERROR_ILLPARAM);
    if ((flags & BASS_INPUT_ON) && (flags & BASS_INPUT_OFF)) return Fail(BASS_ERROR_ILLPARAM);
    if (!std::isfinite(volume)) return Fail(BASS_ERROR_ILLPARAM);
    float v = volume > 1.0f ? 1.0f : volume;
    if (input == -1) {
        if (v >= 0) d->master = v;
    } else {
        Input& in = d->inputs[input];
        if (flags & BASS_INPUT_ON) in.on = true;
        if (flags & BASS_INPUT_OFF) in.on = false;
        if (v >= 0) in.volume = v;
    }
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT const char* WINAPI BASS_RecordGetInputName(int input) {
    Guard guard;
    CaptureDevice* d = ReadyCapture();
    if (!d) return nullptr;
    if (input < 0 || input > 1) {
        SetError(BASS_ERROR_ILLPARAM);
        return nullptr;
    }
    SetError(BASS_OK);
    return d->inputs[input].name;
}

extern "C" KP_EXPORT HRECORD WINAPI BASS_RecordStart(DWORD freq, DWORD chans, DWORD flags, RECORDPROC* proc,
                                                     void* user) {
    Guard guard;
    CaptureDevice* d = ReadyCapture();
    if (!d) return 0;
    if (freq == 0) freq = d->freq;
    if (chans == 0) chans = d->chans > 2 ? 2 : d->chans;
    if (freq < 1000 || freq > 384000) return Fail(BASS_ERROR_FREQ);
    if (chans < 1 || chans > 8) return Fail(BASS_ERROR_FORMAT);
    DWORD period = flags >> 16;
    if (period == 0) period = kDefaultPeriodMs;
    period = std::clamp<DWORD>(period, 5, 2000);
    DWORD format = flags & (BASS_SAMPLE_FLOAT | BASS_SAMPLE_8BITS);
    DWORD saved_device = ThreadDevice();
    SetThreadDevice(ThreadRecordDevice());
    Channel* c = NewChannel(Source::Record, freq, chans, format);
    SetThreadDevice(saved_device);
    if (!c) return 0;
    c->is_record = true;
    c->ctype = 2;  // a recording channel
    c->origres = BytesPerSample(format) * 8;
    c->state_active = (flags & BASS_RECORD_PAUSE) ? BASS_ACTIVE_PAUSED : BASS_ACTIVE_PLAYING;
    auto r = std::make_shared<Record>();
    r->handle = c->handle;
    r->device = ThreadRecordDevice();
    r->freq = freq;
    r->chans = chans;
    r->flags = format;
    r->period_ms = period;
    r->speed = d->speed;
    r->start = DeviceClock::now();
    r->proc = proc;
    r->user = user;
    size_t max_frames = static_cast<size_t>(period) * freq / 1000 + 2;
    r->block.resize(max_frames * chans);
    r->bytes.resize(max_frames * chans * 4);
    c->record = new RecordRef(r);
    g_live.push_back(r);
    r->thread = std::thread(RecordThread, r);
    SetError(BASS_OK);
    return c->handle;
}
