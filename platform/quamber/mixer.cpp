// Mixers: add-on streams of the core whose render pulls their sources,
// resamples them (libsoxr), matrixes them to the mixer's channels and sums
// them.  All mixer state changes under the core lock (every entry point takes
// it; the render holds it), so a source's sync callback can add, remove,
// move and free sources of the mixer that is rendering it, on that thread.
#include "quamber.h"
#include "halvor_internal.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

constexpr DWORD kPiece = 2048;     // frames rendered per piece, at most (an export reads 2,048 at a time)
constexpr DWORD kRampFrames = 64;  // fade-in of a source without NORAMPIN
constexpr QWORD kPrimeSeconds = 3;  // silence run through a new resampler (see MakeResampler)
constexpr DWORD kSourceFlags = BASS_MIXER_CHAN_BUFFER | BASS_MIXER_CHAN_PAUSE | BASS_MIXER_CHAN_DOWNMIX |
                               BASS_MIXER_CHAN_NORAMPIN;

struct Mixer;

struct MixSource {
    DWORD handle = 0;
    DWORD flags = 0;
    DWORD freq = 0, chans = 0;
    double rate = 0;  // the rate soxr was made for
    soxr_t soxr = nullptr;
    bool removed = false;
    bool input_ended = false;  // resampled: the source ended and soxr was told
    bool drained = false;      // resampled: soxr has given out everything
    DWORD ramp = 0;            // frames of fade-in done
    QWORD delay = 0;           // mixer frames of silence before the source starts
    QWORD limit = static_cast<QWORD>(-1);  // mixer frames it may still give
    std::vector<float> in, out;
    size_t in_have = 0, in_used = 0;
    QWORD fed = 0, given = 0;  // resampled: source frames fed, mixer frames given since the last seek
    QWORD skip = 0;            // resampled: output frames of the priming still to drop
};

struct Mixer {
    DWORD handle = 0;
    DWORD freq = 0, chans = 0, flags = 0;
    std::vector<MixSource*> sources;
    int rendering = 0;
    bool ended = false;
    // Frames given out since the last seek, and, while a render runs, the
    // frames of it already mixed: a sync callback that asks the mixer's
    // position learns the frame of the mix at which its event sounds.
    QWORD position = 0;
    DWORD in_render = 0;
    // The source being pulled, the mix frame its pull fills from, and its own
    // position when the pull (or, resampled, its current read) began: a sync
    // inside its render fires part way.
    MixSource* pulling = nullptr;
    DWORD pull_at = 0;
    QWORD pull_from = 0;
};

void OnReleased(void* owner, DWORD channel);
void OnRepositioned(void* owner, DWORD channel);
const HalvorOwnerHooks kHooks = {OnReleased, OnRepositioned};

MixSource* FindSource(Mixer* m, DWORD channel) {
    for (MixSource* s : m->sources)
        if (!s->removed && s->handle == channel) return s;
    return nullptr;
}

// Sources come from a pool of spares: a track joins a mixer at each of its
// segment starts, on the mixing thread, which must not allocate.  Making a
// mixer (a host-thread call) tops the pool up; every source goes back to it.
// The core lock guards it, as it does all mixer state.
// Never destroyed: spares still held at exit stay reachable, not leaked.
constexpr size_t kSpareSources = 16;
std::vector<MixSource*>& g_spares = *new std::vector<MixSource*>;

void TopUpSpares() {
    if (g_spares.capacity() < 1024) g_spares.reserve(1024);
    while (g_spares.size() < kSpareSources) {
        auto* s = new MixSource;
        s->out.reserve(static_cast<size_t>(kPiece) * 2);
        g_spares.push_back(s);
    }
}

MixSource* TakeSpare() {
    if (g_spares.empty()) return new MixSource;
    MixSource* s = g_spares.back();
    g_spares.pop_back();
    return s;
}

