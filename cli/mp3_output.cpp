/*
 * Encodes interleaved float samples to MP3 with LAME, block by block, into a stream the caller
 * opened and keeps. The tag texts are set first, as Latin-1 when they are pure ASCII and as UTF-16
 * otherwise, then the settings are fixed, and only then does audio flow. A failure or a stop
 * request skips the remaining output steps, closes the encoder and returns the error text.
 */
#include "mp3_output.h"

#include <lame/lame.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

bool Ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

// UTF-8 to UTF-16 with a byte-order mark and a terminating zero, as LAME's
// UTF-16 tag calls take it; a malformed byte becomes U+FFFD.
std::vector<unsigned short> Utf16(const std::string& text) {
    std::vector<unsigned short> out = {0xFEFF};
    for (size_t i = 0; i < text.size();) {
        const auto b = (unsigned char)text[i];
        // The lead byte's high bits give the sequence length; a stray continuation byte gets 0,
        // which marks it malformed.
        const int length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        uint32_t cp = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        // Checked before the loop below, so a sequence cut off by the end of the text is never
        // read past it.
        bool valid = length > 0 && i + size_t(length) <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto c = (unsigned char)text[i + size_t(k)];
            valid = (c >> 6) == 2;
            // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29 = U+00E9.
            cp = cp << 6 | (c & 0x3F);
        }
        if (!valid || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
            cp = 0xFFFD;
            // Only one byte is skipped, so a good character right after a broken sequence is still
            // decoded.
            i += 1;
        } else {
            i += size_t(length);
        }
        // Beyond 16 bits a surrogate pair is needed: U+1F600 leaves 0xF600, split into D83D and
        // DE00.
        if (cp >= 0x10000) {
            out.push_back((unsigned short)(0xD800 + ((cp - 0x10000) >> 10)));
            out.push_back((unsigned short)(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else {
            out.push_back((unsigned short)cp);
        }
    }
    out.push_back(0);
    return out;
}

void SetText(lame_t lame, const char* frame, const std::string& text) {
    if (text.empty()) return;
    if (Ascii(text))
        id3tag_set_textinfo_latin1(lame, frame, text.c_str());
    else
        id3tag_set_textinfo_utf16(lame, frame, Utf16(text).data());
}

void SetComment(lame_t lame, const std::string& text) {
    if (text.empty()) return;
    if (Ascii(text)) {
        id3tag_set_comment_latin1(lame, "eng", "", text.c_str());
    } else {
        // An empty description: just the byte-order mark and the terminator.
        const unsigned short noDescription[] = {0xFEFF, 0};
        id3tag_set_comment_utf16(lame, "eng", noDescription, Utf16(text).data());
    }
}

// LAME reports an encoding error as a negative count, which fails here like a short write; 0 is
// normal while it buffers input.
bool Append(std::FILE* out, const unsigned char* data, int count) {
    return count >= 0 && (count == 0 || std::fwrite(data, 1, size_t(count), out) == size_t(count));
}

}  // namespace

std::string WriteMp3(std::FILE* out, bool seekable, const std::vector<float>& samples, int channels, int rate,
                     const Mp3Tag& tag, bool (*stop)()) {
    lame_t lame = lame_init();
    if (!lame) return "the MP3 encoder could not start";
    id3tag_init(lame);
    id3tag_v2_only(lame);
    SetText(lame, "TIT2", tag.title);
    SetText(lame, "TPE1", tag.artist);
    SetText(lame, "TALB", tag.album);
    SetComment(lame, tag.comment);
    lame_set_in_samplerate(lame, rate);
    lame_set_out_samplerate(lame, rate);
    lame_set_num_channels(lame, channels);
    lame_set_preset(lame, INSANE);
    if (lame_init_params(lame) < 0) {
        lame_close(lame);
        return "the MP3 encoder refused the settings";
    }
    constexpr int kBlockFrames = 4096;
    std::vector<short> pcm(size_t(kBlockFrames) * size_t(channels));
    // LAME's worst case for a block: 1.25 bytes a sample plus 7200.
    std::vector<unsigned char> mp3(kBlockFrames * 5 / 4 + 7200);
    const size_t frames = samples.size() / size_t(channels);
    std::string error;
    for (size_t at = 0; at < frames && error.empty(); at += kBlockFrames) {
        // Asked once a block; what was already written stays in the stream.
        if (stop && stop()) {
            error = "cancelled";
            break;
        }
        const int n = int(std::min<size_t>(kBlockFrames, frames - at));
        // Full scale 1.0 becomes 32768, one more than a short holds, so it is clamped to 32767.
        for (size_t k = 0; k < size_t(n) * size_t(channels); ++k)
            pcm[k] = short(std::clamp(std::lrint(samples[at * size_t(channels) + k] * 32768.0), -32768L, 32767L));
        const int bytes = channels == 2 ? lame_encode_buffer_interleaved(lame, pcm.data(), n, mp3.data(), int(mp3.size()))
                                        : lame_encode_buffer(lame, pcm.data(), pcm.data(), n, mp3.data(), int(mp3.size()));
        if (!Append(out, mp3.data(), bytes)) error = "writing the MP3 failed";
    }
    // The encoder still holds the last frames; without the flush the end of the audio would be
    // lost.
    if (error.empty() && !Append(out, mp3.data(), lame_encode_flush(lame, mp3.data(), int(mp3.size()))))
        error = "writing the MP3 failed";
    // Goes back to fill in the info frame at the start of the audio, whose totals are known only
    // now, so a pipe goes without.
    if (error.empty() && seekable) lame_mp3_tags_fid(lame, out);
    lame_close(lame);
    return error;
}
