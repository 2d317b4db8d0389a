// Channels: creation and release, the render pipeline every reader goes
// through (producer, position and end syncs, loop, effects), positions,
// lengths, flags, attributes and states.
#include "core.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace halvor {

// Syncs come from a pool of spares: a track's segment syncs are set on the
// mixing thread, which must not allocate once the pool has grown to what the
// song needs.  The core lock guards it.
namespace {

// Never destroyed: spares still held at exit stay reachable, not leaked.
std::vector<Sync*>& g_spare_syncs = *new std::vector<Sync*>;

// Hands out a spare or, with none left, a new object. A reused one is reset to a default Sync, so
// no `fired`, `onetime` or callback from its last use survives.
Sync* NewSync() {
    // The room for the spares is made with the first sync (a host-thread
    // call as a rule), so that giving one back never allocates.
    if (g_spare_syncs.capacity() == 0) g_spare_syncs.reserve(1024);
    if (g_spare_syncs.empty()) return new Sync;
    Sync* s = g_spare_syncs.back();
    g_spare_syncs.pop_back();
    *s = Sync{};
    return s;
}

// Keeps the object while the pool has room already allocated and deletes it otherwise, so
// push_back never has to grow the vector. The caller must have released the sync's handle first,
// because the same object can be handed out again at once.
void FreeSync(Sync* s) {
    if (g_spare_syncs.size() < g_spare_syncs.capacity()) g_spare_syncs.push_back(s);
    else delete s;
}

}  // namespace

namespace {

std::vector<Channel*> g_channels;  // every live channel, for device threads and BASS_Free

// Last step of a channel's life, reached from DestroyChannel or, if the channel was pinned then,
// from the last Unpin. The recording is stopped and the source's state freed while the Channel
// still exists; afterwards no pointer to it may be used.
void Finalize(Channel* c) {
    if (c->is_record) StopRecordChannel(c);
    if (c->ops && c->ops->free) c->ops->free(c->state);
    if (c->file) CloseFileDecoder(c->file);
    auto it = std::find(g_channels.begin(), g_channels.end(), c);
    if (it != g_channels.end()) g_channels.erase(it);
    delete c;
}

// Produces frames from the channel's own source, without syncs.
DWORD Produce(Channel* c, float* out, DWORD frames) {
    // A count below `frames` has two meanings, told apart by `source_ended`: set means the source
    // is finished, clear means it has no data just now. ReadChannel relies on this to choose
    // between looping or ending and simply returning short.
    switch (c->source) {
        case Source::Dummy:
        case Source::Record: return 0;
        case Source::Addon: {
            // Cleared before each read so that only a halvor_stream_stalled call made during this
            // read counts. Without such a call a short read from an add-on is taken as its end.
            c->stall_mark = false;
            DWORD n = c->ops->read(c->state, out, frames);
            if (n > frames) n = frames;
            if (n < frames && !c->stall_mark) c->source_ended = true;
            return n;
        }
        case Source::File: {
            // A short but positive count does not mark the end; that happens on a read that yields
            // nothing.
            long n = ReadFileDecoder(c->file, out, frames);
            if (n <= 0) {
                c->source_ended = true;
                return 0;
            }
            return static_cast<DWORD>(n);
        }
        case Source::User: {
            DWORD bpf = BytesPerFrame(c);
            // `raw` was sized for kScratchFrames frames, so a larger request is cut down to what
            // the callback may write there.
            DWORD want = std::min(frames, kScratchFrames);
            DWORD r = c->proc(c->handle, c->raw.data(), want * bpf, c->user);
            // This test must come before the flag test below: the error value has the end bit set
            // too, and with that bit masked off it would pass as a huge byte count, clamped to a
            // full buffer the callback did not fill.
            if (r == 0xFFFFFFFFu) {
                c->source_ended = true;
                return 0;
            }
            if (r & BASS_STREAMPROC_END) c->source_ended = true;
            // The callback's count is limited to what it was asked for, and the division then
            // drops a partial frame: with 16-bit stereo (4 bytes a frame), 1001 bytes give 250
            // frames.
            DWORD bytes = std::min<DWORD>(r & ~BASS_STREAMPROC_END, want * bpf);
            DWORD n = bytes / bpf;
            FormatToFloat(c->raw.data(), out, static_cast<size_t>(n) * c->chans, c->flags);
            return n;
        }
        case Source::Push: {
            DWORD bpf = BytesPerFrame(c);
            // Counts whole frames only; the bytes of an incomplete frame stay queued until later
            // pushes complete it.
            size_t have = (c->push.size() - c->push_read) / bpf;
            DWORD n = static_cast<DWORD>(std::min<size_t>(have, frames));
            FormatToFloat(c->push.data() + c->push_read, out, static_cast<size_t>(n) * c->chans, c->flags);
            c->push_read += static_cast<size_t>(n) * bpf;
            // Once drained, the queue is emptied rather than left with a growing read part.
            // clear() keeps the capacity, so later pushes reuse the room. The end is reported only
            // here, after the last queued byte has been played.
            if (c->push_read == c->push.size()) {
                c->push.clear();
                c->push_read = 0;
                if (c->push_end) c->source_ended = true;
            }
            return n;
        }
    }
    return 0;
}

// Returns the frame of the nearest position sync at or after `pos`, or -1 if there is none. Frames
// below `sync_from` are skipped because their syncs have already been dealt with. With 4 bytes a
// frame and syncs at bytes 400 and 4000, a search from frame 101 gives 1000.
QWORD NextPositionSync(Channel* c, QWORD pos) {
    QWORD best = static_cast<QWORD>(-1);
    DWORD bpf = BytesPerFrame(c);
    QWORD from = std::max(pos, c->sync_from);
    for (DWORD h : c->syncs) {
        auto* s = static_cast<Sync*>(Lookup(h, Kind::Sync));
        if (!s || s->type != BASS_SYNC_POS) continue;
        QWORD frame = s->param / bpf;
        if (frame >= from && frame < best) best = frame;
    }
    return best;
}

}  // namespace

// Holds off Finalize while code is working on the channel. A sync callback may free the channel in
// the middle of a read; the pin keeps the object valid until the matching Unpin.
void Pin(Channel* c) { ++c->reading; }