void DeleteSource(MixSource* s) {
    if (s->soxr) soxr_delete(s->soxr);
    s->soxr = nullptr;
    if (g_spares.size() >= g_spares.capacity()) {
        delete s;
        return;
    }
    // Back to the spares with its buffers' room kept.
    s->handle = s->flags = s->freq = s->chans = 0;
    s->rate = 0;
    s->removed = s->input_ended = s->drained = false;
    s->ramp = 0;
    s->delay = 0;
    s->limit = static_cast<QWORD>(-1);
    s->in.clear();
    s->out.clear();
    s->in_have = s->in_used = 0;
    s->fed = s->given = s->skip = 0;
    g_spares.push_back(s);
}

// Drops removed sources; only between renders, since a render holds pointers.
void Compact(Mixer* m) {
    if (m->rendering) return;
    auto keep = std::remove_if(m->sources.begin(), m->sources.end(), [](MixSource* s) {
        if (!s->removed) return false;
        DeleteSource(s);
        return true;
    });
    m->sources.erase(keep, m->sources.end());
}

void Detach(Mixer* m, MixSource* s, bool clear_owner) {
    if (s->removed) return;
    s->removed = true;
    if (clear_owner) halvor_channel_set_owner(s->handle, nullptr, nullptr);
    Compact(m);
}

void OnReleased(void* owner, DWORD channel) {
    auto* m = static_cast<Mixer*>(owner);
    if (MixSource* s = FindSource(m, channel)) Detach(m, s, false);
}

void ResetSource(MixSource* s) {
    if (s->soxr) soxr_clear(s->soxr);
    s->in_have = s->in_used = 0;
    s->input_ended = s->drained = false;
    s->fed = s->given = 0;
    s->skip = 0;
}

void OnRepositioned(void* owner, DWORD channel) {
    auto* m = static_cast<Mixer*>(owner);
    if (MixSource* s = FindSource(m, channel)) ResetSource(s);
}

double SourceRate(MixSource* s) {
    float f = 0;
    if (BASS_ChannelGetAttribute(s->handle, BASS_ATTRIB_FREQ, &f) && f > 0) return f;
    return s->freq;
}

bool MakeResampler(Mixer* m, MixSource* s, double rate) {
    if (s->soxr) soxr_delete(s->soxr);
    s->soxr = nullptr;
    s->rate = rate;
    if (std::fabs(rate - m->freq) < 0.5) return true;
    s->in.resize(static_cast<size_t>(kPiece) * 8 * s->chans);  // room for sources up to 8x the mixer's rate
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t err = nullptr;
    s->soxr = soxr_create(rate, m->freq, s->chans, &err, &io, &q, nullptr);
    if (err != nullptr || s->soxr == nullptr) return false;
    // soxr grows its buffers over its first seconds of use.  Running whole
    // seconds of silence through it here, with the render's own request
    // sizes, grows them on the caller's thread instead of the mixing thread;
    // whole seconds leave it exactly where a fresh one starts (zeros behind,
    // phase 0), and their output is dropped.
    const QWORD prime_out = static_cast<QWORD>(m->freq) * kPrimeSeconds;
    const QWORD prime_in = static_cast<QWORD>(std::llround(rate)) * kPrimeSeconds;
    if (std::fabs(rate - std::llround(rate)) > 1e-9) return true;  // fractional rates: no exact priming
    std::fill(s->in.begin(), s->in.end(), 0.0f);
    QWORD fed = 0, got = 0;
    while (fed < prime_in) {
        size_t want_in = static_cast<size_t>(
            std::min<QWORD>(prime_in - fed, static_cast<QWORD>(std::ceil(kPiece * rate / m->freq)) + 8));
        size_t idone = 0, odone = 0;
        soxr_process(s->soxr, s->in.data(), want_in, &idone, s->out.data(), kPiece, &odone);
        fed += idone;
        got += odone;
        if (idone == 0 && odone == 0) break;
    }
    s->skip = got < prime_out ? prime_out - got : 0;  // primed output still inside the filter
    return true;
}

