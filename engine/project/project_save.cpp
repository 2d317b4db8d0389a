// Saving the engine part: used ranges, packing, blocks, clip records.
#include "core/module_state.h"
#include "project/flac_blocks.h"
#include "project/project_file.h"
#include "project/project_io.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <sys/stat.h>

namespace {

// The cache is returned by reference because ComputeUsedRanges writes through it. A source other
// than kStereoSource gets the mono cache.
std::vector<SourceRange>& RangeCache(int source) {
    return source == kStereoSource ? stereoSourceRanges : monoSourceRanges;
}

bool IsOfSource(const AudioClip& c, int source) { return c.source == source; }

// Moves the copies of `source` whose [start, end] lies inside [a, b] to P.
void MoveClipsInRange(ClipCopies& copies, int source, uint32_t a, uint32_t b, uint32_t packedAt) {
    // The caller must pass ranges in ascending order. Packing only moves audio towards the start,
    // so a moved copy ends at or before the next range's start and later calls do not shift it
    // again. Copies with end before start are left as they are.
    for (auto& list : copies)
        for (AudioClip& c : list)
            if (IsOfSource(c, source) && c.sourceStart >= a && c.sourceEnd <= b && c.sourceStart <= c.sourceEnd) {
                // With a = 5000 and packedAt = 2000, a clip at 5200 to 5800 becomes 2200 to 2800.
                c.sourceStart = c.sourceStart - a + packedAt;
                c.sourceEnd = c.sourceEnd - a + packedAt;
            }
}

// The remapping of an unchanged source: as packing would do it, from the cache.
uint64_t RemapThroughCache(ClipCopies& copies, int source) {
    // p is the packed position of the next range. For ranges 1000-3000 and 5000-6000, the second
    // lands at 2000 and the result is 3000, the size the packed data has.
    uint64_t p = 0;
    for (const SourceRange& r : RangeCache(source)) {
        MoveClipsInRange(copies, source, r.start, r.end, static_cast<uint32_t>(p));
        p += r.end - r.start;
    }
    return p;
}

// The copies let a save turn offsets into packed positions while the live clips go on pointing
// into the source file. A track without clips still gets an empty list, since the number of lists
// is written as the track count.
ClipCopies CopyClipLists() {
    ClipCopies copies;
    copies.reserve(audioTracks.size());
    for (AudioTrack* t : audioTracks) {
        std::vector<AudioClip>& list = copies.emplace_back();
        for (AudioClip* c = t->clips; c; c = c->next) list.push_back(*c);
    }
    return copies;
}

// The order and width of the fields must match what ReadClipRecord and LoadProjectData read: the
// track count, then for each track its clip count and 20 bytes per clip. After a failed write the
// loops run on but write nothing more.
bool WriteClipRecords(std::FILE* file, const ClipCopies& copies) {
    bool ok = WriteU32(file, static_cast<uint32_t>(copies.size()));
    for (const auto& list : copies) {
        ok = ok && WriteU32(file, static_cast<uint32_t>(list.size()));
        for (const AudioClip& c : list) {
            ok = ok && WriteU32(file, static_cast<uint32_t>(c.source)) && WriteU32(file, c.startTick) &&
                 WriteU32(file, c.endTick) && WriteU32(file, c.sourceStart) && WriteU32(file, c.sourceEnd);
        }
    }
    return ok;
}

}  // namespace