// May delete the channel, so `c` must not be touched after this call.
void Unpin(Channel* c) {
    if (--c->reading == 0 && c->free_pending) Finalize(c);
}

// Keeps the latest samples in a ring whose size is set in NewChannel. `recent_at` is the next slot
// to write and, once `recent_full` is set, also the oldest sample.
void RememberRecent(Channel* c, const float* data, DWORD frames) {
    size_t cap = c->recent.size();
    size_t n = static_cast<size_t>(frames) * c->chans;
    if (cap == 0) return;
    // A block at least as large as the ring replaces it whole. At 44100 Hz stereo the ring holds
    // 882 * 2 = 1764 samples, so a block of 1024 frames (2048 samples) skips its first 284.
    if (n >= cap) {
        std::memcpy(c->recent.data(), data + (n - cap), cap * sizeof(float));
        c->recent_at = 0;
        c->recent_full = true;
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        c->recent[c->recent_at++] = data[i];
        if (c->recent_at == cap) {
            c->recent_at = 0;
            c->recent_full = true;
        }
    }
}

namespace {

// Queued non-mix-time syncs of playing channels, run by the device thread
// after its render.  A fixed ring: nothing allocates on the way.
struct QueuedSync {
    // Handles are stored instead of pointers because the sync or its channel may be freed before
    // the queue is run; the lookup then finds nothing and the entry is skipped.
    DWORD sync, channel, data;
};
QueuedSync g_queue[512];
// Equal indices mean an empty queue, so one slot stays unused and at most 511 entries wait. The
// core lock guards both.
size_t g_queue_head = 0, g_queue_tail = 0;

// Copies what the callback needs before anything is released, and calls it last: the callback may
// remove this sync, free the channel or seek, so neither `s` nor the channel is touched
// afterwards.
void CallSync(Sync* s, DWORD data) {
    DWORD handle = s->handle, channel = s->channel;
    SYNCPROC* proc = s->proc;
    void* user = s->user;
    // A one-time sync is taken off its channel and its handle released before the callback runs,
    // so it cannot fire again from within the callback or be removed twice. This alters
    // `c->syncs`, which is why the firing loops walk a copy.
    if (s->onetime) {
        Channel* c = static_cast<Channel*>(Lookup(channel, Kind::Channel));
        if (c) c->syncs.erase(std::remove(c->syncs.begin(), c->syncs.end(), handle), c->syncs.end());
        ReleaseHandle(handle);
        FreeSync(s);
    }
    if (proc) proc(handle, channel, data, user);
}

}  // namespace

Channel* GetChannel(DWORD handle) {
    auto* c = static_cast<Channel*>(Lookup(handle, Kind::Channel));
    if (!c) SetError(BASS_ERROR_HANDLE);
    return c;
}

// Builds the parts common to all sources; the caller fills in the source's own fields afterwards,
// still under the lock. The channel belongs to the device selected on the calling thread.
Channel* NewChannel(Source source, DWORD freq, DWORD chans, DWORD flags) {
    auto* c = new Channel;
    c->source = source;
    c->freq = freq;
    c->chans = chans;
    c->flags = flags;
    c->device = ThreadDevice();
    c->scratch.resize(static_cast<size_t>(kScratchFrames) * chans);
    // The minimum of one frame matters for rates below 50 Hz, where the division gives 0 and the
    // ring would be empty.
    c->recent.resize(std::max<size_t>(1, freq / 50) * chans);  // 20 ms
    c->syncs.reserve(8);
    c->handle = NewHandle(Kind::Channel, c);
    // The channel is deleted directly, not through Finalize: it is not listed yet and has no
    // source attached, so whatever the caller meant to attach is still the caller's to free.
    if (!c->handle) {
        delete c;
        SetError(BASS_ERROR_MEM);
        return nullptr;
    }
    Guard guard;
    g_channels.push_back(c);
    return c;
}

// First half of freeing. The handle, syncs and effects go at once, but the object itself goes only
// when nothing has it pinned; otherwise the last Unpin finalizes it. The early return on
// `free_pending` makes a nested free, for example from the owner's hook, harmless to repeat.
void DestroyChannel(Channel* c) {
    if (c->free_pending) return;
    c->free_pending = true;
    DWORD handle = c->handle;
    if (c->owner_hooks) {
        auto* hooks = static_cast<const HalvorOwnerHooks*>(c->owner_hooks);
        void* owner = c->owner;
        // The owner is detached before it is told, so `released` runs once. The handle is still
        // valid during that call, as it is released only further down.
        c->owner_hooks = nullptr;
        c->owner = nullptr;
        if (hooks->released) hooks->released(owner, handle);
    }
    RemoveChannelSyncs(c);
    RemoveChannelFx(c);
    ReleaseHandle(handle);
    if (c->reading == 0) Finalize(c);
}

// Copies handles for one device, so that the caller can work through them while channels come and
// go. At most `max` are written; the return value is the number written.
int SnapshotChannels(DWORD* out, int max, DWORD device, bool playing_only) {
    int n = 0;
    for (Channel* c : g_channels) {
        if (n >= max) break;
        if (c->free_pending || c->device != device) continue;
        // Playing here includes stalled channels, since they may get data again. Decode channels
        // and recordings are left out because they are not mixed to an output.
        if (playing_only && ((c->flags & BASS_STREAM_DECODE) || c->is_record ||
                             (c->state_active != BASS_ACTIVE_PLAYING && c->state_active != BASS_ACTIVE_STALLED)))
            continue;
        out[n++] = c->handle;
    }
    return n;
}

// Returns frames, not bytes, even though the add-on is asked with BASS_POS_BYTE; the public
// functions multiply by the frame size. An add-on that answers -1 falls back to the channel's own
// count.
QWORD ChannelPosition(const Channel* c) {
    if (c->ops && c->ops->get_position) {
        QWORD p = c->ops->get_position(c->state, BASS_POS_BYTE);
        if (p != static_cast<QWORD>(-1)) return p;
    }
    return c->position;
}

