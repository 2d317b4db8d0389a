// FLAC decoding for the core's plug-in loader, on libFLAC's stream decoder.
// Opening checks every frame (a damaged frame, a lost sync or a sample count
// short of the header refuses the file: the core then reports a format
// error) by walking the frames' headers and CRCs, which decodes nothing, so a
// stream is decoded once, by the reads.
#include "yelbrin.h"

#include "frame_walk.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a FLAC stream, from memory or a file, into interleaved floats behind a table of plain
// functions. Both openers build a Flac, start a libFLAC decoder with it as the callbacks' user
// pointer and hand it to Check, which fills the caller's info or closes everything. After that,
// Read and Seek drive the decoder, whose Write callback leaves one block at a time in `pending`
// for Read to copy out. A memory image is not copied, so it must outlive the state.
struct Flac {
    FLAC__StreamDecoder* dec = nullptr;
    const unsigned char* mem = nullptr;
    // Used by the memory callbacks only; a decoder opened on a path leaves them 0.
    QWORD size = 0, pos = 0;
    DWORD freq = 0, chans = 0, bits = 0;
    QWORD total = 0;
    bool have_info = false;
    bool damaged = false;
    std::vector<float> pending;  // the last decoded frame, interleaved
    // Counts floats, not frames, and moves by whole frames, so it stays a multiple of `chans`.
    size_t pending_at = 0;
};

FLAC__StreamDecoderReadStatus ReadMem(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* user) {
    auto* f = static_cast<Flac*>(user);
    if (f->pos >= f->size) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    size_t n = *bytes;
    if (n > f->size - f->pos) n = static_cast<size_t>(f->size - f->pos);
    std::memcpy(buffer, f->mem + f->pos, n);
    f->pos += n;
    *bytes = n;
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}
FLAC__StreamDecoderSeekStatus SeekMem(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* user) {
    auto* f = static_cast<Flac*>(user);
    // An offset equal to the size is accepted; the next read there reports the end.
    if (offset > f->size) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    f->pos = offset;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}
FLAC__StreamDecoderTellStatus TellMem(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* user) {
    *offset = static_cast<Flac*>(user)->pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}
FLAC__StreamDecoderLengthStatus LengthMem(const FLAC__StreamDecoder*, FLAC__uint64* length, void* user) {
    *length = static_cast<Flac*>(user)->size;
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}
FLAC__bool EofMem(const FLAC__StreamDecoder*, void* user) {
    auto* f = static_cast<Flac*>(user);
    return f->pos >= f->size;
}

FLAC__StreamDecoderWriteStatus Write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                     const FLAC__int32* const buffer[], void* user) {
    auto* f = static_cast<Flac*>(user);
    // Read and the scale below rely on the opening header's layout, so a frame that differs from
    // it stops decoding.
    if (!f->have_info || frame->header.channels != f->chans || frame->header.bits_per_sample != f->bits) {
        f->damaged = true;
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const unsigned n = frame->header.blocksize;
    // Full scale becomes 1.0: at 16 bits the factor is 1/32768, so -32768 gives -1.0 and 16384
    // gives 0.5.
    const float scale = 1.0f / static_cast<float>(1u << (f->bits - 1));
    f->pending.resize(static_cast<size_t>(n) * f->chans);
    for (unsigned i = 0; i < n; ++i)
        for (DWORD c = 0; c < f->chans; ++c) f->pending[static_cast<size_t>(i) * f->chans + c] = buffer[c][i] * scale;
    f->pending_at = 0;
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void Metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* meta, void* user) {
    auto* f = static_cast<Flac*>(user);
    if (meta->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    const auto& si = meta->data.stream_info;
    f->freq = si.sample_rate;
    f->chans = si.channels;
    f->bits = si.bits_per_sample;
    f->total = si.total_samples;
    f->have_info = true;
}

void Error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* user) {
    // Nothing resets the flag, so an error libFLAC could resynchronise after still ends the
    // reading.
    static_cast<Flac*>(user)->damaged = true;
}

void Close(void* state) {
    auto* f = static_cast<Flac*>(state);
    if (!f) return;
    // Deleting the decoder also finishes it, which closes the file that init_file opened.
    if (f->dec) FLAC__stream_decoder_delete(f->dec);
    delete f;
}

// After init: reads the header and checks every frame, without decoding any.
void* Check(Flac* f, HalvorDecoderInfo* info, const char* path) {
    FLAC__uint64 audioStart = 0;
    // The metadata must be read first: it fills the fields tested here and leaves the decode
    // position at the first frame. At least one channel keeps Read's division valid, and 4 to 32
    // bits keeps Write's shift in range.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(f->dec) || !f->have_info || f->damaged ||
        f->chans < 1 || f->chans > 8 || f->bits < 4 || f->bits > 32 || f->freq < 1000 || f->freq > 384000 ||
        !FLAC__stream_decoder_get_decode_position(f->dec, &audioStart)) {
        Close(f);
        return nullptr;
    }
    QWORD counted = 0;
    const bool whole = path ? WalkFlacFrames(path, audioStart, f->chans, f->bits, &counted)
                            : WalkFlacFrames(f->mem, f->size, audioStart, f->chans, f->bits, &counted);
    // A header total of 0 means the length is unknown, and the count is then taken as it is. With
    // 100000 in the header, 24 blocks of 4096 and one of 1696 pass; without the last, 98304 does
    // not.
    if (!whole || counted == 0 || (f->total != 0 && counted != f->total)) {
        Close(f);
        return nullptr;
    }
    f->total = counted;
    // Reserved once, so that Write's resize need not allocate during playback.
    f->pending.reserve(static_cast<size_t>(FLAC__MAX_BLOCK_SIZE) * f->chans);
    info->freq = f->freq;
    info->chans = f->chans;
    info->origres = f->bits;
    info->frames = f->total;
    return f;
}

