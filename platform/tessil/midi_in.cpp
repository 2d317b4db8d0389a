// MIDI input: the virtual input fed from a standard MIDI file, and the
// machine's ALSA sequencer ports (see midi_in.h).
#include "midi_in.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "smf.h"

namespace tessil {

namespace {

// Size of g_inputs and the bound on device numbers: device 0 is the virtual input, so at most 63
// ALSA ports fit, as devices 1 to 63.
constexpr DWORD kMaxDevices = 64;

struct TimedMessage {
    double time = 0;  // seconds from the start
    uint8_t bytes[3] = {};
    uint8_t length = 0;
};

struct AlsaPort {
    int client = 0, port = 0;
    const char* name = nullptr;  // interned: stays valid for the process
};

// One slot per device number. Init fills proc, user and source, and Start makes the thread. The
// input thread reads these fields mostly without the mutex, which guards only stop, so the host
// side changes them only while no thread runs, that is after StopThread has joined it.
struct Input {
    bool open = false;
    MIDIINPROC* proc = nullptr;
    void* user = nullptr;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    // The virtual input.
    std::vector<TimedMessage> messages;
    // An ALSA port.
    AlsaPort source;
    snd_seq_t* seq = nullptr;
    int stop_pipe[2] = {-1, -1};
};

Input g_inputs[kMaxDevices];
std::mutex g_calls;  // serialises the host-side calls
std::vector<AlsaPort> g_ports;
// A deque because push_back leaves its existing elements where they are; a vector would move the
// strings when it grows, and with them the characters of short names.
std::deque<std::string> g_names;  // never shrinks, so names handed out stay valid

void SilentAlsaErrors(const char*, int, const char*, int, const char*, ...) {}

// Equal names share one entry, so repeated scans of the same ports add nothing. Called with
// g_calls held.
const char* Intern(const std::string& name) {
    for (const std::string& n : g_names) {
        if (n == name) return n.c_str();
    }
    g_names.push_back(name);
    return g_names.back().c_str();
}

// The readable sequencer ports other programs offer (none without /dev/snd/seq).
void ScanAlsaPorts() {
    // Cleared before the sequencer is opened, so a failed open leaves an empty list, not the ports
    // of an earlier scan.
    g_ports.clear();
    snd_lib_error_set_handler(SilentAlsaErrors);
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) return;
    int self = snd_seq_client_id(seq);
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // -1 starts the query before the first client; the port query below starts the same way for
    // each client.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq, client) >= 0 && g_ports.size() + 1 < kMaxDevices) {
        int id = snd_seq_client_info_get_client(client);
        if (id == SND_SEQ_CLIENT_SYSTEM || id == self) continue;
        snd_seq_port_info_set_client(port, id);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(seq, port) >= 0 && g_ports.size() + 1 < kMaxDevices) {
            unsigned caps = snd_seq_port_info_get_capability(port);
            const unsigned need = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
            // Both capabilities are needed, since a port that can be read but not subscribed to
            // could not be connected in StartAlsa. The ports StartAlsa makes are write-only, so
            // our own inputs are not listed either.
            if ((caps & need) != need || (caps & SND_SEQ_PORT_CAP_NO_EXPORT)) continue;
            std::string name = std::string(snd_seq_client_info_get_name(client)) + ": " + snd_seq_port_info_get_name(port);
            g_ports.push_back({id, snd_seq_port_info_get_port(port), Intern(name)});
        }
    }
    snd_seq_close(seq);
}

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
    // Until a tempo event comes, a quarter note lasts 0.5 s. With division 480 and a tempo of
    // 600000 at tick 480, that event falls at 0.5 s, and a note at tick 960 at 0.5 + 480 * 0.6 /
    // 480 = 1.1 s.
    double seconds = 0, per_tick = 0.5 / song.division;
    uint32_t last_tick = 0;
    for (const SmfEvent& ev : MergeTracks(song)) {
        // Time advances at the old rate before a tempo event changes it, as the ticks up to that
        // event belong to the old tempo.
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
        // Program change and channel pressure carry one data byte: status 0xC5 gives kind 0xC0 and
        // a length of 2.
        m.length = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
        out.push_back(m);
    }
    return out;
}

void RunVirtual(Input* in) {
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(in->mutex);
    for (const TimedMessage& m : in->messages) {
        // Each due time is counted from the one start, so a slow procedure delays messages but the
        // delays do not add up.
        auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(m.time));
        if (in->wake.wait_until(lock, due, [in] { return in->stop; })) return;
        // The procedure runs without the mutex, so StopThread can set stop meanwhile and does not
        // wait for the lock.
        lock.unlock();
        in->proc(0, m.time, m.bytes, m.length, in->user);
        lock.lock();
        if (in->stop) return;
    }
}

// Waits on the sequencer's descriptors and the stop pipe; turns each event
// back into MIDI bytes for the procedure.
void RunAlsa(Input* in, DWORD device) {
    auto start = std::chrono::steady_clock::now();
    snd_midi_event_t* decoder = nullptr;
    if (snd_midi_event_new(256, &decoder) < 0) return;
    snd_midi_event_no_status(decoder, 1);  // every message with its status byte
    int count = snd_seq_poll_descriptors_count(in->seq, POLLIN);
    // The extra last slot is for the stop pipe, so one poll without a timeout waits for both
    // events and the stop.
    std::vector<pollfd> fds(size_t(count) + 1);
    snd_seq_poll_descriptors(in->seq, fds.data(), unsigned(count), POLLIN);
    fds[size_t(count)] = {in->stop_pipe[0], POLLIN, 0};
    unsigned char bytes[256];
    for (;;) {
        // A poll cut short, as by a signal, has no results to look at; it is simply tried again.
        if (poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[size_t(count)].revents) break;
        snd_seq_event_t* ev = nullptr;
        // Empties the input queue before polling again; the handle is non-blocking, so the call
        // returns an error once nothing is left.
        while (snd_seq_event_input(in->seq, &ev) >= 0 && ev) {
            long n = snd_midi_event_decode(decoder, bytes, sizeof bytes, ev);
            // Sequencer events that have no MIDI byte form decode to an error or to nothing, and
            // are skipped.
            if (n > 0) {
                double time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                in->proc(device, time, bytes, DWORD(n), in->user);
            }
        }
    }
    snd_midi_event_free(decoder);
}