// Moves the source first and the counters only if that worked, so a refused seek leaves position
// and end flags as they were. `frame` is in frames.
bool SeekChannel(Channel* c, QWORD frame) {
    bool ok = true;
    switch (c->source) {
        case Source::Addon:
            ok = c->ops->set_position && c->ops->set_position(c->state, frame, BASS_POS_BYTE);
            break;
        case Source::File: ok = SeekFileDecoder(c->file, frame); break;
        case Source::Push:
            // Pushed data cannot be replayed, so only a return to 0 is accepted, and it discards
            // what is still queued.
            if (frame != 0) return false;
            c->push.clear();
            c->push_read = 0;
            break;
        default: break;  // user and dummy streams just restart their count
    }
    if (!ok) return false;
    c->position = frame;
    // Syncs at the target or later may now fire again, while those before it stay quiet until a
    // seek or loop goes back past them.
    c->sync_from = frame;
    c->ended = false;
    c->source_ended = false;
    return true;
}

// Fires the position syncs from `sync_from` up to and including `pos`, mix-time ones at once and
// the others through the queue. Callers must hold a pin, as a callback may free the channel.
void FirePositionSyncs(Channel* c, QWORD pos) {
    if (pos < c->sync_from) return;
    DWORD bpf = BytesPerFrame(c);
    // The handles are copied first because callbacks may add or remove syncs, which would
    // invalidate a walk over `c->syncs`. The array is on the stack so that nothing allocates here.
    DWORD snapshot[64];
    size_t n = 0;
    for (DWORD h : c->syncs) {
        auto* s = static_cast<Sync*>(Lookup(h, Kind::Sync));
        if (!s || s->type != BASS_SYNC_POS) continue;
        QWORD frame = s->param / bpf;
        if (frame >= c->sync_from && frame <= pos && n < 64) snapshot[n++] = h;
    }
    // Moved on before any callback runs: a nested call does not fire the same syncs again, and a
    // callback that seeks has its own `sync_from` left in place.
    c->sync_from = pos + 1;
    bool decoding = (c->flags & BASS_STREAM_DECODE) != 0;
    for (size_t i = 0; i < n; ++i) {
        // Looked up again because an earlier callback in this loop may have removed the sync.
        auto* s = static_cast<Sync*>(Lookup(snapshot[i], Kind::Sync));
        if (!s) continue;
        // A decode channel has no device playing it, so its syncs run immediately even without the
        // mix-time flag.
        if (s->mixtime || decoding) {
            CallSync(s, 0);
        } else {
            size_t next = (g_queue_tail + 1) % 512;
            // With the queue full the sync is called right here instead of being lost.
            if (next == g_queue_head) CallSync(s, 0);
            else {
                g_queue[g_queue_tail] = {s->handle, s->channel, 0};
                g_queue_tail = next;
            }
        }
        if (c->free_pending) return;
    }
}

// Fires syncs of one type and returns how many were called or queued. It uses the same
// copy-then-look-up scheme as FirePositionSyncs and likewise needs the channel pinned.
DWORD FireSyncs(Channel* c, DWORD type, QWORD param, DWORD data, bool tick_match) {
    DWORD snapshot[64];
    size_t n = 0;
    for (DWORD h : c->syncs) {
        auto* s = static_cast<Sync*>(Lookup(h, Kind::Sync));
        if (!s || s->type != type) continue;
        // Ticks may advance by more than one per call, so a tick sync matches once its tick is
        // reached or passed: one at 480 fires when `param` goes from 470 to 490, and `fired` keeps
        // it from firing at 500. End syncs ignore the parameter, and other types need an exact
        // match.
        bool match = tick_match ? (!s->fired && param >= s->param) : (type == BASS_SYNC_END || s->param == param);
        if (match && n < 64) snapshot[n++] = h;
    }
    bool decoding = (c->flags & BASS_STREAM_DECODE) != 0;
    DWORD count = 0;
    for (size_t i = 0; i < n; ++i) {
        auto* s = static_cast<Sync*>(Lookup(snapshot[i], Kind::Sync));
        if (!s) continue;
        // Set before the call, since CallSync frees a one-time sync and the callback may remove
        // any other.
        if (tick_match) s->fired = true;
        ++count;
        if (s->mixtime || decoding) {
            CallSync(s, data);
        } else {
            size_t next = (g_queue_tail + 1) % 512;
            if (next == g_queue_head) CallSync(s, data);
            else {
                g_queue[g_queue_tail] = {s->handle, s->channel, data};
                g_queue_tail = next;
            }
        }
        if (c->free_pending) break;
    }
    return count;
}

void RunQueuedSyncs() {
    Guard guard;
    while (g_queue_head != g_queue_tail) {
        QueuedSync q = g_queue[g_queue_head];
        // The entry is taken out before its callback runs, so callbacks may queue more syncs or
        // get back here without repeating it. The loop also runs what they add.
        g_queue_head = (g_queue_head + 1) % 512;
        auto* s = static_cast<Sync*>(Lookup(q.sync, Kind::Sync));
        if (s) CallSync(s, q.data);
    }
}

void RemoveChannelSyncs(Channel* c) {
    for (DWORD h : c->syncs) {
        auto* s = static_cast<Sync*>(Lookup(h, Kind::Sync));
        ReleaseHandle(h);
        FreeSync(s);
    }
    c->syncs.clear();
}

