// Recognition benchmark, in one run:
//  - offline: generated sung takes as WAV files through KE_LoadAudio
//    (decoding, conversion to the take, FFTs, analysis and the merge into
//    track 0) against aubionotes on the same files: seconds of audio per
//    second and note F-measure (onset 50 ms, pitch 50 cents) of both;
//  - live: a long sung take captured through the virtual capture into track
//    0 while the beat plays, sampling how far the recognition worker's frames
//    trail the take file (in one-second batches), and the time from KE_Stop
//    to the worker's 0x509;
//  - xruns: a JACK dummy server at 256 frames drives the engine's ASIO
//    family (the mixing runs in the server's process cycle), a client of
//    the benchmark's own feeds a sung take into the driver's input ports and
//    counts the xruns the server reports while a take is recorded over the
//    demo song, once into track 0 (the recognition worker running) and once
//    into track 1 (no worker) as the comparison, and how many of them came
//    within 50 ms of a batch of the capture landing in the take file (where
//    the worker wakes).
//
//   recognition_bench [--takes N] [--bars B] [--live-seconds S] [--speed X] [--xrun-seconds S] [--no-peer]
//                     [--jack-server NAME] [--smoke]
//
// For the 2-core figure run it under `taskset -c 0,1`.  The benchmark starts
// its own JACK server without real-time scheduling; for the real-time case
// start one by hand and name it:
//   jackd -n NAME -R -d dummy -r 44100 -p 256 &  recognition_bench --jack-server NAME
#include "core/runtime_api.h"
#include "kestrune.h"
#include "aubio_peer.h"
#include "kestrune_host.h"
#include "kplatform.h"
#include "note_score.h"
#include "recording/take_state.h"
#include "singer.h"
#include "sound_servers.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }





std::vector<singer::TruthNote> EngineNotes(int tempo) {
    const int32_t option = 0;
    const int n = KE_GetMelodyNotes(nullptr, nullptr, &option);
    std::vector<singer::TruthNote> out;
    if (n <= 0) return out;
    std::vector<uint8_t> p(n);
    std::vector<uint16_t> d(n);
    KE_GetMelodyNotes(p.data(), d.data(), &option);
    const double secPerTick = 60.0 / (tempo * 192.0);
    long tick = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i]) out.push_back({tick * secPerTick, (tick + d[i]) * secPerTick, p[i]});
        tick += d[i];
    }
    return out;
}

struct Options {
    int takes = 8, bars = 8;
    double liveSeconds = 180, speed = 1, xrunSeconds = 180;
    bool peer = true, smoke = false;
    std::string jackServer;  // a server already running (e.g. jackd -R), instead of the benchmark's own
};

bool StartEngine(const std::string& work, void** window) {
    std::filesystem::create_directories(work);
    *window = kh_window_create();
    if (KE_InitialObjects(nullptr, work.c_str()) != 0) return false;
    char slot[256] = {};
    std::snprintf(slot, sizeof slot, "%s", "/usr/share/sounds/sf2/TimGM6mb.sf2");
    KE_SetDefaultFont(1, slot);
    return true;
}

void StopEngine(void* window) {
    KE_DestroyObjects();
    kh_window_destroy(window);
}

