#include "plugin_instance.h"

#include "halvor_internal.h"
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

struct Features {
    float rate = 44100;
    int32_t maxBlock = kMaxBlock, minBlock = 1, nominalBlock = 1024, sequenceSize = kAtomCapacity;
    LV2_Options_Option options[6];
    LV2_Worker_Schedule schedule{};
    LV2_Feature map{LV2_URID__map, nullptr}, unmap{LV2_URID__unmap, nullptr}, opts{LV2_OPTIONS__options, nullptr},
        bounded{LV2_BUF_SIZE__boundedBlockLength, nullptr}, work{LV2_WORKER__schedule, nullptr};
    const LV2_Feature* list[6] = {};
};

namespace {

// ---- queues ----

uint32_t RoundUp8(uint32_t n) { return (n + 7u) & ~7u; }

LV2_Worker_Status ScheduleWork(LV2_Worker_Schedule_Handle handle, uint32_t size, const void* data) {
    auto* w = static_cast<Worker*>(handle);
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
        while (sem_wait(&w->wake) != 0) {
        }
        if (w->quit.load()) return;
        while (uint32_t n = w->requests.Read(w->scratch.data(), static_cast<uint32_t>(w->scratch.size())))
            w->iface->work(w->handle, Respond, w, n, w->scratch.data());
    }
}

void StartWorker(Instance* inst) {
    const void* data = lilv_instance_get_extension_data(inst->lilv[0], LV2_WORKER__interface);
    if (!data) return;
    inst->worker->iface = static_cast<const LV2_Worker_Interface*>(data);
    inst->worker->handle = lilv_instance_get_handle(inst->lilv[0]);
    inst->worker->thread = std::thread(WorkerLoop, inst->worker.get());
}

void StopWorker(Instance* inst) {
    Worker* w = inst->worker.get();
    if (!w) return;
    if (w->thread.joinable()) {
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
    if (w->iface->end_run) w->iface->end_run(w->handle);
}

// ---- MIDI in ----

LV2_Atom_Sequence* SequenceAt(std::vector<uint64_t>& buffer) {
    return reinterpret_cast<LV2_Atom_Sequence*>(buffer.data());
}

void BeginSequence(Instance* inst) {
    LV2_Atom_Sequence* seq = SequenceAt(inst->atomIn);
    seq->atom.type = Uri().atomSequence;
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    seq->body.unit = 0;
    seq->body.pad = 0;
}

void AppendMidi(Instance* inst, const uint8_t* bytes, uint32_t size) {
    LV2_Atom_Sequence* seq = SequenceAt(inst->atomIn);
    const uint32_t used = sizeof(LV2_Atom) + seq->atom.size;
    const uint32_t need = RoundUp8(static_cast<uint32_t>(sizeof(LV2_Atom_Event)) + size);
    if (used + need > kAtomCapacity) return;  // a full block of events drops the rest
    auto* ev = reinterpret_cast<LV2_Atom_Event*>(reinterpret_cast<uint8_t*>(seq) + used);
    ev->time.frames = 0;
    ev->body.type = Uri().midiEvent;
    ev->body.size = size;
    std::memcpy(ev + 1, bytes, size);
    seq->atom.size += need;
}

// Drains the queue into the sequence, keeping the held-note table.
void CollectEvents(Instance* inst) {
    BeginSequence(inst);
    MidiMessage m;
    while (inst->events.Pop(&m)) {
        if (m.size == 0) {
            const uint8_t c = m.data[0] & 15;
            for (uint8_t key = 0; key < 128; ++key)
                if (inst->held[c][key]) {
                    const uint8_t off[3] = {static_cast<uint8_t>(0x80 | c), key, 0};
                    AppendMidi(inst, off, 3);
                    inst->held[c][key] = false;
                }
            const uint8_t sustainOff[3] = {static_cast<uint8_t>(0xB0 | c), 64, 0};
            const uint8_t allOff[3] = {static_cast<uint8_t>(0xB0 | c), 123, 0};
            AppendMidi(inst, sustainOff, 3);
            AppendMidi(inst, allOff, 3);
            continue;
        }
        const uint8_t type = m.data[0] & 0xF0, c = m.data[0] & 15;
        if (type == 0x90 && m.data[2]) inst->held[c][m.data[1] & 127] = true;
        if (type == 0x80 || (type == 0x90 && !m.data[2])) inst->held[c][m.data[1] & 127] = false;
        AppendMidi(inst, m.data, m.size);
    }
}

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
    if (instrument) return 1;
    const size_t ins = d->audioIn.size(), outs = d->audioOut.size();
    if (ins == chans && outs == chans) return 1;
    if (ins == 1 && outs == 1) return chans;
    if (ins >= chans && outs >= chans) return 1;  // extra side-chain inputs get silence
    return 0;
}