// Renders up to `frames` frames and returns how many were produced; fewer means stalled, ended or
// freed. The work is split at position syncs so that a mix-time callback runs with the source
// exactly on its frame. From frame 900 with 512 wanted and a sync at 1000, it produces 100 frames,
// fires the sync, then produces the other 412.
DWORD ReadChannel(Channel* c, float* out, DWORD frames) {
    if (c->free_pending || frames == 0) return 0;
    Pin(c);
    DWORD done = 0;
    int empty_loops = 0;
    while (done < frames && !c->ended && !c->free_pending) {
        QWORD pos = ChannelPosition(c);
        if (!c->syncs.empty()) {
            FirePositionSyncs(c, pos);
            if (c->free_pending) break;
            pos = ChannelPosition(c);  // a sync may have moved it
        }
        DWORD chunk = frames - done;
        if (!c->syncs.empty()) {
            // The search starts one frame on because syncs at `pos` have just been handled. The
            // distance is therefore at least 1 and the chunk cannot shrink to nothing.
            QWORD next = NextPositionSync(c, pos + 1);
            if (next != static_cast<QWORD>(-1) && next - pos < chunk) chunk = static_cast<DWORD>(next - pos);
        }
        DWORD n = Produce(c, out + static_cast<size_t>(done) * c->chans, chunk);
        c->position += n;
        done += n;
        if (n > 0) empty_loops = 0;
        if (n < chunk) {
            if (!c->source_ended) break;  // stalled: no data yet
            // Allows one rewind without data in between. An empty source gives 0 frames, is
            // rewound, gives 0 again and then ends; without the counter it would loop here
            // forever. Any frame produced resets the counter. A successful loop does not fire the
            // end syncs.
            if ((c->flags & BASS_SAMPLE_LOOP) && empty_loops++ == 0 && SeekChannel(c, 0)) continue;
            // Set before the end syncs run, so a callback that seeks back clears it and the next
            // read carries on from there.
            c->ended = true;
            FireSyncs(c, BASS_SYNC_END, 0, 0, false);
            break;
        }
    }
    // Effects run once over the whole block, after its syncs, and the ring gets the processed
    // sound. A channel freed by a callback has already lost its effects, so both steps are
    // skipped.
    if (done > 0 && !c->free_pending) {
        ApplyEffects(c, out, done);
        RememberRecent(c, out, done);
    }
    Unpin(c);
    return done;
}

// `samples` counts single values, not frames. Integer formats are rounded and clamped, as full
// scale does not fit: 1.0 becomes 32768, stored as 32767, or in 8 bits 256, stored as 255.
void FloatToFormat(const float* in, void* out, size_t samples, DWORD flags) {
    if (flags & BASS_SAMPLE_FLOAT) {
        std::memcpy(out, in, samples * sizeof(float));
    } else if (flags & BASS_SAMPLE_8BITS) {
        auto* o = static_cast<uint8_t*>(out);
        for (size_t i = 0; i < samples; ++i) {
            long v = std::lrintf(in[i] * 128.0f) + 128;
            o[i] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    } else {
        auto* o = static_cast<int16_t*>(out);
        for (size_t i = 0; i < samples; ++i) {
            long v = std::lrintf(in[i] * 32768.0f);
            o[i] = static_cast<int16_t>(v < -32768 ? -32768 : (v > 32767 ? 32767 : v));
        }
    }
}

// Counterpart of FloatToFormat. 8-bit data is unsigned around 128, so 0 gives -1.0, 128 gives 0
// and 255 gives just under 1.0. The input must be aligned for 16-bit access when neither format
// flag is set.
void FormatToFloat(const void* in, float* out, size_t samples, DWORD flags) {
    if (flags & BASS_SAMPLE_FLOAT) {
        std::memcpy(out, in, samples * sizeof(float));
    } else if (flags & BASS_SAMPLE_8BITS) {
        auto* p = static_cast<const uint8_t*>(in);
        for (size_t i = 0; i < samples; ++i) out[i] = (static_cast<int>(p[i]) - 128) / 128.0f;
    } else {
        auto* p = static_cast<const int16_t*>(in);
        for (size_t i = 0; i < samples; ++i) out[i] = p[i] / 32768.0f;
    }
}

bool ValidFormat(DWORD freq, DWORD chans) { return freq >= 1 && freq <= 384000 && chans >= 1 && chans <= 8; }

}  // namespace halvor

using namespace halvor;

namespace {

// Device 0 makes no sound, so only decode channels can be created on it. The error code is already
// set when this returns false.
bool ChannelCreateAllowed(DWORD flags) {
    DWORD device = ThreadDevice();
    if (!DeviceReady(device)) return Fail(BASS_ERROR_INIT);
    if (device == 0 && !(flags & BASS_STREAM_DECODE)) return Fail(BASS_ERROR_NOPLAY);
    return true;
}

}  // namespace

extern "C" KP_EXPORT HSTREAM WINAPI BASS_StreamCreate(DWORD freq, DWORD chans, DWORD flags, STREAMPROC* proc,
                                                      void* user) {
    Guard guard;
    if (!ChannelCreateAllowed(flags)) return 0;
    if (!ValidFormat(freq, chans)) return Fail(freq < 1 || freq > 384000 ? BASS_ERROR_FREQ : BASS_ERROR_ILLPARAM);
    // STREAMPROC_DUMMY and STREAMPROC_PUSH are marker values, not functions; they select the
    // source, and `proc` is stored only for a real callback so that a marker can never be called.
    Source source = proc == STREAMPROC_DUMMY ? Source::Dummy : (proc == STREAMPROC_PUSH ? Source::Push : Source::User);
    Channel* c = NewChannel(source, freq, chans, flags & ~BASS_UNICODE);
    if (!c) return 0;
    c->proc = source == Source::User ? proc : nullptr;
    c->user = user;
    c->ctype = 0x10000;  // a plain stream
    c->origres = BytesPerSample(flags) * 8;
    // Sized in the channel's own sample format, because the callback writes that format and
    // Produce converts it to float.
    if (source == Source::User) c->raw.resize(static_cast<size_t>(kScratchFrames) * BytesPerFrame(c));
    // Three seconds of room: what a device thread pushes, with the backlog a
    // busy core can leave it (the engine keeps up to two seconds), goes in
    // without allocating on that thread.
    if (source == Source::Push) c->push.reserve(static_cast<size_t>(3) * freq * BytesPerFrame(c));
    SetError(BASS_OK);
    return c->handle;
}

// Takes over `state` from the moment it is called: on each refusal it is freed through
// `ops->free`, so the caller must not free it again. `ops` itself is kept as a pointer and must
// outlive the channel.
extern "C" KP_EXPORT HSTREAM WINAPI halvor_stream_create(DWORD freq, DWORD chans, DWORD flags,
                                                         const HalvorStreamOps* ops, void* state) {
    Guard guard;
    auto refuse = [&](int code) -> HSTREAM {
        if (ops && ops->free) ops->free(state);
        return Fail(code);
    };
    if (!ops || !ops->read) return refuse(BASS_ERROR_ILLPARAM);
    // The error code is read before `free` runs and set again after it, so nothing `free` does to
    // the code can hide the reason.
    if (!ChannelCreateAllowed(flags)) return refuse(BASS_ErrorGetCode());
    if (!ValidFormat(freq, chans)) return refuse(BASS_ERROR_FORMAT);
    Channel* c = NewChannel(Source::Addon, freq, chans, flags & ~BASS_UNICODE);
    if (!c) return refuse(BASS_ERROR_MEM);
    c->ops = ops;
    c->state = state;
    c->ctype = 0x10000;
    c->origres = 32;
    SetError(BASS_OK);
    return c->handle;
}