int Offline(const Options& o, const std::string& dir) {
    void* window = nullptr;
    if (!StartEngine(dir + "work-offline/", &window)) return 1;
    const bool peer = o.peer && HaveAubio();
    double audio = 0, engineTime = 0, peerTime = 0, engineF = 0, peerF = 0, peerLagF = 0;
    std::printf("offline: %d takes of %d bars through KE_LoadAudio%s\n", o.takes, o.bars, peer ? " and aubionotes" : "");
    std::printf("  %-10s %6s %8s %8s %8s %8s %8s\n", "category", "secs", "F", "x real", "aubio F", "F-lag", "x real");
    const auto& categories = singer::Categories();
    for (int i = 0; i < o.takes; ++i) {
        singer::Take take;
        singer::TakeOptions to;
        to.category = categories[size_t(i) % categories.size()];
        to.seed = 100 + uint32_t(i);
        to.bars = o.bars;
        std::string error;
        if (!singer::MakeTake(to, take, &error)) {
            std::fprintf(stderr, "take: %s\n", error.c_str());
            return 1;
        }
        const std::string wav = dir + "take" + std::to_string(i) + ".wav";
        singer::WriteWav(wav, take.pcm);
        const double seconds = take.pcm.size() / 44100.0;
        auto t0 = Clock::now();
        const uint32_t r = KE_LoadAudio(window, wav.c_str(), 0, take.meter_code, take.tempo);
        const double te = Since(t0);
        if (r != 0) {
            std::fprintf(stderr, "KE_LoadAudio: %u\n", r);
            return 1;
        }
        const double f = singer::ScoreNotes(take.notes, EngineNotes(take.tempo), false).f;
        double pf = 0, pl = 0, tp = 0;
        if (peer) {
            t0 = Clock::now();
            const auto pn = AubioNotes(wav);
            tp = Since(t0);
            pf = singer::ScoreNotes(take.notes, pn, false).f;
            pl = singer::ScoreNotes(take.notes, LagCorrected(take.notes, pn), false).f;
        }
        uint32_t id;
        uintptr_t w;
        while (kh_window_wait(window, 0, &id, &w, nullptr)) {
        }
        std::printf("  %-10s %6.1f %8.3f %8.1f %8.3f %8.3f %8.1f\n", to.category.c_str(), seconds, f, seconds / te, pf, pl,
                    peer ? seconds / tp : 0.0);
        audio += seconds, engineTime += te, peerTime += tp, engineF += f, peerF += pf, peerLagF += pl;
    }
    std::printf("  %-10s %6.1f %8.3f %8.1f %8.3f %8.3f %8.1f\n", "all", audio, engineF / o.takes, audio / engineTime,
                peerF / o.takes, peerLagF / o.takes, peer ? audio / peerTime : 0.0);
    if (peer) std::printf("  speed ratio KE_LoadAudio / aubionotes: %.2f\n", peerTime / engineTime);
    StopEngine(window);
    return 0;
}

// Sung takes back to back, at least `seconds` long; false if the generator failed.
bool SungCapture(double seconds, std::vector<int16_t>& capture, int& tempo) {
    for (uint32_t seed = 200; capture.size() < size_t(seconds * 44100); ++seed) {
        singer::Take take;
        singer::TakeOptions to;
        to.seed = seed;
        to.bars = 8;
        to.tempo = 100;
        std::string error;
        if (!singer::MakeTake(to, take, &error)) return false;
        tempo = take.tempo;
        capture.insert(capture.end(), take.pcm.begin(), take.pcm.end());
    }
    return true;
}

// The demo song at the engine's tempo and a short silent clip at the start
// of track 0, so that a take into track 0 is accompanied; true if both loaded.
bool Accompany(const std::string& dir) {
    std::FILE* f = std::fopen(KESTRUNE_DEMO_SONG, "rb");
    std::vector<uint8_t> song;
    if (f) {
        uint8_t buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) song.insert(song.end(), buf, buf + n);
        std::fclose(f);
    }
    const std::string silence = dir + "silence.wav";
    singer::WriteWav(silence, std::vector<int16_t>(44100 / 2, 0));
    return !song.empty() &&
           KE_LoadCompose(0, song.data(), int32_t(song.size()), 0, "/usr/share/sounds/sf2/TimGM6mb.sf2") == 0 &&
           KE_AudioLoad(0, 0, 0, silence.c_str()) > 0;
}

