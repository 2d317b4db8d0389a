/*
 * Keeps the registry of loaded instruments, each a set of soundfonts or one plug-in channel,
 * together with the streams that sound through it. FindOrCreateInstrument moves what it finds to
 * the back of g.instruments, so the front holds the entries unused for longest and eviction starts
 * there. An entry's stream list protects it: AttachStream and DetachStream must be paired, because
 * only an entry with an empty list may be evicted. SetDefaultFont swaps the fonts inside entry 255
 * and passes them on to its streams.
 */
#include "playback/instruments.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "devices/device_state.h"
#include "playback/device_link.h"
#include "tracks/fx_chain.h"
#include "vst/vst_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

constexpr DWORD kMaxListedPresets = 129 * 128;  // banks 0..128, 128 presets each

// Paths lie one after another in slots of fixed width, so path 2 starts at byte 2 x kFontPathSlot
// whatever the lengths of the first two.
const char* PathSlot(const char* paths, int i) { return paths + static_cast<size_t>(i) * kFontPathSlot; }

// Step 3 of creation: every path that opens joins the handle list.
void LoadFonts(InstrumentEntry* entry, int count, const char* paths) {
    for (int i = 0; i < count; ++i) {
        HSOUNDFONT font = BASS_MIDI_FontInit(PathSlot(paths, i), 0);
        // A file that does not open is skipped, so there may be fewer handles than paths; the
        // callers treat an empty list as failure.
        if (font) entry->handles.push_back(font);
    }
}

// A new output mixer gets every plug-in instrument's channel again.
void ReAddInstrumentChannels(DWORD mixer) {
    for (InstrumentEntry* entry : g.instruments)
        if (DWORD channel = VstChannelOf(entry)) BASS_Mixer_StreamAddChannel(mixer, channel, BASS_MIXER_CHAN_BUFFER);
}

void LoadVstInstrument(InstrumentEntry* entry, const char* path) {
    // Registers the hook that puts plug-in channels into a new output mixer. It is needed once a
    // plug-in is loaded, and setting it again changes nothing.
    gDevices.reAddInstrumentChannels = ReAddInstrumentChannels;
    if (!IsBound(BK_ChannelCreate)) return;  // no plug-in host: the instrument cannot be made
    // A decoding channel, since the mixer pulls its audio, in the mixer's own sample format.
    DWORD channel = BK_ChannelCreate(44100, 2, path, BASS_STREAM_DECODE | SampleFormatFlag());
    if (!channel) return;
    BK_PLUGININFO info{};
    // Restoring is optional: without these functions or the plug-in's info the instrument is still
    // used, with the parameters it starts with.
    if (IsBound(BK_GetInfo) && BK_GetInfo(channel, &info) && IsBound(BK_HandlePreset)) {
        char presetPath[kPathSize + 16];
        PluginSettingsPath(presetPath, sizeof presetPath, info.unique_id);
        BK_HandlePreset(channel, presetPath, 1);  // restores the parameters saved earlier
    }
    // The only handle of a plug-in entry; VstChannelOf relies on finding the channel at the front.
    entry->handles.push_back(channel);
    SendHostTime(channel);
    // With no output open the channel waits outside a mixer until ReAddInstrumentChannels adds it.
    if (OutputMixer()) BASS_Mixer_StreamAddChannel(OutputMixer(), channel, BASS_MIXER_CHAN_BUFFER);
}

void FreeFonts(InstrumentEntry* entry) {
    for (DWORD font : entry->handles) BASS_MIDI_FontFree(font);
    entry->handles.clear();
}

void FreeEntryHandles(InstrumentEntry* entry, bool leaveMixer) {
    // The handles are fonts or plug-in channels depending on the instrument id alone, so the id
    // decides which library frees them.
    if (!IsVstInstrument(entry)) {
        FreeFonts(entry);
        return;
    }
    for (DWORD channel : entry->handles) {
        if (leaveMixer) BASS_Mixer_ChannelRemove(channel);
        if (IsBound(BK_ChannelFree)) BK_ChannelFree(channel);
    }
    entry->handles.clear();
}

std::vector<BASS_MIDI_FONT> FontArray(const InstrumentEntry* entry) {
    std::vector<BASS_MIDI_FONT> fonts;
    fonts.reserve(entry->handles.size());
    // Preset -1 with bank 0 takes all presets of the font at their own bank numbers. The array
    // keeps the load order, and for a preset found in several fonts the earlier one wins.
    for (DWORD font : entry->handles) fonts.push_back(BASS_MIDI_FONT{font, -1, 0});
    return fonts;
}

// Cuts a text that is too long but terminates it. Null leaves the buffer as it was, so a caller
// that needs an empty string must set it beforehand.
void CopyBounded(char* out, size_t size, const char* text) {
    if (!text) return;
    std::snprintf(out, size, "%s", text);
}

}  // namespace

// Ids 128 to 254 are plug-ins; 0 to 127 and the default 255 are soundfonts.
bool IsVstInstrumentId(int id) { return id >= 128 && id <= 254; }
bool IsVstInstrument(const InstrumentEntry* entry) { return entry && IsVstInstrumentId(entry->instrumentId); }
DWORD VstChannelOf(const InstrumentEntry* entry) {
    return IsVstInstrument(entry) && !entry->handles.empty() ? entry->handles.front() : 0;
}

