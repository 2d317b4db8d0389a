/*
 * Hosts LV2 plug-ins through lilv: builds the plug-in instances with their ports and features,
 * runs them block by block for the mixer, and saves or restores their settings. Callers leave
 * their input in shared state: atomic parameter targets, a lock-free queue of stamped MIDI
 * messages, and one atomic word for tempo and meter. Each run copies the targets to the ports,
 * fills the input atom sequence, runs the plug-in and then hands over its worker's responses.
 * Saving, restoring and destroying first call Suspend, which waits until no run is in progress.
 */
#include "plugin_instance.h"

#include "halvor_internal.h"
#include "quamber.h"
#include "tessil.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/options/options.h>
#include <lv2/state/state.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace brakkel {

// Holds what the LV2 features point at. The options refer to rate and the block sizes inside this
// same object, and the plug-in may keep those pointers, so it must stay at one address until the
// last lilv instance is freed.
struct Features {
    float rate = 44100;
    int32_t maxBlock = kMaxBlock, minBlock = 1, nominalBlock = 1024, sequenceSize = kAtomCapacity;
    LV2_Options_Option options[6];
    LV2_Worker_Schedule schedule{};
    LV2_Feature map{LV2_URID__map, nullptr}, unmap{LV2_URID__unmap, nullptr}, opts{LV2_OPTIONS__options, nullptr},
        bounded{LV2_BUF_SIZE__boundedBlockLength, nullptr}, work{LV2_WORKER__schedule, nullptr};
    // Room for at most five features and the null that ends the list; a further feature needs a
    // larger array.
    const LV2_Feature* list[6] = {};
};

namespace {

// ---- queues ----

uint32_t RoundUp8(uint32_t n) { return (n + 7u) & ~7u; }

LV2_Worker_Status ScheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    auto* w = static_cast<Worker*>(handle);
    // The request has to be in the ring before the semaphore is posted, or the worker could wake,
    // find nothing and go back to sleep with the request still waiting.
    if (!w->requests.Write(data, size)) return LV2_WORKER_ERR_NO_SPACE;
    sem_post(&w->wake);  // lock-free, safe on the mixing thread
    return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status Respond(LV2_Worker_Respond_Handle handle, uint32_t size, const void* data) {
    auto* w = static_cast<Worker*>(handle);
    return w->responses.Write(data, size) ? LV2_WORKER_SUCCESS : LV2_WORKER_ERR_NO_SPACE;
}

void WorkerLoop(Worker* w) {
    for (;;) {
        // sem_wait also returns nonzero when a signal interrupts it; the loop then simply waits
        // again.
        while (sem_wait(&w->wake) != 0) {
        }
        // Checked before the ring is read, so requests still queued at shutdown are dropped rather
        // than run.
        if (w->quit.load()) return;
        // One wake drains the whole ring. Two quick requests post twice but may both be handled on
        // the first wake; the second then finds the ring empty and the thread sleeps again.
        while (uint32_t n = w->requests.Read(w->scratch.data(), static_cast<uint32_t>(w->scratch.size())))
            w->iface->work(w->handle, Respond, w, n, w->scratch.data());
    }
}

void StartWorker(Instance* inst) {
    const void* data = lilv_instance_get_extension_data(inst->lilv[0], LV2_WORKER__interface);
    // Without the worker interface no thread starts and iface stays unset, which DeliverResponses
    // checks before using it.
    if (!data) return;
    inst->worker->iface = static_cast<const LV2_Worker_Interface*>(data);
    inst->worker->handle = lilv_instance_get_handle(inst->lilv[0]);
    inst->worker->thread = std::thread(WorkerLoop, inst->worker.get());
}

void StopWorker(Instance* inst) {
    Worker* w = inst->worker.get();
    if (!w) return;
    if (w->thread.joinable()) {
        // The flag is set before the post so that the woken thread sees it, and the join comes
        // before sem_destroy because the thread may still be waiting on that semaphore.
        w->quit.store(true);
        sem_post(&w->wake);
        w->thread.join();
    }
    sem_destroy(&w->wake);
}

// Responses reach the plug-in on the run's thread, after its run.
void DeliverResponses(Instance* inst) {
    Worker* w = inst->worker.get();
    if (!w || !w->iface) return;
    const auto capacity = static_cast<uint32_t>(w->reply.size());
    while (uint32_t n = w->responses.Read(w->reply.data(), capacity)) w->iface->work_response(w->handle, n, w->reply.data());
    // end_run is optional in the LV2 worker interface. When present it is called after each run,
    // even one that brought no responses.
    if (w->iface->end_run) w->iface->end_run(w->handle);
}

// ---- MIDI in ----

LV2_Atom_Sequence* SequenceAt(std::vector<uint64_t>& buffer) {
    return reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
}

// Empties the sequence for a new run. The size counts the body header but not the atom header, so
// an empty sequence has size 8, and AppendEvent finds its first free byte at 8 + 8 = 16.
void BeginSequence(Instance* inst) {
    LV2_Atom_Sequence* seq = SequenceAt(inst->atomIn);
    seq->atom.type = Uri().atomSequence;
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    // Unit 0 means that event times are counted in audio frames, which is how AppendEvent stamps
    // them.
    seq->body.unit = 0;
    seq->body.pad = 0;
}

// Appends an atom event of `size` body bytes at `frames` (events go in in
// time order); false when the sequence is full.
bool AppendEvent(Instance* inst, uint32_t frames, LV2_URID type, const void* body, uint32_t size) {
    LV2_Atom_Sequence* seq = SequenceAt(inst->atomIn);
    const uint32_t used = sizeof(LV2_Atom) + seq->atom.size;
    // Events start on 8-byte boundaries. A 3-byte note takes 16 bytes of header plus 3 of body, 19
    // in all, and is rounded up to 24; the body size in the event itself stays 3.
    const uint32_t need = RoundUp8(static_cast<uint32_t>(sizeof(LV2_Atom_Event)) + size);
    if (used + need > kAtomCapacity) return false;  // a full block of events drops the rest
    auto* ev = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<uint8_t*>(seq) + used);
    ev->time.frames = frames;
    ev->body.type = type;
    ev->body.size = size;
    std::memcpy(ev + 1, body, size);
    seq->atom.size += need;
    return true;
}