int Live(const Options& o, const std::string& dir) {
    std::vector<int16_t> capture;
    int tempo = 0;
    if (!SungCapture(o.liveSeconds, capture, tempo)) return 1;
    const std::string wav = dir + "capture.wav";
    singer::WriteWav(wav, capture);
    setenv("KESTRUNE_CAPTURE_WAV", wav.c_str(), 1);
    char speed[32];
    std::snprintf(speed, sizeof speed, "%g", o.speed);
    setenv("KESTRUNE_VIRTUAL_SPEED", speed, 1);
    void* window = nullptr;
    if (!StartEngine(dir + "work-live/", &window)) return 1;
    int32_t out = 1, outCh = -1, in = 0, inCh = -1;
    if (KE_SetIODevice(&out, &outCh, &in, &inCh) != 0 || KE_SetTempo(tempo) != 0) return 1;
    // The song plays along when the vocal track already holds a clip: the
    // demo song at the take's tempo, a short silent clip at its start, and
    // the take punched in at bar 1 (the beat goes on after the song's end).
    const bool accompanied = Accompany(dir);
    if (KE_AudioRecord(window, 0, 0, accompanied ? 1 : 0, 0, 0) != 0) return 1;

    // Frame f of the worker's run starts at byte f x (beat / frames per beat)
    // near enough for a lag in batches.
    const int fpb = tempo > 124 ? 24 : tempo >= 83 ? 48 : 72;
    const double bytesPerFrame = 5292000.0 / tempo / fpb;
    double maxLag = 0, sumLag = 0;
    int samples = 0;
    const auto start = Clock::now();
    while (Since(start) < o.liveSeconds / o.speed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        NV_MelodyInfo info{};
        if (KE_GetMelodyInfo(NV_INFO_SUMMARY, &info, sizeof info) != int(sizeof info) || !info.run_open) continue;
        const double written = gTake.takeDataLength.load();
        const double analysed = info.run_frames * bytesPerFrame + 8192;
        const double lag = std::max(0.0, written - analysed) / 88200.0;
        maxLag = std::max(maxLag, lag), sumLag += lag, ++samples;
    }
    const auto stop = Clock::now();
    KE_Stop();
    uint32_t id = 0;
    uintptr_t w;
    while (kh_window_wait(window, 30000, &id, &w, nullptr) && id != KE_MSG_TAKE_PROCESSED) {
    }
    const double finish = Since(stop);
    std::printf("live: %.0f s take at %gx speed into track 0 (%s), tempo %d\n", o.liveSeconds, o.speed,
                accompanied ? "the demo song playing, then the beat" : "the beat playing", tempo);
    std::printf("  worker lag behind the take file: max %.2f batches, mean %.2f (over %d samples; 1 batch = 1 s)\n",
                maxLag, samples ? sumLag / samples : 0.0, samples);
    std::printf("  KE_Stop to 0x509 (last batch, merge of melody and audio): %.3f s%s\n", finish,
                id == KE_MSG_TAKE_PROCESSED ? "" : " (no 0x509!)");
    StopEngine(window);
    unsetenv("KESTRUNE_CAPTURE_WAV");
    unsetenv("KESTRUNE_VIRTUAL_SPEED");
    return id == KE_MSG_TAKE_PROCESSED ? 0 : 1;
}

// The benchmark's own client of the JACK server: it counts the xruns the
// server reports and plays the sung take (mono, both ports) into the engine
// driver's input ports, so that the take is captured in the server's cycle.
struct JackMonitor {
    jack_client_t* client = nullptr;
    jack_port_t* ports[2] = {};
    std::vector<float> take;
    std::atomic<size_t> at{0};
    std::atomic<bool> feeding{false};
    std::atomic<int> xruns{0};
    // When the first xruns came (seconds since the clock's epoch), to tell
    // the song's start from the take.
    static constexpr int kTimes = 1024;
    std::atomic<double> times[kTimes] = {};
    // When the capture appended a batch to the take file, as the process
    // cycle sees it.  The worker wakes at each batch, so its xruns fall
    // near one; xruns of other causes fall anywhere.  Near means either
    // side: the xrun's notice may overtake the cycle that sees the batch.
    static constexpr double kNearBatch = 0.05;
    static constexpr int kBatches = 4096;
    uint32_t seenLength = 0;  // process thread only
    std::atomic<double> batches[kBatches] = {};
    std::atomic<int> batchCount{0};
};

