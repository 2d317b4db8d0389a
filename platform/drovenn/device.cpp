// Open endpoints and the entry points of the shared-endpoint add-on.
//
// Each open endpoint has its own device thread, started by BASS_WASAPI_Start.
// Output: the thread keeps a buffer of `buffer` seconds (the period being
// played included) topped up by calling the WASAPIPROC, and the device
// consumes one period of it per period (the virtual output is a clock-paced
// null sink; a server sink takes it through pa_simple_write, which paces the
// thread).  Input: every period the thread hands one period of captured
// frames to the WASAPIPROC.  Samples are always 32-bit float, interleaved, at
// the endpoint's mix format.
//
// The virtual endpoints run on ideal clocks from their BASS_WASAPI_Start:
// the output's frame f plays at start + f/(rate*speed), the input's frame j
// is captured at start + j/(rate*speed), and each wake-up is placed on that
// schedule from the start, so a late wake-up shifts nothing after it.  What
// they report (buffered data, positions) is read off those clocks.
//
// The device thread takes the endpoint's lock around each call of the
// WASAPIPROC (BASS_WASAPI_Lock takes the same lock from the host); it never
// allocates.  The one exception to the no-file-I/O rule: when
// KESTRUNE_NULL_OUTPUT_WAV names a file, the virtual output writes what it
// consumes there (float WAV), for tests and diagnostics.
#include "drovenn.h"
#include "endpoints.h"
#include "virtual_capture_file.h"
#include "halvor_internal.h"
#include "virtual_loopback.h"
#include "stop_signal.h"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kFloatFormat = 5;  // BASS_WASAPI_INFO.format: 32-bit float
// A capture file longer than this is cut: the file never decides the size alone.
// A device thread this late restarts its schedule at the present instead of
// racing through the periods it missed.
constexpr double kStallSeconds = 1.0;

struct OpenEndpoint {
    int index = -1;
    EndpointKind kind = EndpointKind::VirtualOutput;
    bool input = false;
    DWORD freq = 0, chans = 0, initflags = 0;
    DWORD bufFrames = 0, periodFrames = 0;
    double speed = 1.0;  // of the virtual clock
    WASAPIPROC* proc = nullptr;
    void* user = nullptr;

    std::vector<float> ring;  // output: frames waiting to be played
    DWORD ringRead = 0, ringFill = 0;
    std::vector<float> scratch;  // one period

    std::vector<float> capture;  // virtual input: the capture file at its own rate
    DWORD captureChans = 0, captureFreq = 0;
    double capturePos = 0;

    SNDFILE* recorder = nullptr;
    pa_simple* pulse = nullptr;

    // Virtual endpoints: the configured latency added to what they report,
    // and the loopback (output: feeds it; input: hears it, `cableDelayMs`
    // late).
    DWORD latencyFrames = 0;
    bool cable = false;
    double cableDelayMs = 0;
    std::atomic<int64_t> clockStartNs{0};  // steady clock at BASS_WASAPI_Start
    uint64_t deviceFrames = 0;             // output: frames its clock took from the buffer (device thread)
    std::atomic<uint64_t> nextWrite{0};    // output: device frame where the WASAPIPROC's next frame plays
    bool sounded = false;                  // output: the WASAPIPROC gave audio since the start (device thread)
    std::atomic<uint64_t> handedFrames{0};  // sound server endpoints: frames written or read

    std::thread thread;
    std::atomic<bool> running{false};
    stop_signal::StopSignal wake;  // raised by a stop: the thread's sleep ends at once
    std::mutex lock;          // held around each WASAPIPROC call and by BASS_WASAPI_Lock
    bool hostLocked = false;  // host thread only
    std::atomic<float> sessionVolume{1.0f}, endpointVolume{1.0f};
    std::atomic<DWORD> level{0};
    std::atomic<DWORD> availableBytes{0};
    std::atomic<unsigned> underruns{0};
};

// Opening, closing, starting and stopping hold this lock (host thread).  The
// queries a device thread may make (SetDevice, GetDevice, GetInfo, GetData,
// GetLevel, Lock, SetVolume: a capture callback measuring the output's
// latency) take no lock, so that a host thread stopping that device thread
// under the lock cannot deadlock with it.
std::mutex g_open_mutex;
std::atomic<OpenEndpoint*> g_open[kMaxEndpoints] = {};
// The current endpoint is per thread, as each thread names the one it means.
thread_local int t_current = -1;

