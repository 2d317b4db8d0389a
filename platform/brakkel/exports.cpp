// The BK_* entry points: plug-in lookup and listing, instrument channels
// (core streams that run an instrument plug-in), effect DSPs on any channel,
// parameters, settings files and presets.
#include "brakkel.h"
#include "halvor_internal.h"
#include "plugin_instance.h"
#include "plugin_registry.h"
#include "tessil.h"

#include <lv2/presets/presets.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

using namespace brakkel;

namespace {

// The 0 returned here reads as FALSE, as a null stream or DSP handle, or as an empty count, so
// every kind of entry point can fail in a single return statement.
DWORD Fail(int code) {
    halvor_set_error(code);
    return 0;
}

// Sets the error only on a miss. On a hit the last error stays as it was, so callers that report
// success set BASS_OK themselves.
Instance* Known(DWORD handle) {
    Instance* inst = Lookup(handle);
    if (!inst) halvor_set_error(BASS_ERROR_HANDLE);
    return inst;
}

// ---- instrument streams ----

DWORD ReadInstrument(void* state, float* out, DWORD frames) {
    auto* inst = static_cast<Instance*>(state);
    RenderInstrument(inst, out, frames, inst->chans);
    return frames;  // an instrument never ends
}

// Unpublish goes first so that a handle lookup no longer leads to an instance about to be
// destroyed. This also runs when halvor_stream_create fails, before BK_ChannelCreate has published
// anything, so Unpublish has to accept an unpublished instance.
void FreeInstrument(void* state) {
    auto* inst = static_cast<Instance*>(state);
    Unpublish(inst);
    DestroyInstance(inst);
}

const HalvorStreamOps kInstrumentOps = {ReadInstrument, nullptr, nullptr, nullptr, FreeInstrument, nullptr};

void WINAPI EffectDsp(HDSP, DWORD, void* buffer, DWORD length, void* user) {
    auto* inst = static_cast<Instance*>(user);
    // length counts bytes, while ProcessEffect wants frames: 4096 bytes of stereo are 4096 / 4 =
    // 1024 floats, or 512 frames.
    ProcessEffect(inst, static_cast<float*>(buffer), length / 4 / inst->chans);
}

// ---- presets published by the plug-in (programs) ----

// The URIs of the presets a plug-in publishes, in URI order, read once.
std::vector<std::string> Presets(const PluginDesc* d) {
    // The cache is keyed by the descriptor's address, so descriptors must stay in place for the
    // life of the process. The lock is held across the lilv query too, and callers get a copy they
    // can read without it.
    static std::mutex mutex;
    static std::map<const PluginDesc*, std::vector<std::string>> known;
    std::lock_guard<std::mutex> lock(mutex);
    auto found = known.find(d);
    if (found != known.end()) return found->second;
    LilvNode* preset = lilv_new_uri(World(), LV2_PRESETS__Preset);
    LilvNodes* related = lilv_plugin_get_related(d->plugin, preset);
    std::vector<std::string> uris;
    LILV_FOREACH (nodes, it, related) uris.emplace_back(lilv_node_as_uri(lilv_nodes_get(related, it)));
    lilv_nodes_free(related);
    lilv_node_free(preset);
    // The position in this sorted list is the program number that BK_GetProgramName and
    // BK_SetProgram take, so both must go through this function.
    std::sort(uris.begin(), uris.end());
    return known[d] = uris;
}

}  // namespace

extern "C" KP_EXPORT DWORD WINAPI BK_CheckVSTFile(const char* file, void* info) {
    if (!file || !*file) {
        auto* list = static_cast<BK_PLUGINLIST*>(info);
        DWORD count = 0;
        for (const PluginDesc* d : AllPlugins()) {
            if (list && list->kind && d->kind != list->kind) continue;
            // Counting goes on after the array is full: with capacity 3 and 5 matches, entries 0
            // to 2 are filled and 5 is returned. A caller can ask with no entries first and size
            // the array from the result.
            if (list && list->entries && count < list->capacity) FillEntry(*d, &list->entries[count]);
            ++count;
        }
        halvor_set_error(BASS_OK);
        return count;
    }
    const PluginDesc* d = FindPlugin(file);
    if (!d) return Fail(BASS_ERROR_FILEOPEN);
    if (info) FillEntry(*d, static_cast<BK_PLUGINENTRY*>(info));
    halvor_set_error(BASS_OK);
    return d->kind;
}