double Now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

int MonitorProcess(jack_nframes_t frames, void* arg) {
    auto* m = static_cast<JackMonitor*>(arg);
    float* out[2];
    for (int c = 0; c < 2; ++c) out[c] = static_cast<float*>(jack_port_get_buffer(m->ports[c], frames));
    size_t at = m->at.load(std::memory_order_relaxed);
    const bool feeding = m->feeding.load(std::memory_order_relaxed) && !m->take.empty();
    for (jack_nframes_t f = 0; f < frames; ++f) {
        float v = 0;
        if (feeding) {
            v = m->take[at];
            at = at + 1 < m->take.size() ? at + 1 : 0;
        }
        out[0][f] = out[1][f] = v;
    }
    m->at.store(at, std::memory_order_relaxed);
    const uint32_t length = gTake.takeDataLength.load(std::memory_order_relaxed);
    if (length != m->seenLength) {
        const int n = m->batchCount.load(std::memory_order_relaxed);
        if (length > m->seenLength && n < JackMonitor::kBatches) {
            m->batches[n].store(Now(), std::memory_order_relaxed);
            m->batchCount.store(n + 1, std::memory_order_release);
        }
        m->seenLength = length;
    }
    return 0;
}

int MonitorXrun(void* arg) {
    auto* m = static_cast<JackMonitor*>(arg);
    const int n = m->xruns.fetch_add(1);
    if (n < JackMonitor::kTimes) m->times[n].store(Now());
    return 0;
}