// Ends either kind of input thread and gives back what StartAlsa opened; does nothing when there
// is no thread. A virtual input that has played to its end is still joinable and must pass through
// here, because assigning to a joinable std::thread terminates the process.
void StopThread(Input* in) {
    if (!in->thread.joinable()) return;
    {
        // Set under the mutex so that RunVirtual cannot miss the wake between testing stop and
        // going to sleep.
        std::lock_guard<std::mutex> lock(in->mutex);
        in->stop = true;
    }
    in->wake.notify_all();
    // Only an ALSA input has a pipe; its thread sleeps in poll, where the condition variable
    // cannot reach it.
    if (in->stop_pipe[1] >= 0) {
        char b = 1;
        (void)!write(in->stop_pipe[1], &b, 1);
    }
    in->thread.join();
    // Closed only after the join, since the thread uses the handle and polls the pipe until it
    // ends.
    if (in->seq) {
        snd_seq_close(in->seq);
        in->seq = nullptr;
    }
    for (int& fd : in->stop_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

bool StartAlsa(Input* in, DWORD device, int* error) {
    if (snd_seq_open(&in->seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
        *error = BASS_ERROR_DEVICE;
        return false;
    }
    snd_seq_set_client_name(in->seq, "Kestrune");
    int port = snd_seq_create_simple_port(in->seq, "Kestrune MIDI in", SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE,
                                          SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
    // The pipe comes last, so when any of these steps fails there is only the sequencer handle to
    // close.
    if (port < 0 || snd_seq_connect_from(in->seq, port, in->source.client, in->source.port) < 0 || pipe(in->stop_pipe) != 0) {
        snd_seq_close(in->seq);
        in->seq = nullptr;
        *error = BASS_ERROR_DEVICE;
        return false;
    }
    in->thread = std::thread(RunAlsa, in, device);
    return true;
}

DWORD DeviceCount() { return 1 + DWORD(g_ports.size()); }

bool CheckDevice(DWORD device, bool must_be_open, int* error) {
    // An open device passes even when a later scan found fewer ports, so it can still be stopped
    // and freed. The limit is tested first, as it guards the index into g_inputs.
    if (device >= kMaxDevices || (device >= DeviceCount() && !g_inputs[device].open)) {
        *error = BASS_ERROR_DEVICE;
        return false;
    }
    if (must_be_open && !g_inputs[device].open) {
        *error = BASS_ERROR_INIT;
        return false;
    }
    return true;
}

}  // namespace

bool MidiInInit(DWORD device, MIDIINPROC* proc, void* user, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    if (device > 0 && device < kMaxDevices && !g_inputs[device].open) ScanAlsaPorts();
    if (!CheckDevice(device, false, error)) return false;
    Input& in = g_inputs[device];
    if (in.open) {
        *error = BASS_ERROR_ALREADY;
        return false;
    }
    if (!proc) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    in.open = true;
    in.proc = proc;
    in.user = user;
    // A copy, so a later scan that reorders g_ports does not change which port this input connects
    // to.
    if (device > 0) in.source = g_ports[device - 1];
    return true;
}

bool MidiInFree(DWORD device, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    if (!CheckDevice(device, true, error)) return false;
    Input& in = g_inputs[device];
    // Must come first: the thread reads proc and messages until it is joined.
    StopThread(&in);
    in.open = false;
    in.proc = nullptr;
    in.messages.clear();
    return true;
}

bool MidiInStart(DWORD device, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    if (!CheckDevice(device, true, error)) return false;
    Input& in = g_inputs[device];
    StopThread(&in);  // a restart plays the file from its start again
    in.stop = false;
    try {
        if (device > 0) return StartAlsa(&in, device, error);
        in.messages = LoadMessages();
        in.thread = std::thread(RunVirtual, &in);
    } catch (const std::system_error&) {
        *error = BASS_ERROR_START;
        return false;
    }
    return true;
}

bool MidiInStop(DWORD device, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    if (!CheckDevice(device, true, error)) return false;
    StopThread(&g_inputs[device]);
    return true;
}

bool MidiInGetDeviceInfo(DWORD device, BASS_MIDI_DEVICEINFO* info, int* error) {
    std::lock_guard<std::mutex> calls(g_calls);
    // Devices 2 and up are answered from the list made for device 1, so numbers hold through an
    // enumeration. A number past the end scans once more: with two ports known, asking for device
    // 3 does.
    if (device == 1 || (device > 0 && device >= DeviceCount())) ScanAlsaPorts();
    if (device >= DeviceCount()) {
        *error = BASS_ERROR_DEVICE;
        return false;
    }
    if (!info) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    info->name = device == 0 ? "Kestrune virtual MIDI input" : g_ports[device - 1].name;
    info->id = device;
    info->flags = 0;
    return true;
}

}  // namespace tessil
