// Effect chains: effects and DSP procedures in priority order, each effect
// with its parameter record and the state of its kind.
#include "core.h"
#include "fx_dsp.h"

#if defined(__SSE__)
#include <xmmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace halvor {
namespace {

// Kinds by type: the core's own, then those the add-ons register.  Only
// appended to (under the core lock), never removed.
constexpr size_t kMaxKinds = 32;
const HalvorFxKind* kinds[kMaxKinds];
size_t kind_count = 0;

const HalvorFxKind* FindKind(DWORD type) {
    if (kind_count == 0) {
        size_t n = 0;
        const HalvorFxKind* core = CoreFxKinds(&n);
        for (size_t i = 0; i < n; ++i) kinds[kind_count++] = &core[i];
    }
    for (size_t i = 0; i < kind_count; ++i)
        if (kinds[i]->type == type) return kinds[i];
    return nullptr;
}

void FreeFx(Fx* fx) {
    if (fx->kind && fx->state) fx->kind->destroy(fx->state);
    delete fx;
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
        FreeFx(fx);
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
    FreeFx(fx);
    SetError(BASS_OK);
    return TRUE;
}

}  // namespace

void RemoveChannelFx(Channel* c) {
    for (DWORD h : c->fxs) {
        Fx* fx = ChainEntry(h);
        ReleaseHandle(h);
        FreeFx(fx);
    }
    c->fxs.clear();
}

// Each entry in chain order gets the block in place: effects through their
// kind, DSP procedures called.  A DSP may change the chain: the walk takes a
// copy of the handles and looks each up again.  Denormals are flushed while
// the effects run (a decaying reverb or echo tail would otherwise slow the
// mixing thread to a crawl).
void ApplyEffects(Channel* c, float* data, DWORD frames) {
    if (c->fxs.empty()) return;
    DWORD chain[32];
    size_t n = std::min<size_t>(c->fxs.size(), 32);
    std::copy(c->fxs.begin(), c->fxs.begin() + static_cast<long>(n), chain);
#if defined(__SSE__)
    const unsigned int csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040);  // flush-to-zero and denormals-are-zero
#endif
    for (size_t i = 0; i < n && !c->free_pending; ++i) {
        if (auto* fx = static_cast<Fx*>(Lookup(chain[i], Kind::Fx))) {
            if (fx->kind && fx->state && c->chans <= kfx::kMaxChans) fx->kind->process(fx->state, data, frames);
            continue;
        }
        auto* fx = static_cast<Fx*>(Lookup(chain[i], Kind::Dsp));
        if (fx && fx->dsp) fx->dsp(fx->handle, c->handle, data, frames * c->chans * 4, fx->user);
    }
#if defined(__SSE__)
    _mm_setcsr(csr);
#endif
}

}  // namespace halvor

using namespace halvor;

// The effect's buffers are made outside the core lock so that a render in
// progress is not held up by their allocation; the channel is looked up
// again afterwards.
extern "C" KP_EXPORT HFX WINAPI BASS_ChannelSetFX(DWORD handle, DWORD type, int priority) {
    const HalvorFxKind* kind = nullptr;
    DWORD freq = 0, chans = 0;
    {
        Guard guard;
        Channel* c = GetChannel(handle);
        if (!c) return 0;
        kind = FindKind(type);
        if (!kind) return Fail(BASS_ERROR_ILLTYPE);
        if (c->chans > kfx::kMaxChans) return Fail(BASS_ERROR_FORMAT);
        freq = c->freq;
        chans = c->chans;
    }
    void* state = kind->create(freq, chans);
    if (!state) return Fail(BASS_ERROR_MEM);
    kind->set(state, kind->defaults);
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c || c->freq != freq || c->chans != chans) {
        kind->destroy(state);
        return c ? Fail(BASS_ERROR_HANDLE) : 0;
    }
    auto* fx = new Fx;
    fx->type = type;
    fx->kind = kind;
    fx->state = state;
    std::memcpy(fx->params, kind->defaults, kind->params_size);
    fx->params_size = kind->params_size;
    return AttachFx(c, handle, priority, Kind::Fx, fx);
}

extern "C" KP_EXPORT BOOL WINAPI halvor_register_fx_kind(const HalvorFxKind* kind) {
    Guard guard;
    if (!kind || kind->params_size > sizeof(Fx::params) || FindKind(kind->type) || kind_count == kMaxKinds)
        return Fail(BASS_ERROR_ILLPARAM);
    kinds[kind_count++] = kind;
    SetError(BASS_OK);
    return TRUE;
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
    if (!params || !fx->kind->valid(params)) return Fail(BASS_ERROR_ILLPARAM);
    std::memcpy(fx->params, params, fx->params_size);
    fx->kind->set(fx->state, fx->params);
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

// DSP procedures share the chain's priorities, so they move the same way.
extern "C" KP_EXPORT BOOL WINAPI BASS_FXSetPriority(HFX handle, int priority) {
    Guard guard;
    auto* fx = static_cast<Fx*>(Lookup(handle, Kind::Dsp));
    if (!fx) fx = GetFx(handle);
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
