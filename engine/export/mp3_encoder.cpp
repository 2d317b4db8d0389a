/*
 * Encodes 16-bit PCM to MP3 through LAME and appends the result to an open file. A successful open
 * is followed by one encode call per block, one flush and a close; encode and flush share the
 * buffer that the open sizes.
 */
#include "export/mp3_encoder.h"

#include <cerrno>
#include <cstring>

std::string Mp3TitleFromPath(const char* path) {
    const char* name = path;
    for (const char* p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    size_t length = std::strlen(name);
    // Four characters go whatever they are: "song.mp3" gives "song", while a shorter name such as
    // "abc" stays whole.
    if (length >= 4) length -= 4;
    if (length > 511) length = 511;
    return std::string(name, length);
}

bool OpenMp3Encoder(Mp3Encoder& enc, const char* path, uint32_t rate, int channels) {
    enc.lame = lame_init();
    if (!enc.lame) return false;
    enc.channels = channels < 1 ? 1 : channels;
    const std::string title = Mp3TitleFromPath(path);
    id3tag_init(enc.lame);
    id3tag_v2_only(enc.lame);
    id3tag_set_album(enc.lame, kMp3Album);
    id3tag_set_comment(enc.lame, kMp3Comment);
    id3tag_set_title(enc.lame, title.c_str());
    lame_set_in_samplerate(enc.lame, static_cast<int>(rate));
    lame_set_num_channels(enc.lame, enc.channels);
    lame_set_preset(enc.lame, kMp3Preset);
    if (lame_init_params(enc.lame) < 0) {
        CloseMp3Encoder(enc);
        return false;
    }
    const size_t maxFrames = kMixReadBytes / (2 * static_cast<size_t>(enc.channels));
    // LAME's worst case for one block: 8,192 bytes of stereo are 2,048 frames, so 2,560 + 7,200 =
    // 9,760 bytes. A larger block could overrun this bound.
    enc.buffer.assign(maxFrames * 5 / 4 + 7200, 0);
    return true;
}

namespace {

// A negative count is a LAME error, which sets no errno, so EIO stands in. Zero is normal: LAME
// holds samples back until a frame is full.
bool Append(std::FILE* out, const unsigned char* data, int count) {
    if (count < 0) {
        errno = EIO;
        return false;
    }
    return count == 0 || std::fwrite(data, 1, static_cast<size_t>(count), out) == static_cast<size_t>(count);
}

}  // namespace

bool EncodeMp3Block(Mp3Encoder& enc, const void* pcm, uint32_t bytes, std::FILE* out) {
    const int frames = static_cast<int>(bytes / (2u * static_cast<uint32_t>(enc.channels)));
    if (frames <= 0) return true;
    auto* samples = static_cast<short*>(const_cast<void*>(pcm));
    const int size = static_cast<int>(enc.buffer.size());
    const int n = enc.channels == 2
                      ? lame_encode_buffer_interleaved(enc.lame, samples, frames, enc.buffer.data(), size)
                      : lame_encode_buffer(enc.lame, samples, samples, frames, enc.buffer.data(), size);
    return Append(out, enc.buffer.data(), n);
}

bool FlushMp3Encoder(Mp3Encoder& enc, std::FILE* out) {
    // Writes out the samples LAME still holds; without this the end of the audio would be missing.
    const int n = lame_encode_flush(enc.lame, enc.buffer.data(), static_cast<int>(enc.buffer.size()));
    return Append(out, enc.buffer.data(), n);
}

void CloseMp3Encoder(Mp3Encoder& enc) {
    if (enc.lame) lame_close(enc.lame);
    enc.lame = nullptr;
}