namespace {

// The source's used ranges as the clips now lie: sorted, merged where they meet.
std::vector<SourceRange> UsedRanges(int source) {
    // The list stays sorted and free of overlaps after each clip, which the search below and the
    // packing both rely on.
    std::vector<SourceRange> used;
    for (AudioTrack* t : audioTracks) {
        for (AudioClip* c = t->clips; c; c = c->next) {
            // A clip whose end lies before its start claims no audio; MoveClipsInRange passes over
            // it by the same test.
            if (!IsOfSource(*c, source) || c->sourceEnd < c->sourceStart) continue;
            const uint32_t s = c->sourceStart, e = c->sourceEnd;
            // Find the first range that ends after the clip starts. A range ending exactly at s is
            // skipped too, so clips 0-100 and 100-200 stay two ranges.
            size_t i = 0;
            while (i < used.size() && used[i].end <= s) ++i;
            if (i == used.size()) {
                used.push_back({s, e});
            } else if (used[i].start >= e) {
                // The clip lies wholly in the gap before range i, so inserting it there keeps the
                // order.
                used.insert(used.begin() + static_cast<long>(i), SourceRange{s, e});
            } else {
                used[i].start = std::min(used[i].start, s);
                used[i].end = std::max(used[i].end, e);
                // The widened range may now reach its successors, so absorb them. With 0-100 and
                // 100-200 in the list, a clip 50-150 first widens the first range to 0-150 and
                // then joins both into 0-200.
                while (i + 1 < used.size() && used[i + 1].start <= used[i].end) {
                    used[i].end = std::max(used[i].end, used[i + 1].end);
                    used.erase(used.begin() + static_cast<long>(i) + 1);
                }
            }
        }
    }
    return used;
}

// The four-iterator form of std::equal also compares the lengths, so a list that is only the
// beginning of the other does not count as the same.
bool SameRanges(const std::vector<SourceRange>& a, const std::vector<SourceRange>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const SourceRange& x, const SourceRange& y) { return x.start == y.start && x.end == y.end; });
}

// FNV-1a over the bytes of a save's inputs.
struct Fingerprint {
    uint64_t h = 14695981039346656037ull;
    void Add(const void* data, size_t n) {
        const auto* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    // This hashes the value's bytes as they lie in memory, so pass only types without padding.
    template <typename T>
    void AddValue(T v) { Add(&v, sizeof v); }
};

// What a save in `mode` would write now, as far as it decides the bytes: the
// analyser's part (the first `analyserBytes` of `analyserFile`), the block
// sizes, which image each block copies (its file and rewrite count) and the
// clip records.  False when the save would pack and encode (its bytes are
// then new) or an image to copy is missing.
bool SaveFingerprint(int32_t mode, const char* analyserFile, int64_t analyserBytes, uint64_t* out) {
    // RememberSave and UnchangedSaveSize both come through here, so a value added or reordered
    // changes both sides alike. Whatever else comes to influence a save's bytes has to be added
    // here, or a changed project would pass as unchanged.
    Fingerprint f;
    f.AddValue(mode);
    std::FILE* part = std::fopen(analyserFile, "rb");
    if (!part) return false;
    std::vector<uint8_t> chunk(kPackChunk);
    int64_t left = analyserBytes;
    while (left > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
        if (std::fread(chunk.data(), 1, want, part) != want) break;
        f.Add(chunk.data(), want);
        left -= static_cast<int64_t>(want);
    }
    std::fclose(part);
    // The file held fewer bytes than the analyser part should have, so there is nothing valid to
    // compare.
    if (left > 0) return false;
    ClipCopies copies = CopyClipLists();
    if (mode == 1) {
        f.AddValue(gFlacImageGeneration);
        for (int source : {kMonoSource, kStereoSource}) {
            // The ranges are compared without touching the cache. ComputeUsedRanges would store
            // the new ranges here, and the save that follows would then take the source for
            // unchanged and copy an outdated image.
            if (!SameRanges(UsedRanges(source), RangeCache(source))) return false;
            const uint64_t size = RemapThroughCache(copies, source);
            f.AddValue(size);
            // A source without used audio gets no block in the file, so it needs no image.
            if (size == 0) continue;
            struct stat image {};
            if (::stat(source == kStereoSource ? g.stereoFlacImage : g.monoFlacImage, &image) != 0) return false;
            f.AddValue(uint64_t(image.st_dev));
            f.AddValue(uint64_t(image.st_ino));
            f.AddValue(int64_t(image.st_size));
        }
    }
    for (const auto& list : copies) {
        // The clip count marks where each track ends. Without it, moving a clip from the end of
        // one track to the start of the next would give the same hash.
        f.AddValue(list.size());
        for (const AudioClip& c : list) {
            f.AddValue(c.source);
            for (uint32_t v : {c.startTick, c.endTick, c.sourceStart, c.sourceEnd}) f.AddValue(v);
        }
    }
    *out = f.h;
    return true;
}

// The last save that reached its file, and that file as it was left.
struct LastSave {
    // The other fields mean something only while this is true.
    bool valid = false;
    std::string path;
    int32_t mode = 0;
    int64_t analyserBytes = 0;
    int64_t total = 0;
    uint64_t fingerprint = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
} lastSave;

// The time is compared down to the nanosecond, so a rewrite within the same second that keeps the
// size can still be noticed.
bool SameFile(const struct stat& st) {
    return st.st_dev == lastSave.dev && st.st_ino == lastSave.ino && st.st_size == lastSave.size &&
           st.st_mtim.tv_sec == lastSave.mtime.tv_sec && st.st_mtim.tv_nsec == lastSave.mtime.tv_nsec;
}

}  // namespace

