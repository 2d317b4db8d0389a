// The multichannel driver add-on: its drivers (the always-present virtual
// driver, the JACK server where one runs, and private drivers added from a
// driver file), the open driver's channels, and the per-buffer callback.
//
// Exactly one driver is open at a time.  Its callback runs once per buffer on
// the driver's thread (the JACK process thread, or the virtual driver's own
// clock-paced thread): inputs first, then outputs, one ASIOPROC call per
// enabled, unpaused channel group (a channel and the channels joined to it,
// interleaved, in the channel's sample format).  That thread never allocates:
// every buffer is sized when the driver starts.
//
// Driver files (BASS_ASIO_AddDevice): a text file whose first line is
// "vindeck-driver", followed by optional "key=value" lines: inputs=N and
// outputs=N (1..32, default 8), float=0 to refuse the float sample format,
// jack=1 to drive the JACK server instead of the virtual clock.  Any other
// file is refused with BASS_ASIO_ERROR_DRIVER.
#include "vindeck.h"

#include "driver_loopback.h"
#include "halvor_internal.h"
#include "virtual_device_settings.h"

#include <jack/jack.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

int VindeckSetError(int code);

namespace {

constexpr int kMaxChannels = 32;
constexpr int kMaxDrivers = 16;
constexpr DWORD kVirtualBuffer = 256;   // frames, when Start is given 0
constexpr DWORD kMaxBuffer = 8192;      // frames, the largest buffer served

enum class DriverKind { Virtual, Jack };

struct DriverEntry {
    DriverKind kind;
    std::string name, driver;
    int inputs = 8, outputs = 8;
    bool allowFloat = true;
    bool isPrivate = false;
    BASS_ASIO_GUID clsid{};
};

struct Channel {
    bool enabled = false;
    ASIOPROC* proc = nullptr;
    void* user = nullptr;
    int joinedTo = -1;  // the group's first channel, or -1
    // Pause and volume may change while the driver runs; the rest only while stopped.
    std::atomic<bool> paused{false};
    DWORD format = BASS_ASIO_FORMAT_FLOAT;
    double rate = 0;
    std::atomic<float> volume{1.0f};
    std::atomic<float> level{0.0f};
    // Output group heads: the ASIOPROC has given audio since the driver
    // started (driver thread only), so a short answer from then on is a dropout.
    bool delivered = false;
    char name[32] = {};
};

struct OpenDriver {
    int device = -1;
    DriverEntry entry;
    double rate = 44100;
    Channel in[kMaxChannels], out[kMaxChannels];
    int inputs = 0, outputs = 0;
    std::atomic<float> masterIn{1.0f}, masterOut{1.0f};
    // Written by the host under the lock; read lock-free by BASS_ASIO_ChannelGetLevel,
    // which callbacks call on the driver's thread.
    std::atomic<bool> started{false};
    DWORD buffer = kVirtualBuffer;
    std::vector<uint8_t> scratch;        // one group, any format
    std::vector<float> silenceIn;        // virtual inputs
    std::vector<float> sinkOut;          // virtual outputs
    // JACK
    jack_client_t* client = nullptr;
    jack_port_t* inPorts[kMaxChannels] = {};
    jack_port_t* outPorts[kMaxChannels] = {};
    std::string physIn[kMaxChannels], physOut[kMaxChannels];
    std::atomic<bool> serverGone{false};
    // virtual clock
    std::thread thread;
    std::atomic<bool> running{false};
    std::atomic<unsigned long> buffers{0};
    std::atomic<DWORD> outputLatency{0}, inputLatency{0};  // frames, fixed at Start
};

// Host-thread calls hold this lock.  BASS_ASIO_GetLatency and
// BASS_ASIO_ChannelGetLevel take none: a callback measuring latency on the
// driver's thread must not wait for a host thread that is stopping that very
// thread under the lock.
std::mutex g_mutex;
std::vector<DriverEntry> g_drivers;  // virtual first, then JACK, then private ones
std::vector<DriverEntry> g_private;
std::atomic<OpenDriver*> g_openDriver{nullptr};
OpenDriver* Open() { return g_openDriver.load(); }

BOOL Fail(int code) {
    VindeckSetError(code);
    return FALSE;
}
BOOL Ok() {
    VindeckSetError(BASS_ASIO_OK);
    return TRUE;
}

void QuietJack(const char*) {}

jack_client_t* OpenJackClient(const char* name) {
    jack_set_error_function(QuietJack);
    jack_set_info_function(QuietJack);
    jack_status_t status;
    return jack_client_open(name, JackNoStartServer, &status);
}

void Rescan() {
    g_drivers.clear();
    DriverEntry v{DriverKind::Virtual, "Virtual multichannel driver", "vindeck:virtual"};
    g_drivers.push_back(v);
    jack_client_t* c = virtual_devices::SoundServersListed() ? OpenJackClient("vindeck-probe") : nullptr;
    if (c) {
        DriverEntry j{DriverKind::Jack, "JACK Audio Connection Kit", "jack:default"};
        const char** ins = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
        const char** outs = jack_get_ports(c, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
        auto count = [](const char** p) {
            int n = 0;
            while (p && p[n]) ++n;
            return n;
        };
        j.inputs = std::clamp(count(ins), 2, kMaxChannels);
        j.outputs = std::clamp(count(outs), 2, kMaxChannels);
        if (ins) jack_free(ins);
        if (outs) jack_free(outs);
        jack_client_close(c);
        g_drivers.push_back(j);
    }
    for (const DriverEntry& p : g_private) g_drivers.push_back(p);
}

int FormatBytes(DWORD format) { return format == BASS_ASIO_FORMAT_16BIT ? 2 : 4; }

// Default channel names of a virtual driver: one unnamed output (3) shows the
// host's default naming; inputs 2 and 3 are microphones.
void NameVirtualChannel(bool input, int i, char* name) {
    if (input) std::snprintf(name, 32, i == 2 || i == 3 ? "Mic %d" : "Line In %d", i + 1);
    else if (i == 3) name[0] = 0;
    else if (i < 2) std::snprintf(name, 32, i == 0 ? "Main Out L" : "Main Out R");
    else std::snprintf(name, 32, "Line Out %d", i + 1);
}

void Store(uint8_t* dst, int idx, DWORD format, float v) {
    v = std::clamp(v, -1.0f, 1.0f);
    // The inverse of Load: an integer sample comes back through the float path unchanged.
    if (format == BASS_ASIO_FORMAT_16BIT) reinterpret_cast<int16_t*>(dst)[idx] = static_cast<int16_t>(std::lrint(std::min(v * 32768.0, 32767.0)));
    else if (format == BASS_ASIO_FORMAT_32BIT) reinterpret_cast<int32_t*>(dst)[idx] = static_cast<int32_t>(std::llrint(std::min(v * 2147483648.0, 2147483647.0)));
    else reinterpret_cast<float*>(dst)[idx] = v;
}

float Load(const uint8_t* src, int idx, DWORD format) {
    if (format == BASS_ASIO_FORMAT_16BIT) return reinterpret_cast<const int16_t*>(src)[idx] / 32768.0f;
    if (format == BASS_ASIO_FORMAT_32BIT) return static_cast<float>(reinterpret_cast<const int32_t*>(src)[idx] / 2147483648.0);
    return reinterpret_cast<const float*>(src)[idx];
}

// One buffer of the open driver: `ins`/`outs` hold one float buffer per channel.
void ProcessBuffer(OpenDriver& d, DWORD frames, float* const* ins, float* const* outs) {
    int members[kMaxChannels];
    DWORD silentFrames = 0;  // the largest dropout of an output group in this buffer
    DriverBufferBegin(frames);
    for (int dir = 0; dir < 2; ++dir) {
        bool input = dir == 0;
        Channel* ch = input ? d.in : d.out;
        int count = input ? d.inputs : d.outputs;
        float master = (input ? d.masterIn : d.masterOut).load();
        if (!input)
            for (int i = 0; i < count; ++i) std::fill(outs[i], outs[i] + frames, 0.0f);
        for (int head = 0; head < count; ++head) {
            Channel& h = ch[head];
            if (!h.enabled || h.joinedTo >= 0) continue;
            if (h.paused) {
                h.level.store(0.0f);
                continue;
            }
            int n = 0;
            members[n++] = head;
            for (int j = 0; j < count; ++j)
                if (ch[j].joinedTo == head) members[n++] = j;
            int bytes = FormatBytes(h.format);
            DWORD length = frames * n * bytes;
            uint8_t* buf = d.scratch.data();
            if (input) {
                for (int m = 0; m < n; ++m) {
                    float gain = ch[members[m]].volume.load() * master, peak = 0;
                    for (DWORD f = 0; f < frames; ++f) {
                        float v = ins[members[m]][f] * gain;
                        peak = std::max(peak, std::fabs(v));
                        Store(buf, f * n + m, h.format, v);
                    }
                    ch[members[m]].level.store(std::min(peak, 1.0f));
                }
                h.proc(TRUE, head, buf, length, h.user);
            } else {
                DWORD got = h.proc(FALSE, head, buf, length, h.user);
                if (got > length) got = length;
                std::memset(buf + got, 0, length - got);
                // Silence in the middle of what plays (not before the group's
                // first audio came) is a dropout the engine reports for a take.
                if (h.delivered && got < length) silentFrames = std::max<DWORD>(silentFrames, frames - got / (n * bytes));
                if (got > 0) h.delivered = true;
                for (int m = 0; m < n; ++m) {
                    float gain = ch[members[m]].volume.load() * master, peak = 0;
                    float* o = outs[members[m]];
                    for (DWORD f = 0; f < frames; ++f) {
                        o[f] = Load(buf, f * n + m, h.format) * gain;
                        peak = std::max(peak, std::fabs(o[f]));
                    }
                    ch[members[m]].level.store(std::min(peak, 1.0f));
                }
            }
        }
    }
    DriverBufferEnd(frames);
    // One count for the buffer: the groups play side by side, in one time.
    if (silentFrames) halvor_count_underrun(silentFrames);
    d.buffers.fetch_add(1, std::memory_order_relaxed);
}

int JackProcess(jack_nframes_t frames, void* arg) {
    auto* d = static_cast<OpenDriver*>(arg);
    if (frames > kMaxBuffer) return 0;
    float* ins[kMaxChannels];
    float* outs[kMaxChannels];
    for (int i = 0; i < d->inputs; ++i) ins[i] = static_cast<float*>(jack_port_get_buffer(d->inPorts[i], frames));
    for (int i = 0; i < d->outputs; ++i) outs[i] = static_cast<float*>(jack_port_get_buffer(d->outPorts[i], frames));
    ProcessBuffer(*d, frames, ins, outs);
    return 0;
}

void JackShutdown(void* arg) { static_cast<OpenDriver*>(arg)->serverGone.store(true); }

void VirtualThread(OpenDriver* d) {
    float* ins[kMaxChannels];
    float* outs[kMaxChannels];
    for (int i = 0; i < d->inputs; ++i) ins[i] = d->silenceIn.data();
    for (int i = 0; i < d->outputs; ++i) outs[i] = d->sinkOut.data() + static_cast<size_t>(i) * d->buffer;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    // KESTRUNE_VIRTUAL_SPEED (0.01..1000) runs the virtual clock faster or slower, for tests.
    const char* v = std::getenv("KESTRUNE_VIRTUAL_SPEED");
    double speed = v ? std::atof(v) : 1.0;
    if (!(speed > 0.01 && speed <= 1000.0)) speed = 1.0;
    long long period = static_cast<long long>(d->buffer * 1e9 / (d->rate * speed));
    QWORD frame = 0;  // the first driver frame of the next buffer
    while (d->running.load()) {
        long long ns = next.tv_nsec + period;
        next.tv_sec += ns / 1000000000LL;
        next.tv_nsec = ns % 1000000000LL;
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        if (!d->running.load()) break;
        VirtualLoopbackHear(d->silenceIn.data(), frame, d->buffer);
        ProcessBuffer(*d, d->buffer, ins, outs);
        VirtualLoopbackPlayed(outs, frame, d->buffer);
        frame += d->buffer;
    }
}

bool ValidChannel(BOOL input, DWORD ch) {
    return Open() && static_cast<int>(ch) < (input ? Open()->inputs : Open()->outputs);
}

Channel* ChannelOf(BOOL input, DWORD ch) { return input ? &Open()->in[ch] : &Open()->out[ch]; }

void StopDriver(OpenDriver& d) {
    if (!d.started) return;
    if (d.client) {
        jack_deactivate(d.client);
    } else {
        d.running.store(false);
        if (d.thread.joinable()) d.thread.join();
    }
    DriverClockStop();
    d.started = false;
}

void ResetChannel(Channel& c, DWORD flags) {
    if (flags & BASS_ASIO_RESET_ENABLE) {
        c.enabled = false;
        c.proc = nullptr;
    }
    if (flags & BASS_ASIO_RESET_JOIN) c.joinedTo = -1;
    if (flags & BASS_ASIO_RESET_PAUSE) c.paused = false;
    if (flags & BASS_ASIO_RESET_FORMAT) c.format = BASS_ASIO_FORMAT_FLOAT;
    if (flags & BASS_ASIO_RESET_RATE) c.rate = 0;
    if (flags & BASS_ASIO_RESET_VOLUME) c.volume = 1.0f;
}

bool ReadDriverFile(const char* path, DriverEntry& e) {
    std::ifstream f(path);
    std::string line;
    if (!f || !std::getline(f, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != "vindeck-driver") return false;
    while (std::getline(f, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        int value = std::atoi(line.c_str() + eq + 1);
        if (key == "inputs") e.inputs = std::clamp(value, 1, kMaxChannels);
        else if (key == "outputs") e.outputs = std::clamp(value, 1, kMaxChannels);
        else if (key == "float") e.allowFloat = value != 0;
        else if (key == "jack") e.kind = value ? DriverKind::Jack : DriverKind::Virtual;
    }
    return true;
}

bool InitJack(OpenDriver& d) {
    d.client = OpenJackClient("vindeck");
    if (!d.client) return false;
    d.rate = jack_get_sample_rate(d.client);
    const char** ins = jack_get_ports(d.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsOutput);
    const char** outs = jack_get_ports(d.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    auto setup = [&](bool input, const char** phys, int count) {
        for (int i = 0; i < count; ++i) {
            char port[32];
            std::snprintf(port, sizeof port, input ? "in_%d" : "out_%d", i + 1);
            jack_port_t* p = jack_port_register(d.client, port, JACK_DEFAULT_AUDIO_TYPE,
                                                input ? JackPortIsInput : JackPortIsOutput, 0);
            (input ? d.inPorts : d.outPorts)[i] = p;
            bool named = phys && phys[0];
            int k = 0;
            while (named && k < i && phys[k]) ++k;
            std::string full = named && phys[k] && k == i ? phys[k] : std::string();
            (input ? d.physIn : d.physOut)[i] = full;
            Channel& c = input ? d.in[i] : d.out[i];
            const char* colon = std::strchr(full.c_str(), ':');
            std::snprintf(c.name, sizeof c.name, "%s", colon ? colon + 1 : full.c_str());
        }
    };
    setup(true, ins, d.inputs);
    setup(false, outs, d.outputs);
    if (ins) jack_free(ins);
    if (outs) jack_free(outs);
    jack_set_process_callback(d.client, JackProcess, &d);
    jack_on_shutdown(d.client, JackShutdown, &d);
    for (int i = 0; i < d.inputs; ++i)
        if (!d.inPorts[i]) return false;
    for (int i = 0; i < d.outputs; ++i)
        if (!d.outPorts[i]) return false;
    return true;
}

// The driver's latency in frames: its buffer, or for JACK the server's own
// figure, the latency range of the physical port fed or read.
DWORD ComputeLatency(OpenDriver& d, bool input) {
    if (!d.client) return VirtualDriverLatency(input, d.started ? d.buffer : kVirtualBuffer, d.rate);
    const std::string& phys = input ? d.physIn[0] : d.physOut[0];
    jack_port_t* p = phys.empty() ? nullptr : jack_port_by_name(d.client, phys.c_str());
    jack_latency_range_t range{0, 0};
    if (p) jack_port_get_latency_range(p, input ? JackCaptureLatency : JackPlaybackLatency, &range);
    return range.max ? range.max : jack_get_buffer_size(d.client);
}

void CloseDriver(OpenDriver* d) {
    StopDriver(*d);
    if (d->client) jack_client_close(d->client);
    delete d;
}

}  // namespace

bool VindeckDriverOpen() { return Open() != nullptr; }

extern "C" KP_EXPORT DWORD WINAPI BASS_ASIO_AddDevice(const BASS_ASIO_GUID* clsid, const char* driver, const char* name) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!clsid || !driver || !*driver || !name || !*name) {
        VindeckSetError(BASS_ASIO_ERROR_ILLPARAM);
        return static_cast<DWORD>(-1);
    }
    if (g_drivers.empty()) Rescan();
    // The same driver file added again is the device already added.
    for (size_t i = 0; i < g_drivers.size(); ++i) {
        if (g_drivers[i].isPrivate && g_drivers[i].driver == driver) {
            VindeckSetError(BASS_ASIO_OK);
            return static_cast<DWORD>(i);
        }
    }
    DriverEntry e{DriverKind::Virtual, name, driver};
    e.isPrivate = true;
    e.clsid = *clsid;
    if (g_private.size() >= kMaxDrivers || !ReadDriverFile(driver, e)) {
        VindeckSetError(BASS_ASIO_ERROR_DRIVER);
        return static_cast<DWORD>(-1);
    }
    g_private.push_back(e);
    g_drivers.push_back(e);
    VindeckSetError(BASS_ASIO_OK);
    return static_cast<DWORD>(g_drivers.size() - 1);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_GetDeviceInfo(DWORD device, BASS_ASIO_DEVICEINFO* info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // The list is asked again from the top while no driver is open.
    if (g_drivers.empty() || (device == 0 && !Open())) Rescan();
    if (device >= g_drivers.size()) return Fail(BASS_ASIO_ERROR_DEVICE);
    if (!info) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    info->name = g_drivers[device].name.c_str();
    info->driver = g_drivers[device].driver.c_str();
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_Init(int device, DWORD) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (Open()) return Fail(BASS_ASIO_ERROR_ALREADY);
    if (g_drivers.empty()) Rescan();
    if (device == -1) device = 0;
    if (device < 0 || device >= static_cast<int>(g_drivers.size())) return Fail(BASS_ASIO_ERROR_DEVICE);
    auto* d = new OpenDriver();
    d->device = device;
    d->entry = g_drivers[device];
    d->inputs = d->entry.inputs;
    d->outputs = d->entry.outputs;
    if (d->entry.kind == DriverKind::Jack) {
        if (!InitJack(*d)) {
            CloseDriver(d);
            return Fail(BASS_ASIO_ERROR_DRIVER);
        }
    } else {
        for (int i = 0; i < d->inputs; ++i) NameVirtualChannel(true, i, d->in[i].name);
        for (int i = 0; i < d->outputs; ++i) NameVirtualChannel(false, i, d->out[i].name);
    }
    d->outputLatency.store(ComputeLatency(*d, false));
    d->inputLatency.store(ComputeLatency(*d, true));
    g_openDriver.store(d);
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_Free(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    OpenDriver* d = Open();
    g_openDriver.store(nullptr);
    CloseDriver(d);
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_Start(DWORD buflen, DWORD) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    OpenDriver& d = *Open();
    if (d.started) return Fail(BASS_ASIO_ERROR_ALREADY);
    if (d.serverGone.load()) return Fail(BASS_ASIO_ERROR_DRIVER);
    bool any = false;
    for (int i = 0; i < d.inputs; ++i) any |= d.in[i].enabled;
    for (int i = 0; i < d.outputs; ++i) any |= d.out[i].enabled;
    if (!any) return Fail(BASS_ASIO_ERROR_NOCHAN);
    d.buffer = d.client ? jack_get_buffer_size(d.client) : (buflen ? std::min(buflen, kMaxBuffer) : kVirtualBuffer);
    if (d.buffer > kMaxBuffer) return Fail(BASS_ASIO_ERROR_FORMAT);
    // Sized for the largest buffer so that a JACK buffer-size change needs nothing new.
    d.scratch.assign(static_cast<size_t>(kMaxBuffer) * kMaxChannels * 4, 0);
    for (Channel& c : d.out) c.delivered = false;
    DriverClockStart();
    if (d.client) {
        if (jack_activate(d.client) != 0) {
            DriverClockStop();
            return Fail(BASS_ASIO_ERROR_START);
        }
        for (int i = 0; i < d.inputs; ++i)
            if (!d.physIn[i].empty()) jack_connect(d.client, d.physIn[i].c_str(), jack_port_name(d.inPorts[i]));
        for (int i = 0; i < d.outputs; ++i)
            if (!d.physOut[i].empty()) jack_connect(d.client, jack_port_name(d.outPorts[i]), d.physOut[i].c_str());
    } else {
        d.silenceIn.assign(d.buffer, 0.0f);
        d.sinkOut.assign(static_cast<size_t>(d.buffer) * d.outputs, 0.0f);
        bool fed[kMaxChannels];
        for (int i = 0; i < d.outputs; ++i) fed[i] = d.out[i].enabled || d.out[i].joinedTo >= 0;
        VirtualLoopbackStart(d.rate, d.buffer, fed, d.outputs);
        d.running.store(true);
        d.thread = std::thread(VirtualThread, &d);
    }
    d.started = true;
    d.outputLatency.store(ComputeLatency(d, false));
    d.inputLatency.store(ComputeLatency(d, true));
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_Stop(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!Open()->started) return Fail(BASS_ASIO_ERROR_START);
    StopDriver(*Open());
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_SetRate(double rate) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!(rate >= 8000 && rate <= 384000)) return Fail(BASS_ASIO_ERROR_FORMAT);
    if (Open()->client) {
        // The server's rate is the server's: only that rate is accepted.
        if (std::fabs(rate - Open()->rate) > 0.5) return Fail(BASS_ASIO_ERROR_FORMAT);
        return Ok();
    }
    if (Open()->started) return Fail(BASS_ASIO_ERROR_START);
    Open()->rate = rate;
    return Ok();
}

extern "C" KP_EXPORT DWORD WINAPI BASS_ASIO_GetLatency(BOOL input) {
    OpenDriver* d = g_openDriver.load();
    if (!d) {
        VindeckSetError(BASS_ASIO_ERROR_INIT);
        return 0;
    }
    VindeckSetError(BASS_ASIO_OK);
    DWORD frames = (input ? d->inputLatency : d->outputLatency).load();
    return frames ? frames : (d->client ? 0 : kVirtualBuffer);
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ControlPanel(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    return Fail(BASS_ASIO_ERROR_NOTAVAIL);  // no driver here has a control panel
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelEnable(BOOL input, DWORD channel, ASIOPROC* proc, void* user) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!ValidChannel(input, channel)) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    if (Open()->started) return Fail(BASS_ASIO_ERROR_START);
    Channel& c = *ChannelOf(input, channel);
    c.enabled = proc != nullptr;
    c.proc = proc;
    c.user = user;
    if (proc) c.joinedTo = -1;
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelGetInfo(BOOL input, DWORD channel, BASS_ASIO_CHANNELINFO* info) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!ValidChannel(input, channel)) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    if (!info) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    const Channel& c = *ChannelOf(input, channel);
    info->group = channel / 2;
    info->format = c.format;
    std::memcpy(info->name, c.name, sizeof info->name);
    return Ok();
}

extern "C" KP_EXPORT float WINAPI BASS_ASIO_ChannelGetLevel(BOOL input, DWORD channel) {
    if (!Open()) {
        VindeckSetError(BASS_ASIO_ERROR_INIT);
        return -1.0f;
    }
    if (!ValidChannel(input, channel)) {
        VindeckSetError(BASS_ASIO_ERROR_ILLPARAM);
        return -1.0f;
    }
    if (!Open()->started) {
        VindeckSetError(BASS_ASIO_ERROR_START);
        return -1.0f;
    }
    VindeckSetError(BASS_ASIO_OK);
    return ChannelOf(input, channel)->level.load();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelJoin(BOOL input, DWORD channel, int channel2) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!ValidChannel(input, channel)) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    if (Open()->started) return Fail(BASS_ASIO_ERROR_START);
    Channel& c = *ChannelOf(input, channel);
    if (channel2 == -1) {
        c.joinedTo = -1;
        return Ok();
    }
    if (channel2 < 0 || !ValidChannel(input, channel2) || static_cast<DWORD>(channel2) == channel)
        return Fail(BASS_ASIO_ERROR_ILLPARAM);
    Channel& head = *ChannelOf(input, channel2);
    if (head.joinedTo >= 0) return Fail(BASS_ASIO_ERROR_ILLPARAM);  // join to a group's first channel
    // A channel that leads a group of its own cannot be joined elsewhere.
    Channel* all = input ? Open()->in : Open()->out;
    int count = input ? Open()->inputs : Open()->outputs;
    for (int j = 0; j < count; ++j)
        if (all[j].joinedTo == static_cast<int>(channel)) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    c.enabled = false;
    c.proc = nullptr;
    c.joinedTo = channel2;
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelPause(BOOL input, DWORD channel) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!ValidChannel(input, channel)) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    Channel& c = *ChannelOf(input, channel);
    if (!c.enabled) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    c.paused = true;
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelReset(BOOL input, int channel, DWORD flags) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    bool structural = flags & (BASS_ASIO_RESET_ENABLE | BASS_ASIO_RESET_JOIN | BASS_ASIO_RESET_FORMAT);
    if (structural && Open()->started) return Fail(BASS_ASIO_ERROR_START);
    Channel* all = input ? Open()->in : Open()->out;
    int count = input ? Open()->inputs : Open()->outputs;
    if (channel == -1) {
        for (int i = 0; i < count; ++i) ResetChannel(all[i], flags);
        return Ok();
    }
    if (channel < 0 || channel >= count) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    ResetChannel(all[channel], flags);
    // Resetting a group's first channel's joins releases the channels joined to it.
    if (flags & BASS_ASIO_RESET_JOIN)
        for (int j = 0; j < count; ++j)
            if (all[j].joinedTo == channel) all[j].joinedTo = -1;
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelSetFormat(BOOL input, DWORD channel, DWORD format) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!ValidChannel(input, channel)) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    if (Open()->started) return Fail(BASS_ASIO_ERROR_START);
    bool known = format == BASS_ASIO_FORMAT_16BIT || format == BASS_ASIO_FORMAT_32BIT || format == BASS_ASIO_FORMAT_FLOAT;
    if (!known || (format == BASS_ASIO_FORMAT_FLOAT && !Open()->entry.allowFloat)) return Fail(BASS_ASIO_ERROR_FORMAT);
    ChannelOf(input, channel)->format = format;
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelSetRate(BOOL input, DWORD channel, double rate) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!ValidChannel(input, channel)) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    // Channels run at the driver's rate; no resampler sits between them.
    if (rate != 0 && std::fabs(rate - Open()->rate) > 0.5) return Fail(BASS_ASIO_ERROR_FORMAT);
    ChannelOf(input, channel)->rate = rate;
    return Ok();
}

extern "C" KP_EXPORT BOOL WINAPI BASS_ASIO_ChannelSetVolume(BOOL input, int channel, float volume) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Open()) return Fail(BASS_ASIO_ERROR_INIT);
    if (!(volume >= 0.0f && volume <= 16.0f)) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    if (channel == -1) {
        (input ? Open()->masterIn : Open()->masterOut).store(volume);
        return Ok();
    }
    if (channel < 0 || !ValidChannel(input, static_cast<DWORD>(channel))) return Fail(BASS_ASIO_ERROR_ILLPARAM);
    ChannelOf(input, channel)->volume = volume;
    return Ok();
}