void ConnectPorts(Instance* inst) {
    const PluginDesc* d = inst->desc;
    const size_t ports = d->ports.size();
    for (size_t k = 0; k < inst->lilv.size(); ++k) {
        LilvInstance* li = inst->lilv[k];
        for (size_t i = 0; i < ports; ++i) {
            const PortDesc& p = d->ports[i];
            void* where = inst->scratch.data();
            switch (p.role) {
            case PortRole::AudioIn:
            case PortRole::AudioOut: where = inst->audio[k * ports + i].data(); break;
            case PortRole::ControlIn:
            case PortRole::ControlOut: where = &inst->controls[i]; break;
            case PortRole::MidiIn: where = inst->atomIn.data(); break;
            case PortRole::AtomOut: where = inst->atomOut.data(); break;
            default: break;
            }
            lilv_instance_connect_port(li, static_cast<uint32_t>(i), where);
        }
    }
}

void CopyTargets(Instance* inst) {
    const auto& params = inst->desc->controlIn;
    for (size_t i = 0; i < params.size(); ++i)
        inst->controls[params[i]] = inst->targets[i].load(std::memory_order_relaxed);
}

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
    for (uint32_t i = 0; i < kCells; ++i) cells[i].sequence.store(i, std::memory_order_relaxed);
}

bool EventQueue::Push(const MidiMessage& m) {
    uint32_t pos = head.load(std::memory_order_relaxed);
    for (;;) {
        Cell& cell = cells[pos % kCells];
        const uint32_t seq = cell.sequence.load(std::memory_order_acquire);
        const auto diff = static_cast<int32_t>(seq - pos);
        if (diff == 0) {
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

bool EventQueue::Pop(MidiMessage* m) {
    Cell& cell = cells[tail % kCells];
    if (cell.sequence.load(std::memory_order_acquire) != tail + 1) return false;
    *m = cell.message;
    cell.sequence.store(tail + kCells, std::memory_order_release);
    ++tail;
    return true;
}

bool ByteRing::Write(const void* data, uint32_t size) {
    const auto cap = static_cast<uint32_t>(bytes.size());
    const uint32_t r = readAt.load(std::memory_order_acquire), w = writeAt.load(std::memory_order_relaxed);
    if (cap - (w - r) < size + 4) return false;
    auto put = [&](uint32_t at, const void* src, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) bytes[(at + i) % cap] = static_cast<const uint8_t*>(src)[i];
    };
    put(w, &size, 4);
    put(w + 4, data, size);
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
    ConnectPorts(inst);
    if (inst->worker) StartWorker(inst);
    for (LilvInstance* li : inst->lilv) lilv_instance_activate(li);
    return inst;
}

void DestroyInstance(Instance* inst) {
    if (!inst) return;
    Suspend(inst);
    StopWorker(inst);
    for (LilvInstance* li : inst->lilv) {
        lilv_instance_deactivate(li);
        lilv_instance_free(li);
    }
    delete inst->features;
    delete inst;
}

void Suspend(Instance* inst) {
    inst->suspended.store(true);
    while (inst->inRun.load()) std::this_thread::yield();
}

void Resume(Instance* inst) { inst->suspended.store(false); }

// ---- the mixing thread ----

void RenderInstrument(Instance* inst, float* out, uint32_t frames, uint32_t outChans) {
    if (!EnterRun(inst)) {
        std::fill(out, out + static_cast<size_t>(frames) * outChans, 0.0f);
        return;
    }
    CopyTargets(inst);
    const PluginDesc* d = inst->desc;
    const float* left = inst->audio[d->audioOut[0]].data();
    const float* right = d->audioOut.size() > 1 ? inst->audio[d->audioOut[1]].data() : left;
    bool first = true;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kMaxBlock, frames - done);
        if (first) CollectEvents(inst);
        else BeginSequence(inst);
        first = false;
        RunAll(inst, n);
        float* o = out + static_cast<size_t>(done) * outChans;
        if (outChans == 1) {
            for (uint32_t i = 0; i < n; ++i) o[i] = 0.5f * (left[i] + right[i]);
        } else {
            for (uint32_t i = 0; i < n; ++i) {
                o[i * outChans] = left[i];
                o[i * outChans + 1] = right[i];
                for (uint32_t c = 2; c < outChans; ++c) o[i * outChans + c] = 0.0f;
            }
        }
        done += n;
    }
    inst->inRun.store(false);
}

