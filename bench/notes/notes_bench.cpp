// How soon a real-time note sounds: KE_RealTimeMIDINoteOn on the null
// output, 100 times, and in which output block the note begins in the mix.
//
//   notes_bench [--smoke] [--notes N] [--font SF2] [--speed S]
//
// A DSP on the output mixer counts the blocks the null output pulls and
// finds each note's first sample.  "Blocks late" counts the blocks mixed
// between the call and the block the note starts in: 0 = the first block
// mixed after the call.  A call that lands while a block is being mixed is
// applied after that block's synthesis, so 1 is the worst the path allows.
// The counts are read just before the call and just after it returns: the
// first row counts from before (so it charges the engine for blocks that the
// device mixed while this program's thread was descheduled around the call,
// which a loaded machine does), the second from the return (the engine's
// own share; a note already in a block mixed during the call counts 0).
// The peer is FluidSynth alone, fed exactly the same block sizes with each
// note-on between the same two blocks: what is left when nothing but the
// synthesis stands between the call and the sound (its 64-frame steps).
// "Heard" adds what the device held buffered at the call.  The virtual
// clock runs at --speed (default 10; the block pattern follows the clock).
// --smoke (CI): 10 notes.
#include "kestrune.h"

#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_state.h"

#include <fluidsynth.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kKey = 60;
constexpr float kThreshold = 1e-5f;  // the stream is dry: silence is exact zeros
constexpr size_t kMaxBlocks = size_t(1) << 20;

// Written by the DSP on the mixing thread, read by the program's thread.
struct MixWatch {
    std::atomic<uint64_t> blocks{0};
    std::atomic<uint64_t> frames{0};
    std::atomic<bool> armed{false};
    std::atomic<uint64_t> onsetBlock{0};
    std::atomic<uint64_t> onsetFrame{0};
    std::atomic<uint64_t> quietBlocks{0};  // blocks in a row without a sample above the threshold
    std::vector<uint32_t> sizes = std::vector<uint32_t>(kMaxBlocks);
    DWORD chans = 2;
} g_watch;

void WINAPI WatchMix(HDSP, DWORD, void* buffer, DWORD length, void*) {
    MixWatch& w = g_watch;
    const auto* x = static_cast<const float*>(buffer);
    const DWORD samples = length / 4, frames = samples / w.chans;
    const uint64_t index = w.blocks.load(std::memory_order_relaxed);
    const uint64_t start = w.frames.load(std::memory_order_relaxed);
    if (index < kMaxBlocks) w.sizes[index] = frames;
    long first = -1;
    for (DWORD i = 0; i < samples; ++i)
        if (std::fabs(x[i]) > kThreshold) {
            first = long(i / w.chans);
            break;
        }
    if (first >= 0 && w.armed.load(std::memory_order_acquire) && w.onsetBlock.load(std::memory_order_relaxed) == 0) {
        w.onsetFrame.store(start + uint64_t(first), std::memory_order_relaxed);
        w.onsetBlock.store(index + 1, std::memory_order_release);  // 1-based: 0 = not yet
    }
    w.quietBlocks.store(first >= 0 ? 0 : w.quietBlocks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    w.frames.store(start + frames, std::memory_order_relaxed);
    w.blocks.store(index + 1, std::memory_order_release);
}

struct NoteRecord {
    uint64_t blocksBefore = 0, framesBefore = 0, blocksAfter = 0, framesAfter = 0, offBlocks = 0;
    uint64_t onsetBlock = 0, onsetFrame = 0;
    uint64_t bufferedFrames = 0;
};

bool WaitFor(const std::atomic<uint64_t>& value, uint64_t atLeast, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (value.load(std::memory_order_acquire) < atLeast)
        if (std::chrono::steady_clock::now() > end) return false;
        else std::this_thread::sleep_for(std::chrono::microseconds(200));
    return true;
}

std::string LibDir() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "../lib";
    path[n] = 0;
    return (std::filesystem::path(path).parent_path() / ".." / "lib").string();
}