// What the virtual output played, for its loopback endpoint: single producer
// (the output's thread), single consumer (the loopback's thread).
struct LoopbackRing {
    static constexpr DWORD kFrames = 1 << 16;
    static constexpr DWORD kMaxChans = 8;
    float data[kFrames * kMaxChans];
    std::atomic<uint64_t> written{0}, read{0};
    std::atomic<DWORD> chans{2};
};
LoopbackRing g_loopbackRing;  // static storage: lives as long as the library
LoopbackRing* const g_loopback = &g_loopbackRing;

BOOL Fail(int code) {
    halvor_set_error(code);
    return FALSE;
}

BOOL Ok() {
    halvor_set_error(BASS_OK);
    return TRUE;
}

bool AnyOpen() {
    for (const auto& e : g_open)
        if (e.load()) return true;
    return false;
}

OpenEndpoint* Current() {
    int i = t_current;
    return i >= 0 && i < kMaxEndpoints ? g_open[i].load() : nullptr;
}

DWORD PeakLevel(const float* s, DWORD frames, DWORD chans) {
    float l = 0, r = 0;
    for (DWORD f = 0; f < frames; ++f) {
        l = std::max(l, std::fabs(s[f * chans]));
        r = std::max(r, std::fabs(s[f * chans + (chans > 1 ? 1 : 0)]));
    }
    auto scale = [](float v) { return static_cast<DWORD>(std::min(v, 1.0f) * 32768.0f); };
    return (scale(r) << 16) | scale(l);
}

// KESTRUNE_VIRTUAL_SPEED (0.01..1000, default 1) runs the virtual clock
// faster or slower than real time, for tests that play long songs.
double VirtualSpeed() {
    const char* v = std::getenv("KESTRUNE_VIRTUAL_SPEED");
    double speed = v ? std::atof(v) : 1.0;
    return speed > 0.01 && speed <= 1000.0 ? speed : 1.0;
}

EndpointClock::time_point ClockStart(const OpenEndpoint& e) {
    return EndpointClock::time_point(std::chrono::nanoseconds(e.clockStartNs.load()));
}

// The instant the endpoint's clock reaches `frame`.
EndpointClock::time_point FrameInstant(const OpenEndpoint& e, uint64_t frame) {
    const std::chrono::duration<double> offset(static_cast<double>(frame) / (e.freq * e.speed));
    return ClockStart(e) + std::chrono::duration_cast<EndpointClock::duration>(offset);
}

// Frames the endpoint's clock has run through by `at`.
double ClockFrames(const OpenEndpoint& e, EndpointClock::time_point at) {
    return std::chrono::duration<double>(at - ClockStart(e)).count() * e.freq * e.speed;
}

// Sleeps until the clock reaches `frame`, or until the endpoint stops;
// true when the thread was more than kStallSeconds late for it.
bool WaitForFrame(OpenEndpoint& e, uint64_t frame) {
    const auto due = FrameInstant(e, frame);
    stop_signal::SleepUnlessRaised(e.wake, due);
    return std::chrono::duration<double>(EndpointClock::now() - due).count() > kStallSeconds;
}

// A sound server endpoint whose server went away keeps time by sleeping.
void SleepPeriod(OpenEndpoint& e) {
    const std::chrono::duration<double> period(static_cast<double>(e.periodFrames) / e.freq);
    stop_signal::SleepUnlessRaised(e.wake, EndpointClock::now() + std::chrono::duration_cast<EndpointClock::duration>(period));
}

float Volume(const OpenEndpoint& e) { return e.sessionVolume.load() * e.endpointVolume.load(); }

// Frames from `first` on whose instant the clock has passed.
uint64_t LateFrames(const OpenEndpoint& e, uint64_t first) {
    const double now = ClockFrames(e, EndpointClock::now());
    const uint64_t due = now > 0 ? static_cast<uint64_t>(std::ceil(now)) : 0;
    return due > first ? due - first : 0;
}

