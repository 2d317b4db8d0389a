// One hosted plug-in: its lilv instances (one, or one per channel for a mono
// effect on a stereo channel), the port buffers made at instantiation, the
// lock-free queue of MIDI events from any thread, and the worker thread of a
// plug-in that asks for one.  Run() is what the mixing thread calls: it
// never allocates and never locks.
#pragma once

#include "plugin_world.h"

#include <lilv/lilv.h>
#include <lv2/worker/worker.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <semaphore.h>

namespace brakkel {

// Frames one plug-in run processes at most; longer blocks are split.
constexpr uint32_t kMaxBlock = 4096;
constexpr uint32_t kAtomCapacity = 16384;

// A raw MIDI message of up to 3 bytes, or the host's "all notes off", which
// the run expands into a note-off for every key it has seen held.
// `mixer` and `frame` stamp it with the frame of the mix where it was asked
// for (mixer 0: no stamp, it acts at the start of the next run).
struct MidiMessage {
    uint8_t size = 0;  // 0 = all notes off on channel data[0]
    uint8_t data[3] = {};
    DWORD mixer = 0;
    uint64_t frame = 0;
};

// Bounded multi-producer single-consumer queue (a sequence number per cell).
struct EventQueue {
    static constexpr uint32_t kCells = 2048;
    struct Cell {
        std::atomic<uint32_t> sequence;
        MidiMessage message;
    };
    Cell cells[kCells];
    std::atomic<uint32_t> head{0};
    uint32_t tail = 0;
    EventQueue();
    bool Push(const MidiMessage& m);  // false when full (the event is lost)
    bool Pop(MidiMessage* m);         // consumer: the run
};

// Single-producer single-consumer byte ring of size-prefixed records.
struct ByteRing {
    std::vector<uint8_t> bytes;
    std::atomic<uint32_t> readAt{0}, writeAt{0};
    explicit ByteRing(uint32_t capacity) : bytes(capacity) {}
    bool Write(const void* data, uint32_t size);
    // Reads the next record into out (at most capacity bytes); its size, or
    // 0 when empty.
    uint32_t Read(void* out, uint32_t capacity);
};

struct Worker {
    const LV2_Worker_Interface* iface = nullptr;
    LV2_Handle handle = nullptr;
    ByteRing requests{1 << 16}, responses{1 << 16};
    sem_t wake;
    std::atomic<bool> quit{false};
    std::thread thread;
    std::vector<uint8_t> scratch = std::vector<uint8_t>(1 << 16);  // the worker thread's
    std::vector<uint8_t> reply = std::vector<uint8_t>(1 << 16);    // the run's
};

struct EditorState;
struct Features;  // what the plug-in was given at instantiation

struct Instance {
    DWORD handle = 0;   // stream (instrument) or DSP handle (effect)
    DWORD channel = 0;  // the channel an effect processes
    bool instrument = false;
    const PluginDesc* desc = nullptr;
    double rate = 44100;
    uint32_t chans = 2;
    std::vector<LilvInstance*> lilv;  // one per processed channel group
    // Control values: the ports read what `controls` holds; host threads
    // write `targets`, copied over at the start of each run.
    std::vector<float> controls;
    std::unique_ptr<std::atomic<float>[]> targets;
    std::vector<std::vector<float>> audio;  // kMaxBlock floats per audio port per instance
    std::vector<float> scratch;             // unconnected CV and other ports
    std::vector<uint64_t> atomIn, atomOut;  // kAtomCapacity bytes, 8-aligned
    // Effect runs: the buffer each channel of the block goes into and the one
    // its result comes from (the same when the plug-in processes in place).
    std::vector<float*> fxIn, fxOut;
    bool directMono = false;  // a mono channel whose ports take the block itself
    bool inPlace = false;     // the ports may be given the block itself (mono)
    EventQueue events;
    MidiMessage pending;        // popped but due in a later run (frame: in `rendered` units)
    uint64_t rendered = 0;      // frames the instrument has rendered
    bool hasPending = false;
    // The host's tempo (microseconds a quarter, high word) and meter
    // (numerator << 8 | log2 of the denominator), set from any thread; the run
    // sends a time:Position when they differ from what it sent last.
    std::atomic<uint64_t> hostTime{0};
    uint64_t sentTime = 0;
    bool held[16][128] = {};
    std::atomic<bool> bypass{false};
    // A host thread that must not run beside run() (state restore, free)
    // raises `suspended` and waits for `inRun` to fall.
    std::atomic<bool> suspended{false}, inRun{false};
    std::unique_ptr<Worker> worker;
    Features* features = nullptr;
    EditorState* editor = nullptr;
    std::atomic<BKEDITORPROC*> callback{nullptr};  // read by the editor thread
    void* callbackUser = nullptr;
    int editorWidth = 400, editorHeight = 300;
    int program = -1;  // the preset BK_SetProgram chose last
};

// Instantiates the plug-in at the rate for `chans` channels; null (error
// set) when it cannot be hosted that way or its instantiate fails.
Instance* CreateInstance(const PluginDesc* desc, double rate, uint32_t chans, bool instrument);
void DestroyInstance(Instance* inst);

// Mixing thread.  Instrument: renders frames into interleaved stereo or
// mono `out`.  Effect: processes interleaved `data` in place.
void RenderInstrument(Instance* inst, float* out, uint32_t frames, uint32_t outChans);
void ProcessEffect(Instance* inst, float* data, uint32_t frames);

// Host thread: waits until no run is in progress and keeps runs off until
// Resume (runs give silence or pass the effect's input through meanwhile).
void Suspend(Instance* inst);
void Resume(Instance* inst);

// Parameter i's port, -1 when none.
int ParamPort(const Instance* inst, int index);
void SetParam(Instance* inst, int index, float value);
float GetParam(const Instance* inst, int index);
// Translates an engine MIDI event; false for an unknown type.
// `stamp` carries the mix frame the event belongs to (mixer 0 for none).
bool QueueEngineEvent(Instance* inst, DWORD chan, DWORD event, DWORD param, const MidiMessage& stamp);
// The stamp of an event asked for now: the frame of the mix that pulls the
// instrument where its render is (inside a render: the frame the mixing
// thread has reached).  No stamp when no mixer pulls it.
MidiMessage StampNow(const Instance* inst);

// Settings as Turtle text; restore refuses settings of another plug-in.
bool SaveSettings(Instance* inst, const char* file);
bool RestoreSettings(Instance* inst, const char* file);
// Restores a state (settings or a preset) into every instance.
void RestoreState(Instance* inst, const LilvState* state);

}  // namespace brakkel
