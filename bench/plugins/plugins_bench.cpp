// LV2 plug-ins through the plug-in host (Brakkel.dll on lilv):
//  1. two stereo effects, a cheap one (mda Ambience) and a heavier one (the
//     LSP 16-band parametric equaliser), on a take of N seconds (played P
//     times over, so that the cheap one runs long enough to time), pulled in
//     mixer-sized blocks through a DSP on a decoding stream, against lv2file
//     on the same WAV (peer, where it can host the plug-in) and against a
//     bare lilv loop that only runs the plug-in over input split into
//     channels beforehand (the plug-in's own run time): real-time factors,
//     the ratio to the peer, and the host's own cost (its time less the
//     stream's without the effect, less the plug-in's) as a share of the
//     plug-in's run time;
//  2. an instrument (mda EPiano) playing a note every quarter second for N
//     seconds, against the same bare loop with the same MIDI;
//  3. the heap allocations of the mixing path (pulling the blocks and
//     queuing the events between them), which must be zero.
// Every figure is the best of five runs, the cheap effect's of fifteen (one
// with --smoke): on a shared machine the least disturbed run is the one that
// shows the code's cost.
//   plugins_bench [--smoke] [--seconds N] [--passes P]   (default 60 s, 5 passes; --smoke: 2 s, 1 pass)
#include "allocation_counter.h"
#include "brakkel.h"
#include "cpu_time.h"
#include "halvor.h"
#include "tessil.h"

#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/midi/midi.h>
#include <lv2/urid/urid.h>
#include <sndfile.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kCheapEffect = "http://drobilla.net/plugins/mda/Ambience";
constexpr const char* kHeavyEffect = "http://lsp-plug.in/plugins/lv2/mb_compressor_stereo";
constexpr const char* kInstrument = "http://drobilla.net/plugins/mda/EPiano";
constexpr DWORD kBlock = 2048;  // frames the output mixer pulls at a time

std::vector<float> Take(double seconds) {
    std::vector<float> v(size_t(seconds * 44100) * 2);
    double phase = 0;
    for (size_t i = 0; i < v.size() / 2; ++i) {
        phase += 2 * M_PI * (220 + 110 * std::sin(i / 44100.0)) / 44100;
        v[2 * i] = float(0.3 * std::sin(phase));
        v[2 * i + 1] = 0.8f * v[2 * i];
    }
    return v;
}

// The take, `passes` times over.
struct Memory {
    const std::vector<float>* data;
    int passes = 1;
    size_t at = 0;
};

DWORD WINAPI FromMemory(HSTREAM, void* buffer, DWORD length, void* user) {
    auto* m = static_cast<Memory*>(user);
    if (m->at == m->data->size() && m->passes > 1) {
        --m->passes;
        m->at = 0;
    }
    const size_t n = std::min<size_t>(length / 4, m->data->size() - m->at);
    std::memcpy(buffer, m->data->data() + m->at, n * 4);
    m->at += n;
    return DWORD(n * 4) | (m->at == m->data->size() && m->passes == 1 ? BASS_STREAMPROC_END : 0);
}

// ---- a bare lilv host: the plug-in's own cost ----

std::map<std::string, LV2_URID> urids;
LV2_URID Map(LV2_URID_Map_Handle, const char* uri) {
    auto it = urids.find(uri);
    if (it != urids.end()) return it->second;
    const auto id = LV2_URID(urids.size() + 1);
    urids[uri] = id;
    return id;
}

struct Bare {
    LilvWorld* world = lilv_world_new();
    LV2_URID_Map map{nullptr, Map};
    LV2_Feature mapFeature{LV2_URID__map, &map};
    const LV2_Feature* features[2] = {&mapFeature, nullptr};
    Bare() { lilv_world_load_all(world); }
    ~Bare() { lilv_world_free(world); }

