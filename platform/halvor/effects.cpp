// Effect chains: effects in priority order with their parameter records.
// Processing is bypass until the built-in effects are built; the chain, the
// order and the parameters are real.
#include "core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace halvor {
namespace {

struct Range {
    float lo, hi;
};

bool InRange(const float* values, const Range* ranges, int n) {
    for (int i = 0; i < n; ++i)
        if (!std::isfinite(values[i]) || values[i] < ranges[i].lo || values[i] > ranges[i].hi) return false;
    return true;
}

// Sets the defaults of a type's record; false for a type the chain does not know.
bool Defaults(DWORD type, Fx* fx) {
    auto put = [fx](const auto& record) {
        static_assert(sizeof(record) <= sizeof(fx->params));
        std::memcpy(fx->params, &record, sizeof(record));
        fx->params_size = sizeof(record);
    };
    switch (type) {
        case BASS_FX_DX8_CHORUS: put(BASS_DX8_CHORUS{50, 10, 25, 1.1f, 1, 16, 3}); return true;
        case BASS_FX_DX8_DISTORTION: put(BASS_DX8_DISTORTION{-18, 15, 2400, 2400, 8000}); return true;
        case BASS_FX_DX8_ECHO: put(BASS_DX8_ECHO{50, 50, 500, 500, FALSE}); return true;
        case BASS_FX_DX8_PARAMEQ: put(BASS_DX8_PARAMEQ{8000, 12, 0}); return true;
        case BASS_FX_DX8_REVERB: put(BASS_DX8_REVERB{0, 0, 1000, 0.001f}); return true;
        case BASS_FX_BFX_ROTATE: put(BASS_BFX_ROTATE{0.2f, BASS_BFX_CHANALL}); return true;
        case BASS_FX_BFX_COMPRESSOR2: put(BASS_BFX_COMPRESSOR2{5, -15, 3, 20, 200, BASS_BFX_CHANALL}); return true;
        case BASS_FX_BFX_AUTOWAH: put(BASS_BFX_AUTOWAH{0.5f, 1.5f, 0.5f, 2, 4, 50, BASS_BFX_CHANALL}); return true;
        case BASS_FX_BFX_PHASER: put(BASS_BFX_PHASER{0.999f, -0.999f, 0.6f, 1, 4, 100, BASS_BFX_CHANALL}); return true;
        default: return false;
    }
}

bool Valid(DWORD type, const void* params) {
    switch (type) {
        case BASS_FX_DX8_CHORUS: {
            auto* p = static_cast<const BASS_DX8_CHORUS*>(params);
            const float v[] = {p->fWetDryMix, p->fDepth, p->fFeedback, p->fFrequency, p->fDelay};
            const Range r[] = {{0, 100}, {0, 100}, {-99, 99}, {0, 10}, {0, 20}};
            return InRange(v, r, 5) && p->lWaveform <= 1 && p->lPhase <= 4;
        }
        case BASS_FX_DX8_DISTORTION: {
            auto* p = static_cast<const BASS_DX8_DISTORTION*>(params);
            const float v[] = {p->fGain, p->fEdge, p->fPostEQCenterFrequency, p->fPostEQBandwidth, p->fPreLowpassCutoff};
            const Range r[] = {{-60, 0}, {0, 100}, {100, 8000}, {100, 8000}, {100, 8000}};
            return InRange(v, r, 5);
        }
        case BASS_FX_DX8_ECHO: {
            auto* p = static_cast<const BASS_DX8_ECHO*>(params);
            const float v[] = {p->fWetDryMix, p->fFeedback, p->fLeftDelay, p->fRightDelay};
            const Range r[] = {{0, 100}, {0, 100}, {1, 2000}, {1, 2000}};
            return InRange(v, r, 4);
        }
        case BASS_FX_DX8_PARAMEQ: {
            auto* p = static_cast<const BASS_DX8_PARAMEQ*>(params);
            const float v[] = {p->fCenter, p->fBandwidth, p->fGain};
            const Range r[] = {{80, 16000}, {1, 36}, {-15, 15}};
            return InRange(v, r, 3);
        }
        case BASS_FX_DX8_REVERB: {
            auto* p = static_cast<const BASS_DX8_REVERB*>(params);
            const float v[] = {p->fInGain, p->fReverbMix, p->fReverbTime, p->fHighFreqRTRatio};
            const Range r[] = {{-96, 0}, {-96, 0}, {0.001f, 3000}, {0.001f, 0.999f}};
            return InRange(v, r, 4);
        }
        case BASS_FX_BFX_ROTATE: {
            auto* p = static_cast<const BASS_BFX_ROTATE*>(params);
            return std::isfinite(p->fRate);
        }
        case BASS_FX_BFX_COMPRESSOR2: {
            auto* p = static_cast<const BASS_BFX_COMPRESSOR2*>(params);
            const float v[] = {p->fGain, p->fThreshold, p->fRatio, p->fAttack, p->fRelease};
            const Range r[] = {{-60, 60}, {-60, 0}, {1, 100}, {0.01f, 1000}, {0.01f, 5000}};
            return InRange(v, r, 5);
        }
        case BASS_FX_BFX_AUTOWAH:
        case BASS_FX_BFX_PHASER: {
            auto* p = static_cast<const BASS_BFX_AUTOWAH*>(params);
            const float v[] = {p->fDryMix, p->fWetMix, p->fFeedback, p->fRate, p->fRange, p->fFreq};
            const Range r[] = {{-2, 2}, {-2, 2}, {-1, 1}, {0, 10}, {0, 10}, {0, 1000}};
            return InRange(v, r, 6);
        }
        default: return false;
    }
}

Fx* ChainEntry(DWORD handle) {
    if (auto* fx = static_cast<Fx*>(Lookup(handle, Kind::Fx))) return fx;
    return static_cast<Fx*>(Lookup(handle, Kind::Dsp));
}

// Highest priority first; equal priorities keep the order they were set in.
void SortChain(Channel* c) {
    std::stable_sort(c->fxs.begin(), c->fxs.end(), [](DWORD a, DWORD b) {
        Fx* fa = ChainEntry(a);
        Fx* fb = ChainEntry(b);
        if (fa->priority != fb->priority) return fa->priority > fb->priority;
        return fa->order < fb->order;
    });
}

Fx* GetFx(DWORD handle) {
    auto* fx = static_cast<Fx*>(Lookup(handle, Kind::Fx));
    if (!fx) SetError(BASS_ERROR_HANDLE);
    return fx;
}

// Gives a new entry its handle and places it in the channel's chain after
// the entries of its priority; 0 (out of memory, the entry freed) when no
// handle is left.
DWORD AttachFx(Channel* c, DWORD channel, int priority, Kind kind, Fx* fx) {
    fx->channel = channel;
    fx->priority = priority;
    fx->order = c->fx_count++;
    fx->handle = NewHandle(kind, fx);
    if (!fx->handle) {
        delete fx;
        return Fail(BASS_ERROR_MEM);
    }
    c->fxs.push_back(fx->handle);
    SortChain(c);
    SetError(BASS_OK);
    return fx->handle;
}

// Takes an entry of the channel's chain out and frees it.
BOOL DetachFx(Channel* c, DWORD handle, Fx* fx) {
    c->fxs.erase(std::remove(c->fxs.begin(), c->fxs.end(), handle), c->fxs.end());
    ReleaseHandle(handle);
    delete fx;
    SetError(BASS_OK);
    return TRUE;
}

}  // namespace