// Silence where the device played nothing: counted as a dropout once
// anything played (not before the first frame came) and carried by the cable.
void PlayedSilence(const OpenEndpoint& e, uint64_t first, uint64_t frames) {
    if (frames == 0) return;
    if (e.deviceFrames > 0 || e.sounded)
        halvor_count_underrun(static_cast<DWORD>(std::min<uint64_t>(frames, 0xFFFFFFFFu)));
    if (e.cable) {
        // Older frames than the cable keeps read as silence anyway.
        const uint64_t kept = std::min<uint64_t>(frames, 1u << 20);
        CableSilence(first + frames - kept, static_cast<DWORD>(kept));
    }
}

// Tops the output buffer up from the WASAPIPROC.  The buffer's size counts
// the period the device is playing, so the ring itself holds one period less.
// True when the ring is full.
//
// A thread that wakes late (a loaded core) finds its clock past the frames
// the next block is for: their instant has gone by with nothing buffered, so
// the device played silence there, and the loopback may have heard it
// already.  Those frames are a dropout: counted, and silence on the cable,
// while the rest of the block plays on time (the capture file, which writes
// what the thread takes, still holds them).  (Storing them on the cable
// instead left the input a silent stretch that nothing counted.)  Before the
// first block came nothing played: it plays from the frame the buffer reached.
bool FillOutput(OpenEndpoint& e) {
    std::lock_guard<std::mutex> hold(e.lock);
    const DWORD target = e.bufFrames - e.periodFrames;
    while (e.ringFill < target && e.running.load(std::memory_order_relaxed)) {
        DWORD tail = (e.ringRead + e.ringFill) % e.bufFrames;
        DWORD frames = std::min(target - e.ringFill, e.bufFrames - tail);
        DWORD want = frames * e.chans * 4;
        DWORD got = e.proc(&e.ring[tail * e.chans], want, e.user);
        if (got > want) got = want;
        DWORD gotFrames = got / (e.chans * 4);
        const uint64_t first = e.nextWrite.load(std::memory_order_relaxed);
        const bool timed = !e.pulse && e.sounded && gotFrames > 0;
        const DWORD late = timed ? static_cast<DWORD>(std::min<uint64_t>(LateFrames(e, first), gotFrames)) : 0;
        if (late > 0) PlayedSilence(e, first, late);
        if (e.cable) CablePlayed(&e.ring[(tail + late) * e.chans], gotFrames - late, e.chans, Volume(e), first + late);
        // Overtaken while it was stored: the loopback may have missed these too.
        if (timed && late < gotFrames)
            if (const uint64_t more = std::min<uint64_t>(LateFrames(e, first), gotFrames); more > late)
                halvor_count_underrun(static_cast<DWORD>(more - late));
        if (gotFrames > 0) e.sounded = true;
        e.ringFill += gotFrames;
        e.nextWrite.store(first + gotFrames);
        if (got < want) break;  // the source has no more for now
    }
    e.availableBytes.store(e.ringFill * e.chans * 4);
    return e.ringFill >= target;
}

// Takes one period out of the output buffer into scratch (silence where it runs dry).
void TakePeriod(OpenEndpoint& e) {
    DWORD n = std::min(e.periodFrames, e.ringFill);
    for (DWORD f = 0; f < n; ++f) {
        std::memcpy(&e.scratch[f * e.chans], &e.ring[((e.ringRead + f) % e.bufFrames) * e.chans], e.chans * 4);
    }
    if (n < e.periodFrames) {
        std::fill(e.scratch.begin() + n * e.chans, e.scratch.begin() + e.periodFrames * e.chans, 0.0f);
        if (e.ringFill == 0) e.underruns.fetch_add(1);
        // Silence in the middle of what plays (not before the first frame
        // came) is a dropout the engine reports for a take.
        if (e.deviceFrames > 0 || n > 0) halvor_count_underrun(e.periodFrames - n);
    }
    e.ringRead = (e.ringRead + n) % e.bufFrames;
    e.ringFill -= n;
    // Where the buffer ran dry the device played silence, and what comes
    // next plays after it.
    if (e.cable && n < e.periodFrames) CableSilence(e.deviceFrames + n, e.periodFrames - n);
    e.deviceFrames += e.periodFrames;
    e.nextWrite.store(e.deviceFrames + e.ringFill);
    float vol = Volume(e);
    if (vol != 1.0f)
        for (DWORD i = 0; i < e.periodFrames * e.chans; ++i) e.scratch[i] *= vol;
    e.level.store(PeakLevel(e.scratch.data(), e.periodFrames, e.chans));
}