    // Runs the plug-in over `frames` in kBlock pieces, `passes` times: an
    // effect on the planar channels of `input` (its ports point into them),
    // an instrument with a note every `noteEvery` frames.  CPU seconds.
    double Run(const char* uri, const std::vector<float>* input, size_t frames, size_t noteEvery, int passes = 1) {
        LilvNode* node = lilv_new_uri(world, uri);
        const LilvPlugin* p = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), node);
        lilv_node_free(node);
        LilvInstance* inst = p ? lilv_plugin_instantiate(p, 44100, features) : nullptr;
        if (!inst) return -1;
        const uint32_t ports = lilv_plugin_get_num_ports(p);
        std::vector<float> mins(ports), maxs(ports), defs(ports);
        lilv_plugin_get_port_ranges_float(p, mins.data(), maxs.data(), defs.data());
        std::vector<std::vector<float>> audio(ports, std::vector<float>(kBlock));
        std::vector<std::vector<uint64_t>> atoms(ports);
        LilvNode* audioClass = lilv_new_uri(world, LV2_CORE__AudioPort);
        LilvNode* inputClass = lilv_new_uri(world, LV2_CORE__InputPort);
        LilvNode* atomClass = lilv_new_uri(world, LV2_ATOM__AtomPort);
        std::vector<uint32_t> ins, outs;
        std::vector<int> atomIns, atomOuts;
        for (uint32_t i = 0; i < ports; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(p, i);
            if (lilv_port_is_a(p, port, audioClass)) {
                (lilv_port_is_a(p, port, inputClass) ? ins : outs).push_back(i);
                lilv_instance_connect_port(inst, i, audio[i].data());
            } else if (lilv_port_is_a(p, port, atomClass)) {
                (lilv_port_is_a(p, port, inputClass) ? atomIns : atomOuts).push_back(int(i));
                atoms[i].assign(1024, 0);
                lilv_instance_connect_port(inst, i, atoms[i].data());
            } else {
                if (std::isnan(defs[i])) defs[i] = 0;
                lilv_instance_connect_port(inst, i, &defs[i]);
            }
        }
        lilv_node_free(audioClass);
        lilv_node_free(inputClass);
        lilv_node_free(atomClass);
        std::vector<std::vector<float>> planar;
        if (input)
            for (size_t c = 0; c < ins.size() && c < 2; ++c) {
                planar.emplace_back(frames);
                for (size_t i = 0; i < frames; ++i) planar[c][i] = (*input)[2 * i + c];
            }
        lilv_instance_activate(inst);
        const LV2_URID sequence = Map(nullptr, LV2_ATOM__Sequence), midiEvent = Map(nullptr, LV2_MIDI__MidiEvent),
                       chunk = Map(nullptr, LV2_ATOM__Chunk);
        const double start = CpuSeconds(RUSAGE_SELF);
        for (int pass = 0; pass < passes; ++pass)
            for (size_t done = 0; done < frames; done += kBlock) {
                const uint32_t n = uint32_t(std::min<size_t>(kBlock, frames - done));
                for (size_t c = 0; c < planar.size(); ++c) lilv_instance_connect_port(inst, ins[c], planar[c].data() + done);
                for (int a : atomIns) {
                    auto* seq = reinterpret_cast<LV2_Atom_Sequence*>(atoms[a].data());
                    seq->atom.type = sequence;
                    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
                    seq->body.unit = seq->body.pad = 0;
                    if (noteEvery && done / noteEvery != (done + n) / noteEvery) {
                        auto* ev = reinterpret_cast<LV2_Atom_Event*>(seq + 1);
                        ev->time.frames = 0;
                        ev->body.type = midiEvent;
                        ev->body.size = 3;
                        const uint8_t on[3] = {0x90, uint8_t(48 + (done / noteEvery) % 24), 100};
                        std::memcpy(ev + 1, on, 3);
                        seq->atom.size += 24;
                    }
                }
                for (int a : atomOuts) {
                    auto* atom = reinterpret_cast<LV2_Atom*>(atoms[a].data());
                    atom->type = chunk;
                    atom->size = 1024 * 8 - sizeof(LV2_Atom);
                }
                lilv_instance_run(inst, n);
            }
        const double seconds = CpuSeconds(RUSAGE_SELF) - start;
        lilv_instance_deactivate(inst);
        lilv_instance_free(inst);
        return seconds;
    }
};

