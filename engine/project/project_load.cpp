// Loading the engine part: the current layout and the layout before 5.0.
// The file comes from outside: every count is trusted only as far as the
// bytes that follow it, nothing is allocated by a count, and a short read or
// a negative size ends the load as a failure.
#include "core/module_state.h"
#include "project/flac_blocks.h"
#include "project/project_file.h"
#include "project/project_io.h"
#include "tracks/wave_file.h"

#include <cstring>

namespace {

struct ClipRecord {
    int32_t source = 0;
    uint32_t startTick = 0, endTick = 0, sourceStart = 0, sourceEnd = 0;
};

bool ReadClipRecord(std::FILE* file, ClipRecord& r) {
    uint8_t b[20];
    if (std::fread(b, 1, sizeof b, file) != sizeof b) return false;
    r.source = static_cast<int32_t>(GetU32(b));
    r.startTick = GetU32(b + 4);
    r.endTick = GetU32(b + 8);
    r.sourceStart = GetU32(b + 12);
    r.sourceEnd = GetU32(b + 16);
    return true;
}

void AppendClip(AudioTrack* t, const AudioClip& value) {
    AudioClip** link = &t->clips;
    while (*link) link = &(*link)->next;
    *link = new AudioClip(value);
    (*link)->next = nullptr;
}

bool SeekTo(std::FILE* file, int64_t at) { return at >= 0 && at <= 0x7FFFFFFF && std::fseek(file, long(at), SEEK_SET) == 0; }

// Mono 16-bit bytes as song ticks, truncated.
uint32_t MonoBytesToTicks(uint64_t bytes) {
    if (g.secondsPerBar <= 0) return 0;
    double ticks = static_cast<double>(bytes) / 88200.0 / g.secondsPerBar * g.ticksPerBar;
    return ticks >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(ticks);
}

// The data length of a workspace WAV file from its size (0 when it cannot be opened).
uint64_t WaveDataLength(const char* path) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    std::fclose(f);
    return size > 44 ? static_cast<uint64_t>(size - 44) : 0;
}

// Appends the take's data to the mono source file (made with a header when
// missing) and fixes its sizes.  False on a failed read or write.
bool AppendTakeToMonoSource() {
    std::FILE* take = std::fopen(g.takeFile, "rb");
    if (!take) return false;
    std::FILE* mono = std::fopen(g.monoSourceFile, "r+b");
    if (!mono) {
        mono = std::fopen(g.monoSourceFile, "w+b");
        if (mono && !WriteWaveHeader(mono, 1, 36, 0)) {
            std::fclose(mono);
            mono = nullptr;
        }
    }
    if (!mono) {
        std::fclose(take);
        return false;
    }
    std::vector<uint8_t> chunk(kPackChunk);
    bool ok = std::fseek(take, 44, SEEK_SET) == 0 && std::fseek(mono, 0, SEEK_END) == 0;
    long end = ok ? std::ftell(mono) : -1;
    ok = ok && end >= 44;
    uint64_t data = ok ? static_cast<uint64_t>(end) - 44 : 0;
    while (ok) {
        size_t got = std::fread(chunk.data(), 1, chunk.size(), take);
        if (got == 0) break;
        ok = data + got <= 0xFFFFFFFFull - 36 && std::fwrite(chunk.data(), 1, got, mono) == got;
        data += got;
    }
    ok = ok && !std::ferror(take) && PatchWaveSizes(mono, static_cast<uint32_t>(data));
    std::fclose(take);
    ok = std::fclose(mono) == 0 && ok;
    return ok;
}

}  // namespace