// Meant to be called from within the add-on's read; outside it the mark has no effect, as Produce
// clears it before the next read.
extern "C" KP_EXPORT void WINAPI halvor_stream_stalled(DWORD handle) {
    Guard guard;
    if (auto* c = static_cast<Channel*>(Lookup(handle, Kind::Channel))) c->stall_mark = true;
}

extern "C" KP_EXPORT BOOL WINAPI halvor_stream_set_type(DWORD handle, DWORD ctype) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    if (c->source != Source::Addon) return Fail(BASS_ERROR_HANDLE);
    c->ctype = ctype;
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT void* WINAPI halvor_stream_state(DWORD handle, const HalvorStreamOps* ops) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return nullptr;
    // The table's address serves as a type check: an add-on gets a state back only for channels
    // made with its own table, so its cast is sound. The channel still owns the state.
    if (c->source != Source::Addon || c->ops != ops) {
        SetError(BASS_ERROR_HANDLE);
        return nullptr;
    }
    SetError(BASS_OK);
    return c->state;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_StreamFree(HSTREAM handle) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    // Recordings are not freed through the stream call.
    if (c->is_record) return Fail(BASS_ERROR_HANDLE);
    DestroyChannel(c);
    SetError(BASS_OK);
    return TRUE;
}

// Queues data and returns the unread bytes now waiting, or -1 on failure. The top bit of `length`
// is the end mark, so it is split off before the rest is used as a size.
extern "C" KP_EXPORT DWORD WINAPI BASS_StreamPutData(HSTREAM handle, const void* buffer, DWORD length) {
    EntryGuard guard;
    if (!guard.held) {
        SetError(BASS_ERROR_BUSY);
        return static_cast<DWORD>(-1);
    }
    Channel* c = GetChannel(handle);
    if (!c) return static_cast<DWORD>(-1);
    if (c->source != Source::Push) {
        SetError(BASS_ERROR_NOTAVAIL);
        return static_cast<DWORD>(-1);
    }
    bool end = (length & BASS_STREAMPROC_END) != 0;
    DWORD bytes = length & ~BASS_STREAMPROC_END;
    // After the end mark only empty calls are accepted; they may repeat the mark or ask for the
    // queue's level.
    if (c->push_end && bytes) {
        SetError(BASS_ERROR_ENDED);
        return static_cast<DWORD>(-1);
    }
    if (bytes && !buffer) {
        SetError(BASS_ERROR_ILLPARAM);
        return static_cast<DWORD>(-1);
    }
    // The read part goes before the queue passes its room (a move within the
    // reserve, never a new block), or once it is half the queue, so that the
    // queue neither creeps nor grows while what waits still fits.
    const size_t unread = c->push.size() - c->push_read;
    // With a capacity of 1000, a size of 900, 100 read and 150 coming in, 1050 would not fit;
    // dropping the read part leaves 800 + 150 = 950 and no new block is needed.
    if (c->push_read > 0 && (c->push_read * 2 >= c->push.size() || c->push.size() + bytes > c->push.capacity())) {
        c->push.erase(c->push.begin(), c->push.begin() + static_cast<long>(c->push_read));
        c->push_read = 0;
    }
    // A device thread never grows the queue (that would allocate there): a
    // block that does not fit is refused whole, and its caller keeps or drops
    // it.  A host's queue grows as far as it pushes.
    if (RealtimeThread() && unread + bytes > c->push.capacity()) {
        SetError(BASS_ERROR_MEM);
        return static_cast<DWORD>(-1);
    }
    const auto* p = static_cast<const unsigned char*>(buffer);
    if (bytes) c->push.insert(c->push.end(), p, p + bytes);
    if (end) {
        c->push_end = true;
        // With nothing left to play, the end is marked here; otherwise Produce marks it when the
        // queue runs dry.
        if (c->push.size() == c->push_read) c->source_ended = true;
    }
    if (c->ended && bytes) c->ended = false;
    SetError(BASS_OK);
    return static_cast<DWORD>(c->push.size() - c->push_read);
}

// Counts in frames, with -1 for errors. A return of 0 may mean stalled or ended;
// halvor_channel_ended tells which.
extern "C" KP_EXPORT DWORD WINAPI halvor_channel_read_float(DWORD handle, float* out, DWORD frames) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return static_cast<DWORD>(-1);
    if (!out && frames) {
        SetError(BASS_ERROR_ILLPARAM);
        return static_cast<DWORD>(-1);
    }
    DWORD n = ReadChannel(c, out, frames);
    SetError(BASS_OK);
    return n;
}

extern "C" KP_EXPORT BOOL WINAPI halvor_channel_ended(DWORD handle) {
    Guard guard;
    auto* c = static_cast<Channel*>(Lookup(handle, Kind::Channel));
    return c && c->ended;
}

extern "C" KP_EXPORT QWORD WINAPI halvor_channel_frame_position(DWORD handle) {
    Guard guard;
    auto* c = static_cast<Channel*>(Lookup(handle, Kind::Channel));
    return c ? ChannelPosition(c) : static_cast<QWORD>(-1);
}

// The lock is counted per thread, so each lock needs its own unlock from the same thread.
extern "C" KP_EXPORT void WINAPI halvor_lock(BOOL lock) {
    if (lock) Lock();
    else Unlock();
}

extern "C" KP_EXPORT void WINAPI halvor_realtime_thread(BOOL on) { SetRealtimeThread(on != FALSE); }

extern "C" KP_EXPORT BOOL WINAPI halvor_realtime_refused(void) { return TakeRealtimeRefused() ? TRUE : FALSE; }

