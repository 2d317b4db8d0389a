/*
 * Connects the host to plug-ins through the BK_ library calls, each plug-in being reached by a
 * handle where 0 means none. Instruments come from the registry and effects from the tracks'
 * slots. Tempo and meter reach plug-ins in two ways: pushed as MIDI events, or fetched through the
 * editor callback from one static record. Settings travel through a file named by the plug-in's
 * identifier: SaveVstParams exchanges it with the plug-in, HandleVstiPreset with the host's
 * compressed block.
 */
#include "vst/vst_host.h"

#include "core/module_state.h"
#include "core/runtime_api.h"
#include "playback/instruments.h"
#include "tracks/fx_chain.h"
#include "tracks/fx_slot.h"
#include "tracks/track_model.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The largest settings file, uncompressed, that HandleVstiPreset can move either way.
constexpr unsigned long kWorkBuffer = 1000000;
// Both include the terminating zero, so names may have 259 and 255 characters.
constexpr size_t kLoadNameBuffer = 260, kEditorNameBuffer = 256;

// The host time record, laid out as the VST 2 time information: tempo (double,
// byte 32), time-signature numerator (int32, byte 64) and denominator (68).
alignas(8) uint8_t gTimeRecord[80] = {};

DWORD FirstHandle(const InstrumentEntry* entry) { return entry && !entry->handles.empty() ? entry->handles.front() : 0; }

// A track's chain slot (position -1: the render slot), or an instrument when
// the track is negative (the position is its id).  0 when there is none.
DWORD FindPluginHandle(int32_t track, int32_t positionOrId) {
    // Passes no name, unlike the calls that load an instrument from a file.
    if (track < 0) return FirstHandle(FindOrCreateInstrument(positionOrId, 0, nullptr));
    AudioTrack* t = TrackAt(track);
    if (!t) return 0;
    const FxSlot* slot = nullptr;
    if (positionOrId == -1) slot = t->renderFx;
    else if (positionOrId >= 0 && static_cast<size_t>(positionOrId) < t->fxChain.size())
        slot = t->fxChain[static_cast<size_t>(positionOrId)];
    return slot ? slot->handle : 0;
}

// A name fits its buffer whole or is refused: a cut name would load another
// plug-in.
bool CopyWhole(char* out, size_t size, const char* name) {
    if (!name || std::strlen(name) >= size) return false;
    std::memcpy(out, name, std::strlen(name) + 1);
    return true;
}

// memcpy, since the record is a plain byte array and not a struct.
void PutInt(int at, int32_t v) { std::memcpy(gTimeRecord + at, &v, sizeof v); }

// Answers a time request (action 4, opcode 7 at byte 4) with the record's address, which stays
// valid after the return because the record is static. Other opcodes get 0.
LPARAM WINAPI EditorCallback(DWORD, DWORD action, LPARAM a, LPARAM b, LPARAM) {
    if (action == 4 && a) {
        auto* request = reinterpret_cast<uint8_t*>(a);
        int32_t opcode;
        std::memcpy(&opcode, request + 4, sizeof opcode);
        if (opcode != 7) return 0;
        const int32_t zero = 0;
        std::memcpy(request + 24, &zero, sizeof zero);
        FillHostTimeRecord();
        return reinterpret_cast<LPARAM>(gTimeRecord);
    }
    // Posted rather than sent, so the calling thread does not wait for the window.
    if (action == 2 && g.playWindow) PostMessageA(g.playWindow, 0x532, static_cast<WPARAM>(a), b);
    return 0;
}

}  // namespace

// An unknown code leaves both outputs unset, so callers must test the result before reading them.
bool HostMeter(int32_t code, int32_t* numerator, int32_t* denominator) {
    switch (code) {
    case 0: *numerator = 4, *denominator = 4; return true;
    case 1: *numerator = 3, *denominator = 4; return true;
    case 2: *numerator = 2, *denominator = 4; return true;
    case 3: *numerator = 6, *denominator = 8; return true;
    default: return false;
    }
}