// ---- the host library ----

struct HostRun {
    double seconds = 0;
    long allocations = 0;
};

// The CPU seconds of `pull`, counting the allocations of this thread.
template <class Pull>
HostRun Measured(Pull pull) {
    HostRun r;
    const long before = CountedAllocations();
    CountAllocations(true);
    const double start = CpuSeconds(RUSAGE_SELF);
    pull();
    r.seconds = CpuSeconds(RUSAGE_SELF) - start;
    CountAllocations(false);
    r.allocations = CountedAllocations() - before;
    return r;
}

[[noreturn]] void Missing(const char* uri) {
    std::fprintf(stderr, "plugins_bench: %s is not installed (mda-lv2, lsp-plugins-lv2)\n", uri);
    std::exit(1);
}

// Pulls the stream to its end in mixer-sized blocks.
void Drain(HSTREAM s, std::vector<float>& block) {
    while (BASS_ChannelGetData(s, block.data(), DWORD(block.size() * 4) | BASS_DATA_FLOAT) != DWORD(-1)) {
    }
}

HostRun ThroughEffect(const std::vector<float>& take, int passes, const char* effect) {
    Memory m{&take, passes};
    HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT, FromMemory, &m);
    const DWORD dsp = effect ? BK_ChannelSetDSPEx(s, effect, 0, 0, 0, 0, 0) : 0;
    if (effect && !dsp) Missing(effect);
    std::vector<float> block(kBlock * 2);
    const HostRun r = Measured([&] { Drain(s, block); });
    if (dsp) BK_ChannelRemoveDSP(s, dsp);
    BASS_StreamFree(s);
    return r;
}

HostRun ThroughInstrument(size_t frames, size_t noteEvery) {
    HSTREAM s = BK_ChannelCreate(44100, 2, kInstrument, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT);
    if (!s) Missing(kInstrument);
    std::vector<float> block(kBlock * 2);
    const HostRun r = Measured([&] {
        for (size_t done = 0; done < frames; done += kBlock) {
            if (done / noteEvery != (done + kBlock) / noteEvery)
                BK_ProcessEvent(s, 0, MIDI_EVENT_NOTE, DWORD(48 + (done / noteEvery) % 24) | (100u << 8));
            BASS_ChannelGetData(s, block.data(), DWORD(block.size() * 4) | BASS_DATA_FLOAT);
        }
    });
    BK_ChannelFree(s);
    return r;
}

// lv2file over the take's WAV, `passes` times; -1 when it cannot host the
// plug-in (it writes nothing for plug-ins with atom ports).
double Lv2file(const std::string& in, const std::string& out, const char* effect, int passes) {
    const double before = CpuSeconds(RUSAGE_CHILDREN);
    const std::string command = "lv2file --ignore-clipping -b 2048 -i " + in + " -o " + out + " " + effect + " >/dev/null 2>&1";
    for (int i = 0; i < passes; ++i) {
        std::remove(out.c_str());
        if (std::system(command.c_str()) != 0) return -1;
        SF_INFO info{};
        SNDFILE* sf = sf_open(out.c_str(), SFM_READ, &info);
        if (sf) sf_close(sf);
        if (!sf || info.frames == 0) return -1;
    }
    return CpuSeconds(RUSAGE_CHILDREN) - before;
}

struct EffectFigures {
    double host = 1e9, base = 1e9, raw = 1e9, peer = 1e9;
    long allocations = 0;
};

void MeasureEffect(const char* effect, const std::vector<float>& take, const std::string& wav, int passes,
                   EffectFigures* f, Bare& bare) {
    const HostRun h = ThroughEffect(take, passes, effect);
    f->host = std::min(f->host, h.seconds);
    f->allocations += h.allocations;
    f->base = std::min(f->base, ThroughEffect(take, passes, nullptr).seconds);
    const double raw = bare.Run(effect, &take, take.size() / 2, 0, passes);
    if (raw >= 0) f->raw = std::min(f->raw, raw);
    const double p = Lv2file(wav + ".wav", wav + "_out.wav", effect, passes);
    if (p >= 0) f->peer = std::min(f->peer, p);
}