// FluidSynth alone, fed the recorded block sizes; each note-on comes right
// after block `blocksBefore` and the note-off after block `offBlocks`, as in
// the engine's run.  Returns each note's onset in frames from the start of
// the first block after its note-on, and in blocks late.
void PeerRun(const std::string& font, const std::vector<NoteRecord>& notes, uint64_t blockCount,
             std::vector<double>* frames, std::vector<double>* late) {
    fluid_settings_t* settings = new_fluid_settings();
    fluid_settings_setnum(settings, "synth.sample-rate", 44100);
    fluid_settings_setint(settings, "synth.reverb.active", 0);
    fluid_settings_setint(settings, "synth.chorus.active", 0);
    fluid_synth_t* synth = new_fluid_synth(settings);
    fluid_synth_sfload(synth, font.c_str(), 1);
    std::vector<float> left(8192), right(8192);
    size_t next = 0;
    bool waiting = false;
    uint64_t framesAtCall = 0, mixed = 0, callBlock = 0;
    for (uint64_t b = 0; b < blockCount && b < kMaxBlocks; ++b) {
        if (next < notes.size() && b == notes[next].blocksBefore) {
            fluid_synth_noteon(synth, 0, kKey, 110);
            waiting = true;
            framesAtCall = mixed;
            callBlock = b;
        }
        for (size_t k = 0; k < notes.size(); ++k)
            if (notes[k].offBlocks == b) fluid_synth_all_notes_off(synth, 0);
        const uint32_t n = std::min<uint32_t>(g_watch.sizes[b], uint32_t(left.size()));
        fluid_synth_write_float(synth, int(n), left.data(), 0, 1, right.data(), 0, 1);
        if (waiting)
            for (uint32_t i = 0; i < n; ++i)
                if (std::fabs(left[i]) > kThreshold || std::fabs(right[i]) > kThreshold) {
                    frames->push_back(double(mixed + i - framesAtCall));
                    late->push_back(double(b - callBlock));
                    waiting = false;
                    ++next;
                    break;
                }
        mixed += n;
    }
    delete_fluid_synth(synth);
    delete_fluid_settings(settings);
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
double Worst(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
    int count = 100;
    std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2", speed = "10";
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--smoke")) count = 10;
        else if (!std::strcmp(argv[i], "--notes") && i + 1 < argc) count = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--font") && i + 1 < argc) font = argv[++i];
        else if (!std::strcmp(argv[i], "--speed") && i + 1 < argc) speed = argv[++i];
    }
    for (const char* lib : {"halvor.bin", "tessil.bin", "quamber.bin", "drovenn.bin", "saltrup.bin", "vindeck.bin",
                            "yelbrin.bin", "morrant.bin", "Nolvari.dll", "Dastrel.dll", "Brakkel.dll", "Zelpho.dll"})
        dlopen((LibDir() + "/" + lib).c_str(), RTLD_NOW | RTLD_LOCAL);
    const std::string dir = (std::filesystem::temp_directory_path() / ("kestrune-notes-bench-" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(dir);
    setenv("KESTRUNE_VIRTUAL_SPEED", speed.c_str(), 1);
    if (KE_InitialObjects(nullptr, dir.c_str()) != 0) {
        std::fprintf(stderr, "notes_bench: the engine did not start\n");
        return 1;
    }
    int32_t out = 1, outCh = -1, in = -1, inCh = -1;
    KE_SetIODevice(&out, &outCh, &in, &inCh);
    std::vector<char> slot(256, 0);
    std::strncpy(slot.data(), font.c_str(), slot.size() - 1);
    if (out != 1 || KE_SetDefaultFont(1, slot.data()) != 0 || KE_CreateRealTimeMIDIStream(0) != 0) {
        std::fprintf(stderr, "notes_bench: no null output, font %s or real-time stream\n", font.c_str());
        KE_DestroyObjects();
        return 1;
    }
    const DWORD mixer = gDevices.outputMixer;
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(mixer, &info);
    g_watch.chans = info.chans ? info.chans : 2;
    BASS_ChannelSetDSP(mixer, WatchMix, nullptr, 0);
    const DWORD frameBytes = g_watch.chans * ((info.flags & BASS_SAMPLE_FLOAT) ? 4 : 2);

    std::vector<NoteRecord> notes;
    int lost = 0;
    for (int n = 0; n < count; ++n) {
        // From silence, so that the first sample above the threshold is the note's.
        WaitFor(g_watch.quietBlocks, 8, 5.0);
        NoteRecord r;
        g_watch.onsetBlock.store(0);
        g_watch.armed.store(true, std::memory_order_release);
        r.blocksBefore = g_watch.blocks.load(std::memory_order_acquire);
        r.framesBefore = g_watch.frames.load(std::memory_order_relaxed);
        const DWORD buffered = BASS_ChannelGetData(gDevices.outputPullStream, nullptr, BASS_DATA_AVAILABLE);
        r.bufferedFrames = buffered == DWORD(-1) ? 0 : buffered / frameBytes;
        KE_RealTimeMIDINoteOn(kKey);
        r.blocksAfter = g_watch.blocks.load(std::memory_order_acquire);
        r.framesAfter = g_watch.frames.load(std::memory_order_relaxed);
        const bool heard = WaitFor(g_watch.onsetBlock, 1, 5.0);
        g_watch.armed.store(false);
        // Held a few blocks past its onset, then released.
        WaitFor(g_watch.blocks, g_watch.blocks.load() + 4, 5.0);
        r.offBlocks = g_watch.blocks.load(std::memory_order_acquire);
        KE_RealTimeMIDINoteOff(kKey);
        if (!heard) {
            ++lost;
            continue;
        }
        r.onsetBlock = g_watch.onsetBlock.load();
        r.onsetFrame = g_watch.onsetFrame.load();
        notes.push_back(r);
    }
    WaitFor(g_watch.quietBlocks, 8, 5.0);
    const uint64_t blockCount = g_watch.blocks.load();
    BASS_ChannelRemoveDSP(mixer, 0);
    KE_DestroyObjects();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);

    std::vector<double> late, frames, lateReturn, framesReturn, heardMs, sizes;
    for (const NoteRecord& r : notes) {
        late.push_back(double(r.onsetBlock - r.blocksBefore - 1));
        frames.push_back(double(r.onsetFrame - r.framesBefore));
        lateReturn.push_back(r.onsetBlock > r.blocksAfter ? double(r.onsetBlock - r.blocksAfter - 1) : 0.0);
        framesReturn.push_back(r.onsetFrame > r.framesAfter ? double(r.onsetFrame - r.framesAfter) : 0.0);
        heardMs.push_back(double(r.onsetFrame - r.framesBefore + r.bufferedFrames) * 1000.0 / 44100.0);
    }
    for (uint64_t b = 0; b < blockCount && b < kMaxBlocks; ++b) sizes.push_back(g_watch.sizes[b]);
    std::vector<double> peerFrames, peerLate;
    PeerRun(font, notes, blockCount, &peerFrames, &peerLate);

    std::printf("real-time note latency on the null output: %zu notes (%d never heard), key %d, speed %s, "
                "output blocks of %.0f frames (median; largest %.0f)\n",
                notes.size(), lost, kKey, speed.c_str(), Median(sizes), Worst(sizes));
    std::printf("%-34s %14s %14s %16s %16s\n", "", "median blocks", "worst blocks", "median frames", "worst frames");
    std::printf("%-34s %14.0f %14.0f %16.0f %16.0f\n", "kestrune, from before the call", Median(late), Worst(late),
                Median(frames), Worst(frames));
    std::printf("%-34s %14.0f %14.0f %16.0f %16.0f\n", "kestrune, from the call's return", Median(lateReturn),
                Worst(lateReturn), Median(framesReturn), Worst(framesReturn));
    std::printf("%-34s %14.0f %14.0f %16.0f %16.0f\n", "FluidSynth alone, same blocks", Median(peerLate),
                Worst(peerLate), Median(peerFrames), Worst(peerFrames));
    std::printf("heard (the device's buffer at the call added): median %.1f ms, worst %.1f ms\n", Median(heardMs),
                Worst(heardMs));
    std::printf("ratio kestrune/FluidSynth (frames + 1, medians): %.2f; within one block of the call: %s\n",
                (Median(frames) + 1) / (Median(peerFrames) + 1), lost == 0 && Worst(lateReturn) <= 1 ? "yes" : "NO");
    return lost == 0 ? 0 : 1;
}