void PushLoopback(const OpenEndpoint& e) {
    LoopbackRing& lb = *g_loopback;
    uint64_t w = lb.written.load(std::memory_order_relaxed);
    DWORD ch = std::min<DWORD>(e.chans, LoopbackRing::kMaxChans);
    for (DWORD f = 0; f < e.periodFrames; ++f) {
        float* dst = &lb.data[((w + f) % LoopbackRing::kFrames) * LoopbackRing::kMaxChans];
        for (DWORD c = 0; c < ch; ++c) dst[c] = e.scratch[f * e.chans + c];
    }
    lb.chans.store(ch);
    lb.written.store(w + e.periodFrames, std::memory_order_release);
}

// What the buffer holds when the clock restarts goes to the loopback too,
// by the device frames it will play at.
void CableRing(const OpenEndpoint& e) {
    const DWORD first = std::min(e.ringFill, e.bufFrames - e.ringRead);
    CablePlayed(&e.ring[e.ringRead * e.chans], first, e.chans, Volume(e), e.deviceFrames);
    CablePlayed(e.ring.data(), e.ringFill - first, e.chans, Volume(e), e.deviceFrames + first);
}

void PulseOutputThread(OpenEndpoint* e) {
    FillOutput(*e);
    while (e->running.load()) {
        TakePeriod(*e);
        int err = 0;
        if (pa_simple_write(e->pulse, e->scratch.data(), e->periodFrames * e->chans * 4, &err) < 0) {
            e->underruns.fetch_add(1);
            SleepPeriod(*e);  // the server went away: keep the time
        }
        e->handedFrames.fetch_add(e->periodFrames);
        FillOutput(*e);
    }
}

// Period k is taken from the buffer at the instant its first frame plays.
void OutputThread(OpenEndpoint* e) {
    // The thread's endpoint is its own from the start: its callbacks query it
    // without naming it, and the thread-local slot is made here rather than
    // by the loader's allocation at its first use inside a callback.
    t_current = e->index;
    halvor_realtime_thread(TRUE);  // its callbacks never wait for the core's lock
    if (e->pulse) return PulseOutputThread(e);
    e->deviceFrames = 0;
    e->sounded = e->ringFill > 0;
    e->nextWrite.store(e->ringFill);
    if (e->cable) {
        CableStart(ClockStart(*e), e->freq, e->speed);
        CableRing(*e);
    }
    bool full = FillOutput(*e);
    for (uint64_t k = 0; e->running.load(); ++k) {
        // A callback that came back short (its source had nothing yet, or
        // the engine's core was busy and a device thread does not wait for
        // it) is asked again every quarter period until this period is due,
        // so one short answer costs the buffer a quarter period, not a whole one.
        // An answer refused by the busy core is asked again after 1 ms: a
        // host that keeps the core stands back for this thread only a short
        // while once it was refused twice, and the retry must fall in it.
        while (!full && e->running.load()) {
            const DWORD quarter = std::max<DWORD>(1, e->periodFrames / 4);
            const DWORD step = halvor_realtime_refused() ? std::min(quarter, std::max<DWORD>(1, e->freq / 1000)) : quarter;
            const uint64_t retry = static_cast<uint64_t>(std::max(0.0, ClockFrames(*e, EndpointClock::now()))) + step;
            if (retry >= k * e->periodFrames) break;
            WaitForFrame(*e, retry);
            if (!e->running.load()) break;
            full = FillOutput(*e);
        }
        const bool stalled = WaitForFrame(*e, k * e->periodFrames);
        if (!e->running.load()) break;  // stopped in its sleep: this period never plays
        if (stalled) {
            // Stalled: the periods missed were not played, nor what was
            // buffered for them.
            // They played as silence: counted, and the loopback hears it.
            k = static_cast<uint64_t>(ClockFrames(*e, EndpointClock::now())) / e->periodFrames;
            const uint64_t missedFrom = e->deviceFrames;
            e->ringRead = e->ringFill = 0;
            e->deviceFrames = std::max(missedFrom, k * e->periodFrames);
            PlayedSilence(*e, missedFrom, e->deviceFrames - missedFrom);
            e->nextWrite.store(e->deviceFrames);
        }
        TakePeriod(*e);
        if (e->recorder) sf_writef_float(e->recorder, e->scratch.data(), e->periodFrames);
        PushLoopback(*e);
        full = FillOutput(*e);
    }
    if (e->cable) CableStop();
}

