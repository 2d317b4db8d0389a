// The entry points of tessil.bin: MIDI streams as core streams (through
// halvor_internal.h), soundfonts and MIDI input.  Each export checks its
// arguments, sets the core's error code and never throws.
#include <cstdio>
#include <new>
#include <utility>

#include "fonts.h"
#include "halvor_internal.h"
#include "midi_in.h"
#include "openmp_team.h"
#include "player.h"
#include "smf.h"
#include "tessil.h"

using namespace tessil;

namespace {

// The stream lock is the core's own lock.  The core holds it around every
// read of a stream (and so around every sync fired from the render) and
// around every position, attribute and free call; a real-time thread only
// ever tries it and never waits (it answers busy and comes back at its next
// period).  So the render takes no lock of ours, host calls here are ordered
// against it, and holding it from Lookup to the end keeps the stream from
// being freed under the call.  A sync callback inside the render holds it
// already: taking it again only counts a level.
struct StreamLock {
    StreamLock() { halvor_lock(TRUE); }
    ~StreamLock() { halvor_lock(FALSE); }
    StreamLock(const StreamLock&) = delete;
    StreamLock& operator=(const StreamLock&) = delete;
};

DWORD ReadOp(void* state, float* out, DWORD frames) {
    auto* p = static_cast<Player*>(state);
    // An export reads on the thread that gave it its synth: FluidSynth forks
    // no OpenMP team for its effects there (openmp_team.cpp).  A device
    // thread keeps the runtime's default: its first change of the team size
    // would allocate inside the real-time mix.
    if (p->jobs_thread == std::this_thread::get_id()) {
        OneOpenMpThread team;
        return PlayerRead(p, out, frames);
    }
    return PlayerRead(p, out, frames);
}

// The stream whose own position the core is being told of (see TellCoreIfMoved).
thread_local Player* t_refreshing = nullptr;

BOOL SetPositionOp(void* state, QWORD pos, DWORD mode) {
    auto* p = static_cast<Player*>(state);
    if (t_refreshing == p) return TRUE;  // it stands there already, with its live events kept
    int error = BASS_OK;
    bool ok = false;
    if (mode == BASS_POS_BYTE) {
        ok = PlayerSeekFrame(p, pos, &error);
    } else if (mode == BASS_POS_MIDI_TICK) {
        ok = PlayerSeekTick(p, pos, &error);
    } else {
        error = BASS_ERROR_NOTAVAIL;
    }
    if (!ok) halvor_set_error(error);
    return ok;
}

QWORD GetPositionOp(void* state, DWORD mode) {
    auto* p = static_cast<Player*>(state);
    if (mode == BASS_POS_BYTE) return p->frame.load(std::memory_order_relaxed);
    if (mode == BASS_POS_MIDI_TICK && !p->live) return PlayerTickPosition(p);
    halvor_set_error(BASS_ERROR_NOTAVAIL);
    return QWORD(-1);
}

QWORD GetLengthOp(void* state, DWORD mode) {
    auto* p = static_cast<Player*>(state);
    if (!p->live && mode == BASS_POS_BYTE) return PlayerLengthFrames(p);
    if (!p->live && mode == BASS_POS_MIDI_TICK) return p->end_tick;
    halvor_set_error(BASS_ERROR_NOTAVAIL);
    return QWORD(-1);
}

void FreeOp(void* state) { DestroyPlayer(static_cast<Player*>(state)); }

BOOL SetAttributeOp(void* state, DWORD attrib, float value) {
    auto* p = static_cast<Player*>(state);
    if (attrib == BASS_ATTRIB_MIDI_DECAYEND) {
        if (value != 0) p->flags |= BASS_MIDI_DECAYEND;
        else p->flags &= ~DWORD(BASS_MIDI_DECAYEND);
        return TRUE;
    }
    if (attrib == BASS_ATTRIB_MIDI_JOBS) {
        if (value < 1 || value > 8 || (p->live && value != 1)) {
            halvor_set_error(BASS_ERROR_ILLPARAM);
            return FALSE;
        }
        // Always a fresh synth: what the stream played before (the voice
        // slots FluidSynth reuses) then never colours the render.
        if (ReplacePlayerSynth(p, int(value))) return TRUE;
        halvor_set_error(BASS_ERROR_MEM);
        return FALSE;
    }
    return TRUE;  // the core keeps other attributes
}

const HalvorStreamOps kOps = {ReadOp, SetPositionOp, GetPositionOp, GetLengthOp, FreeOp, SetAttributeOp};

BOOL SinkHas(void* ctx, DWORD type) { return halvor_has_syncs(static_cast<Player*>(ctx)->handle, type); }
DWORD SinkFire(void* ctx, DWORD type, QWORD param, DWORD data) {
    return halvor_fire_syncs(static_cast<Player*>(ctx)->handle, type, param, data);
}

template <typename T>
T Fail(int code, T value) {
    halvor_set_error(code);
    return value;
}

Player* Lookup(DWORD handle) {
    return static_cast<Player*>(halvor_stream_state(handle, &kOps));
}

constexpr DWORD kCoreFlags = BASS_SAMPLE_FLOAT | BASS_STREAM_DECODE | BASS_SAMPLE_LOOP | BASS_STREAM_AUTOFREE;

HSTREAM MakeStream(SmfSong* song, DWORD flags, DWORD freq, DWORD midi_channels) {
    if (freq != 0 && (freq < 8000 || freq > 192000)) return Fail(BASS_ERROR_FREQ, HSTREAM(0));
    int error = BASS_OK;
    Player* p = CreatePlayer(song, flags, freq, midi_channels, &error);
    if (!p) return Fail(error, HSTREAM(0));
    p->sink = {SinkHas, SinkFire, p};
    AttachPlayerFonts(p);
    HSTREAM handle = halvor_stream_create(p->rate, p->chans, flags & kCoreFlags, &kOps, p);
    if (!handle) return 0;  // the core has freed the player and set the error
    halvor_stream_set_type(handle, BASS_CTYPE_STREAM_MIDI);
    {
        StreamLock lock;  // published to the thread that renders it
        p->handle = handle;
    }
    halvor_set_error(BASS_OK);
    return handle;
}

// A tempo that moved a fresh seek's byte position: the core learns the new
// place through a seek to the same tick (its position syncs count from
// there).  The stream itself does not seek again: events sent since the seek
// (programs, volumes) stay.  Under the stream lock.
void TellCoreIfMoved(HSTREAM handle, Player* p) {
    if (!std::exchange(p->moved_by_tempo, false)) return;
    QWORD tick = PlayerTickPosition(p);
    t_refreshing = p;
    BASS_ChannelSetPosition(handle, tick, BASS_POS_MIDI_TICK);
    t_refreshing = nullptr;
}

bool ReadWholeFile(const char* path, QWORD offset, QWORD length, std::vector<uint8_t>* out) {
    FILE* f = kp_open_regular_file(path);  // a FIFO would block the open for ever
    if (!f) return false;
    bool ok = fseek(f, 0, SEEK_END) == 0;
    long size = ok ? ftell(f) : -1;
    ok = size >= 0 && QWORD(size) >= offset && QWORD(size) - offset <= kSmfMaxImage;
    if (ok) {
        QWORD take = QWORD(size) - offset;
        if (length && length < take) take = length;
        out->resize(size_t(take));
        ok = fseek(f, long(offset), SEEK_SET) == 0 && fread(out->data(), 1, out->size(), f) == out->size();
    }
    fclose(f);
    return ok;
}

}  // namespace