void AppendMidi(Instance* inst, uint32_t frames, const uint8_t* bytes, uint32_t size) {
    AppendEvent(inst, frames, Uri().midiEvent, bytes, size);
}

// The host's tempo and meter as a time:Position object at the run's start,
// when they changed since the last one sent.
void AppendTime(Instance* inst) {
    if (!inst->desc->readsTime) return;
    // Tempo and meter share one 64-bit word, so a single load cannot pair a new tempo with a
    // half-written meter.
    const uint64_t t = inst->hostTime.load(std::memory_order_relaxed);
    if (t == inst->sentTime) return;
    inst->sentTime = t;
    const auto quarter = static_cast<uint32_t>(t >> 32), meter = static_cast<uint32_t>(t);
    const Urids& u = Uri();
    // Atom properties are padded to 8 bytes: 16 of head, 4 of value and 4 of pad. The plug-in
    // walks the object by these sizes, so the assertion below guards the layout.
    struct Property {
        LV2_Atom_Property_Body head;
        union {
            float f;
            int32_t i;
        } value;
        uint32_t pad;
    };
    struct {
        LV2_Atom_Object_Body object;
        Property bpm, beatsPerBar, beatUnit;
    } position{};
    static_assert(sizeof(Property) == 24);
    position.object = {0, u.timePosition};
    position.bpm.head = {u.timeBpm, 0, {sizeof(float), u.atomFloat}};
    // Microseconds a quarter become beats a minute: 500000 gives 60000000 / 500000 = 120. A zero
    // half means that the host has not set it, and 120 in 4/4 stands in.
    position.bpm.value.f = quarter ? static_cast<float>(60000000.0 / quarter) : 120.0f;
    position.beatsPerBar.head = {u.timeBeatsPerBar, 0, {sizeof(float), u.atomFloat}};
    position.beatsPerBar.value.f = static_cast<float>(meter ? meter >> 8 : 4);
    position.beatUnit.head = {u.timeBeatUnit, 0, {sizeof(int32_t), u.atomInt}};
    // The low byte is a power of two: a meter of 0x0603 gives 6 beats a bar and a beat unit of 1
    // << 3 = 8, so 6/8. The exponent is held to 6, a 64th note, which keeps the shift in range.
    position.beatUnit.value.i = meter ? 1 << std::min(meter & 0xFFu, 6u) : 4;
    AppendEvent(inst, 0, u.atomObject, &position, sizeof position);
}

// Where a stamped event falls: frames from the start of this call's render
// in the instrument's own frames, -1 when its mixer is not the one now
// pulling the instrument (the event acts at once).
struct RenderClock {
    // Filled on the first stamped message and kept for the whole render call, so its events are
    // measured from the same mix position.
    bool known = false;
    MidiMessage at;  // the mix frame of the render's first frame
    double ratio = 1;  // instrument frames a mix frame
};

int64_t RenderOffset(Instance* inst, RenderClock* clock, const MidiMessage& m) {
    if (!m.mixer) return -1;
    if (!clock->known) {
        clock->known = true;
        clock->at = StampNow(inst);
        BASS_CHANNELINFO info{};
        if (clock->at.mixer && BASS_ChannelGetInfo(clock->at.mixer, &info) && info.freq)
            clock->ratio = inst->rate / info.freq;
    }
    if (clock->at.mixer != m.mixer) return -1;
    // The unsigned difference is read as signed, so a stamp from before this render comes out
    // negative instead of huge. With a 48000 Hz instrument in a 44100 Hz mix, 441 mix frames later
    // means 480 instrument frames.
    const double mix = static_cast<double>(static_cast<int64_t>(m.frame - clock->at.frame));
    return std::llround(mix * clock->ratio);
}

