// Offline renders on several cores (see render_groups.h).
#include "render_groups.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <numeric>

#include "fonts.h"
#include "player.h"

namespace tessil {

namespace {

// SetRenderJobs clamps to this, so at most seven workers run beside the reading thread.
constexpr int kMaxJobs = 8;

// sysex and out are used only by the Sysex and Render cases, so calls made at once pass null for
// both. FluidSynth's return codes are dropped: a rejected call does not stop the ones after it.
void Execute(fluid_synth_t* s, const SynthCall& c, const uint8_t* sysex, float* out) {
    switch (c.op) {
        case SynthCall::NoteOn: fluid_synth_noteon(s, c.chan, c.a, c.b); break;
        case SynthCall::NoteOff: fluid_synth_noteoff(s, c.chan, c.a); break;
        case SynthCall::Control: fluid_synth_cc(s, c.chan, c.a, c.b); break;
        case SynthCall::Program: fluid_synth_program_change(s, c.chan, c.a); break;
        case SynthCall::ChannelPressure: fluid_synth_channel_pressure(s, c.chan, c.a); break;
        case SynthCall::KeyPressure: fluid_synth_key_pressure(s, c.chan, c.a, c.b); break;
        case SynthCall::PitchBend: fluid_synth_pitch_bend(s, c.chan, c.a); break;
        case SynthCall::PitchSens: fluid_synth_pitch_wheel_sens(s, c.chan, c.a); break;
        case SynthCall::ChannelType: fluid_synth_set_channel_type(s, c.chan, c.a); break;
        case SynthCall::BankSelect: fluid_synth_bank_select(s, c.chan, c.a); break;
        case SynthCall::SoundsOff: fluid_synth_all_sounds_off(s, c.chan); break;
        case SynthCall::NotesOff: fluid_synth_all_notes_off(s, c.chan); break;
        case SynthCall::SystemReset: fluid_synth_system_reset(s); break;
        case SynthCall::Sysex:
            fluid_synth_sysex(s, reinterpret_cast<const char*>(sysex + c.a), c.b, nullptr, nullptr, nullptr, 0);
            break;
        // Left and right share one interleaved buffer with a stride of 2: a render whose first
        // frame is 64 writes left to 128, 130, ... and right to 129, 131, ...
        case SynthCall::Render: fluid_synth_write_float(s, c.a, out, 2 * c.b, 2, out, 2 * c.b + 1, 2); break;
    }
}

// Replays one group's queue; renders land in its buffer from the flushed frame on.
void Replay(RenderGroups& rg, RenderGroup& g) {
    // Render calls count frames from the start of the read, but g.out holds only those since the
    // last flush. With flushed at 256, a render at frame 256 lands on g.out[0].
    float* out = g.out.data() - 2 * size_t(rg.flushed);
    for (const SynthCall& c : g.calls) Execute(g.synth, c, rg.sysex.data(), out);
    g.calls.clear();
}

void WorkerLoop(RenderGroups* rg, size_t group) {
    uint64_t seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(rg->lock);
            // The round number is compared under the lock, so a round begun before this thread
            // waits is not missed, and a spurious wake-up does nothing.
            rg->start.wait(guard, [&] { return rg->stop || rg->round != seen; });
            if (rg->stop) return;
            seen = rg->round;
        }
        // Runs without the lock so the groups render in parallel. During a round each thread
        // changes only its own group's calls and buffer; the sysex blob and flushed are only read.
        Replay(*rg, rg->groups[group]);
        std::lock_guard<std::mutex> guard(rg->lock);
        if (--rg->busy == 0) rg->done.notify_one();
    }
}

// Channels into `jobs` groups of about equal load: a note costs its length
// plus a release, greedily placed, heaviest channel first, on the lightest group.
void AssignGroups(const Player* p, RenderGroups& rg, int jobs) {
    std::array<double, 16> load{};
    std::map<int, uint32_t> sounding;  // chan << 8 | key -> tick of its note-on
    const double release = p->song.division;  // about a quarter note of release per note
    for (const SmfEvent& ev : p->events) {
        const int kind = ev.status & 0xF0, ch = ev.status & 0x0F;
        if (kind != 0x80 && kind != 0x90) continue;
        const int id = ch << 8 | ev.a;
        // A repeated note-on restarts the key's length but still adds a release. At division 480,
        // a note from tick 960 to 1200 costs 480 + 240 = 720; one that never ends costs only its
        // release.
        if (kind == 0x90 && ev.b) {
            sounding[id] = ev.tick;
            load[ch] += release;
        } else if (auto it = sounding.find(id); it != sounding.end()) {
            load[ch] += double(ev.tick - it->second);
            sounding.erase(it);
        }
    }
    std::array<int, 16> order;
    std::iota(order.begin(), order.end(), 0);
    // Stable, so channels of equal load keep their number order and a song gets the same split
    // each time.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return load[a] > load[b]; });
    std::vector<double> total(size_t(jobs), 0.0);
    for (int ch : order) {
        // With two groups and loads 900, 600 and 500, the first goes to group 0 and the other two
        // to group 1, for totals of 900 and 1100. Channels without notes get a group too, so a
        // live note on them has a synth.
        const size_t g = size_t(std::min_element(total.begin(), total.end()) - total.begin());
        rg.group_of[ch] = uint8_t(g);
        total[g] += load[ch];
    }
}

