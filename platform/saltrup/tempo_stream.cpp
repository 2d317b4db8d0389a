// Tempo streams: a decoding source played faster or slower
// (BASS_ATTRIB_TEMPO, percent) and higher or lower (BASS_ATTRIB_TEMPO_PITCH,
// semitones) through SoundTouch.  Positions and the length are in the
// stream's own time: a source of N frames at tempo +t % lasts N / (1 + t/100)
// frames.  SoundTouch works on a continuous stream, so block edges do not
// click; at the end of the source it is drained with silence from our own
// buffer (its flush allocates) and the output is cut at the exact length.
#include "saltrup.h"
#include "halvor_internal.h"

#include <soundtouch/SoundTouch.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

namespace {

constexpr DWORD kBlockFrames = 1024;

struct TempoStream {
    DWORD handle = 0;
    DWORD source = 0;
    DWORD chans = 2, freq = 44100;
    bool free_source = false;
    soundtouch::SoundTouch st;
    std::vector<float> in, silence;
    double tempo = 1;        // factor
    QWORD in_frames = 0;     // source frames fed since the last seek
    QWORD out_frames = 0;    // frames given since the last seek
    QWORD out_base = 0;      // frames owed for the source fed before the last tempo change
    bool source_done = false;
    DWORD drained = 0;  // silent frames pushed after the end
};

const HalvorOwnerHooks kHooks = {
    [](void* owner, DWORD) { static_cast<TempoStream*>(owner)->source = 0; },
    [](void* owner, DWORD) {
        // someone moved the source: what SoundTouch holds is from elsewhere
        auto* s = static_cast<TempoStream*>(owner);
        s->st.clear();
        s->in_frames = s->out_frames = s->out_base = 0;
        s->source_done = false;
        s->drained = 0;
    },
};

QWORD ExpectedFrames(const TempoStream* s, QWORD source_frames) {
    return static_cast<QWORD>(std::llround(static_cast<double>(source_frames) / s->tempo));
}

DWORD Read(void* state, float* out, DWORD frames) {
    auto* s = static_cast<TempoStream*>(state);
    DWORD produced = 0;
    while (produced < frames) {
        DWORD want = frames - produced;
        if (s->source_done) {
            const QWORD total = s->out_base + ExpectedFrames(s, s->in_frames);
            if (s->out_frames >= total) break;
            want = static_cast<DWORD>(std::min<QWORD>(want, total - s->out_frames));
        }
        const DWORD got = s->st.receiveSamples(out + static_cast<size_t>(produced) * s->chans, want);
        produced += got;
        s->out_frames += got;
        if (got > 0) continue;
        if (s->source_done) {
            // the last input is still inside SoundTouch: push silence through
            if (s->drained > s->freq * 2) break;  // never more than two seconds of it
            s->st.putSamples(s->silence.data(), kBlockFrames);
            s->drained += kBlockFrames;
            continue;
        }
        const DWORD n = s->source ? halvor_channel_read_float(s->source, s->in.data(), kBlockFrames) : 0;
        if (n == 0 || n == static_cast<DWORD>(-1)) {
            if (!s->source || halvor_channel_ended(s->source) || n == static_cast<DWORD>(-1)) {
                s->source_done = true;
                continue;
            }
            halvor_stream_stalled(s->handle);
            break;
        }
        s->st.putSamples(s->in.data(), n);
        s->in_frames += n;
    }
    return produced;
}

QWORD GetLength(void* state, DWORD mode);

BOOL SetPosition(void* state, QWORD pos, DWORD mode) {
    auto* s = static_cast<TempoStream*>(state);
    if (mode != BASS_POS_BYTE || !s->source) {
        halvor_set_error(BASS_ERROR_NOTAVAIL);
        return FALSE;
    }
    // The core leaves the range to the stream: past its length in its own
    // time (the source's rounding alone would let a slowed stream's last
    // frame or so through).
    if (const QWORD length = GetLength(state, BASS_POS_BYTE); length != static_cast<QWORD>(-1) && pos > length) {
        halvor_set_error(BASS_ERROR_POSITION);
        return FALSE;
    }
    const auto source_frame = static_cast<QWORD>(std::llround(static_cast<double>(pos) * s->tempo));
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(s->source, &info);
    const DWORD bytes = (info.flags & BASS_SAMPLE_FLOAT) ? 4 : (info.flags & BASS_SAMPLE_8BITS) ? 1 : 2;
    if (!BASS_ChannelSetPosition(s->source, source_frame * info.chans * bytes, BASS_POS_BYTE)) return FALSE;
    s->st.clear();
    s->in_frames = s->out_frames = s->out_base = 0;
    s->source_done = false;
    s->drained = 0;
    return TRUE;
}

QWORD GetLength(void* state, DWORD mode) {
    auto* s = static_cast<TempoStream*>(state);
    if (mode != BASS_POS_BYTE || !s->source) return static_cast<QWORD>(-1);
    const QWORD bytes = BASS_ChannelGetLength(s->source, BASS_POS_BYTE);
    if (bytes == static_cast<QWORD>(-1)) return bytes;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(s->source, &info);
    const DWORD width = (info.flags & BASS_SAMPLE_FLOAT) ? 4 : (info.flags & BASS_SAMPLE_8BITS) ? 1 : 2;
    return ExpectedFrames(s, bytes / (info.chans * width));
}

void Free(void* state) {
    auto* s = static_cast<TempoStream*>(state);
    if (s->source) {
        halvor_channel_set_owner(s->source, nullptr, nullptr);
        if (s->free_source) BASS_StreamFree(s->source);
    }
    delete s;
}

BOOL SetAttribute(void* state, DWORD attrib, float value) {
    auto* s = static_cast<TempoStream*>(state);
    if (attrib == BASS_ATTRIB_TEMPO) {
        if (!std::isfinite(value) || value < -95 || value > 5000) {
            halvor_set_error(BASS_ERROR_ILLPARAM);
            return FALSE;
        }
        // frames already given keep their place: the rest of the source is
        // counted at the new tempo
        s->out_base += ExpectedFrames(s, s->in_frames);
        s->in_frames = 0;
        s->tempo = 1 + value / 100.0;
        s->st.setTempo(s->tempo);
    } else if (attrib == BASS_ATTRIB_TEMPO_PITCH) {
        if (!std::isfinite(value) || value < -60 || value > 60) {
            halvor_set_error(BASS_ERROR_ILLPARAM);
            return FALSE;
        }
        s->st.setPitchSemiTones(value);
    }
    return TRUE;
}

const HalvorStreamOps kOps = {Read, SetPosition, nullptr, GetLength, Free, SetAttribute};

}  // namespace

