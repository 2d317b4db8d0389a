// Audio tracks: clips that point into the shared mono and stereo source files,
// placed in song time (ticks).  A track sounds through its track file, which
// BuildTrackStream renders from the clips, and a list of play segments that
// maps the song's output bytes onto that file's stream.  Host thread only;
// while playing, the segment syncs read `segments` and `stream` (the host
// stops playback before it edits tracks).
#pragma once

#include "core/platform.h"

#include <cstdint>
#include <vector>

struct FxSlot;

// Tracks 0..64; track 0 is the vocal track and its record lives until
// tear-down.
constexpr int kMaxTracks = 65;
constexpr uint32_t kWaveHeaderBytes = 44;

struct AudioClip {
    int32_t source = 0;  // 0 mono source file, 1 stereo source file
    uint32_t startTick = 0;
    uint32_t endTick = 0;
    uint32_t sourceStart = 0;  // data bytes of the source file
    uint32_t sourceEnd = 0;
    AudioClip* next = nullptr;
};

struct PlaySegment {
    uint32_t track = 0;
    uint32_t dwOn = 0;       // first output byte served
    uint32_t dwOff = 0;      // output byte just after
    uint32_t sourcePos = 0;  // stream byte of dwOn
    DWORD startSync = 0;
    DWORD endSync = 0;
    PlaySegment* next = nullptr;
};

struct AudioTrack {
    DWORD stream = 0;  // decoding stream over the track file, 0 = not built
    DWORD mixer = 0;   // the track's decoding mixer (volume, pan, effects)
    DWORD renderChannel = 0;
    DWORD playChannel = 0;  // what playback plugged into the output mixer
    // Addressed as parameters 0, 1, 2 by the track controls.
    float volume = 1.0f;
    float pan = 0.0f;
    float levelExponent = 0.0f;
    AudioClip* clips = nullptr;
    PlaySegment* segments = nullptr;
    FxSlot* renderFx = nullptr;
    std::vector<FxSlot*> fxChain;
};

extern std::vector<AudioTrack*> audioTracks;

// Used byte ranges of a source file at the last project save or load.
struct SourceRange {
    uint32_t start = 0;
    uint32_t end = 0;
};
extern std::vector<SourceRange> monoSourceRanges;
extern std::vector<SourceRange> stereoSourceRanges;

// Null when 65 tracks exist.
AudioTrack* CreateTrack();
// 0 on success or for a track without clips, -1 on failure (see the track
// file's construction); callers call it only when `stream` is 0.
int BuildTrackStream(int track);
// Track 0 is emptied and kept; others are destroyed and the later ones move
// down one number (their track files are renamed).
void DeleteTrack(int track);
void CoalesceSegments(PlaySegment** head);
// source <= 0 drops the mono cache, source < 0 or 1 the stereo one.
void DropSourceCache(int source);
void FreeClipList(AudioClip** head);
void FreeSegmentList(PlaySegment** head);
// Frees the records only (no library call): the last step of tear-down,
// after the libraries are gone.
void FreeAllTrackRecords();
AudioTrack* TrackAt(int track);
// Takes a slot's effect (built-in or plug-in) off the channel, if applied.
void TakeFxOff(DWORD channel, const FxSlot* slot);
// Takes the render slot's effect off, frees its channel and the slot.
void DiscardRenderSlot(AudioTrack* t);

// Conversions of the song timeline: ticks and bars to output bytes of the
// 44,100 Hz stereo mix (4 bytes a frame, 8 with float samples).
uint32_t TicksToOutputBytes(uint32_t ticks);
uint32_t BarsToOutputBytes(double bars);

// Exported calls.
uint32_t AudioNewTrack();
uint32_t AudioDeleteTrack(int32_t track);
uint32_t AudioGetLength(int32_t track);
uint32_t GetAudioVolume(int32_t track, double bars);
