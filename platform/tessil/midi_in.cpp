// MIDI input: the virtual input fed from a standard MIDI file (see midi_in.h).
#include "midi_in.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "smf.h"

namespace tessil {

namespace {

struct TimedMessage {
    double time = 0;  // seconds from the start
    uint8_t bytes[3] = {};
    uint8_t length = 0;
};

struct Input {
    bool open = false;
    MIDIINPROC* proc = nullptr;
    void* user = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::vector<TimedMessage> messages;
};

Input g_input;
std::mutex g_calls;  // serialises the host-side calls

std::vector<TimedMessage> LoadMessages() {
    std::vector<TimedMessage> out;
    const char* path = std::getenv("KESTRUNE_MIDI_IN_FILE");
    if (!path || !*path) return out;
    FILE* f = fopen(path, "rb");
    if (!f) return out;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0 && data.size() <= kSmfMaxImage) data.insert(data.end(), buf, buf + n);
    fclose(f);
    SmfSong song;
    if (ReadSmf(data.data(), data.size(), &song) != SmfError::None) return out;
    double seconds = 0, per_tick = 0.5 / song.division;
    uint32_t last_tick = 0;
    for (const SmfEvent& ev : MergeTracks(song)) {
        seconds += (ev.tick - last_tick) * per_tick;
        last_tick = ev.tick;
        if (ev.status == kSmfMeta && ev.a == kMetaTempo) per_tick = ev.value / 1e6 / song.division;
        if (ev.status < 0x80 || ev.status > 0xEF) continue;
        TimedMessage m;
        m.time = seconds;
        m.bytes[0] = ev.status;
        m.bytes[1] = ev.a;
        m.bytes[2] = ev.b;
        uint8_t kind = ev.status & 0xF0;
        m.length = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
        out.push_back(m);
    }
    return out;
}

void Run(Input* in) {
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(in->mutex);
    for (const TimedMessage& m : in->messages) {
        auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(m.time));
        if (in->wake.wait_until(lock, due, [in] { return in->stop; })) return;
        lock.unlock();
        in->proc(0, m.time, m.bytes, m.length, in->user);
        lock.lock();
        if (in->stop) return;
    }
}

void StopThread(Input* in) {
    if (!in->thread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(in->mutex);
        in->stop = true;
    }
    in->wake.notify_all();
    in->thread.join();
}

bool CheckDevice(DWORD device, bool must_be_open, int* error) {
    if (device >= kMidiInDevices) {
        *error = BASS_ERROR_DEVICE;
        return false;
    }
    if (must_be_open && !g_input.open) {
        *error = BASS_ERROR_INIT;
        return false;
    }
    return true;
}

}  // namespace

bool MidiInInit(DWORD device, MIDIINPROC* proc, void* user, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    if (!CheckDevice(device, false, error)) return false;
    if (g_input.open) {
        *error = BASS_ERROR_ALREADY;
        return false;
    }
    if (!proc) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    g_input.open = true;
    g_input.proc = proc;
    g_input.user = user;
    return true;
}

bool MidiInFree(DWORD device, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    if (!CheckDevice(device, true, error)) return false;
    StopThread(&g_input);
    g_input.open = false;
    g_input.proc = nullptr;
    g_input.messages.clear();
    return true;
}

bool MidiInStart(DWORD device, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    if (!CheckDevice(device, true, error)) return false;
    StopThread(&g_input);  // a restart plays the file from its start again
    g_input.messages = LoadMessages();
    g_input.stop = false;
    try {
        g_input.thread = std::thread(Run, &g_input);
    } catch (const std::system_error&) {
        *error = BASS_ERROR_START;
        return false;
    }
    return true;
}

bool MidiInStop(DWORD device, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    if (!CheckDevice(device, true, error)) return false;
    StopThread(&g_input);
    return true;
}

bool MidiInGetDeviceInfo(DWORD device, BASS_MIDI_DEVICEINFO* info, int* error) {
    if (!CheckDevice(device, false, error)) return false;
    if (!info) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    info->name = "Kestrune virtual MIDI input";
    info->id = device;
    info->flags = 0;
    return true;
}

}  // namespace tessil