// Writes one message into the sequence and keeps held, the table of sounding keys, in step with
// it. A message of size 0 is the internal request to release a whole channel, with the channel
// number in data[0].
void ApplyMessage(Instance* inst, uint32_t frames, const MidiMessage& m) {
    if (m.size == 0) {
        const uint8_t c = m.data[0] & 15;
        // Each sounding key gets its own note-off, so plug-ins that ignore controller 123 fall
        // silent too. Sustain is lifted afterwards, or a held pedal would keep the released notes
        // ringing.
        for (uint8_t key = 0; key < 128; ++key)
            if (inst->held[c][key]) {
                const uint8_t off[3] = {static_cast<uint8_t>(0x80 | c), key, 0};
                AppendMidi(inst, frames, off, 3);
                inst->held[c][key] = false;
            }
        const uint8_t sustainOff[3] = {static_cast<uint8_t>(0xB0 | c), 64, 0};
        const uint8_t allOff[3] = {static_cast<uint8_t>(0xB0 | c), 123, 0};
        AppendMidi(inst, frames, sustainOff, 3);
        AppendMidi(inst, frames, allOff, 3);
        return;
    }
    const uint8_t type = m.data[0] & 0xF0, c = m.data[0] & 15;
    if (type == 0x90 && m.data[2]) inst->held[c][m.data[1] & 127] = true;
    // A note-on with velocity 0 counts as a release in MIDI, so both forms clear the key.
    if (type == 0x80 || (type == 0x90 && !m.data[2])) inst->held[c][m.data[1] & 127] = false;
    AppendMidi(inst, frames, m.data, m.size);
}

// Drains the queue into the sequence of the run of `n` frames that starts
// `from` frames into this call's render: each event at its frame, an event
// due in a later run kept back for it (a stamp further ahead than one
// largest run is not waited for), late and unstamped ones at the start.
void CollectEvents(Instance* inst, RenderClock* clock, uint32_t from, uint32_t n) {
    uint32_t last = 0;  // events stay in time order
    for (;;) {
        MidiMessage m;
        int64_t due;
        if (inst->hasPending) {
            m = inst->pending;
            // A kept-back message has its frame in the instrument's own count, so what is left to
            // wait is that frame less the frames rendered so far.
            due = static_cast<int64_t>(m.frame - inst->rendered);
        } else {
            if (!inst->events.Pop(&m)) break;
            due = RenderOffset(inst, clock, m);
            // The offset is measured from the start of the call: with from = 1024, an offset of
            // 1300 falls on frame 276 of this run. A negative result is late and lands on frame 0.
            if (due >= 0) due -= from;
            if (due >= static_cast<int64_t>(n) + kMaxBlock) due = -1;
        }
        if (due >= static_cast<int64_t>(n)) {
            if (!inst->hasPending) {
                // With rendered = 10000, n = 512 and due = 700, the message is kept for frame
                // 10700; the next run starts at 10512 and places it at 188. Mix stamps are no use
                // here, since the clock belongs to one render call.
                m.frame = inst->rendered + static_cast<uint64_t>(due);  // in the instrument's own frames
                inst->pending = m;
                inst->hasPending = true;
            }
            // Just one message is kept back, and those behind it stay in the queue, so the order
            // of arrival holds.
            break;
        }
        inst->hasPending = false;
        // A message stamped earlier than the one before it is moved up to that one's frame,
        // because the sequence must not run backwards in time.
        last = std::max(last, due > 0 ? static_cast<uint32_t>(due) : 0u);
        ApplyMessage(inst, last, m);
    }
}

// LV2 has the host offer an output port as a chunk holding the free space, which the plug-in
// overwrites with its own type and size. It therefore has to be set again before each run.
void PrepareAtomOut(Instance* inst) {
    if (inst->atomOut.empty()) return;
    auto* atom = reinterpret_cast<LV2_Atom*>(inst->atomOut.data());
    atom->type = Uri().atomChunk;
    atom->size = kAtomCapacity - sizeof(LV2_Atom);
}

// ---- setup ----

void SetupFeatures(Instance* inst) {
    auto* f = new Features;
    inst->features = f;
    f->rate = static_cast<float>(inst->rate);
    const Urids& u = Uri();
    f->options[0] = {LV2_OPTIONS_INSTANCE, 0, u.paramSampleRate, sizeof(float), u.atomFloat, &f->rate};
    f->options[1] = {LV2_OPTIONS_INSTANCE, 0, u.bufMaxBlock, sizeof(int32_t), u.atomInt, &f->maxBlock};
    f->options[2] = {LV2_OPTIONS_INSTANCE, 0, u.bufMinBlock, sizeof(int32_t), u.atomInt, &f->minBlock};
    f->options[3] = {LV2_OPTIONS_INSTANCE, 0, u.bufNominalBlock, sizeof(int32_t), u.atomInt, &f->nominalBlock};
    f->options[4] = {LV2_OPTIONS_INSTANCE, 0, u.bufSequenceSize, sizeof(int32_t), u.atomInt, &f->sequenceSize};
    // A zeroed entry ends the option list.
    f->options[5] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
    f->map.data = UridMap();
    f->unmap.data = UridUnmap();
    f->opts.data = f->options;
    int n = 0;
    f->list[n++] = &f->map;
    f->list[n++] = &f->unmap;
    f->list[n++] = &f->opts;
    f->list[n++] = &f->bounded;
    if (inst->desc->hasWorker) {
        inst->worker = std::make_unique<Worker>();
        // The semaphore must exist before the plug-in is instantiated, since the schedule feature
        // handed over there already leads to it.
        sem_init(&inst->worker->wake, 0, 0);
        f->schedule.handle = inst->worker.get();
        f->schedule.schedule_work = ScheduleWork;
        f->work.data = &f->schedule;
        f->list[n++] = &f->work;
    }
    f->list[n] = nullptr;
}