extern "C" {

KP_EXPORT HSOUNDFONT WINAPI BASS_MIDI_FontInit(const void* file, DWORD flags) {
    if (flags & BASS_UNICODE) return Fail(BASS_ERROR_ILLPARAM, HSOUNDFONT(0));
    int error = BASS_OK;
    HSOUNDFONT h = FontInit(static_cast<const char*>(file), &error);
    halvor_set_error(error);
    return h;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_FontFree(HSOUNDFONT handle) {
    int error = BASS_OK;
    SharedFont* retired = nullptr;
    BOOL ok;
    {
        StreamLock lock;  // the font leaves the synths of streams that may be rendering
        ok = FontRelease(handle, &retired, &error);
    }
    RetireFont(retired);  // outside the lock: an unload may wait for a load
    halvor_set_error(error);
    return ok;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_FontCompact(HSOUNDFONT handle) {
    // Samples are loaded with the font and shared by every stream: there is
    // nothing unused to drop, so compacting only checks the handle.
    int error = BASS_OK;
    BOOL ok = FontCheck(handle, &error);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_FontGetInfo(HSOUNDFONT handle, BASS_MIDI_FONTINFO* info) {
    int error = BASS_OK;
    BOOL ok = FontGetInfo(handle, info, &error);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_FontGetPresets(HSOUNDFONT handle, DWORD* presets) {
    int error = BASS_OK;
    BOOL ok = FontGetPresets(handle, presets, &error);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT const char* WINAPI BASS_MIDI_FontGetPreset(HSOUNDFONT handle, int preset, int bank) {
    int error = BASS_OK;
    const char* name = FontGetPreset(handle, preset, bank, &error);
    halvor_set_error(error);
    return name;
}

KP_EXPORT HSTREAM WINAPI BASS_MIDI_StreamCreate(DWORD channels, DWORD flags, DWORD freq) {
    try {
        if (channels == 0 || channels > 16) return Fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
        return MakeStream(nullptr, flags, freq, channels);
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEM, HSTREAM(0));
    }
}

KP_EXPORT HSTREAM WINAPI BASS_MIDI_StreamCreateFile(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags,
                                                    DWORD freq) {
    try {
        if (!file) return Fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
        std::vector<uint8_t> bytes;
        const uint8_t* data = nullptr;
        size_t size = 0;
        if (mem) {
            if (length == 0) return Fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
            if (length > kSmfMaxImage) return Fail(BASS_ERROR_FILEFORM, HSTREAM(0));
            data = static_cast<const uint8_t*>(file) + offset;
            size = size_t(length);
        } else {
            if (flags & BASS_UNICODE) return Fail(BASS_ERROR_ILLPARAM, HSTREAM(0));
            if (!ReadWholeFile(static_cast<const char*>(file), offset, length, &bytes))
                return Fail(BASS_ERROR_FILEOPEN, HSTREAM(0));
            data = bytes.data();
            size = bytes.size();
        }
        SmfSong song;
        if (ReadSmf(data, size, &song) != SmfError::None) return Fail(BASS_ERROR_FILEFORM, HSTREAM(0));
        return MakeStream(&song, flags, freq, 16);
    } catch (const std::bad_alloc&) {
        return Fail(BASS_ERROR_MEM, HSTREAM(0));
    }
}

KP_EXPORT BOOL WINAPI BASS_MIDI_StreamEvent(HSTREAM handle, DWORD chan, DWORD event, DWORD param) {
    StreamLock lock;
    Player* p = Lookup(handle);
    if (!p) return FALSE;
    int error = BASS_OK;
    BOOL ok = PlayerEvent(p, chan, event, param, false, &error);
    TellCoreIfMoved(handle, p);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT DWORD WINAPI BASS_MIDI_StreamEvents(HSTREAM handle, DWORD mode, const void* events, DWORD length) {
    StreamLock lock;
    Player* p = Lookup(handle);
    if (!p) return DWORD(-1);
    if (!events && length) return Fail(BASS_ERROR_ILLPARAM, DWORD(-1));
    bool sync = mode & BASS_MIDI_EVENTS_SYNC;
    DWORD kind = mode & ~DWORD(BASS_MIDI_EVENTS_SYNC);
    if (kind == BASS_MIDI_EVENTS_RAW) {
        DWORD n = PlayerRawEvents(p, static_cast<const BYTE*>(events), length, sync);
        halvor_set_error(BASS_OK);
        return n;
    }
    if (kind != BASS_MIDI_EVENTS_STRUCT) return Fail(BASS_ERROR_ILLPARAM, DWORD(-1));
    const auto* list = static_cast<const BASS_MIDI_EVENT*>(events);
    DWORD n = 0;
    for (DWORD i = 0; i < length; ++i) {
        int error = BASS_OK;
        if (PlayerEvent(p, list[i].chan, list[i].event, list[i].param, sync, &error)) ++n;
    }
    TellCoreIfMoved(handle, p);
    halvor_set_error(BASS_OK);
    return n;
}

KP_EXPORT DWORD WINAPI BASS_MIDI_StreamGetEvent(HSTREAM handle, DWORD chan, DWORD event) {
    StreamLock lock;
    Player* p = Lookup(handle);
    if (!p) return DWORD(-1);
    int error = BASS_OK;
    DWORD v = PlayerGetEvent(p, chan, event, &error);
    halvor_set_error(error);
    return v;
}

KP_EXPORT DWORD WINAPI BASS_MIDI_StreamGetEvents(HSTREAM handle, int track, DWORD filter, BASS_MIDI_EVENT* events) {
    StreamLock lock;
    Player* p = Lookup(handle);
    if (!p) return DWORD(-1);
    int error = BASS_OK;
    DWORD n = PlayerGetEvents(p, track, filter, events, &error);
    halvor_set_error(error);
    return n;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_StreamLoadSamples(HSTREAM handle) {
    // Every sample of a font is in memory from BASS_MIDI_FontInit on.
    if (!Lookup(handle)) return FALSE;
    halvor_set_error(BASS_OK);
    return TRUE;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_StreamSetFonts(HSTREAM handle, const void* fonts, DWORD count) {
    StreamLock lock;
    Player* p = nullptr;
    if (handle != 0 && !(p = Lookup(handle))) return FALSE;
    int error = BASS_OK;
    BOOL ok = SetFonts(p, static_cast<const BASS_MIDI_FONT*>(fonts), count, &error);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_InInit(DWORD device, MIDIINPROC* proc, void* user) {
    int error = BASS_OK;
    BOOL ok = MidiInInit(device, proc, user, &error);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_InFree(DWORD device) {
    int error = BASS_OK;
    BOOL ok = MidiInFree(device, &error);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_InStart(DWORD device) {
    int error = BASS_OK;
    BOOL ok = MidiInStart(device, &error);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_InStop(DWORD device) {
    int error = BASS_OK;
    BOOL ok = MidiInStop(device, &error);
    halvor_set_error(error);
    return ok;
}

KP_EXPORT BOOL WINAPI BASS_MIDI_InGetDeviceInfo(DWORD device, BASS_MIDI_DEVICEINFO* info) {
    int error = BASS_OK;
    BOOL ok = MidiInGetDeviceInfo(device, info, &error);
    halvor_set_error(error);
    return ok;
}

}  // extern "C"