// One period of the capture file (looping), converted to the endpoint's
// rate by linear interpolation and to its channels by repeating the last one.
void ReadCapture(OpenEndpoint& e) {
    if (e.capture.empty()) {
        std::fill(e.scratch.begin(), e.scratch.end(), 0.0f);
        return;
    }
    DWORD total = static_cast<DWORD>(e.capture.size() / e.captureChans);
    double step = static_cast<double>(e.captureFreq) / e.freq;
    for (DWORD f = 0; f < e.periodFrames; ++f) {
        DWORD i0 = static_cast<DWORD>(e.capturePos);
        double frac = e.capturePos - i0;
        DWORD i1 = (i0 + 1) % total;
        for (DWORD c = 0; c < e.chans; ++c) {
            DWORD sc = std::min(c, e.captureChans - 1);
            float a = e.capture[i0 * e.captureChans + sc], b = e.capture[i1 * e.captureChans + sc];
            e.scratch[f * e.chans + c] = static_cast<float>(a + (b - a) * frac);
        }
        e.capturePos += step;
        if (e.capturePos >= total) e.capturePos -= total;
    }
}

void ReadLoopback(OpenEndpoint& e) {
    LoopbackRing& lb = *g_loopback;
    uint64_t w = lb.written.load(std::memory_order_acquire), r = lb.read.load();
    if (w - r > LoopbackRing::kFrames) r = w - e.periodFrames;  // fell behind: skip ahead
    DWORD ch = lb.chans.load();
    for (DWORD f = 0; f < e.periodFrames; ++f) {
        for (DWORD c = 0; c < e.chans; ++c) {
            e.scratch[f * e.chans + c] =
                r < w ? lb.data[(r % LoopbackRing::kFrames) * LoopbackRing::kMaxChans + std::min(c, ch - 1)] : 0.0f;
        }
        if (r < w) ++r;
    }
    lb.read.store(r);
}

// Period m (frames m*P to m*P+P-1) is handed over once its last frame is
// captured, at the instant the clock reaches (m+1)*P.
void InputThread(OpenEndpoint* e) {
    t_current = e->index;  // as OutputThread does
    halvor_realtime_thread(TRUE);
    if (e->kind == EndpointKind::VirtualLoopback) g_loopback->read.store(g_loopback->written.load());
    for (uint64_t m = 0; e->running.load(); ++m) {
        if (e->pulse) {
            int err = 0;
            if (pa_simple_read(e->pulse, e->scratch.data(), e->periodFrames * e->chans * 4, &err) < 0) {
                std::fill(e->scratch.begin(), e->scratch.end(), 0.0f);
                SleepPeriod(*e);
            }
            e->handedFrames.fetch_add(e->periodFrames);
        } else {
            // Stalled: the periods missed are lost, as a real capture loses
            // them, and counted, so that a take with a gap says so.
            const bool stalled = WaitForFrame(*e, (m + 1) * e->periodFrames);
            if (!e->running.load()) break;  // stopped in its sleep: this period was never captured
            if (stalled) {
                const uint64_t now =
                    std::max<uint64_t>(1, static_cast<uint64_t>(ClockFrames(*e, EndpointClock::now())) / e->periodFrames) - 1;
                if (now > m) halvor_count_capture_loss(static_cast<DWORD>(std::min<uint64_t>((now - m) * e->periodFrames, 0xFFFFFFFFu)));
                m = std::max(m, now);
            }
            if (e->kind == EndpointKind::VirtualLoopback) ReadLoopback(*e);
            else if (e->cable)
                CableCapture(e->scratch.data(), e->periodFrames, e->chans, e->freq, e->speed,
                             FrameInstant(*e, m * e->periodFrames), e->cableDelayMs);
            else ReadCapture(*e);
        }
        float vol = Volume(*e);
        if (vol != 1.0f)
            for (float& s : e->scratch) s *= vol;
        e->level.store(PeakLevel(e->scratch.data(), e->periodFrames, e->chans));
        DWORD keep;
        {
            std::lock_guard<std::mutex> hold(e->lock);
            keep = e->proc(e->scratch.data(), e->periodFrames * e->chans * 4, e->user);
        }
        if (!keep) break;  // the callback asked to stop
    }
    e->running.store(false);
}