// Fills s->out with up to `frames` mixer-rate frames of the source (in its
// own channel count).  Returns the frames given.
DWORD Pull(Mixer* m, MixSource* s, DWORD frames) {
    double rate = SourceRate(s);
    if (std::fabs(rate - s->rate) >= 0.5 && !MakeResampler(m, s, rate)) return 0;
    if (!s->soxr) {
        DWORD n = halvor_channel_read_float(s->handle, s->out.data(), frames);
        return n == static_cast<DWORD>(-1) ? 0 : n;
    }
    size_t produced = 0;
    // After the source's end the filter's tail is pushed out with zeros up to
    // the exact output length (soxr's own flush would grow its buffers on
    // the mixing thread).
    auto expected = [&] { return static_cast<QWORD>(std::llround(s->fed * static_cast<double>(m->freq) / rate)); };
    while (produced < frames && !s->removed) {
        if (s->input_ended && s->given + produced >= expected()) {
            s->drained = true;
            break;
        }
        if (s->in_used == s->in_have) {
            DWORD want = static_cast<DWORD>(std::ceil((frames - produced) * rate / m->freq)) + 8;
            want = std::min<DWORD>(want, static_cast<DWORD>(s->in.size() / s->chans));
            if (s->input_ended) {
                std::fill(s->in.begin(), s->in.begin() + static_cast<long>(want) * s->chans, 0.0f);
                s->in_have = want;
                s->in_used = 0;
            } else {
                m->pull_from = halvor_channel_frame_position(s->handle);
                DWORD n = halvor_channel_read_float(s->handle, s->in.data(), want);
                if (n == static_cast<DWORD>(-1) || s->removed) break;
                s->in_have = n;
                s->in_used = 0;
                s->fed += n;
                if (n == 0) {
                    if (halvor_channel_ended(s->handle)) {
                        s->input_ended = true;
                        continue;
                    }
                    break;  // stalled
                }
            }
        }
        size_t idone = 0, odone = 0;
        soxr_process(s->soxr, s->in.data() + s->in_used * s->chans, s->in_have - s->in_used, &idone,
                     s->out.data() + produced * s->chans, frames - produced, &odone);
        s->in_used += idone;
        if (s->skip && odone) {
            size_t drop = static_cast<size_t>(std::min<QWORD>(s->skip, odone));
            float* at = s->out.data() + produced * s->chans;
            std::memmove(at, at + drop * s->chans, (odone - drop) * s->chans * sizeof(float));
            odone -= drop;
            s->skip -= drop;
        }
        if (s->input_ended && s->given + produced + odone > expected()) odone = expected() - s->given - produced;
        produced += odone;
        if (idone == 0 && odone == 0) break;
    }
    s->given += produced;
    return static_cast<DWORD>(produced);
}

// Adds `frames` of the source into the mix with its volume, pan, matrix and ramp.
void MixIn(Mixer* m, MixSource* s, float* out, DWORD frames) {
    float vol = 1, pan = 0;
    BASS_ChannelGetAttribute(s->handle, BASS_ATTRIB_VOL, &vol);
    BASS_ChannelGetAttribute(s->handle, BASS_ATTRIB_PAN, &pan);
    const DWORD sc = s->chans, mc = m->chans;
    float gains[8];
    for (DWORD c = 0; c < mc && c < 8; ++c) gains[c] = vol;
    if (mc == 2) {
        gains[0] = vol * std::min(1.0f, 1.0f - pan);
        gains[1] = vol * std::min(1.0f, 1.0f + pan);
    }
    const float fold = sc > mc ? static_cast<float>(mc) / sc : 1.0f;
    for (DWORD i = 0; i < frames; ++i) {
        float ramp = 1.0f;
        if (s->ramp < kRampFrames) ramp = static_cast<float>(s->ramp++) / kRampFrames;
        const float* in = s->out.data() + static_cast<size_t>(i) * sc;
        float* o = out + static_cast<size_t>(i) * mc;
        if (sc == mc) {
            for (DWORD c = 0; c < mc; ++c) o[c] += in[c] * gains[c] * ramp;
        } else if (sc == 1) {
            for (DWORD c = 0; c < mc; ++c) o[c] += in[0] * gains[c] * ramp;
        } else if (mc == 1) {
            float sum = 0;
            for (DWORD c = 0; c < sc; ++c) sum += in[c];
            o[0] += sum / sc * gains[0] * ramp;
        } else if (sc > mc) {
            for (DWORD c = 0; c < sc; ++c) o[c % mc] += in[c] * gains[c % mc] * fold * ramp;
        } else {
            for (DWORD c = 0; c < mc; ++c) o[c] += in[c % sc] * gains[c] * ramp;
        }
    }
}

