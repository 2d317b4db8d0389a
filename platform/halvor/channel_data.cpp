// What callers read out of a channel: sample data in its format or as float,
// the amount buffered, FFT magnitudes, and peak levels.
#include "core.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>

namespace halvor {
namespace {

constexpr DWORD kFftFlag = 0x80000000u;

// A plan and its scratch for one FFT size, lent to one request at a time.
// The transform runs outside the core lock: only the reading of the channel
// needs the lock, so a worker taking spectrum after spectrum holds it for
// its samples alone, never for the window, the FFT and the magnitudes.
// Plans are lent under the core lock and given back without it; a request
// that finds every plan of its size lent out makes another, so there are
// as many as requests ever ran at once, and they live until the library is
// unloaded.
struct FftPlan {
    int size = 0;
    kiss_fftr_cfg cfg = nullptr;
    std::vector<float> window, input;
    std::vector<kiss_fft_cpx> output;
    std::atomic<bool> lent{false};
    ~FftPlan() { kiss_fftr_free(cfg); }
};

std::vector<std::unique_ptr<FftPlan>> g_plans;  // guarded by the core lock

// Under the core lock: a plan of `size` for this request, or nullptr when
// memory ran out.
FftPlan* LendPlan(int size) {
    for (auto& p : g_plans)
        if (p->size == size && !p->lent.load(std::memory_order_acquire)) {
            p->lent.store(true, std::memory_order_relaxed);
            return p.get();
        }
    auto p = std::make_unique<FftPlan>();
    p->cfg = kiss_fftr_alloc(size, 0, nullptr, nullptr);
    if (!p->cfg) return nullptr;
    p->size = size;
    p->window.resize(size);
    for (int i = 0; i < size; ++i) p->window[i] = 0.5f - 0.5f * std::cos(2.0 * M_PI * i / size);
    p->input.resize(size);
    p->output.resize(size / 2 + 1);
    p->lent.store(true, std::memory_order_relaxed);
    g_plans.push_back(std::move(p));
    return g_plans.back().get();
}

void GiveBack(FftPlan* plan) { plan->lent.store(false, std::memory_order_release); }

DWORD Failed(int code) {
    SetError(code);
    return static_cast<DWORD>(-1);
}

// Under the core lock: reads the request's frames of `c`, mixed to mono,
// into the plan's input (zeros past the end).  Returns the bytes consumed,
// or -1 with the error set.
DWORD ReadFftInput(Channel* c, FftPlan* plan) {
    const int size = plan->size;
    DWORD got = 0;
    while (got < static_cast<DWORD>(size)) {
        DWORD want = std::min<DWORD>(kScratchFrames, size - got);
        DWORD n = ReadChannel(c, c->scratch.data(), want);
        for (DWORD i = 0; i < n; ++i) {
            float sum = 0;
            for (DWORD ch = 0; ch < c->chans; ++ch) sum += c->scratch[static_cast<size_t>(i) * c->chans + ch];
            plan->input[got + i] = sum / c->chans;
        }
        got += n;
        if (n < want || c->free_pending) break;
    }
    if (got == 0 && c->ended) return Failed(BASS_ERROR_ENDED);
    std::fill(plan->input.begin() + got, plan->input.end(), 0.0f);  // missing samples count as zeros
    return got * BytesPerFrame(c);
}

// Outside the lock: the magnitudes of the plan's input, as the header says.
void TransformFftInput(FftPlan* plan, float* out, DWORD request) {
    const int size = plan->size;
    if (request & BASS_DATA_FFT_REMOVEDC) {
        double mean = 0;
        for (float v : plan->input) mean += v;
        mean /= size;
        for (float& v : plan->input) v -= static_cast<float>(mean);
    }
    if (!(request & BASS_DATA_FFT_NOWINDOW))
        for (int i = 0; i < size; ++i) plan->input[i] *= plan->window[i];
    kiss_fftr(plan->cfg, plan->input.data(), plan->output.data());
    const float scale = 2.0f / size;
    for (int k = 0; k < size / 2; ++k)
        out[k] = std::hypot(plan->output[k].r, plan->output[k].i) * scale;
}

DWORD Peak(const float* data, size_t samples, DWORD chans, DWORD channel) {
    float peak = 0;
    for (size_t i = channel; i < samples; i += chans) peak = std::max(peak, std::fabs(data[i]));
    long v = std::lrintf(peak * 32768.0f);
    return static_cast<DWORD>(v > 32768 ? 32768 : v);
}

DWORD LevelOf(const float* data, size_t samples, DWORD chans) {
    DWORD left = Peak(data, samples, chans, 0);
    DWORD right = chans > 1 ? Peak(data, samples, chans, 1) : left;
    return left | (right << 16);
}

// An FFT request: the channel is read under the core lock, the transform
// is done after the lock is released (see FftPlan).
DWORD GetFftData(DWORD handle, float* out, DWORD request) {
    FftPlan* plan = nullptr;
    DWORD result;
    {
        Guard guard;
        Channel* c = GetChannel(handle);
        if (!c) return static_cast<DWORD>(-1);
        if (!out) return Failed(BASS_ERROR_ILLPARAM);
        if (!(c->flags & BASS_STREAM_DECODE) || c->is_record) return Failed(BASS_ERROR_NOTAVAIL);
        plan = LendPlan(256 << (request & 0x7));
        if (!plan) return Failed(BASS_ERROR_MEM);
        Pin(c);
        result = ReadFftInput(c, plan);
        Unpin(c);
    }
    if (result != static_cast<DWORD>(-1)) {
        TransformFftInput(plan, out, request);
        SetError(BASS_OK);
    }
    GiveBack(plan);
    return result;
}

}  // namespace
}  // namespace halvor