// How many instances process `chans` channels, 0 when the layout fits not.
uint32_t InstanceCount(const PluginDesc* d, uint32_t chans, bool instrument) {
    // For two channels, a stereo plug-in gives 1, a mono one gives 2 (one instance a channel), one
    // with four inputs and two outputs gives 1, and one with a single input and two outputs gives
    // 0.
    if (instrument) return 1;
    const size_t ins = d->audioIn.size(), outs = d->audioOut.size();
    if (ins == chans && outs == chans) return 1;
    if (ins == 1 && outs == 1) return chans;
    if (ins >= chans && outs >= chans) return 1;  // extra side-chain inputs get silence
    return 0;
}

// The plug-ins keep these raw pointers, so none of the buffers may be resized or moved afterwards.
// Control values and atom buffers are shared by all instances; audio buffers are separate, at k *
// ports + i: with 5 ports, port 3 of the second instance is buffer 8.
void ConnectPorts(Instance* inst) {
    const PluginDesc* d = inst->desc;
    const size_t ports = d->ports.size();
    for (size_t k = 0; k < inst->lilv.size(); ++k) {
        LilvInstance* li = inst->lilv[k];
        for (size_t i = 0; i < ports; ++i) {
            const PortDesc& p = d->ports[i];
            // Ports with none of the roles below still get valid memory, since LV2 does not allow
            // an unconnected port unless it is marked optional.
            void* where = inst->scratch.data();
            switch (p.role) {
            case PortRole::AudioIn:
            case PortRole::AudioOut: where = inst->audio[k * ports + i].data(); break;
            case PortRole::ControlIn:
            case PortRole::ControlOut: where = &inst->controls[i]; break;
            case PortRole::EventIn: where = inst->atomIn.data(); break;
            case PortRole::AtomOut: where = inst->atomOut.data(); break;
            default: break;
            }
            lilv_instance_connect_port(li, static_cast<uint32_t>(i), where);
        }
    }
    // In place: an effect's outputs write over its inputs.
    if (!inst->instrument && inst->inPlace) {
        const bool perChannel = inst->lilv.size() > 1;
        for (uint32_t c = 0; c < inst->chans; ++c)
            lilv_instance_connect_port(inst->lilv[perChannel ? c : 0], d->audioOut[perChannel ? 0 : c], inst->fxOut[c]);
    }
}

// The buffers an effect's channels pass through (see Instance::fxIn).
void PlanEffectBuffers(Instance* inst) {
    const PluginDesc* d = inst->desc;
    const size_t ports = d->ports.size();
    const bool perChannel = inst->lilv.size() > 1;
    // A plug-in marked inPlaceBroken cannot have an input and an output on the same memory, so its
    // outputs keep buffers of their own.
    inst->inPlace = !d->inPlaceBroken;
    // Side-chain inputs or extra outputs rule the direct path out, because it reconnects just the
    // first port of each kind.
    inst->directMono = inst->chans == 1 && d->audioIn.size() == 1 && d->audioOut.size() == 1;
    for (uint32_t c = 0; c < inst->chans; ++c) {
        const size_t k = perChannel ? c : 0;
        float* in = inst->audio[k * ports + d->audioIn[perChannel ? 0 : c]].data();
        float* out = inst->audio[k * ports + d->audioOut[perChannel ? 0 : c]].data();
        inst->fxIn.push_back(in);
        inst->fxOut.push_back(inst->inPlace ? in : out);
    }
}

// One pass over the interleaved block each way; the two-channel case is the
// common one and vectorises.
void Deinterleave(const float* __restrict block, float* const* out, uint32_t chans, uint32_t n) {
    // __restrict promises that the block and the channel buffers do not overlap; a caller that
    // passes overlapping memory gets undefined results.
    if (chans == 2) {
        float* __restrict l = out[0];
        float* __restrict r = out[1];
        for (uint32_t i = 0; i < n; ++i) {
            l[i] = block[2 * i];
            r[i] = block[2 * i + 1];
        }
    } else if (chans == 1) {
        std::memcpy(out[0], block, n * sizeof(float));
    } else {
        for (uint32_t c = 0; c < chans; ++c) {
            float* __restrict o = out[c];
            // Frame 2 of channel 3 in a six-channel block is sample 2 * 6 + 3 = 15.
            for (uint32_t i = 0; i < n; ++i) o[i] = block[static_cast<size_t>(i) * chans + c];
        }
    }
}

void Interleave(const float* const* in, float* __restrict block, uint32_t chans, uint32_t n) {
    if (chans == 2) {
        const float* __restrict l = in[0];
        const float* __restrict r = in[1];
        for (uint32_t i = 0; i < n; ++i) {
            block[2 * i] = l[i];
            block[2 * i + 1] = r[i];
        }
    } else if (chans == 1) {
        std::memcpy(block, in[0], n * sizeof(float));
    } else {
        for (uint32_t c = 0; c < chans; ++c) {
            const float* __restrict s = in[c];
            for (uint32_t i = 0; i < n; ++i) block[static_cast<size_t>(i) * chans + c] = s[i];
        }
    }
}

void CopyTargets(Instance* inst) {
    const auto& params = inst->desc->controlIn;
    for (size_t i = 0; i < params.size(); ++i)
        inst->controls[params[i]] = inst->targets[i].load(std::memory_order_relaxed);
}