bool SourceEnded(MixSource* s) { return s->soxr ? s->drained : halvor_channel_ended(s->handle) != FALSE; }

DWORD MixerRead(void* state, float* out, DWORD frames) {
    auto* m = static_cast<Mixer*>(state);
    ++m->rendering;
    DWORD done = 0;
    bool nothing_left = false;
    while (done < frames) {
        DWORD piece = std::min(kPiece, frames - done);
        // Let position syncs due now act first, then stop the piece at the
        // next one of any source whose position runs with the mix.
        size_t count = m->sources.size();
        for (size_t i = 0; i < count && i < m->sources.size(); ++i) {
            MixSource* s = m->sources[i];
            if (s->removed || (s->flags & BASS_MIXER_CHAN_PAUSE) || s->delay) continue;
            DWORD d = halvor_channel_sync_point(s->handle);
            if (!s->removed && !s->soxr && d != static_cast<DWORD>(-1) && d > 0 && d < piece) piece = d;
        }
        m->in_render = done;
        float* mix = out + static_cast<size_t>(done) * m->chans;
        std::fill(mix, mix + static_cast<size_t>(piece) * m->chans, 0.0f);
        DWORD produced = 0;
        bool active = false;
        count = m->sources.size();
        for (size_t i = 0; i < count; ++i) {
            MixSource* s = m->sources[i];
            if (s->removed) continue;
            if (s->flags & BASS_MIXER_CHAN_PAUSE) {
                active = true;
                continue;
            }
            if (SourceEnded(s) || s->limit == 0) continue;
            active = true;
            DWORD skip = static_cast<DWORD>(std::min<QWORD>(s->delay, piece));
            s->delay -= skip;
            DWORD want = static_cast<DWORD>(std::min<QWORD>(piece - skip, s->limit));
            // A source freed inside its own pull still gives what it rendered
            // before that (the record lives until the render ends).
            m->pulling = s;
            m->pull_at = done + skip;
            m->pull_from = halvor_channel_frame_position(s->handle);
            DWORD n = want ? Pull(m, s, want) : 0;
            m->pulling = nullptr;
            if (s->limit != static_cast<QWORD>(-1)) s->limit -= n;
            MixIn(m, s, mix + static_cast<size_t>(skip) * m->chans, n);
            produced = std::max(produced, skip + n);
        }
        if (!active) {
            nothing_left = true;
            if (!(m->flags & BASS_MIXER_NONSTOP)) break;
        }
        if ((m->flags & BASS_MIXER_NONSTOP) || produced == piece) {
            done += piece;
            continue;
        }
        done += produced;
        break;  // the sources have no more for now
    }
    m->ended = nothing_left && (m->flags & BASS_MIXER_END) && !(m->flags & BASS_MIXER_NONSTOP);
    if (done < frames && !m->ended) halvor_stream_stalled(m->handle);
    --m->rendering;
    m->in_render = 0;
    m->position += done;
    Compact(m);
    return done;
}