void ProcessEffect(Instance* inst, float* data, uint32_t frames) {
    if (inst->bypass.load(std::memory_order_relaxed) || !EnterRun(inst)) return;
    CopyTargets(inst);
    const PluginDesc* d = inst->desc;
    const size_t ports = d->ports.size();
    const uint32_t chans = inst->chans;
    const bool perChannel = inst->lilv.size() > 1;
    for (uint32_t done = 0; done < frames;) {
        const uint32_t n = std::min(kMaxBlock, frames - done);
        float* block = data + static_cast<size_t>(done) * chans;
        for (uint32_t c = 0; c < chans; ++c) {
            float* in = perChannel ? inst->audio[c * ports + d->audioIn[0]].data() : inst->audio[d->audioIn[c]].data();
            for (uint32_t i = 0; i < n; ++i) in[i] = block[i * chans + c];
        }
        BeginSequence(inst);
        RunAll(inst, n);
        for (uint32_t c = 0; c < chans; ++c) {
            const float* o =
                perChannel ? inst->audio[c * ports + d->audioOut[0]].data() : inst->audio[d->audioOut[c]].data();
            for (uint32_t i = 0; i < n; ++i) block[i * chans + c] = o[i];
        }
        done += n;
    }
    inst->inRun.store(false);
}

// ---- parameters and events ----

int ParamPort(const Instance* inst, int index) {
    const auto& params = inst->desc->controlIn;
    return index >= 0 && static_cast<size_t>(index) < params.size() ? static_cast<int>(params[index]) : -1;
}

void SetParam(Instance* inst, int index, float value) {
    const PortDesc& p = inst->desc->ports[static_cast<size_t>(ParamPort(inst, index))];
    if (!std::isfinite(value)) value = p.fallback;
    inst->targets[static_cast<size_t>(index)].store(std::clamp(value, p.minimum, p.maximum));
}

float GetParam(const Instance* inst, int index) { return inst->targets[static_cast<size_t>(index)].load(); }

bool QueueEngineEvent(Instance* inst, DWORD chan, DWORD event, DWORD param) {
    const auto c = static_cast<uint8_t>(chan & 15);
    const auto lo = static_cast<uint8_t>(param & 0x7F), hi = static_cast<uint8_t>((param >> 8) & 0x7F);
    auto cc = [&](uint8_t number, uint32_t value) {
        return MidiMessage{3, {static_cast<uint8_t>(0xB0 | c), number, static_cast<uint8_t>(std::min(value, 127u))}};
    };
    MidiMessage m;
    switch (event) {
    case MIDI_EVENT_NOTE: m = {3, {static_cast<uint8_t>((hi ? 0x90 : 0x80) | c), lo, hi}}; break;
    case MIDI_EVENT_PROGRAM: m = {2, {static_cast<uint8_t>(0xC0 | c), lo, 0}}; break;
    case MIDI_EVENT_CHANPRES: m = {2, {static_cast<uint8_t>(0xD0 | c), lo, 0}}; break;
    case MIDI_EVENT_KEYPRES: m = {3, {static_cast<uint8_t>(0xA0 | c), lo, hi}}; break;
    case MIDI_EVENT_PITCH: {
        const DWORD v = std::min<DWORD>(param, 16383);
        m = {3, {static_cast<uint8_t>(0xE0 | c), static_cast<uint8_t>(v & 0x7F), static_cast<uint8_t>(v >> 7)}};
        break;
    }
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
    case MIDI_EVENT_NOTESOFF: m = {0, {c, 0, 0}}; break;
    case MIDI_EVENT_PITCHRANGE:  // registered parameter 0, in semitones
        inst->events.Push(cc(101, 0));
        inst->events.Push(cc(100, 0));
        m = cc(6, param);
        break;
    // Song and drum-bank events have no message of their own for a plug-in.
    case MIDI_EVENT_DRUMS:
    case MIDI_EVENT_TEMPO:
    case MIDI_EVENT_TIMESIG: return true;
    default: return false;
    }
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
            return &inst->controls[params[i]];
        }
    *size = 0;
    *type = 0;
    return nullptr;
}

void SetPortValue(const char* symbol, void* user, const void* value, uint32_t size, uint32_t type) {
    auto* inst = static_cast<Instance*>(user);
    if (size != sizeof(float) || type != Uri().atomFloat) return;
    const auto& params = inst->desc->controlIn;
    for (size_t i = 0; i < params.size(); ++i)
        if (inst->desc->ports[params[i]].symbol == symbol) {
            float v;
            std::memcpy(&v, value, sizeof v);
            SetParam(inst, static_cast<int>(i), v);
        }
}

bool ReadWholeFile(const char* file, std::string* text) {
    FILE* f = std::fopen(file, "rb");
    if (!f) return false;
    char chunk[8192];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text->append(chunk, n);
    const bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

}  // namespace

bool SaveSettings(Instance* inst, const char* file) {
    if (!file) return false;
    // The controls the ports read are what the next run will have.
    CopyTargets(inst);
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
    for (LilvInstance* li : inst->lilv) lilv_state_restore(state, li, SetPortValue, inst, 0, inst->features->list);
    Resume(inst);
}

}  // namespace brakkel
