// The per-stream sequencer and renderer (see player.h).
//
// Timeline: a stream position is a frame count from the song start.  The
// tempo map turns ticks into frames; an event at tick T sounds at frame
// ceil(exact frame of T), and the tick at frame F is floor(exact tick at F),
// so tick -> frame -> tick gives back the tick whenever a tick lasts at least
// one frame.  The map is the file's tempo events, unless a live
// MIDI_EVENT_TEMPO has been received: from then on that imposed tempo
// replaces every tempo of the file (tessil.md explains why).
#include "player.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "fonts.h"

namespace tessil {

namespace {

// Frames rendered per FluidSynth call, at most.  Between events an export
// asks for long stretches: one call then renders them in one round of
// blocks, and a synth on several threads wakes and waits for its mixer
// threads once per round, so fewer and longer rounds cost less.
constexpr DWORD kChunkFrames = 8192;
// A ring-out is checked for silence after each render of at most this many
// frames (the longest call before longer ones came), so that a tail ends
// where it did for every reader.
constexpr DWORD kDecayCheckFrames = 1024;
constexpr size_t kLiveTempoSegments = 64;  // live tempo changes a stream takes without allocating
constexpr double kEps = 1e-6;
constexpr uint64_t kDecayLimitFrames = 44100 * 10;
// A ring-out ends once the output falls below half a 16-bit step: the voices
// FluidSynth still keeps then only add zeros to a 16-bit file.
constexpr float kSilence = 1.0f / 65536;

float Peak(const float* v, size_t n) {
    float peak = 0;
    for (size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(v[i]));
    return peak;
}

double FramesPerTick(const Player* p, uint32_t tempo) {
    return double(tempo) * double(p->rate) / (double(p->song.division) * 1e6);
}

void BuildMap(Player* p) {
    p->map.clear();
    if (p->live) return;
    p->map.push_back({0, 0, FramesPerTick(p, p->imposed_tempo ? p->imposed_tempo : 500000)});
    for (const SmfEvent& ev : p->events) {
        if (p->imposed_tempo) break;  // an imposed tempo is one segment
        if (ev.status != kSmfMeta || ev.a != kMetaTempo) continue;
        TempoSegment& last = p->map.back();
        double frame = last.frame0 + (ev.tick - last.tick0) * last.frames_per_tick;
        if (double(ev.tick) == last.tick0) {
            last.frames_per_tick = FramesPerTick(p, ev.value);  // several at one tick: the last counts
        } else {
            p->map.push_back({double(ev.tick), frame, FramesPerTick(p, ev.value)});
        }
    }
    // Room for the segments that live tempo events add while the stream
    // renders (ImposeTempo, often from a sync on the mixing thread), so that
    // they do not allocate there; clear() above keeps what was reserved.
    p->map.reserve(p->map.size() + kLiveTempoSegments);
}

double ExactFrame(const Player* p, double tick) {
    auto it = std::upper_bound(p->map.begin(), p->map.end(), tick,
                               [](double t, const TempoSegment& s) { return t < s.tick0; });
    const TempoSegment& s = it == p->map.begin() ? p->map.front() : *(it - 1);
    return s.frame0 + (tick - s.tick0) * s.frames_per_tick;
}

double ExactTick(const Player* p, double frame) {
    auto it = std::upper_bound(p->map.begin(), p->map.end(), frame,
                               [](double f, const TempoSegment& s) { return f < s.frame0; });
    const TempoSegment& s = it == p->map.begin() ? p->map.front() : *(it - 1);
    return s.tick0 + (frame - s.frame0) / s.frames_per_tick;
}

uint64_t CeilFrame(double exact) {
    double f = std::ceil(exact - kEps);
    return f <= 0 ? 0 : uint64_t(f);
}

uint64_t EventFrame(const Player* p, size_t index) { return CeilFrame(ExactFrame(p, p->events[index].tick)); }

// ---- applying events to the channel state and the synth ----

void SendDrums(Player* p, int ch) {
    fluid_synth_set_channel_type(p->synth, ch, p->channel[ch].drums ? CHANNEL_TYPE_DRUM : CHANNEL_TYPE_MELODIC);
    fluid_synth_bank_select(p->synth, ch, p->channel[ch].drums ? 128 : p->channel[ch].bank);
    fluid_synth_program_change(p->synth, ch, p->channel[ch].program);
}

void ControlChange(Player* p, int ch, int cc, int value) {
    ChannelState& s = p->channel[ch];
    switch (cc) {
        case 0: s.bank = uint8_t(value); break;
        case 32: s.bank_lsb = uint8_t(value); break;
        case 1: s.modulation = uint8_t(value); break;
        case 7: s.volume = uint8_t(value); break;
        case 10: s.pan = uint8_t(value); break;
        case 11: s.expression = uint8_t(value); break;
        case 64: s.sustain = uint8_t(value); break;
        case 91: s.reverb = uint8_t(value); break;
        case 93: s.chorus = uint8_t(value); break;
        case 101: s.rpn_msb = uint8_t(value); break;
        case 100: s.rpn_lsb = uint8_t(value); break;
        case 6:
            if (s.rpn_msb == 0 && s.rpn_lsb == 0) s.pitch_range = uint8_t(value);
            break;
        case 121:  // reset controllers
            s.modulation = 0, s.expression = 127, s.sustain = 0, s.pressure = 0, s.pitch = 8192;
            s.rpn_msb = s.rpn_lsb = 127;
            break;
        default: break;
    }
    if (cc == 0 && s.drums) return;  // a drum channel stays on the drum bank
    fluid_synth_cc(p->synth, ch, cc, value);
}

// Applies one event type (the numbering of tessil.h) to channel ch.
bool ApplyEvent(Player* p, int ch, DWORD event, DWORD param) {
    ChannelState& s = p->channel[ch];
    fluid_synth_t* syn = p->synth;
    int lo = int(param & 0x7F);
    switch (event) {
        case MIDI_EVENT_NOTE: {
            int key = int(param & 0xFF), vel = int(param >> 8 & 0xFF);
            if (key > 127) return false;
            if (vel) fluid_synth_noteon(syn, ch, key, std::min(vel, 127));
            else fluid_synth_noteoff(syn, ch, key);
            return true;
        }
        case MIDI_EVENT_PROGRAM:
            s.program = uint8_t(lo);
            fluid_synth_program_change(syn, ch, lo);
            return true;
        case MIDI_EVENT_CHANPRES:
            s.pressure = uint8_t(lo);
            fluid_synth_channel_pressure(syn, ch, lo);
            return true;
        case MIDI_EVENT_KEYPRES:
            fluid_synth_key_pressure(syn, ch, int(param & 0x7F), int(param >> 8 & 0x7F));
            return true;
        case MIDI_EVENT_PITCH:
            if (param > 16383) return false;
            s.pitch = uint16_t(param);
            fluid_synth_pitch_bend(syn, ch, int(param));
            return true;
        case MIDI_EVENT_PITCHRANGE:
            s.pitch_range = uint8_t(lo);
            fluid_synth_pitch_wheel_sens(syn, ch, lo);
            return true;
        case MIDI_EVENT_DRUMS:
            s.drums = param != 0;
            SendDrums(p, ch);
            return true;
        case MIDI_EVENT_BANK: ControlChange(p, ch, 0, lo); return true;
        case MIDI_EVENT_MODULATION: ControlChange(p, ch, 1, lo); return true;
        case MIDI_EVENT_VOLUME: ControlChange(p, ch, 7, lo); return true;
        case MIDI_EVENT_PAN: ControlChange(p, ch, 10, lo); return true;
        case MIDI_EVENT_EXPRESSION: ControlChange(p, ch, 11, lo); return true;
        case MIDI_EVENT_SUSTAIN: ControlChange(p, ch, 64, lo); return true;
        case MIDI_EVENT_REVERB: ControlChange(p, ch, 91, lo); return true;
        case MIDI_EVENT_CHORUS: ControlChange(p, ch, 93, lo); return true;
        case MIDI_EVENT_SOUNDOFF: fluid_synth_all_sounds_off(syn, ch); return true;
        case MIDI_EVENT_NOTESOFF: fluid_synth_all_notes_off(syn, ch); return true;
        case MIDI_EVENT_RESET: ControlChange(p, ch, 121, 0); return true;
        case MIDI_EVENT_CONTROL: {
            int cc = int(param & 0xFF), value = int(param >> 8 & 0xFF);
            if (cc > 127 || value > 127) return false;
            ControlChange(p, ch, cc, value);
            return true;
        }
        default: return false;
    }
}

void ResetChannels(Player* p) {
    fluid_synth_system_reset(p->synth);
    for (int ch = 0; ch < 16; ++ch) {
        p->channel[ch] = ChannelState{};
        p->channel[ch].drums = ch == 9;
        fluid_synth_cc(p->synth, ch, 91, p->channel[ch].reverb);
        fluid_synth_cc(p->synth, ch, 93, p->channel[ch].chorus);
        SendDrums(p, ch);
    }
    p->time_signature = 4 << 8 | 2;
}

void ApplySysex(Player* p, const uint8_t* data, uint32_t length) {
    // FluidSynth wants the message without F0 and without the closing F7.
    if (length && data[0] == 0xF0) ++data, --length;
    if (length && data[length - 1] == 0xF7) --length;
    if (length) fluid_synth_sysex(p->synth, reinterpret_cast<const char*>(data), int(length), nullptr, nullptr, nullptr, 0);
}

// Applies a file event; the record (event, param, chan) when it has one.
bool ApplyFileEvent(Player* p, const SmfEvent& ev, bool notes, DWORD* event, DWORD* param, DWORD* chan) {
    bool has_record = EventRecord(ev, event, param, chan);
    if (ev.status == kSmfSysex) {
        ApplySysex(p, p->song.image.data() + ev.data_offset, ev.data_length);
    } else if (ev.status == kSmfMeta) {
        if (ev.a == kMetaTempo) p->file_tempo = ev.value;
        if (ev.a == kMetaTimeSignature && ev.data_length >= 2) {
            const uint8_t* d = p->song.image.data() + ev.data_offset;
            *param = p->time_signature = DWORD(d[0]) << 8 | d[1];
        }
    } else if (has_record) {
        if (*event != MIDI_EVENT_NOTE || notes) ApplyEvent(p, int(*chan), *event, *param);
    }
    return has_record;
}

void FireEventSync(Player* p, DWORD event, DWORD param, DWORD chan) {
    if (p->sink.fire) p->sink.fire(p->sink.ctx, BASS_SYNC_MIDI_EVENT, event, (param & 0xFFFF) | chan << 16);
}

bool HasSyncs(Player* p, DWORD type) { return p->sink.has && p->sink.has(p->sink.ctx, type); }

void Render(Player* p, float* out, DWORD frames) {
    if (!p->synth) {  // out of memory for any synth (ReplacePlayerSynth)
        std::fill(out, out + size_t(frames) * p->chans, 0.0f);
        return;
    }
    if (p->chans == 2) {
        fluid_synth_write_float(p->synth, int(frames), out, 0, 2, out, 1, 2);
    } else {
        float* st = p->scratch.data();
        fluid_synth_write_float(p->synth, int(frames), st, 0, 2, st, 1, 2);
        for (DWORD i = 0; i < frames; ++i) out[i] = 0.5f * (st[2 * i] + st[2 * i + 1]);
    }
    if (p->flags & BASS_MIDI_DECAYEND) p->last_peak = Peak(out, size_t(frames) * p->chans);
}

void Seek(Player* p, double tick, uint64_t frame, bool by_tick) {
    ResetChannels(p);
    p->file_tempo = 500000;
    size_t i = 0;
    for (; i < p->events.size(); ++i) {
        const SmfEvent& ev = p->events[i];
        bool before = by_tick ? double(ev.tick) < tick : EventFrame(p, i) < frame;
        if (!before) break;
        DWORD e, prm, ch;
        ApplyFileEvent(p, ev, false, &e, &prm, &ch);
    }
    p->next = i;
    p->frame = frame;
    p->fresh = true;
    p->fresh_tick = tick;
    p->last_tick_fired = -1;
    p->ended = false;
    p->decaying = false;
    p->decay_frames = 0;
    p->last_peak = 1;
    ++p->generation;
}

// A live tempo: anchored at the current frame, or, straight after a seek
// and from a host thread, as if it had been in force from the song's start.
// Inside the render (a sync callback) the core is already counting this
// block's frames from the current one, so the position never jumps there:
// the tempo rules from the current sample, as while playing.
void ImposeTempo(Player* p, uint32_t tempo) {
    p->imposed_tempo = tempo;
    if (p->live) return;
    if (p->fresh && !p->rendering) {
        BuildMap(p);
        uint64_t frame = CeilFrame(ExactFrame(p, p->fresh_tick));
        if (frame != p->frame) p->moved_by_tempo = true;
        p->frame = frame;
    } else {
        double f = double(p->frame);
        // Straight after a seek the seek's tick stands (a tick may be shorter than a frame).
        double t = p->fresh ? p->fresh_tick : ExactTick(p, f);
        while (p->map.size() > 1 && (p->map.back().frame0 >= f || p->map.back().tick0 >= t)) p->map.pop_back();
        p->map.push_back({t, f, FramesPerTick(p, tempo)});
    }
    ++p->generation;
}

}  // namespace

void PlayerReselectPrograms(Player* p) {
    for (int ch = 0; ch < 16; ++ch) SendDrums(p, ch);
}

bool EventRecord(const SmfEvent& ev, DWORD* event, DWORD* param, DWORD* chan) {
    if (ev.status == kSmfMeta) {
        *chan = 0;
        if (ev.a == kMetaTempo) {
            *event = MIDI_EVENT_TEMPO, *param = ev.value;
            return true;
        }
        if (ev.a == kMetaEndOfTrack) {
            *event = MIDI_EVENT_END_TRACK, *param = 0;
            return true;
        }
        if (ev.a == kMetaTimeSignature && ev.data_length >= 2) {
            *event = MIDI_EVENT_TIMESIG;
            *param = 0;  // filled by the caller that has the image
            return true;
        }
        return false;
    }
    if (ev.status == kSmfSysex) return false;
    *chan = ev.status & 0x0F;
    switch (ev.status & 0xF0) {
        case 0x80: *event = MIDI_EVENT_NOTE, *param = ev.a; return true;
        case 0x90: *event = MIDI_EVENT_NOTE, *param = DWORD(ev.a) | DWORD(ev.b) << 8; return true;
        case 0xA0: *event = MIDI_EVENT_KEYPRES, *param = DWORD(ev.a) | DWORD(ev.b) << 8; return true;
        case 0xC0: *event = MIDI_EVENT_PROGRAM, *param = ev.a; return true;
        case 0xD0: *event = MIDI_EVENT_CHANPRES, *param = ev.a; return true;
        case 0xE0: *event = MIDI_EVENT_PITCH, *param = DWORD(ev.a) | DWORD(ev.b) << 7; return true;
        case 0xB0:
            *param = ev.b;
            switch (ev.a) {
                case 0: *event = MIDI_EVENT_BANK; return true;
                case 1: *event = MIDI_EVENT_MODULATION; return true;
                case 7: *event = MIDI_EVENT_VOLUME; return true;
                case 10: *event = MIDI_EVENT_PAN; return true;
                case 11: *event = MIDI_EVENT_EXPRESSION; return true;
                case 64: *event = MIDI_EVENT_SUSTAIN; return true;
                case 91: *event = MIDI_EVENT_REVERB; return true;
                case 93: *event = MIDI_EVENT_CHORUS; return true;
                case 120: *event = MIDI_EVENT_SOUNDOFF, *param = 0; return true;
                case 121: *event = MIDI_EVENT_RESET, *param = 0; return true;
                case 123: *event = MIDI_EVENT_NOTESOFF, *param = 0; return true;
                default: *event = MIDI_EVENT_CONTROL, *param = DWORD(ev.a) | DWORD(ev.b) << 8; return true;
            }
    }
    return false;
}

namespace {

// The time-signature parameter: numerator << 8 | log2(denominator).
DWORD TimeSignatureParam(const SmfSong& song, const SmfEvent& ev) {
    const uint8_t* d = song.image.data() + ev.data_offset;
    return DWORD(d[0]) << 8 | d[1];
}

bool FullRecord(const Player* p, const SmfEvent& ev, DWORD* event, DWORD* param, DWORD* chan) {
    if (!EventRecord(ev, event, param, chan)) return false;
    if (*event == MIDI_EVENT_TIMESIG) *param = TimeSignatureParam(p->song, ev);
    return true;
}

}  // namespace

bool NewSynth(const Player* p, int cores, fluid_settings_t** settings, fluid_synth_t** synth) {
    *settings = new_fluid_settings();
    *synth = nullptr;
    if (!*settings) return false;
    fluid_settings_setnum(*settings, "synth.sample-rate", double(p->rate));
    fluid_settings_setint(*settings, "synth.threadsafe-api", 0);
    fluid_settings_setint(*settings, "synth.midi-channels", 16);
    fluid_settings_setint(*settings, "synth.cpu-cores", cores);
    bool fx = !(p->flags & BASS_MIDI_NOFX);
    fluid_settings_setint(*settings, "synth.reverb.active", fx);
    fluid_settings_setint(*settings, "synth.chorus.active", fx);
    *synth = new_fluid_synth(*settings);
    if (*synth) return true;
    delete_fluid_settings(*settings);
    *settings = nullptr;
    return false;
}

void ReplayChannelState(const Player* p, fluid_synth_t* s) {
    for (int ch = 0; ch < 16; ++ch) {
        const ChannelState& c = p->channel[ch];
        fluid_synth_set_channel_type(s, ch, c.drums ? CHANNEL_TYPE_DRUM : CHANNEL_TYPE_MELODIC);
        fluid_synth_bank_select(s, ch, c.drums ? 128 : c.bank);
        fluid_synth_program_change(s, ch, c.program);
        const int controls[][2] = {{1, c.modulation}, {7, c.volume},  {10, c.pan},     {11, c.expression},
                                   {64, c.sustain},   {91, c.reverb}, {93, c.chorus}};
        for (const auto& cc : controls) fluid_synth_cc(s, ch, cc[0], cc[1]);
        fluid_synth_pitch_bend(s, ch, c.pitch);
        fluid_synth_pitch_wheel_sens(s, ch, c.pitch_range);
        fluid_synth_channel_pressure(s, ch, c.pressure);
    }
}

Player* CreatePlayer(SmfSong* song, DWORD flags, DWORD rate, DWORD midi_channels, int* error) {
    auto* p = new Player;
    p->live = song == nullptr;
    p->flags = flags;
    p->rate = rate ? rate : 44100;
    p->chans = (flags & BASS_SAMPLE_MONO) ? 1 : 2;
    p->midi_channels = std::clamp<DWORD>(midi_channels, 1, 16);
    if (song) {
        p->song = std::move(*song);
        p->events = MergeTracks(p->song);
        p->end_tick = (flags & BASS_MIDI_NOCROP) ? p->song.end_tick : p->song.last_event_tick;
    }
    QuietFluidSynth();
    if (!NewSynth(p, 1, &p->settings, &p->synth)) {
        delete p;
        *error = BASS_ERROR_MEM;
        return nullptr;
    }
    if (p->chans == 1) p->scratch.resize(2 * kChunkFrames);
    ResetChannels(p);
    BuildMap(p);
    return p;
}

void DestroyPlayer(Player* p) {
    if (!p) return;
    DetachPlayerFonts(p);
    delete_fluid_synth(p->synth);
    delete_fluid_settings(p->settings);
    delete p;
}

uint64_t PlayerFrameOfTick(const Player* p, uint32_t tick) {
    if (p->live) return 0;
    return CeilFrame(ExactFrame(p, tick));
}

uint64_t PlayerTickAtFrame(const Player* p, uint64_t frame) {
    if (p->live) return 0;
    double t = std::floor(ExactTick(p, double(frame)) + kEps);
    return t <= 0 ? 0 : uint64_t(t);
}

uint64_t PlayerTickPosition(const Player* p) {
    // Straight after a seek the seek's tick stands, also when ticks are shorter than a frame.
    if (p->fresh && !p->live) return uint64_t(std::floor(p->fresh_tick + kEps));
    return PlayerTickAtFrame(p, p->frame);
}

uint64_t PlayerLengthFrames(const Player* p) { return PlayerFrameOfTick(p, p->end_tick); }

bool PlayerSeekTick(Player* p, uint64_t tick, int* error) {
    if (p->live) {
        *error = BASS_ERROR_NOTAVAIL;
        return false;
    }
    if (tick > p->end_tick) {
        *error = BASS_ERROR_POSITION;
        return false;
    }
    BuildMap(p);
    Seek(p, double(tick), PlayerFrameOfTick(p, uint32_t(tick)), true);
    return true;
}

bool PlayerSeekFrame(Player* p, uint64_t frame, int* error) {
    if (p->live) {
        if (frame != 0) {
            *error = BASS_ERROR_POSITION;
            return false;
        }
        p->frame = 0;
        return true;
    }
    // The target counts on the time line the seek starts (uniform at an
    // imposed tempo), so it is checked against that line's length, and a
    // refused seek keeps the map the stream plays on (a tempo imposed while
    // playing leaves a map of the played past and the rest).
    const uint64_t length = p->imposed_tempo ? CeilFrame(double(p->end_tick) * FramesPerTick(p, p->imposed_tempo))
                                             : PlayerLengthFrames(p);
    if (frame > length) {
        *error = BASS_ERROR_POSITION;
        return false;
    }
    BuildMap(p);
    Seek(p, ExactTick(p, double(frame)), frame, false);
    return true;
}

DWORD PlayerRead(Player* p, float* out, DWORD frames) {
    struct Rendering {
        Player* p;
        bool was;
        ~Rendering() { p->rendering = was; }
    } rendering{p, p->rendering};
    p->rendering = true;
    DWORD done = 0;
    while (done < frames) {
        if (p->ended) break;
        DWORD limit = std::min<DWORD>(frames - done, kChunkFrames);
        if (!p->live && !p->decaying) {
            uint64_t gen = p->generation;
            // Tick syncs: once per tick, at the tick's first frame.
            if (HasSyncs(p, BASS_SYNC_MIDI_TICK)) {
                int64_t tick = int64_t(PlayerTickPosition(p));
                if (tick > p->last_tick_fired) {
                    p->last_tick_fired = tick;
                    p->sink.fire(p->sink.ctx, BASS_SYNC_MIDI_TICK, QWORD(tick), DWORD(tick));
                    if (p->generation != gen) continue;
                }
                uint64_t next_tick_frame = PlayerFrameOfTick(p, uint32_t(tick + 1));
                if (next_tick_frame > p->frame) limit = DWORD(std::min<uint64_t>(limit, next_tick_frame - p->frame));
            }
            // Events due at this frame, each followed by its syncs.
            bool restarted = false;
            bool syncs = HasSyncs(p, BASS_SYNC_MIDI_EVENT);
            while (p->next < p->events.size() && EventFrame(p, p->next) <= p->frame) {
                const SmfEvent& ev = p->events[p->next++];
                DWORD e = 0, prm = 0, ch = 0;
                if (!ApplyFileEvent(p, ev, true, &e, &prm, &ch)) continue;
                if (syncs) {
                    FireEventSync(p, e, prm, ch);
                    if (p->generation != gen) {
                        restarted = true;
                        break;
                    }
                }
            }
            if (restarted) continue;
            uint64_t end_frame = PlayerLengthFrames(p);
            if (p->frame >= end_frame && p->next >= p->events.size()) {
                if (p->flags & BASS_MIDI_DECAYEND) {
                    p->decaying = true;
                    continue;
                }
                p->ended = true;
                break;
            }
            if (p->next < p->events.size()) {
                uint64_t nf = EventFrame(p, p->next);
                if (nf > p->frame) limit = DWORD(std::min<uint64_t>(limit, nf - p->frame));
            }
            if (end_frame > p->frame) limit = DWORD(std::min<uint64_t>(limit, end_frame - p->frame));
        }
        if (p->decaying) {
            if (fluid_synth_get_active_voice_count(p->synth) == 0 || p->last_peak < kSilence ||
                p->decay_frames >= kDecayLimitFrames) {
                p->ended = true;
                break;
            }
            limit = std::min(limit, kDecayCheckFrames);
            p->decay_frames += limit;
        }
        Render(p, out + size_t(done) * p->chans, limit);
        p->frame += limit;
        p->fresh = false;
        done += limit;
    }
    return done;
}

namespace {

struct PendingSync {
    DWORD event, param, chan;
};

// Syncs of live events fire after the events they follow have been
// applied: up to a batch of raw events first, then their syncs, so that a
// callback sees the batch it is told of.
void FirePending(Player* p, const PendingSync* list, size_t n) {
    if (!n || !HasSyncs(p, BASS_SYNC_MIDI_EVENT)) return;
    for (size_t i = 0; i < n; ++i) FireEventSync(p, list[i].event, list[i].param, list[i].chan);
}

}  // namespace

bool PlayerEvent(Player* p, DWORD chan, DWORD event, DWORD param, bool fire_sync, int* error) {
    if (event == MIDI_EVENT_TEMPO) {
        if (param == 0 || param > 0xFFFFFF) {
            *error = BASS_ERROR_ILLPARAM;
            return false;
        }
        ImposeTempo(p, param);
        chan = 0;
    } else if (chan >= p->midi_channels || !ApplyEvent(p, int(chan), event, param)) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    if (fire_sync) {
        PendingSync one = {event, param, chan};
        FirePending(p, &one, 1);
    }
    return true;
}

DWORD PlayerRawEvents(Player* p, const BYTE* data, DWORD length, bool fire_sync) {
    constexpr size_t kBatch = 32;
    PendingSync pending[kBatch];
    DWORD count = 0;
    uint8_t running = 0;
    DWORD i = 0;
    while (i < length) {
        size_t n = 0;
        {  // one batch of events, then their syncs
            while (i < length && n < kBatch) {
                uint8_t b = data[i];
                if (b >= 0xF8) {  // real-time bytes may come anywhere and carry nothing here
                    ++i;
                    continue;
                }
                if (b == 0xF0) {
                    DWORD j = i + 1;
                    while (j < length && data[j] != 0xF7) ++j;
                    ApplySysex(p, data + i, std::min(j + 1, length) - i);
                    i = std::min(j + 1, length);
                    running = 0;
                    ++count;
                    continue;
                }
                if (b >= 0xF1) {  // system common: skip it and its data bytes
                    ++i;
                    while (i < length && data[i] < 0x80) ++i;
                    running = 0;
                    continue;
                }
                if (b & 0x80) {
                    running = b;
                    ++i;
                } else if (!running) {
                    ++i;  // stray data byte
                    continue;
                }
                int need = ((running & 0xF0) == 0xC0 || (running & 0xF0) == 0xD0) ? 1 : 2;
                if (i + DWORD(need) > length) {
                    i = length;
                    break;
                }
                SmfEvent ev;
                ev.status = running;
                ev.a = data[i];
                ev.b = need == 2 ? data[i + 1] : 0;
                if (ev.a & 0x80) continue;  // a status byte cut the message short: read it next
                if (ev.b & 0x80) {
                    ++i;
                    continue;
                }
                i += DWORD(need);
                DWORD e, prm, ch;
                if (!EventRecord(ev, &e, &prm, &ch) || ch >= p->midi_channels) continue;
                ApplyEvent(p, int(ch), e, prm);
                if (fire_sync) pending[n++] = {e, prm, ch};
                ++count;
            }
        }
        FirePending(p, pending, n);
    }
    return count;
}

DWORD PlayerGetEvent(Player* p, DWORD chan, DWORD event, int* error) {
    if (event == MIDI_EVENT_TEMPO) return p->imposed_tempo ? p->imposed_tempo : p->file_tempo;
    if (event == MIDI_EVENT_TIMESIG) return p->time_signature;
    if (chan >= p->midi_channels) {
        *error = BASS_ERROR_ILLPARAM;
        return DWORD(-1);
    }
    const ChannelState& s = p->channel[chan];
    switch (event) {
        case MIDI_EVENT_PROGRAM: return s.program;
        case MIDI_EVENT_BANK: return s.bank;
        case MIDI_EVENT_CHANPRES: return s.pressure;
        case MIDI_EVENT_PITCH: return s.pitch;
        case MIDI_EVENT_PITCHRANGE: return s.pitch_range;
        case MIDI_EVENT_DRUMS: return s.drums;
        case MIDI_EVENT_MODULATION: return s.modulation;
        case MIDI_EVENT_VOLUME: return s.volume;
        case MIDI_EVENT_PAN: return s.pan;
        case MIDI_EVENT_EXPRESSION: return s.expression;
        case MIDI_EVENT_SUSTAIN: return s.sustain;
        case MIDI_EVENT_REVERB: return s.reverb;
        case MIDI_EVENT_CHORUS: return s.chorus;
        default: *error = BASS_ERROR_ILLTYPE; return DWORD(-1);
    }
}

DWORD PlayerGetEvents(Player* p, int track, DWORD filter, BASS_MIDI_EVENT* out, int* error) {
    if (p->live || track < -1 || (track >= 0 && size_t(track) >= p->song.tracks.size())) {
        *error = BASS_ERROR_ILLPARAM;
        return DWORD(-1);
    }
    const std::vector<SmfEvent>& list = track < 0 ? p->events : p->song.tracks[size_t(track)];
    DWORD bytes_per_frame = p->chans * ((p->flags & BASS_SAMPLE_FLOAT) ? 4 : 2);
    DWORD count = 0;
    for (const SmfEvent& ev : list) {
        DWORD e, prm, ch;
        if (!FullRecord(p, ev, &e, &prm, &ch)) continue;
        if (filter && e != filter) continue;
        if (out) out[count] = {e, prm, ch, ev.tick, DWORD(PlayerFrameOfTick(p, ev.tick) * bytes_per_frame)};
        ++count;
    }
    return count;
}

}  // namespace tessil