// The result decides between encoding and copying in SaveProjectData. As the cache is updated on
// the way, a second call with the same clips returns false, so the first answer must be acted on
// or the cache dropped.
bool ComputeUsedRanges(int source) {
    std::vector<SourceRange> used = UsedRanges(source);
    std::vector<SourceRange>& cache = RangeCache(source);
    if (cache.size() != used.size()) {
        cache = std::move(used);
        return true;
    }
    bool changed = false;
    // The loop does not stop at the first difference, because each entry still has to be copied
    // into the cache.
    for (size_t i = 0; i < used.size(); ++i) {
        changed = changed || cache[i].start != used[i].start || cache[i].end != used[i].end;
        cache[i] = used[i];
    }
    return changed;
}

// ComputeUsedRanges must have run first, as the cache is taken as it stands. The output begins
// with the source's own 44-byte WAV header, whose two size fields are corrected once the packed
// length is known.
int64_t PackUsedRanges(int source, ClipCopies& copies) {
    const std::vector<SourceRange>& cache = RangeCache(source);
    if (cache.empty()) return 0;
    std::FILE* in = std::fopen(source == kStereoSource ? g.stereoSourceFile : g.monoSourceFile, "rb");
    if (!in) return -1;
    std::FILE* out = std::fopen(source == kStereoSource ? g.stereoPackedFile : g.monoPackedFile, "w+b");
    if (!out) {
        std::fclose(in);
        return -1;
    }
    std::vector<uint8_t> chunk(kPackChunk);
    bool ok = std::fread(chunk.data(), 1, 44, in) == 44 && std::fwrite(chunk.data(), 1, 44, out) == 44;
    uint64_t p = 0;
    for (const SourceRange& r : cache) {
        if (!ok) break;
        uint64_t appended = 0;
        const uint64_t length = r.end - r.start;
        // Ranges count bytes of audio data, so the header's 44 bytes are added to get the file
        // position.
        if (std::fseek(in, static_cast<long>(44 + uint64_t{r.start}), SEEK_SET) == 0) {
            while (ok && appended < length) {
                size_t want = static_cast<size_t>(std::min<uint64_t>(length - appended, kPackChunk));
                size_t got = std::fread(chunk.data(), 1, want, in);
                if (got == 0) break;
                // After a short read the rest of the chunk still holds bytes of an earlier read;
                // they are cleared so that silence is written instead.
                std::memset(chunk.data() + got, 0, want - got);
                ok = std::fwrite(chunk.data(), 1, want, out) == want;
                appended += want;
            }
        }
        MoveClipsInRange(copies, source, r.start, r.end, static_cast<uint32_t>(p));
        p += appended;
    }
    std::fclose(in);
    // The RIFF size is the data size plus 36 and must itself fit in 32 bits. For 3000 packed
    // bytes, 3036 goes to offset 4 and 3000 to offset 40.
    ok = ok && p <= 0xFFFFFFFFull - 36;
    ok = ok && std::fseek(out, 4, SEEK_SET) == 0 && WriteU32(out, static_cast<uint32_t>(p + 36)) &&
         std::fseek(out, 40, SEEK_SET) == 0 && WriteU32(out, static_cast<uint32_t>(p));
    // Closing flushes the buffered bytes, so a full disk may show up only here. The file is closed
    // even when ok is already false.
    ok = std::fclose(out) == 0 && ok;
    return ok ? static_cast<int64_t>(p) : -1;
}

