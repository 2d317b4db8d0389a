/*
 * Reads the layout of a project file without the engine, and loads one into the engine after the
 * same check. ReadProjectView walks the file by offsets: the analyser size, the two packed audio
 * sizes, the FLAC blocks, then tracks and clips. Each count is held against a limit or the file
 * size before it is used.
 */
#include "project_view.h"

#include "kestrune.h"

#include <algorithm>
#include <fstream>

namespace {

// Lowest byte first, whatever the machine's own order: 10 02 00 00 in hex is 0x210, or 528.
bool ReadU32(std::ifstream& in, uint32_t* v) {
    uint8_t b[4];
    if (!in.read(reinterpret_cast<char*>(b), 4)) return false;
    *v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return true;
}

}  // namespace

// Source 1 takes twice the bytes a second: 176400 bytes are 1 second there and 2 seconds for any
// other source.
double SourceSeconds(int32_t source, uint64_t bytes) { return double(bytes) / (source == 1 ? 176400.0 : 88200.0); }

std::string ReadProjectView(const std::string& path, ProjectView* view) {
    *view = {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return path + ": cannot be opened";
    const std::string damaged = path + ": not a project file of this engine, or damaged";
    in.seekg(0, std::ios::end);
    const uint64_t size = uint64_t(in.tellg());
    uint32_t analyser = 0;
    // The value at offset 8 is itself an offset from the file's start, where the packed sizes
    // follow.
    if (!in.seekg(8) || !ReadU32(in, &analyser) || analyser > size) return damaged;
    view->analyserBytes = analyser;
    uint32_t packed[2] = {};
    if (!in.seekg(analyser) || !ReadU32(in, &packed[0]) || !ReadU32(in, &packed[1])) return damaged;
    // Each source with packed audio has a block: its FLAC byte count, then
    // the FLAC stream.  Counts are trusted only as far as the bytes behind them.
    uint64_t at = uint64_t(analyser) + 8;
    for (int s = 0; s < 2; ++s) {
        if (packed[s] > 0x7FFFFFFF) return damaged;
        view->packedBytes[s] = packed[s];
        if (packed[s] == 0) continue;
        // Having just read 4 bytes at this offset proves that size - at - 4 cannot wrap.
        if (!in.seekg(std::streamoff(at)) || !ReadU32(in, &view->flacBytes[s]) || view->flacBytes[s] > size - at - 4)
            return damaged;
        at += 4 + view->flacBytes[s];
    }
    uint32_t tracks = 0;
    if (!in.seekg(std::streamoff(at)) || !ReadU32(in, &tracks) || tracks > 65) return damaged;
    for (uint32_t t = 0; t < tracks; ++t) {
        uint32_t clips = 0;
        // A clip is five 32-bit values, 20 bytes, so 100 remaining bytes allow at most 5 clips.
        if (!ReadU32(in, &clips) || clips > (size - uint64_t(in.tellg())) / 20) return damaged;
        std::vector<ProjectClip>& list = view->tracks.emplace_back();
        for (uint32_t k = 0; k < clips; ++k) {
            ProjectClip c;
            uint32_t source = 0;
            if (!ReadU32(in, &source) || !ReadU32(in, &c.startTick) || !ReadU32(in, &c.endTick) ||
                !ReadU32(in, &c.sourceStart) || !ReadU32(in, &c.sourceEnd))
                return damaged;
            c.source = int32_t(source);
            list.push_back(c);
        }
    }
    return {};
}

// Checks the file before the engine sees it. On success tracks is at least 1, even for a project
// without any; on an error it is left untouched.
std::string LoadEngineProject(void* window, const std::string& path, int* tracks) {
    ProjectView view;
    if (std::string e = ReadProjectView(path, &view); !e.empty()) return e;
    if (KE_LoadProject(1, window, path.c_str(), 0, kProjectVersion) < 0)
        return path + ": the engine could not load the project";
    *tracks = std::max<int>(1, int(view.tracks.size()));
    return {};
}