// A helper synth with the settings of the stream's own, on the stream's fonts.
bool MakeHelper(Player* p, RenderGroup& g) {
    // A failure below leaves g half made; the caller's Stop frees whatever it holds.
    g.settings = new_fluid_settings();
    if (!g.settings) return false;
    double rate = 0;
    int reverb = 0, chorus = 0, polyphony = 0;
    fluid_settings_getnum(p->settings, "synth.sample-rate", &rate);
    fluid_settings_getint(p->settings, "synth.reverb.active", &reverb);
    fluid_settings_getint(p->settings, "synth.chorus.active", &chorus);
    fluid_settings_getint(p->settings, "synth.polyphony", &polyphony);
    fluid_settings_setnum(g.settings, "synth.sample-rate", rate);
    // FluidSynth's own locking is not needed: a helper is used by its worker during a round and by
    // the calling thread between rounds.
    fluid_settings_setint(g.settings, "synth.threadsafe-api", 0);
    fluid_settings_setint(g.settings, "synth.midi-channels", 16);
    fluid_settings_setint(g.settings, "synth.cpu-cores", 1);
    fluid_settings_setint(g.settings, "synth.polyphony", polyphony);
    fluid_settings_setint(g.settings, "synth.reverb.active", reverb);
    fluid_settings_setint(g.settings, "synth.chorus.active", chorus);
    g.synth = new_fluid_synth(g.settings);
    if (!g.synth) return false;
    // Fonts go in before the channel state, because program changes pick their presets from the
    // fonts already loaded.
    AddFontWrappers(g.synth, p->fonts, &g.wrappers);
    ReplayChannelState(p, g.synth);
    return true;
}

void FreeHelper(RenderGroup& g) {
    // The wrappers must leave first, since a synth deletes the fonts it still holds. The settings
    // go last because the synth refers to them.
    if (g.synth) RemoveFontWrappers(g.synth, &g.wrappers);
    if (g.synth) delete_fluid_synth(g.synth);
    if (g.settings) delete_fluid_settings(g.settings);
    g = RenderGroup{};
}

void Stop(RenderGroups* rg) {
    {
        std::lock_guard<std::mutex> guard(rg->lock);
        rg->stop = true;
    }
    rg->start.notify_all();
    // Workers use the groups, the mutex and the condition variables, so all must have returned
    // before anything is freed. Group 0 is skipped below: its synth belongs to the player.
    for (std::thread& t : rg->workers) t.join();
    for (size_t i = 1; i < rg->groups.size(); ++i) FreeHelper(rg->groups[i]);
    delete rg;
}

template <typename F>
void ForTargets(Player* p, SynthCall::Op op, int chan, F&& f) {
    RenderGroups& rg = *p->groups;
    if (op == SynthCall::NoteOn) {
        f(rg.groups[rg.group_of[chan & 15]]);
        return;
    }
    for (RenderGroup& g : rg.groups) f(g);
}

}  // namespace

bool SetRenderJobs(Player* p, int jobs) {
    jobs = std::clamp(jobs, 1, kMaxJobs);
    std::lock_guard<std::mutex> registry(FontRegistryLock());
    std::lock_guard<std::recursive_mutex> guard(p->lock);
    if (p->live) return jobs == 1;  // a live synth plays in real time: one synth
    const int now = p->groups ? int(p->groups->groups.size()) : 1;
    // Asking for the current count returns before anything is torn down, so sounding notes go on.
    // Any other count rebuilds the groups from nothing.
    if (jobs == now) return true;
    if (p->groups) {
        // Notes of the helpers stop with them; the stream's own synth goes on.
        Stop(p->groups);
        p->groups = nullptr;
    }
    if (jobs == 1) return true;
    auto* rg = new RenderGroups;
    // Sized once, before any worker starts, so the groups never move while a thread uses one.
    rg->groups.resize(size_t(jobs));
    rg->groups[0].synth = p->synth;
    for (int i = 1; i < jobs; ++i)
        if (!MakeHelper(p, rg->groups[size_t(i)])) {
            Stop(rg);
            return false;
        }
    AssignGroups(p, *rg, jobs);
    for (int i = 1; i < jobs; ++i) rg->workers.emplace_back(WorkerLoop, rg, size_t(i));
    // Set last, once the channel split and workers exist, because CallSynth and RenderSynths use
    // the groups as soon as this is not null.
    p->groups = rg;
    return true;
}