// Announces the run first and checks for a suspension second, while Suspend does the reverse. With
// sequentially consistent atomics at least one side sees the other, so a run and a suspended
// section cannot overlap; weaker memory orders would break this. On true the caller must clear
// inRun at the end.
bool EnterRun(Instance* inst) {
    inst->inRun.store(true);
    if (inst->suspended.load()) {
        inst->inRun.store(false);
        return false;
    }
    return true;
}

void RunAll(Instance* inst, uint32_t n) {
    PrepareAtomOut(inst);
    for (LilvInstance* li : inst->lilv) lilv_instance_run(li, n);
    DeliverResponses(inst);
}

}  // namespace

// ---- queues ----

EventQueue::EventQueue() {
    // A cell whose sequence equals the position is free for that push, and position + 1 marks it
    // filled. Cell 0 thus goes 0, 1, kCells, kCells + 1 and so on.
    for (uint32_t i = 0; i < kCells; ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
}

bool EventQueue::Push(const MidiMessage& m) {
    uint32_t pos = head.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells[pos % kCells];
        const uint32_t seq = cell.sequence.load(std::memory_order_acquire);
        // Zero means free for this position, negative that the cell still holds a message from the
        // previous lap, so the queue is full, and positive that another producer took the position
        // first.
        const auto diff = static_cast<int32_t>(seq - pos);
        if (diff == 0) {
            // Winning the exchange reserves the cell, but the consumer sees the message only after
            // the release store below. When it fails, pos has been reloaded and the loop tries
            // again.
            if (head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                cell.message = m;
                cell.sequence.store(pos + 1, std::memory_order_release);
                return true;
            }
        } else if (diff < 0) {
            return false;
        } else {
            pos = head.load(std::memory_order_relaxed);
        }
    }
}

// For a single consumer, as tail is a plain variable. A cell that is claimed but not yet filled
// stops the reading here, even if later cells are ready.
bool EventQueue::Pop(MidiMessage* m) {
    Cell& cell = cells[tail % kCells];
    if (cell.sequence.load(std::memory_order_acquire) != tail + 1) return false;
    *m = cell.message;
    // Frees the cell for the push one lap later.
    cell.sequence.store(tail + kCells, std::memory_order_release);
    ++tail;
    return true;
}

bool ByteRing::Write(const void* data, uint32_t size) {
    const auto cap = static_cast<uint32_t>(bytes.size());
    const uint32_t r = readAt.load(std::memory_order_acquire), w = writeAt.load(std::memory_order_relaxed);
    // The positions run on without being reduced, and w - r is the number of bytes in use even
    // after they wrap. A record needs 4 bytes more than its data for the length in front, and is
    // written whole or not at all.
    if (cap - (w - r) < size + 4) return false;
    auto put = [&](uint32_t at, const void* src, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) bytes[(at + i) % cap] = static_cast<const uint8_t*>(src)[i];
    };
    put(w, &size, 4);
    put(w + 4, data, size);
    // Published after the bytes are in place, so the reader does not see a length without its
    // data. One writer and one reader are assumed.
    writeAt.store(w + 4 + size, std::memory_order_release);
    return true;
}

uint32_t ByteRing::Read(void* out, uint32_t capacity) {
    const auto cap = static_cast<uint32_t>(bytes.size());
    const uint32_t w = writeAt.load(std::memory_order_acquire), r = readAt.load(std::memory_order_relaxed);
    if (w == r) return 0;
    uint32_t size = 0;
    for (uint32_t i = 0; i < 4; ++i) reinterpret_cast<uint8_t*>(&size)[i] = bytes[(r + i) % cap];
    for (uint32_t i = 0; i < size && i < capacity; ++i) static_cast<uint8_t*>(out)[i] = bytes[(r + 4 + i) % cap];
    // Moves past the full record even if capacity cut the copy short, so the next read starts at a
    // length again.
    readAt.store(r + 4 + size, std::memory_order_release);
    return std::min(size, capacity);
}

// ---- lifecycle ----

Instance* CreateInstance(const PluginDesc* desc, double rate, uint32_t chans, bool instrument) {
    if (instrument ? desc->kind != BK_KIND_INSTRUMENT : desc->kind != BK_KIND_EFFECT) {
        halvor_set_error(BASS_ERROR_NOTAVAIL);
        return nullptr;
    }
    const uint32_t count = InstanceCount(desc, chans, instrument);
    if (!count) {
        halvor_set_error(BASS_ERROR_FORMAT);
        return nullptr;
    }
    auto* inst = new Instance;
    inst->desc = desc;
    inst->rate = rate;
    inst->chans = chans;
    inst->instrument = instrument;
    const size_t ports = desc->ports.size();
    inst->controls.assign(ports, 0.0f);
    inst->targets = std::make_unique<std::atomic<float>[]>(desc->controlIn.size() + 1);
    for (size_t i = 0; i < desc->controlIn.size(); ++i) {
        // Target and port value start out equal, so the controls are valid before the first run.
        const float v = desc->ports[desc->controlIn[i]].fallback;
        inst->targets[i].store(v);
        inst->controls[desc->controlIn[i]] = v;
    }
    inst->audio.resize(count * ports);
    for (size_t k = 0; k < count; ++k)
        for (size_t i = 0; i < ports; ++i) {
            const PortRole role = desc->ports[i].role;
            if (role == PortRole::AudioIn || role == PortRole::AudioOut) inst->audio[k * ports + i].assign(kMaxBlock, 0.0f);
        }
    inst->scratch.assign(kMaxBlock * 4, 0.0f);
    inst->atomIn.assign(kAtomCapacity / 8, 0);
    inst->atomOut.assign(kAtomCapacity / 8, 0);
    BeginSequence(inst);
    SetupFeatures(inst);
    for (uint32_t k = 0; k < count; ++k) {
        LilvInstance* li = lilv_plugin_instantiate(desc->plugin, rate, inst->features->list);
        if (!li) {
            // A plug-in that fails at load is reported, not hidden.
            std::fprintf(stderr, "Brakkel: %s failed to instantiate\n", desc->uri.c_str());
            DestroyInstance(inst);
            halvor_set_error(BASS_ERROR_CREATE);
            return nullptr;
        }
        inst->lilv.push_back(li);
    }
    // Has to come before ConnectPorts, which uses inPlace and fxOut to connect the outputs.
    // Instruments have no such plan.
    if (!instrument) PlanEffectBuffers(inst);
    ConnectPorts(inst);
    if (inst->worker) StartWorker(inst);
    for (LilvInstance* li : inst->lilv) lilv_instance_activate(li);
    return inst;
}