extern "C" KP_EXPORT BOOL WINAPI BK_GetInfo(DWORD handle, BK_PLUGININFO* info) {
    Instance* inst = Known(handle);
    if (!inst) return FALSE;
    if (!info) return Fail(BASS_ERROR_ILLPARAM);
    const PluginDesc* d = inst->desc;
    std::memset(info, 0, sizeof *info);
    info->channel_count = static_cast<DWORD>(inst->instrument ? d->audioOut.size() : d->audioIn.size());
    info->unique_id = d->uniqueId;
    info->version = d->version;
    info->flags = d->kind | (d->hasState ? BK_FLAG_STATE : 0) | (d->hasWorker ? BK_FLAG_WORKER : 0);
    // snprintf cuts a long name to 127 bytes and always ends it with a zero; the vendor is treated
    // the same way.
    std::snprintf(info->name, sizeof info->name, "%s", d->name.c_str());
    std::snprintf(info->vendor, sizeof info->vendor, "%s", d->vendor.c_str());
    info->param_count = static_cast<DWORD>(d->controlIn.size());
    info->has_editor = d->hasEditor ? 1 : 0;
    // A size of -1 goes with has_editor 0; otherwise this is the size the editor last asked for.
    info->editor_width = d->hasEditor ? inst->editorWidth : -1;
    info->editor_height = d->hasEditor ? inst->editorHeight : -1;
    halvor_set_error(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT HSTREAM WINAPI BK_ChannelCreate(DWORD freq, DWORD chans, const char* file, DWORD flags) {
    if (freq < 1000 || freq > 384000 || chans < 1 || chans > 8) return Fail(BASS_ERROR_FORMAT);
    const PluginDesc* d = FindPlugin(file);
    if (!d) return Fail(BASS_ERROR_FILEOPEN);
    Instance* inst = CreateInstance(d, freq, chans, true);
    // No error is set here, so the caller sees whatever code CreateInstance left.
    if (!inst) return 0;
    const HSTREAM stream = halvor_stream_create(freq, chans, flags, &kInstrumentOps, inst);
    if (!stream) return 0;  // the stream's free already destroyed the instance
    // The handle has to be in place before Publish, because later BK_* calls find the instance by
    // it.
    inst->handle = stream;
    Publish(inst);
    halvor_set_error(BASS_OK);
    return stream;
}

extern "C" KP_EXPORT BOOL WINAPI BK_ChannelFree(DWORD handle) {
    Instance* inst = Known(handle);
    // Known has already set the error for an unknown handle. An effect's handle is known but is no
    // stream, so it gets the same code here.
    if (!inst || !inst->instrument) return inst ? Fail(BASS_ERROR_HANDLE) : FALSE;
    // The editor's thread uses the instance, so it must be joined before BASS_StreamFree leads to
    // FreeInstrument, which destroys it.
    CloseEditor(inst);
    return BASS_StreamFree(handle);
}

extern "C" KP_EXPORT BOOL WINAPI BK_ProcessEvent(DWORD handle, DWORD chan, DWORD event, DWORD param) {
    Instance* inst = Lookup(handle);
    // An effect takes the song's tempo and meter only.
    const bool songTime = event == MIDI_EVENT_TEMPO || event == MIDI_EVENT_TIMESIG;
    if (!inst || (!inst->instrument && !songTime)) return Fail(BASS_ERROR_HANDLE);
    if (chan > 15) return Fail(BASS_ERROR_ILLPARAM);
    // Tempo and meter take effect at the start of a run, not at a frame, so they carry an empty
    // stamp and do without the core lock that StampNow takes.
    const MidiMessage stamp = songTime ? MidiMessage{} : StampNow(inst);
    if (!QueueEngineEvent(inst, chan, event, param, stamp)) return Fail(BASS_ERROR_ILLTYPE);
    halvor_set_error(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BK_ProcessEventRaw(DWORD handle, const void* data, DWORD length) {
    Instance* inst = Lookup(handle);
    if (!inst || !inst->instrument) return Fail(BASS_ERROR_HANDLE);
    if (!data && length) return Fail(BASS_ERROR_ILLPARAM);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // One stamp serves the whole buffer, so all messages in it are asked for at the same frame.
    const MidiMessage stamp = StampNow(inst);
    for (DWORD i = 0; i < length;) {
        const uint8_t status = bytes[i];
        // Skipping goes byte by byte, so data bytes without a status of their own are dropped: 90
        // 3C 64 3E 64 queues one note, and the last two bytes are lost. The contents of a system
        // exclusive message fall away in the same manner.
        if (status < 0x80 || status >= 0xF0) {  // running status and system messages are skipped
            ++i;
            continue;
        }
        // Program change (0xC0) and channel pressure (0xD0) have one data byte, the other channel
        // messages two. The mask catches both: 0xD2 & 0xE0 is 0xC0, giving 2, while 0x93 & 0xE0 is
        // 0x80, giving 3.
        const uint8_t size = (status & 0xE0) == 0xC0 ? 2 : 3;
        // A message cut off by the end of the buffer is dropped, not kept for the next call.
        if (i + size > length) break;
        MidiMessage m{size, {status, bytes[i + 1], size > 2 ? bytes[i + 2] : uint8_t{0}}, stamp.mixer, stamp.frame};
        inst->events.Push(m);
        i += size;
    }
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI BK_ChannelSetDSPEx(DWORD channel, const void* plugin, DWORD, int priority, DWORD,
                                                     DWORD, DWORD) {
    BASS_CHANNELINFO ci{};
    if (!BASS_ChannelGetInfo(channel, &ci)) return 0;
    const PluginDesc* d = FindPlugin(static_cast<const char*>(plugin));
    if (!d) return Fail(BASS_ERROR_FILEOPEN);
    Instance* inst = CreateInstance(d, ci.freq, ci.chans, false);
    if (!inst) return 0;
    // Kept so that BK_ChannelRemoveDSP can refuse a DSP handle paired with the wrong channel.
    inst->channel = channel;
    const HDSP dsp = BASS_ChannelSetDSP(channel, EffectDsp, inst, priority);
    if (!dsp) {
        // Read before the clean-up, since destroying the instance could change the core's last
        // error.
        const int error = BASS_ErrorGetCode();
        DestroyInstance(inst);
        return Fail(error);
    }
    inst->handle = dsp;
    Publish(inst);
    halvor_set_error(BASS_OK);
    return dsp;
}

extern "C" KP_EXPORT BOOL WINAPI BK_ChannelRemoveDSP(DWORD channel, DWORD dsp) {
    Instance* inst = Known(dsp);
    if (!inst || inst->instrument || inst->channel != channel) return inst ? Fail(BASS_ERROR_HANDLE) : FALSE;
    // The order matters: first the editor thread is joined, then the DSP comes off the channel,
    // because EffectDsp holds a bare pointer to the instance, and only then is the instance
    // unpublished and destroyed.
    CloseEditor(inst);
    BASS_ChannelRemoveDSP(channel, dsp);  // the channel may be gone already; the instance goes either way
    Unpublish(inst);
    DestroyInstance(inst);
    halvor_set_error(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BK_SetBypass(DWORD handle, BOOL bypass) {
    Instance* inst = Known(handle);
    if (!inst) return FALSE;
    inst->bypass.store(bypass != 0);
    halvor_set_error(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT int WINAPI BK_GetParamCount(DWORD handle) {
    Instance* inst = Known(handle);
    return inst ? static_cast<int>(inst->desc->controlIn.size()) : 0;
}

extern "C" KP_EXPORT float WINAPI BK_GetParam(DWORD handle, int index) {
    Instance* inst = Known(handle);
    if (!inst) return 0.0f;
    // A parameter can also be 0 by value, so only the error code tells a bad index from a real
    // reading.
    if (ParamPort(inst, index) < 0) return static_cast<float>(Fail(BASS_ERROR_ILLPARAM));
    halvor_set_error(BASS_OK);
    return GetParam(inst, index);
}

extern "C" KP_EXPORT BOOL WINAPI BK_SetParam(DWORD handle, int index, float value) {
    Instance* inst = Known(handle);
    if (!inst) return FALSE;
    if (ParamPort(inst, index) < 0) return Fail(BASS_ERROR_ILLPARAM);
    SetParam(inst, index, value);
    halvor_set_error(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT DWORD WINAPI BK_HandlePreset(DWORD handle, const char* file, int mode) {
    Instance* inst = Known(handle);
    if (!inst) return 1;
    // Any mode other than 0 or 1 counts as a failure and reports BASS_ERROR_FILEOPEN, like a file
    // that cannot be used.
    const bool ok = mode == 0 ? SaveSettings(inst, file) : mode == 1 ? RestoreSettings(inst, file) : false;
    halvor_set_error(ok ? BASS_OK : BASS_ERROR_FILEOPEN);
    return ok ? 0 : 1;
}

extern "C" KP_EXPORT DWORD WINAPI BK_GetMidiPrograms(DWORD handle, DWORD, DWORD) {
    Instance* inst = Known(handle);
    return inst ? static_cast<DWORD>(Presets(inst->desc).size()) : 0;
}

extern "C" KP_EXPORT BOOL WINAPI BK_Resume(DWORD handle) { return Known(handle) ? TRUE : FALSE; }

extern "C" KP_EXPORT int WINAPI BK_GetProgramCount(DWORD handle) {
    Instance* inst = Known(handle);
    return inst ? static_cast<int>(Presets(inst->desc).size()) : 0;
}

extern "C" KP_EXPORT BOOL WINAPI BK_GetProgramName(DWORD handle, int program, char* name, int size) {
    Instance* inst = Known(handle);
    if (!inst) return FALSE;
    const auto presets = Presets(inst->desc);
    // A size of at least 1 is required so that the terminating zero fits.
    if (program < 0 || static_cast<size_t>(program) >= presets.size() || !name || size <= 0)
        return Fail(BASS_ERROR_ILLPARAM);
    LilvWorld* w = World();
    LilvNode* uri = lilv_new_uri(w, presets[static_cast<size_t>(program)].c_str());
    LilvNode* label = lilv_new_uri(w, LILV_NS_RDFS "label");
    // The preset's own data must be loaded into the world first, or the label query below may find
    // nothing.
    lilv_world_load_resource(w, uri);
    LilvNode* text = lilv_world_get(w, uri, label, nullptr);
    // A preset without a label is shown by its URI. Either text is cut to size - 1 bytes, and it
    // is copied before the nodes that own it are freed.
    std::snprintf(name, static_cast<size_t>(size), "%s", text ? lilv_node_as_string(text) : lilv_node_as_uri(uri));
    lilv_node_free(text);
    lilv_node_free(label);
    lilv_node_free(uri);
    halvor_set_error(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT int WINAPI BK_GetProgram(DWORD handle) {
    Instance* inst = Known(handle);
    // -1 marks an unknown handle; otherwise this is the number kept in the instance, which
    // BK_SetProgram updates.
    return inst ? inst->program : -1;
}

extern "C" KP_EXPORT BOOL WINAPI BK_SetProgram(DWORD handle, int program) {
    Instance* inst = Known(handle);
    if (!inst) return FALSE;
    const auto presets = Presets(inst->desc);
    if (program < 0 || static_cast<size_t>(program) >= presets.size()) return Fail(BASS_ERROR_ILLPARAM);
    LilvWorld* w = World();
    LilvNode* uri = lilv_new_uri(w, presets[static_cast<size_t>(program)].c_str());
    // As with the label, the state can only be built from data already loaded into the world.
    lilv_world_load_resource(w, uri);
    LilvState* state = lilv_state_new_from_world(w, UridMap(), uri);
    lilv_node_free(uri);
    if (!state) return Fail(BASS_ERROR_FILEFORM);
    RestoreState(inst, state);
    lilv_state_free(state);
    // Stored only once the state has been applied, so a bad number or a preset that yields no
    // state leaves the previous program in place.
    inst->program = program;
    halvor_set_error(BASS_OK);
    return TRUE;
}

extern "C" KP_EXPORT BOOL WINAPI BK_SetScope(DWORD handle, DWORD) { return Known(handle) ? TRUE : FALSE; }