BOOL MixerSetPosition(void* state, QWORD pos, DWORD mode) {
    if (mode != BASS_POS_BYTE) {
        halvor_set_error(BASS_ERROR_NOTAVAIL);
        return FALSE;
    }
    auto* m = static_cast<Mixer*>(state);
    for (MixSource* s : m->sources) ResetSource(s);
    m->ended = false;
    m->position = pos;
    return TRUE;
}

QWORD MixerGetPosition(void* state, DWORD mode) {
    if (mode != BASS_POS_BYTE) {
        halvor_set_error(BASS_ERROR_NOTAVAIL);
        return static_cast<QWORD>(-1);
    }
    const auto* m = static_cast<const Mixer*>(state);
    if (!m->rendering) return m->position;
    if (const MixSource* s = m->pulling) {
        const QWORD now = halvor_channel_frame_position(s->handle);
        if (now == static_cast<QWORD>(-1) || m->pull_from == static_cast<QWORD>(-1) || now < m->pull_from)
            return m->position + m->pull_at;
        if (!s->soxr) return m->position + m->pull_at + (now - m->pull_from);
        // Resampled: source frame f (counted from the resampler's start)
        // comes out as frame f * freq / rate of its output, the priming having
        // taken the filter's delay out; the pull began at output frame `given`.
        const double fed = static_cast<double>(s->fed + (now - m->pull_from));
        const double out = fed * m->freq / s->rate - static_cast<double>(s->given);
        return m->position + m->pull_at + static_cast<QWORD>(std::max(0.0, std::floor(out + 0.5)));
    }
    return m->position + m->in_render;
}

void MixerFree(void* state) {
    auto* m = static_cast<Mixer*>(state);
    for (MixSource* s : m->sources) {
        if (!s->removed) halvor_channel_set_owner(s->handle, nullptr, nullptr);
        DeleteSource(s);
    }
    delete m;
}

const HalvorStreamOps kOps = {MixerRead, MixerSetPosition, MixerGetPosition, nullptr, MixerFree, nullptr};

Mixer* GetMixer(DWORD handle) {
    return static_cast<Mixer*>(halvor_stream_state(handle, &kOps));
}

struct LockGuard {
    LockGuard() { halvor_lock(TRUE); }
    ~LockGuard() { halvor_lock(FALSE); }
};

BOOL AddSource(HSTREAM mixer, DWORD channel, DWORD flags, QWORD start, QWORD length) {
    LockGuard lock;
    Mixer* m = GetMixer(mixer);
    if (!m) return FALSE;
    if (channel == mixer) {
        halvor_set_error(BASS_ERROR_ILLPARAM);
        return FALSE;
    }
    BASS_CHANNELINFO info;
    if (!BASS_ChannelGetInfo(channel, &info)) return FALSE;
    if (!(info.flags & BASS_STREAM_DECODE)) {
        halvor_set_error(BASS_ERROR_DECODE);
        return FALSE;
    }
    if (MixSource* s = FindSource(m, channel)) {  // already here: new flags
        s->flags = flags & kSourceFlags;
        halvor_set_error(BASS_OK);
        return TRUE;
    }
    if (void* other = halvor_channel_owner(channel, &kHooks)) {  // in another mixer: move it
        auto* om = static_cast<Mixer*>(other);
        if (MixSource* s = FindSource(om, channel)) Detach(om, s, true);
    }
    MixSource* s = TakeSpare();
    s->handle = channel;
    s->flags = flags & kSourceFlags;
    s->freq = info.freq;
    s->chans = info.chans;
    s->ramp = (flags & BASS_MIXER_CHAN_NORAMPIN) ? kRampFrames : 0;
    const DWORD mixer_frame_bytes = m->chans * ((m->flags & BASS_SAMPLE_FLOAT) ? 4 : 2);
    s->delay = start / mixer_frame_bytes;
    if (length) s->limit = length / mixer_frame_bytes;
    s->out.resize(static_cast<size_t>(kPiece) * s->chans);
    if (!MakeResampler(m, s, SourceRate(s)) || !halvor_channel_set_owner(channel, &kHooks, m)) {
        DeleteSource(s);
        if (BASS_ErrorGetCode() == BASS_OK) halvor_set_error(BASS_ERROR_CREATE);
        return FALSE;
    }
    m->sources.push_back(s);
    m->ended = false;
    halvor_set_error(BASS_OK);
    return TRUE;
}