int64_t LoadProjectData(int32_t mode, const char* path, int64_t offset) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    int64_t consumed = 0;
    bool ok = SeekTo(file, offset);
    if (ok && mode == 1) {
        int32_t sizes[2] = {};
        ok = ReadI32(file, &sizes[0]) && ReadI32(file, &sizes[1]) && sizes[0] >= 0 && sizes[1] >= 0;
        gBlockProgress = {};
        if (ok) gBlockProgress.total = uint64_t(uint32_t(sizes[0])) + uint32_t(sizes[1]);
        consumed = 8;
        for (int source : {kMonoSource, kStereoSource}) {
            if (!ok || sizes[source] == 0) continue;
            ok = SeekTo(file, offset + consumed);
            // A byte count of 0 counts as the 4 bytes it takes (failed saves
            // of older engines wrote that); a negative one is a damaged file.
            int64_t r = ok ? DecodeFlacBlock(file, static_cast<uint32_t>(sizes[source]), source) : -1;
            ok = r >= 4;
            consumed += r;
        }
    }
    int32_t tracks = 0;
    ok = ok && SeekTo(file, offset + consumed) && ReadI32(file, &tracks) && tracks >= 0;
    consumed += 4;
    for (int32_t i = 0; ok && i < tracks; ++i) {
        // Records past the last track the list can hold are read and dropped,
        // so that the count of bytes consumed stays exact.
        AudioTrack* target = i == 0 ? TrackAt(0) : (i < kMaxTracks ? CreateTrack() : nullptr);
        int32_t clips = 0;
        ok = ReadI32(file, &clips) && clips >= 0;
        for (int32_t k = 0; ok && k < clips; ++k) {
            ClipRecord r;
            ok = ReadClipRecord(file, r);
            if (ok && target && (r.source == 0 || r.source == 1))
                AppendClip(target, AudioClip{r.source, r.startTick, r.endTick, r.sourceStart, r.sourceEnd, nullptr});
        }
        consumed += 4 + 20 * int64_t{clips};
    }
    std::fclose(file);
    if (!ok) return 0;
    if (mode == 1) {
        ComputeUsedRanges(kMonoSource);
        ComputeUsedRanges(kStereoSource);
    }
    return consumed;
}

int64_t LoadOldProject(const char* path, int64_t offset, int32_t version) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return 0;
    int32_t size0 = 0, size1 = 0;
    uint32_t flags = 0;
    bool ok = SeekTo(file, offset) && ReadI32(file, &size0) && ReadI32(file, &size1) && ReadU32(file, &flags) &&
              size0 >= 0 && size1 >= 0;
    gBlockProgress = {};
    gBlockProgress.total = ok ? uint64_t(uint32_t(size0)) + uint32_t(size1) : 0;
    gOldBlockChannels[0] = gOldBlockChannels[1] = 1;
    int64_t consumed = 12;
    uint64_t l0 = static_cast<uint32_t>(size0);
    uint64_t l1 = 0;
    if (ok && (flags & 1)) {
        int64_t r = DecodeOldFlacBlock(file, static_cast<uint32_t>(size0), 0);
        ok = r >= 4;
        consumed += r;
        l0 = 0;
        if (ok && r > 4) {  // an empty block decodes nothing: the take is not its audio
            l0 = WaveDataLength(g.takeFile);
            if (l0 > 0 && l0 <= 0xFFFFFFFFu) {
                FreeClipList(&TrackAt(0)->clips);
                AppendClip(TrackAt(0), AudioClip{0, 0, MonoBytesToTicks(l0), 0, uint32_t(l0), nullptr});
                std::remove(g.monoSourceFile);
                ok = std::rename(g.takeFile, g.monoSourceFile) == 0;
            }
        }
    }
    if (ok && (flags & 4)) {
        ok = SeekTo(file, offset + consumed);
        int64_t r = ok ? DecodeOldFlacBlock(file, static_cast<uint32_t>(size1), 1) : -1;
        ok = r >= 4;
        consumed += r;
        if (ok && r > 4) {
            l1 = WaveDataLength(g.takeFile);
            ok = AppendTakeToMonoSource();
            std::remove(g.takeFile);
        }
    }
    if (ok && (flags & 2)) {
        AudioTrack* t = CreateTrack();
        int32_t clips = 0;
        ok = SeekTo(file, offset + consumed) && ReadI32(file, &clips) && clips >= 0;
        consumed += 4;
        for (int32_t k = 0; ok && k < clips; ++k) {
            ClipRecord r;
            ok = ReadClipRecord(file, r);
            consumed += 20;
            if (!ok || !t || r.sourceEnd < r.sourceStart) continue;
            const int block = r.source != 0 ? 1 : 0;
            uint64_t s = r.sourceStart, e = r.sourceEnd;
            if (gOldBlockChannels[block] == 2) {
                s /= 2;
                e /= 2;
            }
            if (block == 1) {
                s += l0;
                e += l0;
            }
            if (e > 0xFFFFFFFFu) continue;
            AppendClip(t, AudioClip{0, r.startTick, r.startTick + MonoBytesToTicks(e - s), uint32_t(s), uint32_t(e),
                                    nullptr});
        }
    } else if (ok && (version >> 16) == 2 && (version & 0xFFFF) < 3 && l1 > 0) {
        AudioTrack* t = CreateTrack();
        if (t && l0 + l1 <= 0xFFFFFFFFu)
            AppendClip(t, AudioClip{0, 0, MonoBytesToTicks(l1), uint32_t(l0), uint32_t(l0 + l1), nullptr});
    }
    std::fclose(file);
    return ok ? consumed : 0;
}