void DestroyInstance(Instance* inst) {
    if (!inst) return;
    // The order matters: runs stop first, then the worker thread, which calls into the plug-in,
    // then the lilv instances go, and last the features they were given.
    Suspend(inst);
    StopWorker(inst);
    for (LilvInstance* li : inst->lilv) {
        lilv_instance_deactivate(li);
        lilv_instance_free(li);
    }
    delete inst->features;
    delete inst;
}

// Returns once no run is in progress. Calling it from inside a run would spin for ever, as inRun
// could not clear.
void Suspend(Instance* inst) {
    inst->suspended.store(true);
    while (inst->inRun.load()) std::this_thread::yield();
}

// The suspension is a flag, not a count: one Resume ends it however many times Suspend was called.
void Resume(Instance* inst) { inst->suspended.store(false); }

// ---- the mixing thread ----

void RenderInstrument(Instance* inst, float* out, uint32_t frames, uint32_t outChans) {
    if (!EnterRun(inst)) {
        // A suspended instrument gives silence. Its queue and frame count are left alone, so
        // waiting messages are applied once it runs again.
        std::fill(out, out + static_cast<size_t>(frames) * outChans, 0.0f);
        return;
    }
    CopyTargets(inst);
    const PluginDesc* d = inst->desc;
    // An instrument with a single output plays it on both sides.
    const float* channels[2] = {inst->audio[d->audioOut[0]].data(),
                                inst->audio[d->audioOut[d->audioOut.size() > 1 ? 1 : 0]].data()};
    RenderClock clock;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kMaxBlock, frames - done);
        BeginSequence(inst);
        AppendTime(inst);
        CollectEvents(inst, &clock, done, n);
        RunAll(inst, n);
        float* o = out + static_cast<size_t>(done) * outChans;
        if (outChans == 2) {
            Interleave(channels, o, 2, n);
        } else if (outChans == 1) {
            // Mono output is the mean of both sides, so two equal full-scale sides do not exceed
            // full scale.
            for (uint32_t i = 0; i < n; ++i) o[i] = 0.5f * (channels[0][i] + channels[1][i]);
        } else {
            std::fill(o, o + static_cast<size_t>(n) * outChans, 0.0f);
            for (uint32_t i = 0; i < n; ++i) {
                o[i * outChans] = channels[0][i];
                o[i * outChans + 1] = channels[1][i];
            }
        }
        // Advanced after the run, because CollectEvents takes it as the frame at which the run
        // starts.
        inst->rendered += n;
        done += n;
    }
    inst->inRun.store(false);
}

void ProcessEffect(Instance* inst, float* data, uint32_t frames) {
    // Bypassed or suspended, the data passes through unchanged. Bypass is tested first so that
    // leaving here cannot leave inRun set.
    if (inst->bypass.load(std::memory_order_relaxed) || !EnterRun(inst)) return;
    CopyTargets(inst);
    const PluginDesc* d = inst->desc;
    const uint32_t chans = inst->chans;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kMaxBlock, frames - done);
        float* block = data + static_cast<size_t>(done) * chans;
        if (inst->directMono) {
            // A mono channel is already one port's buffer: the plug-in reads
            // (and, in place, writes) the block itself.
            lilv_instance_connect_port(inst->lilv[0], d->audioIn[0], block);
            // Connected anew for each block, since the block's address changes. Out of place, the
            // result lands in the plug-in's own output buffer and is copied back after the run.
            lilv_instance_connect_port(inst->lilv[0], d->audioOut[0], inst->inPlace ? block : inst->fxOut[0]);
        } else {
            Deinterleave(block, inst->fxIn.data(), chans, n);
        }
        BeginSequence(inst);
        AppendTime(inst);
        RunAll(inst, n);
        if (!inst->directMono) Interleave(inst->fxOut.data(), block, chans, n);
        else if (!inst->inPlace) std::memcpy(block, inst->fxOut[0], n * sizeof(float));
        done += n;
    }
    inst->inRun.store(false);
}

// ---- parameters and events ----