void LoadCapture(OpenEndpoint& e) {
    virtual_devices::CaptureFile file = virtual_devices::ReadCaptureFile();
    if (file.samples.empty()) return;
    e.capture = std::move(file.samples);
    e.captureChans = static_cast<DWORD>(file.channels);
    e.captureFreq = static_cast<DWORD>(file.rate);
}

pa_simple* OpenPulse(const Endpoint& ep, bool input, DWORD freq, DWORD chans, DWORD bufFrames, DWORD periodFrames) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, freq, static_cast<uint8_t>(chans)};
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = bufFrames * chans * 4;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = periodFrames * chans * 4;
    attr.fragsize = periodFrames * chans * 4;
    int err = 0;
    return pa_simple_new(nullptr, "drovenn", input ? PA_STREAM_RECORD : PA_STREAM_PLAYBACK, ep.pulseName.c_str(),
                         input ? "input" : "output", &spec, nullptr, &attr, &err);
}

void StopThread(OpenEndpoint& e) {
    e.running.store(false);
    stop_signal::Raise(e.wake);
    if (e.thread.joinable()) e.thread.join();
}

void CloseEndpoint(OpenEndpoint* e) {
    StopThread(*e);
    if (e->hostLocked) e->lock.unlock();
    if (e->recorder) sf_close(e->recorder);
    if (e->pulse) pa_simple_free(e->pulse);
    delete e;
}

}  // namespace

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_GetDeviceInfo(DWORD device, BASS_WASAPI_DEVICEINFO* info) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    if (device == 0 || EndpointCount() == 0) RescanEndpoints(AnyOpen());
    const Endpoint* ep = EndpointAt(static_cast<int>(device));
    if (!ep) return Fail(BASS_ERROR_DEVICE);
    if (!info) return Fail(BASS_ERROR_ILLPARAM);
    info->name = ep->name;
    info->id = ep->id;
    info->type = 0;
    info->flags = ep->flags | (g_open[device].load() ? BASS_WASAPI_DEVICE_INIT : 0);
    info->minperiod = 0.003f;
    info->defperiod = 0.01f;
    info->mixfreq = ep->mixfreq;
    info->mixchans = ep->mixchans;
    if (ep->kind != EndpointKind::PulseSink && ep->kind != EndpointKind::PulseSource)
        VirtualMixFormat(&info->mixfreq, &info->mixchans);
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Init(int device, DWORD freq, DWORD chans, DWORD flags, float buffer,
                                                 float period, WASAPIPROC* proc, void* user) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    if (EndpointCount() == 0 || !AnyOpen()) RescanEndpoints(AnyOpen());
    if (device == -1) device = DefaultEndpoint(false);
    else if (device == -2) device = DefaultEndpoint(true);
    const Endpoint* ep = EndpointAt(device);
    if (!ep) return Fail(BASS_ERROR_DEVICE);
    if (!proc) return Fail(BASS_ERROR_ILLPARAM);
    if (g_open[device].load()) return Fail(BASS_ERROR_ALREADY);
    if (ep->flags & BASS_DEVICE_UNPLUGGED) return Fail(BASS_ERROR_DEVICE);
    if (!(buffer >= 0 && buffer <= 10) || !(period >= 0 && period <= 10)) return Fail(BASS_ERROR_ILLPARAM);

    DWORD mixfreq = ep->mixfreq, mixchans = ep->mixchans;
    bool pulse = ep->kind == EndpointKind::PulseSink || ep->kind == EndpointKind::PulseSource;
    if (!pulse) VirtualMixFormat(&mixfreq, &mixchans);
    // Shared mode plays the mix format; exclusive mode may ask for its own.
    if ((flags & BASS_WASAPI_EXCLUSIVE) && !(flags & BASS_WASAPI_AUTOFORMAT) && freq && chans) {
        if (freq < 8000 || freq > 384000 || chans > 8) return Fail(BASS_ERROR_FORMAT);
        mixfreq = freq;
        mixchans = chans;
    }
    if (buffer == 0) buffer = 0.1f;
    if (period == 0) period = 0.01f;
    if (period < 0.003f) period = 0.003f;
    if (period > buffer / 2) period = buffer / 2;

    auto* e = new OpenEndpoint();
    e->index = device;
    e->kind = ep->kind;
    e->input = (ep->flags & BASS_DEVICE_INPUT) != 0;
    e->freq = mixfreq;
    e->chans = mixchans;
    e->initflags = flags;
    e->periodFrames = std::max<DWORD>(1, static_cast<DWORD>(std::lround(period * mixfreq)));
    e->bufFrames = std::max<DWORD>(e->periodFrames * 2, static_cast<DWORD>(std::lround(buffer * mixfreq)));
    e->proc = proc;
    e->user = user;
    e->speed = VirtualSpeed();
    e->scratch.assign(static_cast<size_t>(e->periodFrames) * mixchans, 0.0f);
    if (!e->input) e->ring.assign(static_cast<size_t>(e->bufFrames) * mixchans, 0.0f);
    if (pulse) {
        e->pulse = OpenPulse(*ep, e->input, mixfreq, mixchans, e->bufFrames, e->periodFrames);
        if (!e->pulse) {
            delete e;
            return Fail(BASS_ERROR_DRIVER);
        }
    } else if (e->kind == EndpointKind::VirtualInput) {
        e->latencyFrames = VirtualLatencyFrames(true, mixfreq);
        e->cable = VirtualLoopbackOn();
        e->cableDelayMs = VirtualLatencyMs(false) + VirtualLatencyMs(true);
        if (!e->cable) LoadCapture(*e);
    } else if (e->kind == EndpointKind::VirtualOutput) {
        e->latencyFrames = VirtualLatencyFrames(false, mixfreq);
        e->cable = VirtualLoopbackOn();
        const char* path = std::getenv("KESTRUNE_NULL_OUTPUT_WAV");
        if (path && *path) {
            SF_INFO info{};
            info.samplerate = static_cast<int>(mixfreq);
            info.channels = static_cast<int>(mixchans);
            info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
            e->recorder = sf_open(path, SFM_WRITE, &info);
        }
    }
    g_open[device].store(e);
    t_current = device;
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Free(void) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    OpenEndpoint* e = Current();
    if (!e) return Fail(BASS_ERROR_INIT);
    g_open[e->index].store(nullptr);
    t_current = -1;
    CloseEndpoint(e);
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_SetDevice(DWORD device) {
    if (device >= static_cast<DWORD>(kMaxEndpoints)) return Fail(BASS_ERROR_DEVICE);
    if (!g_open[device].load()) return Fail(EndpointAt(static_cast<int>(device)) ? BASS_ERROR_INIT : BASS_ERROR_DEVICE);
    t_current = static_cast<int>(device);
    return Ok();
}