void RemoveChannelFx(Channel* c) {
    for (DWORD h : c->fxs) {
        Fx* fx = ChainEntry(h);
        ReleaseHandle(h);
        delete fx;
    }
    c->fxs.clear();
}

// Each entry in chain order gets the block in place: DSP procedures are
// called; every built-in effect type is bypass for now.  A DSP may change
// the chain: the walk takes a copy of the handles and looks each up again.
void ApplyEffects(Channel* c, float* data, DWORD frames) {
    if (c->fxs.empty()) return;
    DWORD chain[32];
    size_t n = std::min<size_t>(c->fxs.size(), 32);
    std::copy(c->fxs.begin(), c->fxs.begin() + static_cast<long>(n), chain);
    for (size_t i = 0; i < n && !c->free_pending; ++i) {
        auto* fx = static_cast<Fx*>(Lookup(chain[i], Kind::Dsp));
        if (fx && fx->dsp) fx->dsp(fx->handle, c->handle, data, frames * c->chans * 4, fx->user);
    }
}

}  // namespace halvor

using namespace halvor;

extern "C" KP_EXPORT HFX WINAPI BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return 0;
    auto* fx = new Fx;
    if (!Defaults(type, fx)) {
        delete fx;
        return Fail(BASS_ERROR_ILLTYPE);
    }
    fx->type = type;
    return AttachFx(c, handle, priority, Kind::Fx, fx);
}

extern "C" KP_EXPORT HDSP WINAPI BASS_ChannelSetDSP(DWORD handle, DSPPROC* proc, void* user, int priority) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return 0;
    if (!proc) return Fail(BASS_ERROR_ILLPARAM);
    auto* fx = new Fx;
    fx->dsp = proc;
    fx->user = user;
    return AttachFx(c, handle, priority, Kind::Dsp, fx);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    auto* fx = static_cast<Fx*>(Lookup(dsp, Kind::Dsp));
    if (!fx || fx->channel != handle) return Fail(BASS_ERROR_HANDLE);
    return DetachFx(c, dsp, fx);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelRemoveFX(DWORD handle, HFX fx_handle) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    Fx* fx = GetFx(fx_handle);
    if (!fx) return FALSE;
    if (fx->channel != handle) return Fail(BASS_ERROR_HANDLE);
    return DetachFx(c, fx_handle, fx);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_FXSetParameters(HFX handle, const void* params) {
    Guard guard;
    Fx* fx = GetFx(handle);
    if (!fx) return FALSE;
    if (!params || !Valid(fx->type, params)) return Fail(BASS_ERROR_ILLPARAM);
    std::memcpy(fx->params, params, fx->params_size);
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_FXGetParameters(HFX handle, void* params) {
    Guard guard;
    Fx* fx = GetFx(handle);
    if (!fx) return FALSE;
    if (!params) return Fail(BASS_ERROR_ILLPARAM);
    std::memcpy(params, fx->params, fx->params_size);
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_FXSetPriority(HFX handle, int priority) {
    Guard guard;
    Fx* fx = GetFx(handle);
    if (!fx) return FALSE;
    Channel* c = GetChannel(fx->channel);
    if (!c) return FALSE;
    fx->priority = priority;
    fx->order = c->fx_count++;  // a moved effect goes after others of its new priority
    SortChain(c);
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI halvor_channel_fx_list(DWORD handle, HFX* out, DWORD max) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return 0;
    for (DWORD i = 0; i < c->fxs.size() && i < max; ++i) out[i] = c->fxs[i];
    SetError(BASS_OK);
    return static_cast<DWORD>(c->fxs.size());
}