// Plug-ins may hold the returned address, so the same record is refreshed in place on each call.
const uint8_t* FillHostTimeRecord() {
    const double tempo = g.tempo.load();
    std::memcpy(gTimeRecord + 32, &tempo, sizeof tempo);
    int32_t numerator, denominator;
    if (HostMeter(g.meterCode, &numerator, &denominator)) PutInt(64, numerator), PutInt(68, denominator);
    // other codes keep the values before
    return gTimeRecord;
}

void SendHostTime(DWORD handle) {
    if (!handle || !IsBound(BK_ProcessEvent)) return;
    const uint32_t tempo = g.tempo.load();
    // Microseconds per quarter note: tempo 120 gives 500000. A zero tempo is skipped, as it would
    // divide by zero.
    if (tempo) BK_ProcessEvent(handle, 0, MIDI_EVENT_TEMPO, 60000000u / tempo);
    int32_t numerator, denominator;
    if (HostMeter(g.meterCode, &numerator, &denominator)) {
        // Finds the denominator's power of two, the form a MIDI time signature uses: 4 gives 2, 8
        // gives 3. With the numerator in the next byte, 6/8 is sent as 0x0603.
        DWORD power = 0;
        while ((1 << (power + 1)) <= denominator) ++power;
        BK_ProcessEvent(handle, 0, MIDI_EVENT_TIMESIG, static_cast<DWORD>(numerator) << 8 | power);
    }
}

// Slots below kFirstVstFxType are passed over, so their handles never reach the plug-in library.
// The render slot lies outside the chain and is tested separately.
void SendHostTimeToPlugins() {
    for (const InstrumentEntry* entry : g.instruments) SendHostTime(VstChannelOf(entry));
    for (const AudioTrack* t : audioTracks) {
        for (const FxSlot* slot : t->fxChain)
            if (slot && slot->type >= kFirstVstFxType) SendHostTime(slot->handle);
        if (t->renderFx && t->renderFx->type >= kFirstVstFxType) SendHostTime(t->renderFx->handle);
    }
}

LPARAM VstEditorCallback(DWORD handle, DWORD action, LPARAM a, LPARAM b, LPARAM c) {
    return EditorCallback(handle, action, a, b, c);
}

uint32_t GetVstInfo(const char* file, void* info) {
    if (!IsBound(BK_CheckVSTFile)) return 0;
    return BK_CheckVSTFile(file, info);
}

// 0 on success, 1 when the name is missing or too long or no instrument results.
uint32_t LoadVsti(int32_t id, const char* file) {
    char name[kLoadNameBuffer];
    if (!CopyWhole(name, sizeof name, file)) return 1;
    return FindOrCreateInstrument(id, 1, name) ? 0 : 1;
}

uint32_t GetVstiPrograms(int32_t id, uint32_t a, uint32_t b) {
    const DWORD handle = FirstHandle(FindOrCreateInstrument(id, 0, nullptr));
    if (!handle || !IsBound(BK_GetMidiPrograms)) return 0;
    return BK_GetMidiPrograms(handle, a, b);
}