void* OpenMemory(const void* data, QWORD size, HalvorDecoderInfo* info) {
    if (!data || size < 4 || std::memcmp(data, "fLaC", 4) != 0) return nullptr;
    auto* f = new Flac;
    f->mem = static_cast<const unsigned char*>(data);
    f->size = size;
    f->dec = FLAC__stream_decoder_new();
    if (!f->dec || FLAC__stream_decoder_init_stream(f->dec, ReadMem, SeekMem, TellMem, LengthMem, EofMem, Write,
                                                    Metadata, Error, f) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        Close(f);
        return nullptr;
    }
    return Check(f, info, nullptr);
}

void* OpenFile(const char* path, HalvorDecoderInfo* info) {
    if (!path) return nullptr;
    FILE* probe = fopen(path, "rb");
    if (!probe) return nullptr;
    char magic[4] = {};
    size_t got = fread(magic, 1, 4, probe);
    fclose(probe);
    if (got != 4 || std::memcmp(magic, "fLaC", 4) != 0) return nullptr;
    auto* f = new Flac;
    f->dec = FLAC__stream_decoder_new();
    if (!f->dec || FLAC__stream_decoder_init_file(f->dec, path, Write, Metadata, Error, f) !=
                       FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        Close(f);
        return nullptr;
    }
    return Check(f, info, path);
}

// Returns the frames copied, fewer than asked at the end, or -1 on damage. For 1000 stereo frames
// from blocks of 576, it copies 576, then 424 of the next block, leaving `pending_at` at 848 and
// 152 frames for the next call.
long Read(void* state, float* out, DWORD frames) {
    auto* f = static_cast<Flac*>(state);
    size_t done = 0;
    while (done < frames) {
        size_t have = (f->pending.size() - f->pending_at) / f->chans;
        if (have == 0) {
            if (f->damaged) return -1;
            if (FLAC__stream_decoder_get_state(f->dec) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
            f->pending.clear();
            f->pending_at = 0;
            // Frames already copied in this call are still reported, as a short count.
            if (!FLAC__stream_decoder_process_single(f->dec) || f->damaged) return done ? static_cast<long>(done) : -1;
            // A step may deliver no block; only at the end of the stream does that stop the loop.
            if (f->pending.empty() &&
                FLAC__stream_decoder_get_state(f->dec) == FLAC__STREAM_DECODER_END_OF_STREAM)
                break;
            continue;
        }
        size_t n = std::min<size_t>(have, frames - done);
        std::memcpy(out + done * f->chans, f->pending.data() + f->pending_at, n * f->chans * sizeof(float));
        f->pending_at += n * f->chans;
        done += n;
    }
    return static_cast<long>(done);
}

int Seek(void* state, QWORD frame) {
    auto* f = static_cast<Flac*>(state);
    if (frame > f->total) return -1;
    // This must come before the seek: libFLAC calls Write during it with the block cut to start at
    // the target, and Read continues from that.
    f->pending.clear();
    f->pending_at = 0;
    if (frame == f->total) {  // the end: nothing left to decode
        // The end itself is no sample to seek to, so with a total of 100000 this goes to 99999 and
        // the sample delivered is dropped.
        FLAC__stream_decoder_seek_absolute(f->dec, frame ? frame - 1 : 0);
        f->pending.clear();
        return 0;
    }
    if (!FLAC__stream_decoder_seek_absolute(f->dec, frame)) {
        // After a failed seek libFLAC needs a flush before it can decode again.
        FLAC__stream_decoder_flush(f->dec);
        return -1;
    }
    return 0;
}

// Filled by position, so the functions must keep the order of HalvorDecoder's fields.
const HalvorDecoder kDecoder = {"FLAC", 0x10900, OpenMemory, OpenFile, Read, Seek, Close};

}  // namespace

extern "C" KP_EXPORT const HalvorDecoder* WINAPI halvor_plugin_decoder(void) { return &kDecoder; }