void PrintEffect(const char* effect, const EffectFigures& f, double audioSeconds) {
    auto rtf = [&](double cpu) { return cpu > 0 ? audioSeconds / cpu : 0.0; };
    std::printf("effect %s\n", effect);
    std::printf("  host library      %8.3f s CPU  %7.1fx real time\n", f.host, rtf(f.host));
    std::printf("  bare lilv loop    %8.3f s CPU  %7.1fx real time (the plug-in's own run time)\n", f.raw, rtf(f.raw));
    if (f.peer < 1e9)
        std::printf("  lv2file (peer)    %8.3f s CPU  %7.1fx real time  ratio peer/ours %.2f\n", f.peer, rtf(f.peer),
                    f.host > 0 ? f.peer / f.host : 0);
    else
        std::printf("  lv2file (peer)    not installed or cannot host this plug-in\n");
    const double overhead = f.raw > 0 ? (f.host - f.base - f.raw) / f.raw * 100 : 0;
    std::printf("  host's own cost   %+7.2f %% of the plug-in's run time (goal < 5 %%; stream cost %.3f s taken off)\n",
                overhead, f.base);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    double seconds = 60;
    int passes = 5;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--smoke")) smoke = true;
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (!std::strcmp(argv[i], "--passes") && i + 1 < argc) passes = std::max(1, std::atoi(argv[++i]));
    }
    if (smoke) seconds = 2, passes = 1;
    const int runs = smoke ? 1 : 5;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    const std::vector<float> take = Take(seconds);
    const size_t frames = take.size() / 2;
    const std::string wav = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/plugins_bench_" +
                            std::to_string(getpid());
    {
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* sf = sf_open((wav + ".wav").c_str(), SFM_WRITE, &info);
        sf_writef_float(sf, take.data(), sf_count_t(frames));
        sf_close(sf);
    }
    Bare bare;
    const size_t noteEvery = 11025;
    EffectFigures cheap, heavy;
    double inst = 1e9, instRaw = 1e9;
    long allocations = 0;
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < (smoke ? 1 : 3); ++k) MeasureEffect(kCheapEffect, take, wav, passes, &cheap, bare);
        MeasureEffect(kHeavyEffect, take, wav, 1, &heavy, bare);
        const HostRun i = ThroughInstrument(frames, noteEvery);
        inst = std::min(inst, i.seconds);
        allocations += i.allocations;
        instRaw = std::min(instRaw, bare.Run(kInstrument, nullptr, frames, noteEvery));
    }
    allocations += cheap.allocations + heavy.allocations;
    std::remove((wav + ".wav").c_str());
    std::remove((wav + "_out.wav").c_str());
    auto rtf = [&](double cpu) { return cpu > 0 ? seconds / cpu : 0.0; };
    const double instOverhead = instRaw > 0 ? (inst - instRaw) / instRaw * 100 : 0;
    std::printf("plugins_bench: %.0f s of 44.1 kHz stereo, blocks of %u frames, best of %d (cheap effect: of %d)\n", seconds,
                kBlock, runs, smoke ? 1 : 3 * runs);
    std::printf("(the cheap effect plays the take %d times over)\n", passes);
    PrintEffect(kCheapEffect, cheap, seconds * passes);
    PrintEffect(kHeavyEffect, heavy, seconds);
    std::printf("instrument %s, a note every %.2f s\n", kInstrument, noteEvery / 44100.0);
    std::printf("  host library      %8.3f s CPU  %7.1fx real time\n", inst, rtf(inst));
    std::printf("  bare lilv loop    %8.3f s CPU  %7.1fx real time\n", instRaw, rtf(instRaw));
    std::printf("  host's own cost   %+7.2f %% of the plug-in's run time (stream included)\n", instOverhead);
    if (AllocationsCountable())
        std::printf("allocations on the mixing path: %ld (goal 0)\n", allocations);
    else
        std::printf("allocations on the mixing path: not countable in this build\n");
    return AllocationsCountable() && allocations != 0 ? 1 : 0;
}
