#include "project/flac_blocks.h"

#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "export/wav_file.h"
#include "project/project_io.h"
#include "tracks/track_model.h"
#include "tracks/wave_file.h"

#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/statvfs.h>

BlockProgress gBlockProgress;
int32_t gOldBlockChannels[2] = {1, 1};
uint64_t gFlacImageGeneration = 0;

namespace {

constexpr uint32_t kFeedFrames = 4096;
constexpr size_t kCopyChunk = 8192;
constexpr DWORD kDecodeChunk = 8192;
// Bytes skipped at the start of the decoded audio of an old block.
constexpr QWORD kOldMonoSkip = 4456;
constexpr QWORD kOldStereoSkip = 9028;
// Free space left over after padding a block with silence.
constexpr uint64_t kFreeSpaceMargin = 16u << 20;

void PostExport(UINT msg, WPARAM wparam) { PostMessageA(g.exportWindow, msg, wparam, 0); }

const char* PackedPath(int source) { return source == kStereoSource ? g.stereoPackedFile : g.monoPackedFile; }
const char* ImagePath(int source) { return source == kStereoSource ? g.stereoFlacImage : g.monoFlacImage; }
const char* SourcePath(int source) { return source == kStereoSource ? g.stereoSourceFile : g.monoSourceFile; }

WPARAM FileError() { return static_cast<WPARAM>(errno); }

FLAC__StreamEncoderWriteStatus AppendToProject(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                               uint32_t, uint32_t, void* client) {
    auto* project = static_cast<std::FILE*>(client);
    return std::fwrite(buffer, 1, bytes, project) == bytes ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                            : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

// Appends `count` zero bytes; false on a short write.
bool AppendSilence(std::FILE* file, uint64_t count) {
    static const uint8_t zeros[kCopyChunk] = {};
    while (count > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
        if (std::fwrite(zeros, 1, n, file) != n) return false;
        count -= n;
    }
    return true;
}

// The silence that pads a short block up to the length the file states is
// written only when it fits in a WAV file and in the free space: the stated
// length is the file's word, and a damaged or hostile file must not fill the
// disk from a block of a few bytes.  errno is set on a refusal.
bool PaddingFits(std::FILE* file, uint64_t held, uint64_t pad) {
    if (!WaveDataFits(held + pad)) {
        LogLine("Project block padding of %llu bytes refused: past the WAV size limit\n",
                static_cast<unsigned long long>(pad));
        errno = EFBIG;
        return false;
    }
    struct statvfs fs {};
    if (::fstatvfs(::fileno(file), &fs) == 0 &&
        static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize < pad + kFreeSpaceMargin) {
        LogLine("Project block padding of %llu bytes refused: not enough free space\n",
                static_cast<unsigned long long>(pad));
        errno = ENOSPC;
        return false;
    }
    return true;
}

// Reads a block's byte count at the project file's position, copies the
// block into the source's image and opens the image as a decoding stream and
// `target` for writing.  `n` is the byte count; a result of false with n <= 0
// means there is nothing to decode; otherwise false is a failure already
// posted.
struct OpenedBlock {
    int32_t n = 0;
    HSTREAM stream = 0;
    std::FILE* out = nullptr;
    BASS_CHANNELINFO info{};
};

enum class BlockOpen { Opened, Empty, Failed };

BlockOpen OpenBlock(std::FILE* project, int imageSource, const char* target, OpenedBlock& b) {
    const long p = std::ftell(project);
    if (p < 0 || !ReadI32(project, &b.n)) {
        PostExport(0x505, static_cast<WPARAM>(errno ? errno : EIO));
        return BlockOpen::Failed;
    }
    if (b.n <= 0) return BlockOpen::Empty;
    const uint64_t from = static_cast<uint64_t>(p) + 4;
    if (!SaveFlacImage(project, from, from + static_cast<uint32_t>(b.n), imageSource)) {
        // A block that runs past the end of the file, or an image that cannot be kept.
        PostExport(0x505, static_cast<WPARAM>(errno ? errno : EIO));
        return BlockOpen::Failed;
    }
    b.stream = BASS_StreamCreateFile(FALSE, ImagePath(imageSource), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    const int streamError = b.stream ? 0 : BASS_ErrorGetCode();
    errno = 0;
    b.out = std::fopen(target, "w+b");
    const int fileError = errno ? errno : EIO;
    if (b.stream && b.out && BASS_ChannelGetInfo(b.stream, &b.info)) return BlockOpen::Opened;
    if (!b.stream && b.out)
        PostExport(0x505, 0x80000000u + static_cast<uint32_t>(streamError));
    else if (!b.stream && !b.out)
        PostExport(0x505, 0);
    else if (!b.out)
        PostExport(0x505, static_cast<WPARAM>(fileError));
    else
        PostExport(0x505, 0x80000000u + static_cast<uint32_t>(BASS_ErrorGetCode()));
    if (b.stream) BASS_StreamFree(b.stream);
    if (b.out) std::fclose(b.out);
    b.stream = 0;
    b.out = nullptr;
    return BlockOpen::Failed;
}

// Counts the block's expected bytes as done, fixes the file's sizes and
// closes it: n + 4, or -1 (posted) when a write failed.
int64_t FinishBlock(OpenedBlock& b, bool ok, uint32_t expected, uint64_t dataBytes) {
    gBlockProgress.base += expected;
    ok = ok && PatchWaveSizes(b.out, static_cast<uint32_t>(dataBytes));
    ok = std::fclose(b.out) == 0 && ok;
    if (!ok) {
        PostExport(0x505, static_cast<WPARAM>(errno ? errno : EIO));
        return -1;
    }
    return int64_t{b.n} + 4;
}

uint16_t StreamBits(const BASS_CHANNELINFO& info) { return (info.flags & BASS_SAMPLE_8BITS) ? 8 : 16; }

// Keeps, of each pair of samples, the one with the larger signed value
// (16-bit) or the larger value (unsigned 8-bit); returns the bytes kept.
size_t KeepLargerOfPairs(uint8_t* data, size_t bytes, uint16_t bits) {
    if (bits == 8) {
        size_t pairs = bytes / 2;
        for (size_t i = 0; i < pairs; ++i) data[i] = std::max(data[2 * i], data[2 * i + 1]);
        return pairs;
    }
    size_t pairs = bytes / 4;
    for (size_t i = 0; i < pairs; ++i) {
        int16_t l, r;
        std::memcpy(&l, data + 4 * i, 2);
        std::memcpy(&r, data + 4 * i + 2, 2);
        int16_t keep = std::max(l, r);
        std::memcpy(data + 2 * i, &keep, 2);
    }
    return pairs * 2;
}

}  // namespace

uint32_t BlockPercent(uint64_t doneInBlock) {
    if (gBlockProgress.total == 0) return 0;
    uint64_t done = gBlockProgress.base + doneInBlock;
    if (done >= gBlockProgress.total) return 100;
    // Both counts are below 2^40 (32-bit sizes of at most two blocks), so the
    // product stays far inside 64 bits.
    return static_cast<uint32_t>(done * 100 / gBlockProgress.total);
}

int64_t EncodeFlacBlock(std::FILE* project, int source) {
    const char* packedPath = PackedPath(source);
    std::FILE* packed = std::fopen(packedPath, "rb");
    if (!packed) return 4;
    uint8_t header[kWavHeaderSize];
    if (std::fread(header, 1, sizeof header, packed) != sizeof header) {
        std::fclose(packed);
        std::remove(packedPath);
        return 4;
    }
    if (std::fseek(project, 0, SEEK_END) != 0 || !WriteU32(project, 0)) {
        std::fclose(packed);
        std::remove(packedPath);
        return 4;
    }
    const long p = std::ftell(project);
    const uint32_t channels = GetU16(header + 22);
    const uint32_t rate = GetU32(header + 24);
    const uint32_t bits = GetU16(header + 34);
    const uint32_t dataSize = GetU32(header + 40);
    const uint64_t totalSamples = channels ? dataSize / channels / 2 : 0;
    LogLine("writing to FLAC file...\n");

    FLAC__StreamEncoder* encoder = FLAC__stream_encoder_new();
    if (!encoder) {
        std::fputs("ERROR: allocating encoder\n", stderr);
        PostExport(0x505, FileError());
        std::fclose(packed);
        return -1;
    }
    bool ok = p >= 0;
    ok = FLAC__stream_encoder_set_verify(encoder, true) && ok;
    ok = FLAC__stream_encoder_set_compression_level(encoder, 8) && ok;
    ok = FLAC__stream_encoder_set_channels(encoder, channels) && ok;
    ok = FLAC__stream_encoder_set_bits_per_sample(encoder, bits) && ok;
    ok = FLAC__stream_encoder_set_sample_rate(encoder, rate) && ok;
    ok = FLAC__stream_encoder_set_total_samples_estimate(encoder, totalSamples) && ok;
    // Samples are read as 16-bit words whatever the header claims; only our
    // own packed files, which are 16-bit, come here.
    ok = ok && bits == 16;
    if (ok) {
        FLAC__StreamEncoderInitStatus status =
            FLAC__stream_encoder_init_stream(encoder, AppendToProject, nullptr, nullptr, nullptr, project);
        if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
            std::fprintf(stderr, "ERROR: initializing encoder: %s\n", FLAC__StreamEncoderInitStatusString[status]);
            ok = false;
        }
    }
    if (ok) {
        std::vector<uint8_t> raw(static_cast<size_t>(kFeedFrames) * channels * 2);
        std::vector<FLAC__int32> pcm(static_cast<size_t>(kFeedFrames) * channels);
        uint64_t left = totalSamples;
        uint64_t done = 0;
        while (ok && left > 0) {
            const uint32_t need = static_cast<uint32_t>(std::min<uint64_t>(left, kFeedFrames));
            const size_t samples = static_cast<size_t>(need) * channels;
            if (std::fread(raw.data(), channels * 2, need, packed) != need) {
                std::fputs("ERROR: reading from WAVE file\n", stderr);
                PostExport(0x505, FileError());
                ok = false;
                break;
            }
            for (size_t i = 0; i < samples; ++i)
                pcm[i] = static_cast<int16_t>(static_cast<uint16_t>(raw[2 * i] | raw[2 * i + 1] << 8));
            if (!FLAC__stream_encoder_process_interleaved(encoder, pcm.data(), need)) {
                PostExport(0x505, FileError());
                ok = false;
                break;
            }
            left -= need;
            done += samples * 2;
            PostExport(0x506, BlockPercent(done));
        }
    }
    ok = FLAC__stream_encoder_finish(encoder) && ok;
    int64_t n = 0;
    if (ok) {
        const long end = std::ftell(project);
        n = end - p;
        // The byte count is read back as a signed 32-bit value.
        ok = end >= 0 && n > 0 && n <= 0x7FFFFFFF && std::fseek(project, p - 4, SEEK_SET) == 0 &&
             WriteU32(project, static_cast<uint32_t>(n));
        if (!ok) {
            n = 0;
        } else if (!SaveFlacImage(project, static_cast<uint64_t>(p), static_cast<uint64_t>(end), source)) {
            // Without its image the next unchanged save could not copy the
            // block: forget the ranges so that it encodes again.
            DropSourceCache(source);
        }
    }
    std::fprintf(stderr, "encoding: %s\n", ok ? "succeeded" : "FAILED");
    std::fprintf(stderr, "   state: %s\n", FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(encoder)]);
    FLAC__stream_encoder_delete(encoder);
    std::fclose(packed);
    std::remove(packedPath);
    return n + 4;
}