// Moves a plug-in's channel to the end of its mixer, so that the MIDI streams ahead of it have
// produced their events for a block before the plug-in renders it. Soundfont instruments and
// channels outside a mixer are left alone.
void MixInstrumentLast(const InstrumentEntry* entry) {
    const DWORD channel = VstChannelOf(entry);
    const DWORD mixer = channel ? BASS_Mixer_ChannelGetMixer(channel) : 0;
    if (!mixer) return;
    BASS_ChannelLock(mixer, TRUE);  // no block renders without it in between
    BASS_Mixer_ChannelRemove(channel);
    // The channel is put back in the middle of playback, so the mixer's fade-in is switched off to
    // avoid a dip in the sound.
    BASS_Mixer_StreamAddChannel(mixer, channel, BASS_MIXER_CHAN_BUFFER | BASS_MIXER_CHAN_NORAMPIN);
    BASS_ChannelLock(mixer, FALSE);
}

InstrumentEntry* FindOrCreateInstrument(int id, int count, const char* paths) {
    // The id is stored in a uint8_t; a value outside 0 to 255 would wrap onto another instrument.
    if (id < 0 || id > 255) return nullptr;
    auto& registry = g.instruments;
    InstrumentEntry* candidate = nullptr;
    // One pass does two jobs: it looks for the id and remembers the first entry without streams,
    // which is the one unused for longest.
    for (size_t i = 0; i < registry.size(); ++i) {
        InstrumentEntry* entry = registry[i];
        if (entry->instrumentId == id) {
            // Changing the vector inside the loop is fine because the function returns at once.
            registry.erase(registry.begin() + static_cast<long>(i));
            registry.push_back(entry);
            return entry;
        }
        // The default fonts change only through KE_SetDefaultFont, so entry
        // 255 is never evicted.
        if (!candidate && entry->streams.empty() && entry->instrumentId != kDefaultInstrumentId) candidate = entry;
    }
    // A count of 0 makes the call a pure lookup.
    if (count <= 0 || !paths) return nullptr;

    auto* entry = new InstrumentEntry;
    entry->instrumentId = static_cast<uint8_t>(id);
    if (IsVstInstrumentId(id))
        LoadVstInstrument(entry, PathSlot(paths, 0));
    else
        LoadFonts(entry, count, paths);
    if (entry->handles.empty()) {
        delete entry;
        return nullptr;
    }
    // Eviction waits until the new instrument has loaded, so a failed load costs no existing
    // entry. If every entry is in use there is no candidate and the registry grows.
    if (registry.size() == kRegistryEvictionSize && candidate) {
        FreeEntryHandles(candidate, true);
        registry.erase(std::find(registry.begin(), registry.end(), candidate));
        delete candidate;
    }
    registry.push_back(entry);
    return entry;
}

void ApplyInstrumentFonts(DWORD stream, const InstrumentEntry* entry) {
    if (!entry || entry->handles.empty()) return;
    if (IsVstInstrument(entry)) {
        BASS_MIDI_StreamSetFonts(stream, nullptr, 0);  // silent; its events go to the plug-in
        return;
    }
    std::vector<BASS_MIDI_FONT> fonts = FontArray(entry);
    BASS_MIDI_StreamSetFonts(stream, fonts.data(), static_cast<DWORD>(fonts.size()));
    // Loads the samples the file needs now, so that the first notes do not wait for the disk.
    BASS_MIDI_StreamLoadSamples(stream);
}

void AttachStream(InstrumentEntry* entry, DWORD stream) {
    if (!entry) return;
    // The list does not check for duplicates: each attach adds an entry and each detach removes
    // one.
    entry->streams.push_back(stream);
    ApplyInstrumentFonts(stream, entry);
}

void DetachStream(InstrumentEntry* entry, DWORD stream) {
    if (!entry) return;
    auto at = std::find(entry->streams.begin(), entry->streams.end(), stream);
    if (at != entry->streams.end()) entry->streams.erase(at);
}

// Only attaches to an instrument that is already registered; otherwise the stream keeps the fonts
// it has.
void AttachToInstrument(int id, DWORD stream) {
    if (InstrumentEntry* entry = FindOrCreateInstrument(id, 0, nullptr)) AttachStream(entry, stream);
}

void ReleaseStream(DWORD stream) {
    // The handle leaves its entry before it is freed. A dead handle left in the list would keep
    // the entry from ever being evicted and would be passed to BASS at the next font change.
    for (InstrumentEntry* entry : g.instruments) {
        if (std::find(entry->streams.begin(), entry->streams.end(), stream) != entry->streams.end()) {
            DetachStream(entry, stream);
            break;
        }
    }
    BASS_StreamFree(stream);
}

void FreeInstrumentRegistry() {
    auto& registry = g.instruments;
    while (!registry.empty()) {
        InstrumentEntry* entry = registry.back();
        FreeEntryHandles(entry, false);
        delete entry;
        registry.pop_back();
    }
    // The name describes entry 255's fonts, which are gone now.
    g.defaultFontName[0] = 0;
}