extern "C" KP_EXPORT BOOL WINAPI halvor_channel_set_owner(DWORD handle, const HalvorOwnerHooks* hooks, void* owner) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    // A channel has one owner at a time. The same hooks and owner may be set again, and null hooks
    // detach the owner without calling `released`.
    if (hooks && c->owner_hooks && (c->owner_hooks != hooks || c->owner != owner)) return Fail(BASS_ERROR_ALREADY);
    c->owner_hooks = hooks;
    c->owner = hooks ? owner : nullptr;
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT void* WINAPI halvor_channel_owner(DWORD handle, const HalvorOwnerHooks* hooks) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return nullptr;
    // The hooks' address acts as the key, so one kind of owner cannot pick up another's pointer.
    if (!c->owner_hooks || c->owner_hooks != hooks) {
        SetError(BASS_ERROR_NOTAVAIL);
        return nullptr;
    }
    SetError(BASS_OK);
    return c->owner;
}

// For code that advances a channel in steps of its own: fires the position syncs that are due and
// returns the frames left until the next one, or -1 if there is none.
extern "C" KP_EXPORT DWORD WINAPI halvor_channel_sync_point(DWORD handle) {
    Guard guard;
    auto* c = static_cast<Channel*>(Lookup(handle, Kind::Channel));
    if (!c || c->syncs.empty()) return static_cast<DWORD>(-1);
    Pin(c);
    QWORD pos = ChannelPosition(c);
    FirePositionSyncs(c, pos);
    DWORD result = static_cast<DWORD>(-1);
    if (!c->free_pending) {
        // Read again because a callback may have moved the channel. If it moved exactly onto
        // another sync the result is 0, meaning that one is due now.
        pos = ChannelPosition(c);
        QWORD next = NextPositionSync(c, pos);
        // Capped one below -1, so that a very distant sync is not mistaken for none.
        if (next != static_cast<QWORD>(-1)) result = static_cast<DWORD>(std::min<QWORD>(next - pos, 0xFFFFFFFEu));
    }
    Unpin(c);
    return result;
}

extern "C" KP_EXPORT DWORD WINAPI halvor_fire_syncs(DWORD handle, DWORD type, QWORD param, DWORD data) {
    Guard guard;
    auto* c = static_cast<Channel*>(Lookup(handle, Kind::Channel));
    if (!c || c->free_pending) return 0;
    Pin(c);
    // Only MIDI ticks are matched as reached or passed; other types need the exact parameter,
    // apart from end syncs.
    DWORD n = FireSyncs(c, type, param, data, type == BASS_SYNC_MIDI_TICK);
    Unpin(c);
    return n;
}

extern "C" KP_EXPORT BOOL WINAPI halvor_has_syncs(DWORD handle, DWORD type) {
    Guard guard;
    auto* c = static_cast<Channel*>(Lookup(handle, Kind::Channel));
    if (!c) return FALSE;
    for (DWORD h : c->syncs) {
        auto* s = static_cast<Sync*>(Lookup(h, Kind::Sync));
        if (s && s->type == type) return TRUE;
    }
    return FALSE;
}

// ---- syncs ----

extern "C" KP_EXPORT HSYNC WINAPI BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc,
                                                      void* user) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return 0;
    DWORD base = type & ~(BASS_SYNC_MIXTIME | BASS_SYNC_ONETIME);
    if (!proc) return Fail(BASS_ERROR_ILLPARAM);
    // Types from 0x10000 up belong to add-ons and are accepted unchecked; they fire only when
    // something calls halvor_fire_syncs with that type.
    if (base != BASS_SYNC_POS && base != BASS_SYNC_END && base < 0x10000) return Fail(BASS_ERROR_ILLTYPE);
    Sync* s = NewSync();
    s->channel = handle;
    s->type = base;
    s->param = param;
    s->proc = proc;
    s->user = user;
    s->mixtime = (type & BASS_SYNC_MIXTIME) != 0;
    s->onetime = (type & BASS_SYNC_ONETIME) != 0;
    s->handle = NewHandle(Kind::Sync, s);
    if (!s->handle) {
        FreeSync(s);
        return Fail(BASS_ERROR_MEM);
    }
    // A position sync set behind the current place is accepted but stays silent until a seek or
    // loop goes back to it, because firing starts at `sync_from`.
    c->syncs.push_back(s->handle);
    SetError(BASS_OK);
    return s->handle;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelRemoveSync(DWORD handle, HSYNC sync) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    auto* s = static_cast<Sync*>(Lookup(sync, Kind::Sync));
    // The channel must be the sync's own, otherwise the handle would be left behind in the list of
    // the channel that holds it.
    if (!s || s->channel != handle) return Fail(BASS_ERROR_HANDLE);
    c->syncs.erase(std::remove(c->syncs.begin(), c->syncs.end(), sync), c->syncs.end());
    ReleaseHandle(sync);
    FreeSync(s);
    SetError(BASS_OK);
    return TRUE;
}

// ---- positions and lengths ----