int64_t CopyFlacImage(std::FILE* project, int source) {
    std::FILE* image = std::fopen(ImagePath(source), "rb");
    if (!image) return 0;
    long size = -1;
    if (std::fseek(image, 0, SEEK_END) == 0) size = std::ftell(image);
    if (size <= 0 || size > 0x7FFFFFFF || std::fseek(image, 0, SEEK_SET) != 0) {
        std::fclose(image);
        return 0;
    }
    bool ok = WriteU32(project, static_cast<uint32_t>(size));
    std::vector<uint8_t> chunk(kCopyChunk);
    long left = size;
    while (ok && left > 0) {
        size_t n = static_cast<size_t>(std::min<long>(left, static_cast<long>(kCopyChunk)));
        ok = std::fread(chunk.data(), 1, n, image) == n && std::fwrite(chunk.data(), 1, n, project) == n;
        left -= static_cast<long>(n);
    }
    std::fclose(image);
    return ok ? size + 4 : -1;
}

bool SaveFlacImage(std::FILE* project, uint64_t from, uint64_t to, int source) {
    const char* path = ImagePath(source);
    ++gFlacImageGeneration;
    std::FILE* image = std::fopen(path, "wb");
    if (!image) return false;
    bool ok = to >= from && from <= 0x7FFFFFFFull && std::fseek(project, static_cast<long>(from), SEEK_SET) == 0;
    std::vector<uint8_t> chunk(kCopyChunk);
    uint64_t left = ok ? to - from : 0;
    while (ok && left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, kCopyChunk));
        ok = std::fread(chunk.data(), 1, n, project) == n && std::fwrite(chunk.data(), 1, n, image) == n;
        left -= n;
    }
    ok = std::fclose(image) == 0 && ok;
    if (!ok) std::remove(path);  // a partial image must never be copied as a block
    return ok;
}