void DestroyRenderGroups(Player* p) {
    if (!p->groups) return;
    // Held because freeing the helpers takes font wrappers out of their synths.
    std::lock_guard<std::mutex> registry(FontRegistryLock());
    Stop(p->groups);
    p->groups = nullptr;
}

void CallSynth(Player* p, SynthCall::Op op, int chan, int a, int b) {
    const SynthCall call{op, int8_t(chan), a, b};
    if (!p->groups) {
        Execute(p->synth, call, nullptr, nullptr);
        return;
    }
    if (p->rendering) {
        // Renders of this read may still be queued; running the call now would make it sound
        // before audio that precedes it.
        ForTargets(p, op, chan, [&](RenderGroup& g) { g.calls.push_back(call); });
    } else {
        ForTargets(p, op, chan, [&](RenderGroup& g) { Execute(g.synth, call, nullptr, nullptr); });
    }
}

void CallSysex(Player* p, const uint8_t* data, int length) {
    if (!p->groups || !p->rendering) {
        auto run = [&](fluid_synth_t* s) {
            fluid_synth_sysex(s, reinterpret_cast<const char*>(data), length, nullptr, nullptr, nullptr, 0);
        };
        if (!p->groups) run(p->synth);
        else for (RenderGroup& g : p->groups->groups) run(g.synth);
        return;
    }
    // The bytes may not outlive the call: the queue keeps a copy.
    RenderGroups& rg = *p->groups;
    // An offset, not a pointer, since the blob may move as it grows. After an 8-byte message, one
    // of 11 bytes is queued as offset 8, length 11, and all groups share that copy.
    const int at = int(rg.sysex.size());
    rg.sysex.insert(rg.sysex.end(), data, data + length);
    for (RenderGroup& g : rg.groups) g.calls.push_back({SynthCall::Sysex, -1, at, length});
}

void RenderSynths(Player* p, float* out, int first, int frames) {
    if (!p->groups) {
        fluid_synth_write_float(p->synth, frames, out, 0, 2, out, 1, 2);
        return;
    }
    RenderGroups& rg = *p->groups;
    // Only the request is kept: out stays untouched until FlushSynths, which needs first to place
    // the frames.
    for (RenderGroup& g : rg.groups) g.calls.push_back({SynthCall::Render, -1, frames, first});
    rg.queued = first + frames;
}

void FlushSynths(Player* p, float* out, int chans) {
    if (!p->groups) return;
    RenderGroups& rg = *p->groups;
    const size_t frames = size_t(rg.queued - rg.flushed);
    // Must precede the round, since the replays write through these buffers. With no new frames
    // the queued events are still replayed and nothing is summed.
    for (RenderGroup& g : rg.groups) g.out.resize(2 * frames);
    {
        std::lock_guard<std::mutex> guard(rg.lock);
        // Set together with the new round under the lock, so no worker can count itself off before
        // busy is ready.
        rg.busy = int(rg.workers.size());
        ++rg.round;
    }
    rg.start.notify_all();
    Replay(rg, rg.groups[0]);
    {
        std::unique_lock<std::mutex> guard(rg.lock);
        rg.done.wait(guard, [&] { return rg.busy == 0; });
    }
    // out is the start of the read: with 256 frames flushed, stereo goes on at sample 512 and mono
    // at 256.
    float* dst = out + size_t(rg.flushed) * size_t(chans);
    for (size_t i = 0; i < frames; ++i) {
        float left = 0, right = 0;
        for (const RenderGroup& g : rg.groups) left += g.out[2 * i], right += g.out[2 * i + 1];
        if (chans == 2) dst[2 * i] = left, dst[2 * i + 1] = right;
        else dst[i] = 0.5f * (left + right);
    }
    // Cleared only after every group has finished, as their queued calls hold offsets into it.
    rg.sysex.clear();
    rg.flushed = rg.queued;
}

int ActiveVoices(Player* p) {
    if (!p->groups) return fluid_synth_get_active_voice_count(p->synth);
    int n = 0;
    for (const RenderGroup& g : p->groups->groups) n += fluid_synth_get_active_voice_count(g.synth);
    return n;
}

}  // namespace tessil
