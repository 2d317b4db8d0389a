// The instrument registry: soundfont sets (ids 0-127 and 255) and plug-in
// instruments (ids 128-254) keyed by a one-byte id, so that the streams that
// name the same id share one loaded instrument.  Host thread only, except that
// the event sync reads the entry of the stream it serves (an entry that holds a
// stream is never evicted).
#pragma once

#include "core/platform.h"

#include <cstdint>
#include <vector>

// Slot size of every soundfont path handed over by the host.
constexpr int kFontPathSlot = 256;
// Instrument id of the default fonts.
constexpr int kDefaultInstrumentId = 255;
// At exactly this many entries a new one evicts the least recently used idle
// entry.
constexpr size_t kRegistryEvictionSize = 8;

struct InstrumentEntry {
    uint8_t instrumentId = 0;
    // Soundfont handles in load order, or exactly one plug-in channel.
    std::vector<DWORD> handles;
    // The MIDI streams that sound through this instrument.
    std::vector<DWORD> streams;
};

// Ids 128..254 are plug-in instruments.
bool IsVstInstrumentId(int id);
bool IsVstInstrument(const InstrumentEntry* entry);
// The plug-in channel of a plug-in instrument, 0 otherwise.
DWORD VstChannelOf(const InstrumentEntry* entry);
// Moves a plug-in instrument's channel behind the streams already in its
// mixer: the notes their event syncs forward then fall in the block the
// instrument is about to render, at their own frame, not in the next block.
void MixInstrumentLast(const InstrumentEntry* entry);

// An existing entry becomes the most recently used and is returned (paths are
// ignored); with count <= 0 a missing id gives null (lookup only); otherwise a
// new entry is made from `count` paths in 256-byte slots, or null when nothing
// loads.  Ids outside 0..255 give null.
InstrumentEntry* FindOrCreateInstrument(int id, int count, const char* paths);
// Gives the stream the entry's fonts (and loads their samples), or no fonts
// for a plug-in instrument, whose stream stays silent.
void ApplyInstrumentFonts(DWORD stream, const InstrumentEntry* entry);
void AttachStream(InstrumentEntry* entry, DWORD stream);
// Takes the stream off the entry's stream list without freeing it.
void DetachStream(InstrumentEntry* entry, DWORD stream);
// Lookup without creating; attaches when found.
void AttachToInstrument(int id, DWORD stream);
// Takes the stream off the entry that holds it and frees it (freed also when
// no entry holds it).
void ReleaseStream(DWORD stream);
// Frees every handle and entry; tear-down.
void FreeInstrumentRegistry();
// BASS_MIDI_FontCompact on the default fonts, when entry 255 exists.
void CompactDefaultFonts();

// The 44-byte record of one preset of a soundfont.
struct PresetInfo {
    char name[40];
    int32_t preset;
};
static_assert(sizeof(PresetInfo) == 44, "the host's record is 44 bytes");
// Arrays handed to GetFontInfo hold this many records each.
constexpr int kMaxPresetsPerBank = 128;
// The font name buffer holds this many bytes (longer names are cut).
constexpr int kFontNameBuffer = 256;

uint32_t GetFontInfo(const char* file, char* name, int32_t* melodicCount, PresetInfo* melodic, int32_t* drumCount,
                     PresetInfo* drums);
uint32_t SetDefaultFont(int count, const char* paths);