int64_t DecodeFlacBlock(std::FILE* project, uint32_t expected, int source) {
    OpenedBlock b;
    switch (OpenBlock(project, source, SourcePath(source), b)) {
        case BlockOpen::Empty: return int64_t{b.n} + 4;
        case BlockOpen::Failed: return -1;
        case BlockOpen::Opened: break;
    }
    const uint16_t bits = StreamBits(b.info);
    bool ok = WriteWavHeader(b.out, b.info.freq, static_cast<uint16_t>(b.info.chans), bits);
    std::vector<uint8_t> chunk(kDecodeChunk);
    uint64_t decoded = 0;
    while (ok && BASS_ChannelIsActive(b.stream) == BASS_ACTIVE_PLAYING) {
        DWORD got = BASS_ChannelGetData(b.stream, chunk.data(), kDecodeChunk);
        if (got == static_cast<DWORD>(-1) || got == 0) break;
        // A stream longer than a WAV file can hold is not a block we wrote.
        ok = WaveDataFits(decoded + got) && std::fwrite(chunk.data(), 1, got, b.out) == got;
        decoded += got;
        PostExport(0x506, BlockPercent(decoded));
    }
    BASS_StreamFree(b.stream);
    if (ok && decoded < expected) {
        ok = PaddingFits(b.out, decoded, expected - decoded) && AppendSilence(b.out, expected - decoded);
        decoded = expected;
    }
    return FinishBlock(b, ok, expected, decoded);
}