extern "C" KP_EXPORT QWORD WINAPI BASS_ChannelGetPosition(DWORD handle, DWORD mode) {
    EntryGuard guard;
    if (!guard.held) {
        SetError(BASS_ERROR_BUSY);
        return static_cast<QWORD>(-1);
    }
    Channel* c = GetChannel(handle);
    if (!c) return static_cast<QWORD>(-1);
    QWORD bpf = BytesPerFrame(c);
    if (mode == BASS_POS_BYTE) {
        // A recording's position runs with its device's clock: what it has
        // taken in so far, also what its thread has not handed over yet.
        QWORD frames = ChannelPosition(c) + (c->is_record ? RecordPendingFrames(c) : 0);
        // For a playing channel the rendered position runs ahead of what is heard, so the frames
        // still buffered in the device are taken off: 10000 rendered with 4410 buffered gives
        // 5590. Just after a start or seek the buffer can exceed the position, hence the floor at
        // 0.
        if (!(c->flags & BASS_STREAM_DECODE) && !c->is_record) {
            QWORD ahead = DeviceBufferedFrames(c->device);
            frames = frames > ahead ? frames - ahead : 0;
        }
        SetError(BASS_OK);
        return frames * bpf;
    }
    if (c->ops && c->ops->get_position) {
        // In other modes the add-on's value is returned as it is, in that mode's unit, and on -1
        // the error code is left as the add-on set it.
        QWORD p = c->ops->get_position(c->state, mode);
        if (p != static_cast<QWORD>(-1)) SetError(BASS_OK);
        return p;
    }
    SetError(BASS_ERROR_NOTAVAIL);
    return static_cast<QWORD>(-1);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    if (c->is_record) return Fail(BASS_ERROR_NOTAVAIL);
    if (mode == BASS_POS_BYTE) {
        // Rounds down to a whole frame: with 4 bytes a frame, byte 4003 becomes frame 1000.
        QWORD frame = pos / BytesPerFrame(c);
        // An add-on that seeks checks the target itself: a seek may change
        // its length (a MIDI stream's imposed tempo starts a new time line
        // there), so the length before the seek is not the one that counts.
        const bool addonChecks = c->source == Source::Addon && c->ops->set_position;
        if (!addonChecks && (c->source == Source::File || (c->ops && c->ops->get_length))) {
            // A file's length is not checked here; SeekFileDecoder decides whether the target is
            // valid.
            QWORD len = c->source == Source::File ? static_cast<QWORD>(-1) : c->ops->get_length(c->state, BASS_POS_BYTE);
            if (len != static_cast<QWORD>(-1) && frame > len) return Fail(BASS_ERROR_POSITION);
        }
        if (c->source == Source::Addon && !c->ops->set_position && frame != 0) return Fail(BASS_ERROR_NOTAVAIL);
        // Without a seek function the add-on's source does not move; only the channel's counters
        // and end flags go back to the start.
        if (c->source == Source::Addon && !c->ops->set_position) {
            c->position = 0;
            c->sync_from = 0;
            c->ended = c->source_ended = false;
        } else if (!SeekChannel(c, frame)) {
            return Fail(BASS_ERROR_POSITION);
        }
    } else {
        if (!c->ops || !c->ops->set_position) return Fail(BASS_ERROR_NOTAVAIL);
        if (!c->ops->set_position(c->state, pos, mode)) {
            // Keeps a reason the add-on has set itself and supplies a general one only if there is
            // none.
            if (BASS_ErrorGetCode() == BASS_OK) SetError(BASS_ERROR_POSITION);
            return FALSE;
        }
        // The target was in another unit, so the new frame position is asked from the source and
        // the counters follow it.
        QWORD frame = ChannelPosition(c);
        c->position = frame;
        c->sync_from = frame;
        c->ended = c->source_ended = false;
    }
    // Tick syncs before the new place count as passed; those after it fire again.
    QWORD tick = (c->ops && c->ops->get_position) ? c->ops->get_position(c->state, BASS_POS_MIDI_TICK)
                                                  : static_cast<QWORD>(-1);
    for (DWORD h : c->syncs) {
        auto* s = static_cast<Sync*>(Lookup(h, Kind::Sync));
        // After a seek to tick 960, a sync at 480 counts as passed while one at 960 is still to
        // come. Without a tick position, all tick syncs are armed again.
        if (s && s->type == BASS_SYNC_MIDI_TICK) s->fired = tick != static_cast<QWORD>(-1) && s->param < tick;
    }
    // Told last, so that the owner sees the new position and sync marks.
    if (c->owner_hooks) {
        auto* hooks = static_cast<const HalvorOwnerHooks*>(c->owner_hooks);
        if (hooks->repositioned) hooks->repositioned(c->owner, handle);
    }
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT QWORD WINAPI BASS_ChannelGetLength(DWORD handle, DWORD mode) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return static_cast<QWORD>(-1);
    QWORD len = static_cast<QWORD>(-1);
    if (c->source == Source::File) {
        if (mode == BASS_POS_BYTE) len = FileDecoderFrames(c->file);
    } else if (c->ops && c->ops->get_length) {
        len = c->ops->get_length(c->state, mode);
    }
    if (len == static_cast<QWORD>(-1)) {
        // For byte lengths the code is always replaced; in other modes a reason already set by the
        // add-on is kept.
        if (BASS_ErrorGetCode() == BASS_OK || mode == BASS_POS_BYTE) SetError(BASS_ERROR_NOTAVAIL);
        return len;
    }
    SetError(BASS_OK);
    return mode == BASS_POS_BYTE ? len * BytesPerFrame(c) : len;
}

extern "C" KP_EXPORT double WINAPI BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return -1.0;
    SetError(BASS_OK);
    // The integer division drops a partial frame before the conversion, and the creation rate is
    // used, not the BASS_ATTRIB_FREQ value. At 44100 Hz 16-bit stereo, 176403 bytes give 44100
    // frames, exactly 1.0 second.
    return static_cast<double>(pos / BytesPerFrame(c)) / c->freq;
}

extern "C" KP_EXPORT QWORD WINAPI BASS_ChannelSeconds2Bytes(DWORD handle, double pos) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return static_cast<QWORD>(-1);
    SetError(BASS_OK);
    // Written this way round so that NaN also ends up here, not only zero and negative times. The
    // result below is a whole number of frames: 0.5 seconds at 44100 Hz with 4 bytes a frame gives
    // 88200.
    if (!(pos > 0)) return 0;
    return static_cast<QWORD>(pos * c->freq) * BytesPerFrame(c);
}

// ---- flags, attributes, info ----