int ParamPort(const Instance* inst, int index) {
    const auto& params = inst->desc->controlIn;
    // -1 stands for an index outside the control inputs. SetParam and GetParam do not check, so
    // their callers need a valid index.
    return index >= 0 && static_cast<size_t>(index) < params.size() ? static_cast<int>(params[index]) : -1;
}

void SetParam(Instance* inst, int index, float value) {
    const PortDesc& p = inst->desc->ports[static_cast<size_t>(ParamPort(inst, index))];
    // A NaN would pass through std::clamp unchanged, so anything not finite becomes the port's
    // default before clamping.
    if (!std::isfinite(value)) value = p.fallback;
    inst->targets[static_cast<size_t>(index)].store(std::clamp(value, p.minimum, p.maximum));
}

float GetParam(const Instance* inst, int index) { return inst->targets[static_cast<size_t>(index)].load(); }

MidiMessage StampNow(const Instance* inst) {
    MidiMessage m;
    // Effects and instruments without a handle get a message with no mixer, which RenderOffset
    // treats as due at once.
    if (!inst->instrument || !inst->handle) return m;
    // One look under the core lock: the mixer cannot render in between.
    halvor_lock(TRUE);
    const HSTREAM mixer = BASS_Mixer_ChannelGetMixer(inst->handle);
    BASS_CHANNELINFO info{};
    const QWORD bytes = mixer && BASS_ChannelGetInfo(mixer, &info) ? BASS_ChannelGetPosition(mixer, BASS_POS_BYTE)
                                                                    : static_cast<QWORD>(-1);
    halvor_lock(FALSE);
    // The position comes in bytes and is turned into frames: stereo float has 2 * 4 = 8 bytes a
    // frame, so byte 352800 is frame 44100. If the mixer lookup failed, info is still zero, and
    // the test below avoids dividing by it.
    const DWORD frameBytes = info.chans * ((info.flags & BASS_SAMPLE_FLOAT) ? 4 : 2);
    if (bytes == static_cast<QWORD>(-1) || !frameBytes) return m;
    m.mixer = mixer;
    m.frame = bytes / frameBytes;
    return m;
}

namespace {

// Sets one half of the host time (tempo high, meter low).
void SetHostTime(Instance* inst, bool tempo, uint32_t value) {
    uint64_t now = inst->hostTime.load();
    for (;;) {
        // Replaces one half and carries the other over. If another thread changed the word
        // meanwhile, the exchange reloads now and the halves are joined again, so neither update
        // is lost.
        const uint64_t next = tempo ? (now & 0xFFFFFFFFu) | uint64_t{value} << 32 : (now & ~uint64_t{0xFFFFFFFFu}) | value;
        if (inst->hostTime.compare_exchange_weak(now, next)) return;
    }
}

}  // namespace

// Turns an engine event into MIDI bytes and queues them with the given stamp. True means that the
// event type is handled, not that the queue had room. Channel numbers wrap at 16, so 17 becomes 1.
bool QueueEngineEvent(Instance* inst, DWORD chan, DWORD event, DWORD param, const MidiMessage& stamp) {
    const auto c = static_cast<uint8_t>(chan & 15);
    const auto lo = static_cast<uint8_t>(param & 0x7F), hi = static_cast<uint8_t>((param >> 8) & 0x7F);
    auto cc = [&](uint8_t number, uint32_t value) {
        return MidiMessage{3, {static_cast<uint8_t>(0xB0 | c), number, static_cast<uint8_t>(std::min(value, 127u))},
                           stamp.mixer, stamp.frame};
    };
    MidiMessage m;
    switch (event) {
    // The key is in the low byte and the velocity in the next: 0x643C on channel 2 becomes 0x92,
    // 60, 100. Velocity 0 is sent as a true note-off.
    case MIDI_EVENT_NOTE: m = {3, {static_cast<uint8_t>((hi ? 0x90 : 0x80) | c), lo, hi}}; break;
    case MIDI_EVENT_PROGRAM: m = {2, {static_cast<uint8_t>(0xC0 | c), lo, 0}}; break;
    case MIDI_EVENT_CHANPRES: m = {2, {static_cast<uint8_t>(0xD0 | c), lo, 0}}; break;
    case MIDI_EVENT_KEYPRES: m = {3, {static_cast<uint8_t>(0xA0 | c), lo, hi}}; break;
    case MIDI_EVENT_PITCH: {
        // Bend has 14 bits, sent as two groups of seven: the centre, 8192, becomes 0 and 64.
        // Larger values are held to 16383.
        const DWORD v = std::min<DWORD>(param, 16383);
        m = {3, {static_cast<uint8_t>(0xE0 | c), static_cast<uint8_t>(v & 0x7F), static_cast<uint8_t>(v >> 7)}};
        break;
    }
    // The song's tempo (microseconds a quarter) and meter (numerator << 8 |
    // log2 of the denominator) reach plug-ins that read time:Position.
    case MIDI_EVENT_TEMPO:
        if (param) SetHostTime(inst, true, param);
        return true;
    case MIDI_EVENT_TIMESIG:
        // A meter with numerator 0 is ignored, as is a zero tempo above, so the last valid value
        // stays.
        if (param >> 8) SetHostTime(inst, false, param & 0xFFFF);
        return true;
    case MIDI_EVENT_BANK: m = cc(0, param); break;
    case MIDI_EVENT_MODULATION: m = cc(1, param); break;
    case MIDI_EVENT_VOLUME: m = cc(7, param); break;
    case MIDI_EVENT_PAN: m = cc(10, param); break;
    case MIDI_EVENT_EXPRESSION: m = cc(11, param); break;
    case MIDI_EVENT_SUSTAIN: m = cc(64, param); break;
    case MIDI_EVENT_REVERB: m = cc(91, param); break;
    case MIDI_EVENT_CHORUS: m = cc(93, param); break;
    case MIDI_EVENT_SOUNDOFF: m = cc(120, 0); break;
    case MIDI_EVENT_RESET: m = cc(121, 0); break;
    case MIDI_EVENT_CONTROL: m = cc(lo, hi); break;
    // Size 0 leaves the work to ApplyMessage on the render side, which knows the keys that are
    // sounding once this message's turn comes.
    case MIDI_EVENT_NOTESOFF: m = {0, {c, 0, 0}}; break;
    case MIDI_EVENT_PITCHRANGE:  // registered parameter 0, in semitones
        // Controllers 101 and 100 select the parameter and must reach the plug-in before
        // controller 6, which sets it; the last of the three goes through the common push below.
        inst->events.Push(cc(101, 0));
        inst->events.Push(cc(100, 0));
        m = cc(6, param);
        break;
    // The drum bank has no message of its own for a plug-in.
    case MIDI_EVENT_DRUMS: return true;
    default: return false;
    }
    m.mixer = stamp.mixer;
    m.frame = stamp.frame;
    inst->events.Push(m);
    return true;
}