int64_t DecodeOldFlacBlock(std::FILE* project, uint32_t expected, int block) {
    OpenedBlock b;
    switch (OpenBlock(project, kMonoSource, g.takeFile, b)) {
        case BlockOpen::Empty: return int64_t{b.n} + 4;
        case BlockOpen::Failed:
            if (b.n > 0) std::remove(g.monoFlacImage);
            return -1;
        case BlockOpen::Opened: break;
    }
    const uint16_t bits = StreamBits(b.info);
    const bool stereo = b.info.chans == 2;
    bool ok = b.info.chans == 1 || stereo;  // old engines wrote nothing else
    ok = ok && WriteWavHeader(b.out, b.info.freq, 1, bits);
    // A stream shorter than the skipped start holds no audio to keep.
    bool positioned = ok && BASS_ChannelSetPosition(b.stream, stereo ? kOldStereoSkip : kOldMonoSkip, BASS_POS_BYTE);
    std::vector<uint8_t> chunk(kDecodeChunk);
    uint64_t decoded = 0;  // stream bytes
    uint64_t written = 0;  // mono bytes
    while (ok && positioned && BASS_ChannelIsActive(b.stream) == BASS_ACTIVE_PLAYING) {
        DWORD got = BASS_ChannelGetData(b.stream, chunk.data(), kDecodeChunk);
        if (got == static_cast<DWORD>(-1) || got == 0) break;
        gOldBlockChannels[block & 1] = static_cast<int32_t>(b.info.chans);
        size_t keep = stereo ? KeepLargerOfPairs(chunk.data(), got, bits) : got;
        ok = WaveDataFits(written + keep) && std::fwrite(chunk.data(), 1, keep, b.out) == keep;
        decoded += got;
        written += keep;
        PostExport(0x506, BlockPercent(decoded));
    }
    BASS_StreamFree(b.stream);
    std::remove(g.monoFlacImage);
    if (ok && decoded < expected) {
        uint64_t pad = expected - decoded;
        if (stereo) pad /= 2;
        ok = PaddingFits(b.out, written, pad) && AppendSilence(b.out, pad);
        written += pad;
    }
    return FinishBlock(b, ok, expected, written);
}