bool OpenMonitor(JackMonitor& m) {
    jack_status_t status;
    m.client = jack_client_open("kestrune-xrun-monitor", JackNoStartServer, &status);
    if (!m.client) return false;
    m.ports[0] = jack_port_register(m.client, "take_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    m.ports[1] = jack_port_register(m.client, "take_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback(m.client, MonitorProcess, &m);
    jack_set_xrun_callback(m.client, MonitorXrun, &m);
    return m.ports[0] && m.ports[1] && jack_activate(m.client) == 0;
}

// Connects the take to the input ports of the engine's driver client.
int ConnectTake(JackMonitor& m) {
    const char** ins = jack_get_ports(m.client, "^vindeck[^:]*:in_", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput);
    int n = 0;
    for (int i = 0; ins && ins[i] && i < 2; ++i) n += jack_connect(m.client, jack_port_name(m.ports[i]), ins[i]) == 0;
    if (ins) jack_free(ins);
    return n;
}

// The xrun lines jackd wrote to its log so far.
int LoggedXruns(const std::string& log) {
    std::ifstream in(log);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find("XRun") != std::string::npos || line.find("xrun") != std::string::npos;
    return n;
}

// The ASIO code of the JACK driver in the engine's catalogue, or 0.
int32_t JackDriverCode() {
    static KE_DeviceRecord records[KE_MAX_DEVICE_RECORDS];
    const uint32_t n = KE_GetPlaybackDeviceInfo(records, 0);
    for (uint32_t i = 0; i < n && i < KE_MAX_DEVICE_RECORDS; ++i)
        if ((records[i].flags & 0x20000) && std::strstr(records[i].name, "JACK")) return records[i].code;
    return 0;
}

struct XrunFigures {
    int reported = 0, logged = 0;
    int beforePunch = 0;  // of the reported ones, during the count-in bar
    int nearBatch = 0;    // of the reported ones, within 50 ms of a batch landing
    std::string when;     // seconds from KE_AudioRecord of the first xruns
    double peakLoad = 0;
    int64_t workerFrames = -1;  // frames the worker analysed (-1: none ran)
    bool ok = false;
};

XrunFigures XrunTake(const Options& o, const std::string& dir, int tempo, JackMonitor& m, const std::string& log,
                     int32_t track) {
    XrunFigures x;
    void* window = nullptr;
    const std::string work = dir + "work-xrun-" + std::to_string(track) + "/";
    if (!StartEngine(work, &window)) return x;
    int32_t out = JackDriverCode(), outCh = -1, in = -1, inCh = -1;
    if (!out || KE_SetIODevice(&out, &outCh, &in, &inCh) != 0 || KE_SetTempo(tempo) != 0 || !Accompany(work) ||
        (track == 1 && KE_AudioNewTrack() != 0) || ConnectTake(m) == 0) {
        std::fprintf(stderr, "xrun take: the JACK driver, the song or the take's ports did not open\n");
        StopEngine(window);
        return x;
    }
    m.at.store(0);
    m.feeding.store(true);
    const int reported0 = m.xruns.load(), logged0 = LoggedXruns(log), batch0 = m.batchCount.load();
    const double epoch = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    double punchAt = 0;
    if (KE_AudioRecord(window, track, 0, 1, 0, 0) != 0) {
        StopEngine(window);
        return x;
    }
    // The take starts at the punch-in after the count-in bar; the xruns
    // count from the start of the song.
    auto start = Clock::now();
    bool punched = false;
    while (!punched || Since(start) < o.xrunSeconds) {
        if (!punched && gTake.takeDataLength.load() > 0) {
            punched = true, start = Clock::now();
            punchAt = std::chrono::duration<double>(start.time_since_epoch()).count() - epoch;
        }
        if (!punched && Since(start) > 30) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        x.peakLoad = std::max(x.peakLoad, double(jack_cpu_load(m.client)));
        NV_MelodyInfo info{};
        if (KE_GetMelodyInfo(NV_INFO_SUMMARY, &info, sizeof info) == int(sizeof info) && info.run_open)
            x.workerFrames = std::max<int64_t>(x.workerFrames, info.run_frames);
    }
    x.reported = m.xruns.load() - reported0;
    const int batchEnd = m.batchCount.load(std::memory_order_acquire);
    for (int i = reported0; i < reported0 + x.reported && i < JackMonitor::kTimes; ++i) {
        double nearest = 1e9;
        for (int b = batch0; b < batchEnd; ++b) nearest = std::min(nearest, std::fabs(m.times[i].load() - m.batches[b].load()));
        x.nearBatch += nearest < JackMonitor::kNearBatch;
    }
    x.logged = LoggedXruns(log) - logged0;
    char at[48];
    std::snprintf(at, sizeof at, "punch-in %.1f", punchAt);
    x.when = at;
    for (int i = reported0; i < reported0 + x.reported && i < JackMonitor::kTimes; ++i) {
        const double t = m.times[i].load() - epoch;
        x.beforePunch += t < punchAt;
        if (i - reported0 < 12) std::snprintf(at, sizeof at, ", %.1f", t);
        else if (i - reported0 == 12) std::snprintf(at, sizeof at, ", ...");
        else continue;
        x.when += at;
    }
    KE_Stop();
    m.feeding.store(false);
    uint32_t id = 0;
    uintptr_t w;
    while (kh_window_wait(window, 30000, &id, &w, nullptr) && id != KE_MSG_TAKE_PROCESSED) {
    }
    x.ok = punched && id == KE_MSG_TAKE_PROCESSED;
    StopEngine(window);
    return x;
}

int Xruns(const Options& o, const std::string& dir) {
    std::vector<int16_t> capture;
    int tempo = 0;
    if (!SungCapture(o.xrunSeconds + 10, capture, tempo)) return 1;
    // The benchmark's own server runs without real-time scheduling, as CI
    // allows; a server of the caller's (started with -R) shows the
    // real-time case, its log unread.
    std::unique_ptr<JackServer> jack;
    std::string log;
    if (o.jackServer.empty()) {
        jack = std::make_unique<JackServer>(44100, 256);
        if (!jack->running()) {
            std::printf("xruns: the JACK dummy server did not start: not measured\n");
            return o.smoke ? 0 : 1;
        }
        log = std::filesystem::temp_directory_path().string() + "/" + jack->name + "-" + std::to_string(getpid()) + ".log";
    } else {
        setenv("JACK_DEFAULT_SERVER", o.jackServer.c_str(), 1);
    }
    JackMonitor m;
    m.take.reserve(capture.size());
    for (int16_t v : capture) m.take.push_back(v / 32768.0f);
    if (!OpenMonitor(m)) {
        std::fprintf(stderr, "xruns: the monitoring client did not open\n");
        if (m.client) jack_client_close(m.client);
        return 1;
    }
    const unsigned rate = jack_get_sample_rate(m.client), frames = jack_get_buffer_size(m.client);
    const XrunFigures with = XrunTake(o, dir, tempo, m, log, 0);
    const XrunFigures without = XrunTake(o, dir, tempo, m, log, 1);
    jack_client_close(m.client);
    std::printf("xruns: JACK %s at %u Hz, %u frames, the engine's ASIO family on its driver, tempo %d\n",
                jack ? "dummy server (no real-time scheduling)" : ("server " + o.jackServer).c_str(), rate, frames,
                tempo);
    std::printf("  jack xruns during a %.0f s take at %u frames: %d (with worker) / %d (without worker)\n",
                o.xrunSeconds, frames, with.reported, without.reported);
    if (jack)
        std::printf("  xrun lines jackd logged during the take: %d (with worker) / %d (without worker)\n", with.logged,
                    without.logged);
    std::printf("  peak JACK DSP load during the take: %.1f %% (with worker) / %.1f %% (without worker)\n",
                with.peakLoad, without.peakLoad);
    std::printf("  worker frames analysed by the end of the take: %lld (track 0) / %s (track 1)\n",
                static_cast<long long>(with.workerFrames),
                without.workerFrames < 0 ? "no worker" : std::to_string(without.workerFrames).c_str());
    std::printf("  of these during the count-in bar before the punch-in: %d (with worker) / %d (without worker)\n",
                with.beforePunch, without.beforePunch);
    std::printf("  of these within %.0f ms of a batch landing in the take file: %d (with worker) / %d (without worker)\n",
                JackMonitor::kNearBatch * 1000, with.nearBatch, without.nearBatch);
    std::printf("  xruns at seconds after KE_AudioRecord: %s (with worker) / %s (without worker)\n",
                with.when.c_str(), without.when.c_str());
    if (!with.ok || !without.ok) std::printf("  a take ended without its 0x509!\n");
    return with.ok && without.ok && with.workerFrames > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&] { return i + 1 < argc ? argv[++i] : "0"; };
        if (a == "--takes") o.takes = std::max(1, std::atoi(next()));
        else if (a == "--bars") o.bars = std::max(1, std::atoi(next()));
        else if (a == "--live-seconds") o.liveSeconds = std::max(2.0, std::atof(next()));
        else if (a == "--xrun-seconds") o.xrunSeconds = std::max(2.0, std::atof(next()));
        else if (a == "--speed") o.speed = std::clamp(std::atof(next()), 0.25, 32.0);
        else if (a == "--no-peer") o.peer = false;
        else if (a == "--jack-server") o.jackServer = next();
        else if (a == "--smoke") o.smoke = true;
        else {
            std::fprintf(stderr, "usage: recognition_bench [--takes N] [--bars B] [--live-seconds S] [--speed X] [--xrun-seconds S] [--no-peer] [--jack-server NAME] [--smoke]\n");
            return 2;
        }
    }
    if (o.smoke) o.takes = 1, o.bars = 2, o.liveSeconds = 8, o.speed = 4, o.xrunSeconds = 3;
    const std::string dir = (std::filesystem::temp_directory_path() / ("kestrune-recog-bench-" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(dir);
    int r = Offline(o, dir);
    if (r == 0) r = Live(o, dir);
    if (r == 0) r = Xruns(o, dir);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}