// The file must already exist, since "r+b" does not create it. In mode 1 the part is two sizes,
// the blocks of the sources that have audio, then the clip records; otherwise only the clip
// records, with offsets as they are in the source files.
int64_t SaveProjectData(int32_t mode, const char* path) {
    gBlockProgress = {};
    std::FILE* file = std::fopen(path, "r+b");
    if (!file) return 0;
    ClipCopies copies = CopyClipLists();
    bool ok = std::fseek(file, 0, SEEK_END) == 0;
    int64_t written = 0;
    if (mode == 1) {
        // The size is the length of the packed audio before FLAC encoding, not the length of the
        // block in the file.
        struct Block {
            uint64_t size = 0;
            bool encode = false;
        } blocks[2];
        // Both sources are prepared before anything is written, because both sizes stand ahead of
        // the first block.
        for (int source : {kMonoSource, kStereoSource}) {
            Block& b = blocks[source];
            if (ComputeUsedRanges(source)) {
                int64_t packed = PackUsedRanges(source, copies);
                if (packed < 0) ok = false;
                b.size = packed > 0 ? static_cast<uint64_t>(packed) : 0;
                b.encode = true;
                gBlockProgress.total += b.size;
            } else {
                b.size = RemapThroughCache(copies, source);
            }
            if (b.size > 0xFFFFFFFFull) ok = false;
        }
        ok = ok && WriteU32(file, static_cast<uint32_t>(blocks[0].size)) &&
             WriteU32(file, static_cast<uint32_t>(blocks[1].size));
        written += 8;
        for (int source : {kMonoSource, kStereoSource}) {
            const Block& b = blocks[source];
            if (!ok || b.size == 0) continue;
            // A block that is not there would make every later field be read
            // from the wrong place: such a save is a failure, never a file.
            int64_t r = b.encode ? EncodeFlacBlock(file, source) : CopyFlacImage(file, source);
            if (r <= 4) {
                ok = false;
                break;
            }
            written += r;
            // The next field belongs at the end of the file, wherever the block writer left the
            // position.
            ok = std::fseek(file, 0, SEEK_END) == 0;
            gBlockProgress.base += b.size;
        }
    }
    if (ok) {
        ok = WriteClipRecords(file, copies);
        // The count must agree with what WriteClipRecords wrote: for two tracks with 3 and 0 clips
        // it is 4 + 64 + 4 = 72 bytes.
        written += 4;
        for (const auto& list : copies) written += 4 + 20 * static_cast<int64_t>(list.size());
    }
    ok = std::fclose(file) == 0 && ok;
    if (ok) return written;
    // The caches were brought up to date before the blocks were written, so
    // an image that was not rewritten no longer matches its cache: both
    // sources pack and encode again next time.
    if (mode == 1) DropSourceCache(-1);
    return 0;
}

void RememberSave(int32_t mode, const char* path, int64_t analyserBytes, int64_t total) {
    // The old record is dropped first, so an early return leaves nothing for UnchangedSaveSize to
    // match.
    lastSave.valid = false;
    struct stat st {};
    uint64_t fingerprint = 0;
    // Here total is the size of the whole file, analyser part included. The analyser part is read
    // back from the saved file itself, and the fingerprint works only after the save has brought
    // the range caches up to date.
    if (::stat(path, &st) != 0 || st.st_size != total || !SaveFingerprint(mode, path, analyserBytes, &fingerprint))
        return;
    lastSave = {true, path, mode, analyserBytes, total, fingerprint, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

void ForgetSave() { lastSave.valid = false; }

int64_t UnchangedSaveSize(int32_t mode, const char* path, const char* analyserFile, int64_t analyserBytes) {
    // The cheap comparisons come first; the hash has to read the whole analyser part. Paths are
    // compared as text, so another spelling of the same file leads to a normal save.
    if (!lastSave.valid || lastSave.path != path || lastSave.mode != mode || lastSave.analyserBytes != analyserBytes)
        return 0;
    struct stat st {};
    uint64_t fingerprint = 0;
    if (::stat(path, &st) != 0 || !SameFile(st) || !SaveFingerprint(mode, analyserFile, analyserBytes, &fingerprint) ||
        fingerprint != lastSave.fingerprint)
        return 0;
    return lastSave.total;
}
