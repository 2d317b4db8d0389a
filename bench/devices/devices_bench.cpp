// Output path cost and reported latency of each device family, in one run.
//
// 1. Callback cost: the engine's device callbacks (PullOutputProc for a
//    normal output, WasapiProc, AsioProc) asked for one 256-frame buffer at a
//    time from an output mixer with four tone sources, in the format each
//    family uses; microseconds per buffer.
// 2. Device cost: each family open through KE_SetIODevice and playing the
//    same mixer for a while; process CPU time per 256 frames played, which
//    adds the device thread's own work (the clock, conversion, the server).
// 3. Latency: what each family reports for its output (ASIO: the driver's
//    latency; WASAPI: the buffered data; normal: the pull stream's buffered
//    data) against the latency JACK itself reports for a 256-frame period
//    (the playback latency of its physical port), as a ratio.
//
// Usage: devices_bench [--smoke]
#include "core/runtime_api.h"
#include "devices/device_setup.h"
#include "devices/device_state.h"
#include "kestrune.h"
#include "../../tests/devices/sound_servers.h"

#include <jack/jack.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr DWORD kFrames = 256;

uint64_t g_phase[8];

DWORD WINAPI Tone(HSTREAM, void* buffer, DWORD length, void* user) {
    auto* phase = static_cast<uint64_t*>(user);
    bool isFloat = gDevices.sampleFormatFlag & BASS_SAMPLE_FLOAT;
    DWORD frames = length / (isFloat ? 8 : 4);
    for (DWORD f = 0; f < frames; ++f, ++*phase) {
        float v = 0.1f * std::sin(static_cast<float>(*phase) * 0.0628f);
        for (int c = 0; c < 2; ++c) {
            if (isFloat) static_cast<float*>(buffer)[f * 2 + c] = v;
            else static_cast<int16_t*>(buffer)[f * 2 + c] = static_cast<int16_t>(v * 32767);
        }
    }
    return length;
}

// Four tone sources in the output mixer; freed again after each family, so
// that a mixer kept across a switch carries the same load.
std::vector<HSTREAM> AddTones() {
    BASS_SetDevice(0);
    std::vector<HSTREAM> tones;
    for (int i = 0; i < 4; ++i) {
        HSTREAM s = BASS_StreamCreate(44100, 2, BASS_STREAM_DECODE | gDevices.sampleFormatFlag, Tone, &g_phase[i]);
        BASS_Mixer_StreamAddChannel(gDevices.outputMixer, s, 0);
        tones.push_back(s);
    }
    return tones;
}

double CpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

struct Family {
    const char* name;
    int32_t out, outCh, in, inCh;
};

// Microseconds per 256-frame buffer of the family's own callback.
double CallbackCost(const Family& f, int buffers) {
    std::vector<uint8_t> buf(kFrames * 8);
    bool isFloat = gDevices.sampleFormatFlag & BASS_SAMPLE_FLOAT;
    DWORD length = kFrames * (isFloat ? 8 : 4);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < buffers; ++i) {
        if (f.out & 0x10000) WasapiProc(buf.data(), length, nullptr);
        else if (f.out & 0x20000) AsioProc(FALSE, 0, buf.data(), length, nullptr);
        else PullOutputProc(0, buf.data(), length, nullptr);
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / buffers;
}

double ReportedLatencyMs(const Family& f) {
    if (f.out & 0x10000) {
        BASS_WASAPI_SetDevice(static_cast<DWORD>(gDevices.outputDevice - 0x10000));
        BASS_WASAPI_Lock(TRUE);
        DWORD b = BASS_WASAPI_GetData(nullptr, BASS_DATA_AVAILABLE);
        BASS_WASAPI_Lock(FALSE);
        return BASS_ChannelBytes2Seconds(gDevices.outputMixer, b) * 1000;
    }
    if (f.out & 0x20000) return BASS_ASIO_GetLatency(FALSE) / 44.1;
    DWORD b = BASS_ChannelGetData(gDevices.outputPullStream, nullptr, BASS_DATA_AVAILABLE);
    return BASS_ChannelBytes2Seconds(gDevices.outputPullStream, b) * 1000;
}