// Lets BASS unload the samples of the default fonts that are not in use; the fonts themselves stay
// open.
void CompactDefaultFonts() {
    for (InstrumentEntry* entry : g.instruments)
        if (entry->instrumentId == kDefaultInstrumentId)
            for (DWORD font : entry->handles) BASS_MIDI_FontCompact(font);
}

uint32_t GetFontInfo(const char* file, char* name, int32_t* melodicCount, PresetInfo* melodic, int32_t* drumCount,
                     PresetInfo* drums) {
    // Zeroed before anything can fail, so an error leaves empty lists rather than old counts.
    if (melodicCount) *melodicCount = 0;
    if (drumCount) *drumCount = 0;
    if (!file) return 1;
    HSOUNDFONT font = BASS_MIDI_FontInit(file, 0);
    if (!font) return 1;
    BASS_MIDI_FONTINFO info{};
    if (!BASS_MIDI_FontGetInfo(font, &info)) {
        // Read before the font is freed, since the next BASS call replaces the error code.
        uint32_t error = static_cast<uint32_t>(BASS_ErrorGetCode());
        BASS_MIDI_FontFree(font);
        return error;
    }
    if (name) {
        name[0] = 0;
        CopyBounded(name, kFontNameBuffer, info.name);
    }
    // The count comes from the file: a font claiming more presets than 128
    // banks of 128 could hold is not listed.
    std::vector<DWORD> presets;
    if (info.presets <= kMaxListedPresets) presets.resize(info.presets);
    else LogLine("KE_GetFontInfo: %u presets in %s, not listed\n", static_cast<unsigned>(info.presets), file);
    if (!presets.empty() && BASS_MIDI_FontGetPresets(font, presets.data())) {
        for (DWORD value : presets) {
            // The bank is in the upper 16 bits and the preset in the lower: 0x00800005 is bank
            // 128, preset 5, and goes to the drums. Banks other than 0 and 128 are dropped.
            int bank = static_cast<int>(value >> 16);
            int preset = static_cast<int>(value & 0xFFFF);
            PresetInfo* array = bank == 0 ? melodic : bank == 128 ? drums : nullptr;
            int32_t* count = bank == 0 ? melodicCount : bank == 128 ? drumCount : nullptr;
            // A font may list more presets of a bank than the host's 128 slots.
            if (!array || !count || *count >= kMaxPresetsPerBank) continue;
            // The count is also the next free index, so it is raised only after the slot is
            // filled.
            PresetInfo& slot = array[*count];
            slot.preset = preset;
            if (const char* presetName = BASS_MIDI_FontGetPreset(font, preset, bank))
                CopyBounded(slot.name, sizeof slot.name, presetName);
            ++*count;
        }
    }
    BASS_MIDI_FontFree(font);
    return 0;
}

uint32_t SetDefaultFont(int count, const char* paths) {
    constexpr uint32_t kRefused = 0x80004005u;
    if (count > 0 && !paths) return 1;
    // A path must fit its slot whole: a cut path would open another file.
    for (int i = 0; i < count; ++i)
        if (!std::memchr(PathSlot(paths, i), 0, kFontPathSlot)) {
            LogLine("KE_SetDefaultFont: path %d does not fit in %d bytes\n", i, kFontPathSlot);
            return 1;
        }
    if (g.defaultFontName[0]) {
        if (count >= 2 && std::strcmp(g.defaultFontName, "extend fonts") == 0) return 0;
        // The same single font is already in use, so it is not loaded again.
        if (count == 1 && std::strcmp(g.defaultFontName, PathSlot(paths, 0)) == 0) return 0;
    }
    // An existing entry is refilled in place rather than replaced, which keeps its list of
    // attached streams for the update below.
    InstrumentEntry* entry = FindOrCreateInstrument(kDefaultInstrumentId, 0, nullptr);
    if (entry) {
        FreeFonts(entry);
        if (count > 0) LoadFonts(entry, count, paths);
    } else {
        entry = FindOrCreateInstrument(kDefaultInstrumentId, count, paths);
    }
    if (!entry || entry->handles.empty()) return kRefused;
    if (count >= 2) {
        std::snprintf(g.defaultFontName, sizeof g.defaultFontName, "%s", "extend fonts");
        LogLine("Use group fonts as defualt.\n");
    } else {
        std::snprintf(g.defaultFontName, sizeof g.defaultFontName, "%s", PathSlot(paths, 0));
        LogLine("Use single font as defualt.\n");
    }
    std::vector<BASS_MIDI_FONT> fonts = FontArray(entry);
    const auto n = static_cast<DWORD>(fonts.size());
    // Streams already playing hold the old font setup, so each one must be given the new handles.
    for (DWORD stream : entry->streams) BASS_MIDI_StreamSetFonts(stream, fonts.data(), n);
    if (MidiInputSynthStream()) BASS_MIDI_StreamSetFonts(MidiInputSynthStream(), fonts.data(), n);
    BASS_MIDI_StreamSetFonts(0, fonts.data(), n);  // the default fonts of new streams
    return 0;
}