extern "C" KP_EXPORT DWORD WINAPI BASS_WASAPI_GetDevice(void) {
    OpenEndpoint* e = Current();
    if (!e) {
        halvor_set_error(BASS_ERROR_INIT);
        return static_cast<DWORD>(-1);
    }
    halvor_set_error(BASS_OK);
    return static_cast<DWORD>(e->index);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_GetInfo(BASS_WASAPI_INFO* info) {
    OpenEndpoint* e = Current();
    if (!e) return Fail(BASS_ERROR_INIT);
    if (!info) return Fail(BASS_ERROR_ILLPARAM);
    info->initflags = e->initflags;
    info->freq = e->freq;
    info->chans = e->chans;
    info->format = kFloatFormat;
    info->buflen = (e->input ? e->periodFrames : e->bufFrames) * e->chans * 4;
    info->volmax = 1.0f;
    info->volmin = 0.0f;
    info->volstep = 0.01f;
    return Ok();
}

extern "C" KP_EXPORT DWORD WINAPI BASS_WASAPI_GetData(void* buffer, DWORD length) {
    OpenEndpoint* e = Current();
    if (!e) {
        halvor_set_error(BASS_ERROR_INIT);
        return static_cast<DWORD>(-1);
    }
    if (length != BASS_DATA_AVAILABLE || buffer) {
        halvor_set_error(BASS_ERROR_NOTAVAIL);  // only the amount buffered is offered
        return static_cast<DWORD>(-1);
    }
    halvor_set_error(BASS_OK);
    const DWORD frameBytes = e->chans * 4;
    if (e->pulse) {
        if (!e->running.load()) return e->input ? 0 : e->availableBytes.load();
        int err = 0;
        pa_usec_t us = pa_simple_get_latency(e->pulse, &err);
        return static_cast<DWORD>(us * e->freq / 1000000) * frameBytes;
    }
    // A virtual input's position already counts what its thread has not
    // handed over: what is on its way in is the configured latency.
    if (e->input) return e->latencyFrames * frameBytes;
    // A running output holds what it was given beyond the frame its clock
    // plays now, and the configured latency after that.
    DWORD ahead = e->availableBytes.load() / frameBytes;
    if (e->running.load()) {
        // The write mark before the clock: a caller preempted between the two
        // reads must not count what the device thread wrote meanwhile against
        // an old clock (under load that read as more than the buffer holds).
        const double written = static_cast<double>(e->nextWrite.load());
        const double played = ClockFrames(*e, EndpointClock::now());
        const double left = written - played;
        ahead = left > 0 ? static_cast<DWORD>(std::ceil(left)) : 0;  // the frame playing now is still held
    }
    return (ahead + e->latencyFrames) * frameBytes;
}

extern "C" KP_EXPORT QWORD WINAPI BASS_WASAPI_GetPosition(void) {
    OpenEndpoint* e = Current();
    if (!e) {
        halvor_set_error(BASS_ERROR_INIT);
        return static_cast<QWORD>(-1);
    }
    if (!e->running.load()) {
        halvor_set_error(BASS_ERROR_NOPLAY);
        return static_cast<QWORD>(-1);
    }
    halvor_set_error(BASS_OK);
    if (e->pulse) {
        const uint64_t handed = e->handedFrames.load();
        if (e->input) return handed;
        int err = 0;
        const uint64_t queued = pa_simple_get_latency(e->pulse, &err) * e->freq / 1000000;
        return handed > queued ? handed - queued : 0;
    }
    const double frames = ClockFrames(*e, EndpointClock::now());
    return frames > 0 ? static_cast<QWORD>(frames) : 0;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_WASAPI_GetLevel(void) {
    OpenEndpoint* e = Current();
    if (!e) {
        halvor_set_error(BASS_ERROR_INIT);
        return static_cast<DWORD>(-1);
    }
    if (!e->running.load()) {
        halvor_set_error(BASS_ERROR_NOPLAY);
        return static_cast<DWORD>(-1);
    }
    halvor_set_error(BASS_OK);
    return e->level.load();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Lock(BOOL lock) {
    OpenEndpoint* e = Current();
    if (!e) return Fail(BASS_ERROR_INIT);
    if (lock && !e->hostLocked) {
        e->lock.lock();
        e->hostLocked = true;
    } else if (!lock && e->hostLocked) {
        e->hostLocked = false;
        e->lock.unlock();
    }
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_SetVolume(DWORD mode, float volume) {
    OpenEndpoint* e = Current();
    if (!e) return Fail(BASS_ERROR_INIT);
    if (!(volume >= 0.0f && volume <= 1.0f)) return Fail(BASS_ERROR_ILLPARAM);
    (mode & BASS_WASAPI_VOL_SESSION ? e->sessionVolume : e->endpointVolume).store(volume);
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Start(void) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    OpenEndpoint* e = Current();
    if (!e) return Fail(BASS_ERROR_INIT);
    if (e->running.load()) return Ok();
    if (e->thread.joinable()) e->thread.join();  // an input whose callback stopped it
    e->clockStartNs.store(
        std::chrono::duration_cast<std::chrono::nanoseconds>(EndpointClock::now().time_since_epoch()).count());
    e->handedFrames.store(0);
    e->running.store(true);
    stop_signal::Reset(e->wake);
    e->thread = std::thread(e->input ? InputThread : OutputThread, e);
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_WASAPI_Stop(BOOL reset) {
    std::lock_guard<std::mutex> guard(g_open_mutex);
    OpenEndpoint* e = Current();
    if (!e) return Fail(BASS_ERROR_INIT);
    StopThread(*e);
    if (reset) {
        e->ringRead = e->ringFill = 0;
        e->availableBytes.store(0);
        e->nextWrite.store(0);
        if (e->pulse) {
            int err = 0;
            pa_simple_flush(e->pulse, &err);
        }
    }
    return Ok();
}
