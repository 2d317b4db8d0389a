// What a project file written by this engine holds, read by the CLI without
// the engine: the sizes of its two FLAC blocks and every track's clip list.
// The layout after the analyser's part (whose length is its header's third
// word): the packed byte counts of the mono and the stereo source, a block
// for each that has audio (FLAC byte count, FLAC stream), the track count,
// and per track a clip count and 20-byte clip records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The version of the layout the CLI writes and reads (5.0).
constexpr int32_t kProjectVersion = 0x50000;

struct ProjectClip {
    int32_t source = 0;  // 0 the mono source (88,200 bytes a second), 1 the stereo source (176,400)
    uint32_t startTick = 0, endTick = 0, sourceStart = 0, sourceEnd = 0;
};

struct ProjectView {
    uint32_t analyserBytes = 0;
    uint32_t flacBytes[2] = {};
    uint32_t packedBytes[2] = {};  // the packed audio, which the clips index
    std::vector<std::vector<ProjectClip>> tracks;
};

// Reads the file; an error text for the user, empty on success.
std::string ReadProjectView(const std::string& path, ProjectView* view);
// Seconds of audio in `bytes` of the source.
double SourceSeconds(int32_t source, uint64_t bytes);

// Loads the project into the running engine (which it resets first, the
// song included: load the song after it).  The engine's track count after
// the load in *tracks (1 or more: track 0 always exists).  An error text,
// empty on success.
std::string LoadEngineProject(void* window, const std::string& path, int* tracks);