using namespace halvor;

extern "C" KP_EXPORT DWORD WINAPI BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) {
    if (length != BASS_DATA_AVAILABLE && (length & kFftFlag))
        return GetFftData(handle, static_cast<float*>(buffer), length);
    EntryGuard guard;
    if (!guard.held) {  // a real-time thread: nothing this time, as in a stall
        SetError(BASS_ERROR_BUSY);
        return 0;
    }
    Channel* c = GetChannel(handle);
    if (!c) return static_cast<DWORD>(-1);
    bool decoding = (c->flags & BASS_STREAM_DECODE) != 0;
    if (length == BASS_DATA_AVAILABLE) {
        SetError(BASS_OK);
        if (decoding) return 0;
        // The virtual devices' configured latency counts as buffered data.
        if (c->is_record) return VirtualLatencyFrames(true, c->freq) * BytesPerFrame(c);
        const DWORD extra = c->device ? VirtualLatencyFrames(false, c->freq) : 0;
        return (DeviceBufferedFrames(c->device) + extra) * BytesPerFrame(c);
    }
    if (!buffer) return Failed(BASS_ERROR_ILLPARAM);
    if (!decoding || c->is_record) return Failed(BASS_ERROR_NOTAVAIL);  // only decoding channels are read here
    Pin(c);
    DWORD result;
    {
        bool as_float = (length & BASS_DATA_FLOAT) != 0;
        DWORD bytes = length & ~BASS_DATA_FLOAT;
        DWORD sample_bytes = as_float ? 4 : BytesPerSample(c->flags);
        DWORD frame_bytes = sample_bytes * c->chans;
        DWORD frames = bytes / frame_bytes;
        DWORD done = 0;
        auto* out = static_cast<unsigned char*>(buffer);
        while (done < frames) {
            DWORD want = std::min(kScratchFrames, frames - done);
            // A sync callback may free the channel inside the read; it is
            // pinned, so what it produced before that still counts.
            DWORD n = ReadChannel(c, c->scratch.data(), want);
            FloatToFormat(c->scratch.data(), out + static_cast<size_t>(done) * frame_bytes,
                          static_cast<size_t>(n) * c->chans, as_float ? BASS_SAMPLE_FLOAT : c->flags);
            done += n;
            if (n < want || c->free_pending) break;
        }
        if (done == 0 && c->ended) result = Failed(BASS_ERROR_ENDED);
        else if (done == 0 && c->free_pending) result = Failed(BASS_ERROR_HANDLE);
        else {
            SetError(BASS_OK);
            result = done * frame_bytes;
        }
    }
    Unpin(c);
    return result;
}

// Levels: the peak of the last 20 ms.  A decoding channel that nothing else
// pulls is read for it (20 ms advance); a playing, recording or mixed channel
// gives the peak of what it produced last.
extern "C" KP_EXPORT DWORD WINAPI BASS_ChannelGetLevel(DWORD handle) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return static_cast<DWORD>(-1);
    bool decoding = (c->flags & BASS_STREAM_DECODE) != 0;
    if (decoding && !c->owner_hooks && !c->is_record) {
        Pin(c);
        DWORD want = std::max<DWORD>(1, std::min(kScratchFrames, c->freq / 50));
        DWORD n = ReadChannel(c, c->scratch.data(), want);
        DWORD result = (n == 0 && c->ended) ? Failed(BASS_ERROR_ENDED)
                                            : LevelOf(c->scratch.data(), static_cast<size_t>(n) * c->chans, c->chans);
        if (result != static_cast<DWORD>(-1)) SetError(BASS_OK);
        Unpin(c);
        return result;
    }
    if (!decoding && !c->is_record && c->state_active != BASS_ACTIVE_PLAYING && c->state_active != BASS_ACTIVE_STALLED)
        return Failed(BASS_ERROR_NOPLAY);
    size_t samples = c->recent_full ? c->recent.size() : c->recent_at;
    SetError(BASS_OK);
    return LevelOf(c->recent.data(), samples, c->chans);
}