// Moves settings between the file and `block`, not into the plug-in itself. To store,
// SaveVstParams must have written the file first; to restore, it has to load the file afterwards.
// `size` is the block's size in bytes on entry and, after a successful store, the bytes used.
uint32_t HandleVstiPreset(int32_t id, uint32_t* size, uint32_t* block, uint8_t restore) {
    if (!size || !block || !IsBound(compress) || !IsBound(BK_GetInfo)) return 1;
    // The block starts with the identifier word: a shorter one has nothing.
    if (*size < 4) return 1;
    if (!restore) {
        const DWORD handle = FirstHandle(FindOrCreateInstrument(id, 0, nullptr));
        BK_PLUGININFO info{};
        if (!handle || !BK_GetInfo(handle, &info)) return 1;
        // When restoring, this word comes from the caller's block and selects the file to write.
        block[0] = info.unique_id;
    }
    char file[kPathSize + 16];
    PluginSettingsPath(file, sizeof file, block[0]);
    *size -= 4;
    // Restoring creates or empties the file; storing needs one that already exists, otherwise the
    // result is 1.
    FILE* f = std::fopen(file, restore ? "wb" : "rb+");
    if (!f) return 1;
    std::unique_ptr<unsigned char[]> work(new unsigned char[kWorkBuffer]);
    uint32_t result = 1;
    auto* data = reinterpret_cast<unsigned char*>(block + 1);
    if (restore) {
        // Capacity on entry, actual length on return; data that would unpack to more than the
        // buffer makes uncompress fail.
        unsigned long length = kWorkBuffer;
        if (uncompress(work.get(), &length, data, *size) == ZELPHO_OK && std::fwrite(work.get(), 1, length, f) == length)
            result = 0;
    } else {
        std::fseek(f, 0, SEEK_END);
        const long length = std::ftell(f);
        std::fseek(f, 0, SEEK_SET);
        // A file larger than the work buffer cannot be stored whole.
        if (length >= 0 && static_cast<unsigned long>(length) <= kWorkBuffer &&
            std::fread(work.get(), 1, static_cast<size_t>(length), f) == static_cast<size_t>(length)) {
            // Starts as the room left after the identifier word, so compress fails rather than
            // write past the block. The final size adds those 4 bytes back.
            unsigned long packed = *size;
            if (compress(data, &packed, work.get(), static_cast<unsigned long>(length)) == ZELPHO_OK) {
                *size = static_cast<uint32_t>(packed) + 4;
                result = 0;
            }
        }
    }
    // Buffered data may only reach the disk here, so a failed close fails a restore too.
    if (std::fclose(f) != 0) result = 1;
    return result;
}

// A non-null `parent` opens the editor in it, null closes it. With a negative track and a file
// name the instrument is loaded if needed; otherwise an existing plug-in is looked up.
uint32_t ShowVstEditor(HWND notify, HWND parent, int32_t* width, int32_t* height, int32_t track, int32_t positionOrId,
                       const char* file) {
    g.playWindow = notify;
    DWORD handle = 0;
    if (track < 0 && file) {
        char name[kEditorNameBuffer];
        if (!CopyWhole(name, sizeof name, file)) return 1;
        handle = FirstHandle(FindOrCreateInstrument(positionOrId, 1, name));
    } else {
        handle = FindPluginHandle(track, positionOrId);
    }
    BK_PLUGININFO info{};
    if (!handle || !IsBound(BK_GetInfo) || !BK_GetInfo(handle, &info)) return 1;
    if (parent) {
        // Set before the editor is embedded, so requests it makes while opening are already
        // answered.
        BK_SetCallback(handle, VstEditorCallback, nullptr, 2);
        if (!info.has_editor) {
            // A plug-in without an editor is no failure: the result is 0 and the size -1 by -1
            // tells the host.
            if (width) *width = -1;
            if (height) *height = -1;
            return 0;
        }
        if (width) *width = info.editor_width;
        if (height) *height = info.editor_height;
        BK_EmbedEditor(handle, parent);
        return 0;
    }
    // The callback goes first, so that a closing editor asks nothing more.
    BK_SetCallback(handle, nullptr, nullptr, 0);
    if (info.has_editor) BK_EmbedEditor(handle, nullptr);
    return 0;
}

// The path depends on the plug-in's identifier, not on the track or position, so two instances of
// one plug-in use the same file.
uint32_t SaveVstParams(int32_t track, int32_t positionOrId, uint8_t save) {
    const DWORD handle = FindPluginHandle(track, positionOrId);
    BK_PLUGININFO info{};
    if (!handle || !IsBound(BK_GetInfo) || !BK_GetInfo(handle, &info)) return 1;
    char file[kPathSize + 16];
    PluginSettingsPath(file, sizeof file, info.unique_id);
    // The library's mode is the save flag with its lowest bit inverted.
    return BK_HandlePreset(handle, file, save ^ 1);
}