double JackOwnLatencyMs() {
    jack_status_t status;
    jack_client_t* c = jack_client_open("devices-bench", JackNoStartServer, &status);
    if (!c) return 0;
    const char** ports = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    jack_latency_range_t range{0, 0};
    if (ports && ports[0]) jack_port_get_latency_range(jack_port_by_name(c, ports[0]), JackPlaybackLatency, &range);
    double ms = range.max * 1000.0 / jack_get_sample_rate(c);
    if (ports) jack_free(ports);
    jack_client_close(c);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = argc > 1 && std::strcmp(argv[1], "--smoke") == 0;
    int buffers = smoke ? 200 : 20000;
    double playSeconds = smoke ? 0.3 : 3.0;

    JackServer jack(44100, static_cast<int>(kFrames));
    std::string dir = (std::filesystem::temp_directory_path() / "kestrune-devices-bench/").string();
    std::filesystem::create_directories(dir);
    if (KE_InitialObjects(nullptr, dir.c_str()) != 0) {
        std::fprintf(stderr, "devices_bench: the engine did not start\n");
        return 1;
    }
    double jackMs = jack.running() ? JackOwnLatencyMs() : 0;
    std::printf("JACK dummy server, %u frames at 44100 Hz: %s; its own playback latency %.2f ms\n", kFrames,
                jack.running() ? "running" : "NOT RUNNING", jackMs);
    std::printf("%-22s %14s %16s %12s %10s\n", "family", "callback us/buf", "device us/256fr", "latency ms",
                "vs JACK");

    const Family families[] = {
        {"normal (null output)", 1, -1, 0, -1},
        {"WASAPI (virtual)", 0x10000, -1, 0x10001, -1},
        {"ASIO (virtual)", 0x20000, -1, -1, -1},
        {"ASIO (JACK dummy)", 0x20001, -1, -1, -1},
    };
    int failures = 0;
    for (const Family& f : families) {
        if (f.out == 0x20001 && !jack.running()) continue;
        int32_t out = f.out, outCh = f.outCh, in = f.in, inCh = f.inCh;
        uint32_t r = KE_SetIODevice(&out, &outCh, &in, &inCh);
        if (r != 0 || !gDevices.outputMixer) {
            std::printf("%-22s could not open (0x%X)\n", f.name, r);
            ++failures;
            continue;
        }
        std::vector<HSTREAM> tones = AddTones();
        double cpu0 = CpuSeconds();
        auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(playSeconds));
        double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        double deviceUs = (CpuSeconds() - cpu0) * 1e6 / (wall * 44100.0 / kFrames);
        double latency = ReportedLatencyMs(f);
        // Measured after the device run, on the same mixer, with the device
        // held so that it does not pull the mixer at the same time.
        if (f.out & 0x10000) BASS_WASAPI_Stop(FALSE);
        else if (f.out & 0x20000) BASS_ASIO_Stop();
        else BASS_ChannelPause(gDevices.outputPullStream);
        double callbackUs = CallbackCost(f, buffers);
        if (f.out & 0x10000) BASS_WASAPI_Start();
        else if (f.out & 0x20000) BASS_ASIO_Start(0, 1);
        else BASS_ChannelPlay(gDevices.outputPullStream, FALSE);
        for (HSTREAM t : tones) BASS_StreamFree(t);
        if (jackMs > 0) {
            std::printf("%-22s %14.2f %16.2f %12.2f %9.2fx\n", f.name, callbackUs, deviceUs, latency, latency / jackMs);
        } else {
            std::printf("%-22s %14.2f %16.2f %12.2f %10s\n", f.name, callbackUs, deviceUs, latency, "-");
        }
    }
    KE_DestroyObjects();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures ? 1 : 0;
}