extern "C" KP_EXPORT HSTREAM WINAPI BASS_FX_TempoCreate(DWORD channel, DWORD flags) {
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(channel, &info)) return 0;
    if (!(info.flags & BASS_STREAM_DECODE)) {
        halvor_set_error(BASS_ERROR_DECODE);
        return 0;
    }
    auto* s = new (std::nothrow) TempoStream;
    if (!s) {
        halvor_set_error(BASS_ERROR_MEM);
        return 0;
    }
    s->source = channel;
    s->chans = info.chans;
    s->freq = info.freq;
    s->in.assign(static_cast<size_t>(kBlockFrames) * info.chans, 0.0f);
    s->silence.assign(static_cast<size_t>(kBlockFrames) * info.chans, 0.0f);
    s->st.setSampleRate(info.freq);
    s->st.setChannels(info.chans);
    // Grow SoundTouch's buffers here, not on the mixing thread: a second of
    // silence through it, then forget it.
    for (DWORD i = 0; i < info.freq / kBlockFrames + 1; ++i) {
        s->st.putSamples(s->silence.data(), kBlockFrames);
        while (s->st.receiveSamples(s->in.data(), kBlockFrames) > 0) {
        }
    }
    s->st.clear();
    halvor_lock(TRUE);
    if (!halvor_channel_set_owner(channel, &kHooks, s)) {
        halvor_lock(FALSE);
        delete s;
        return 0;
    }
    const DWORD out_flags = (info.flags & (BASS_SAMPLE_FLOAT | BASS_SAMPLE_8BITS)) | (flags & ~BASS_FX_FREESOURCE);
    const HSTREAM h = halvor_stream_create(info.freq, info.chans, out_flags, &kOps, s);
    if (h) {  // on failure Free already ran and gave the source back
        s->handle = h;
        s->free_source = (flags & BASS_FX_FREESOURCE) != 0;
    }
    halvor_lock(FALSE);
    return h;
}

extern "C" KP_EXPORT DWORD WINAPI BASS_FX_TempoGetSource(HSTREAM channel) {
    auto* s = static_cast<TempoStream*>(halvor_stream_state(channel, &kOps));
    if (!s) return 0;
    halvor_set_error(BASS_OK);
    return s->source;
}