// ---- settings ----

namespace {

const void* PortValue(const char* symbol, void* user, uint32_t* size, uint32_t* type) {
    auto* inst = static_cast<Instance*>(user);
    const auto& params = inst->desc->controlIn;
    for (size_t i = 0; i < params.size(); ++i)
        if (inst->desc->ports[params[i]].symbol == symbol) {
            *size = sizeof(float);
            *type = Uri().atomFloat;
            // lilv reads the value through this pointer, so it must point at lasting storage and
            // not at a local copy.
            return &inst->controls[params[i]];
        }
    *size = 0;
    *type = 0;
    return nullptr;
}

void SetPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
    auto* inst = static_cast<Instance*>(user);
    // Values of another type or size are skipped, and the parameter keeps what it had.
    if (size != sizeof(float) || type != Uri().atomFloat) return;
    const auto& params = inst->desc->controlIn;
    for (size_t i = 0; i < params.size(); ++i)
        if (inst->desc->ports[params[i]].symbol == symbol) {
            float v;
            std::memcpy(&v, value, sizeof v);
            // Goes through SetParam, so stored values are clamped to the port's range too and
            // reach the plug-in with the next run.
            SetParam(inst, static_cast<int>(i), v);
        }
}

bool ReadWholeFile(const char* file, std::string* text) {
    FILE* f = std::fopen(file, "rb");
    if (!f) return false;
    char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
    // fread returns 0 both at the end of the file and on an error, so ferror decides whether the
    // text is complete.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

bool SaveSettings(Instance* inst, const char* file) {
    if (!file) return false;
    // The controls the ports read are what the next run will have.
    CopyTargets(inst);
    // The plug-in's own save code may be called here and must not overlap a run. The state comes
    // from the first instance; RestoreState gives it to every one.
    Suspend(inst);
    LilvState* state = lilv_state_new_from_instance(inst->desc->plugin, inst->lilv[0], UridMap(), nullptr, nullptr,
                                                    nullptr, nullptr, PortValue, inst, 0, inst->features->list);
    Resume(inst);
    if (!state) return false;
    char* text = lilv_state_to_string(World(), UridMap(), UridUnmap(), state, "urn:kestrune:settings", nullptr);
    lilv_state_free(state);
    if (!text) return false;
    FILE* f = std::fopen(file, "wb");
    bool ok = f && std::fwrite(text, 1, std::strlen(text), f) == std::strlen(text);
    // Buffered bytes may be written only on closing, so a full disk can first show up here.
    if (f && std::fclose(f) != 0) ok = false;
    lilv_free(text);
    return ok;
}

bool RestoreSettings(Instance* inst, const char* file) {
    std::string text;
    if (!file || !ReadWholeFile(file, &text) || text.empty()) return false;
    LilvState* state = lilv_state_new_from_string(World(), UridMap(), text.c_str());
    if (!state) return false;
    const LilvNode* owner = lilv_state_get_plugin_uri(state);
    // Settings belonging to another plug-in are refused before anything changes. The owner node is
    // part of the state, so the comparison has to come before the state is freed.
    if (!owner || inst->desc->uri != lilv_node_as_uri(owner)) {
        lilv_state_free(state);
        return false;
    }
    RestoreState(inst, state);
    lilv_state_free(state);
    return true;
}

void RestoreState(Instance* inst, const LilvState* state) {
    Suspend(inst);
    // With one instance a channel, SetPortValue runs again for each of them; that does no harm, as
    // it stores the same shared targets.
    for (LilvInstance* li : inst->lilv) lilv_state_restore(state, li, SetPortValue, inst, 0, inst->features->list);
    Resume(inst);
}

}  // namespace brakkel