MixSource* SourceOf(DWORD channel, Mixer** mixer) {
    void* owner = halvor_channel_owner(channel, &kHooks);
    if (!owner) {
        halvor_set_error(BASS_ERROR_HANDLE);
        return nullptr;
    }
    auto* m = static_cast<Mixer*>(owner);
    MixSource* s = FindSource(m, channel);
    if (!s) halvor_set_error(BASS_ERROR_HANDLE);
    if (mixer) *mixer = m;
    return s;
}

}  // namespace

extern "C" KP_EXPORT DWORD WINAPI BASS_Mixer_GetVersion(void) { return QUAMBER_VERSION; }

extern "C" KP_EXPORT HSTREAM WINAPI BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags) {
    if (freq < 1000 || freq > 384000) {
        halvor_set_error(BASS_ERROR_FREQ);
        return 0;
    }
    if (chans < 1 || chans > 8) {
        halvor_set_error(BASS_ERROR_ILLPARAM);
        return 0;
    }
    LockGuard lock;
    TopUpSpares();
    auto* m = new Mixer;
    m->freq = freq;
    m->chans = chans;
    m->flags = flags;
    m->sources.reserve(256);
    HSTREAM handle = halvor_stream_create(freq, chans, flags, &kOps, m);  // frees m on failure
    if (!handle) return 0;
    m->handle = handle;
    halvor_stream_set_type(handle, BASS_CTYPE_STREAM_MIXER);
    halvor_set_error(BASS_OK);
    return handle;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_Mixer_StreamAddChannel(HSTREAM mixer, DWORD channel, DWORD flags) {
    return AddSource(mixer, channel, flags, 0, 0);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_Mixer_StreamAddChannelEx(HSTREAM mixer, DWORD channel, DWORD flags, QWORD start,
                                                             QWORD length) {
    return AddSource(mixer, channel, flags, start, length);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_Mixer_ChannelRemove(DWORD channel) {
    LockGuard lock;
    Mixer* m = nullptr;
    MixSource* s = SourceOf(channel, &m);
    if (!s) return FALSE;
    Detach(m, s, true);
    halvor_set_error(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT HSTREAM WINAPI BASS_Mixer_ChannelGetMixer(DWORD channel) {
    LockGuard lock;
    Mixer* m = nullptr;
    if (!SourceOf(channel, &m)) return 0;
    halvor_set_error(BASS_OK);
    return m->handle;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_Mixer_ChannelFlags(DWORD channel, DWORD flags, DWORD mask) {
    LockGuard lock;
    MixSource* s = SourceOf(channel, nullptr);
    if (!s) return static_cast<DWORD>(-1);
    mask &= kSourceFlags;
    s->flags = (s->flags & ~mask) | (flags & mask);
    halvor_set_error(BASS_OK);
    return s->flags;
}

extern "C" KP_EXPORT QWORD WINAPI BASS_Mixer_ChannelGetPosition(DWORD channel, DWORD mode) {
    LockGuard lock;
    if (!SourceOf(channel, nullptr)) return static_cast<QWORD>(-1);
    return BASS_ChannelGetPosition(channel, mode);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_Mixer_ChannelSetPosition(DWORD channel, QWORD pos, DWORD mode) {
    LockGuard lock;
    if (!SourceOf(channel, nullptr)) return FALSE;
    return BASS_ChannelSetPosition(channel, pos, mode);
}