extern "C" KP_EXPORT DWORD WINAPI BASS_ChannelFlags(DWORD handle, DWORD flags, DWORD mask) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return static_cast<DWORD>(-1);
    // The sample format, decode and float bits are fixed at creation.
    constexpr DWORD kChangeable = BASS_SAMPLE_LOOP | BASS_STREAM_AUTOFREE;
    // Bits outside the changeable set are ignored without an error, and a mask of 0 just reads the
    // flags.
    mask &= kChangeable;
    c->flags = (c->flags & ~mask) | (flags & mask);
    SetError(BASS_OK);
    return c->flags;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelSetAttribute(DWORD handle, DWORD attrib, float value) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    // Infinity and NaN must be stopped here, as the clamps below would let NaN through into the
    // volume or pan.
    if (!std::isfinite(value)) return Fail(BASS_ERROR_ILLPARAM);
    switch (attrib) {
        case BASS_ATTRIB_VOL: c->vol = value < 0 ? 0 : value; break;
        case BASS_ATTRIB_PAN: c->pan = value < -1 ? -1 : (value > 1 ? 1 : value); break;
        case BASS_ATTRIB_FREQ:
            // 0 is allowed and stands for the channel's own rate, which is what
            // BASS_ChannelGetAttribute then reports.
            if (value != 0 && (value < 100 || value > 384000)) return Fail(BASS_ERROR_ILLPARAM);
            c->freq_attr = value;
            break;
        default: {
            if (attrib < 0x10000) return Fail(BASS_ERROR_ILLTYPE);
            // The add-on may refuse the value, in which case its own error code stands and nothing
            // is remembered. Accepted values are stored so that they can be read back without
            // asking the add-on.
            if (c->ops && c->ops->set_attribute && !c->ops->set_attribute(c->state, attrib, value)) return FALSE;
            bool found = false;
            for (auto& a : c->extra_attribs)
                if (a.first == attrib) {
                    a.second = value;
                    found = true;
                }
            if (!found) c->extra_attribs.emplace_back(attrib, value);
        }
    }
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelGetAttribute(DWORD handle, DWORD attrib, float* value) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    if (!value) return Fail(BASS_ERROR_ILLPARAM);
    switch (attrib) {
        case BASS_ATTRIB_VOL: *value = c->vol; break;
        case BASS_ATTRIB_PAN: *value = c->pan; break;
        case BASS_ATTRIB_FREQ: *value = c->freq_attr != 0 ? c->freq_attr : static_cast<float>(c->freq); break;
        default: {
            bool found = false;
            for (auto& a : c->extra_attribs)
                if (a.first == attrib) {
                    *value = a.second;
                    found = true;
                }
            // An add-on attribute that was not set reads as 0 and counts as success, while an
            // unknown one below 0x10000 is an error.
            if (!found) {
                if (attrib < 0x10000) return Fail(BASS_ERROR_ILLTYPE);
                *value = 0;
            }
        }
    }
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    if (!info) return Fail(BASS_ERROR_ILLPARAM);
    info->freq = c->freq;
    info->chans = c->chans;
    info->flags = c->flags;
    info->ctype = c->ctype;
    info->origres = c->origres;
    info->plugin = c->plugin;
    info->sample = 0;
    // Points into the channel's own string, so it is valid only as long as the channel lives and
    // the name is unchanged.
    info->filename = c->filename.empty() ? nullptr : c->filename.c_str();
    SetError(BASS_OK);
    return TRUE;
}

// ---- states ----

extern "C" KP_EXPORT DWORD WINAPI BASS_ChannelIsActive(DWORD handle) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return BASS_ACTIVE_STOPPED;
    SetError(BASS_OK);
    // A decode channel is not started or stopped by anyone, so it counts as playing until its
    // source has ended.
    if (c->flags & BASS_STREAM_DECODE) return c->ended ? BASS_ACTIVE_STOPPED : BASS_ACTIVE_PLAYING;
    return c->state_active;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelPlay(DWORD handle, BOOL restart) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    if (c->flags & BASS_STREAM_DECODE) return Fail(BASS_ERROR_DECODE);
    if (restart && !c->is_record) {
        // A push stream is not rewound, since SeekChannel would throw away the data waiting in its
        // queue.
        if (c->source == Source::Push) {
            c->ended = false;
        } else if (!SeekChannel(c, 0) && c->source != Source::Dummy) {
            return Fail(BASS_ERROR_POSITION);
        }
    }
    // An ended channel needs a restart or a seek first; both clear `ended`.
    if (c->ended && !c->is_record) return Fail(BASS_ERROR_ENDED);
    c->state_active = BASS_ACTIVE_PLAYING;
    OnChannelStateChange(c);
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelPause(DWORD handle) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    if (c->flags & BASS_STREAM_DECODE) return Fail(BASS_ERROR_DECODE);
    // A stalled channel passes both checks and can be paused like a playing one.
    if (c->state_active == BASS_ACTIVE_STOPPED) return Fail(BASS_ERROR_NOPLAY);
    if (c->state_active == BASS_ACTIVE_PAUSED) return Fail(BASS_ERROR_ALREADY);
    c->state_active = BASS_ACTIVE_PAUSED;
    OnChannelStateChange(c);
    SetError(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelStop(DWORD handle) {
    Guard guard;
    Channel* c = GetChannel(handle);
    if (!c) return FALSE;
    if ((c->flags & BASS_STREAM_DECODE) && !c->is_record) return Fail(BASS_ERROR_DECODE);
    // The position is not changed here, so a later play without restart goes on from it.
    c->state_active = BASS_ACTIVE_STOPPED;
    OnChannelStateChange(c);
    if (c->is_record) StopRecordChannel(c);  // ends the recording thread; the handle stays until freed
    SetError(BASS_OK);
    return TRUE;
}

// The channel lock is the core lock: while a thread holds it no render of
// any channel runs, which is what changing a channel's effects needs.
namespace {
// One entry per lock held by this thread, so a thread can only undo locks it took itself, and as
// often as it took them.
thread_local std::vector<DWORD> t_locked;
}

// Lock is taken on entry in both cases. When locking, that hold is simply kept. When unlocking,
// the first Unlock gives back this call's hold and the second the one kept earlier; if this thread
// has no entry for the channel, only the first happens.
extern "C" KP_EXPORT BOOL WINAPI BASS_ChannelLock(DWORD handle, BOOL lock) {
    Lock();
    Channel* c = GetChannel(handle);
    if (!c) {
        Unlock();
        return FALSE;
    }
    if (lock) {
        t_locked.push_back(handle);  // keeps the lock taken above
        SetError(BASS_OK);
        return TRUE;
    }
    auto it = std::find(t_locked.begin(), t_locked.end(), handle);
    Unlock();
    if (it == t_locked.end()) return Fail(BASS_ERROR_NOTAVAIL);
    t_locked.erase(it);
    Unlock();
    SetError(BASS_OK);
    return TRUE;
}
